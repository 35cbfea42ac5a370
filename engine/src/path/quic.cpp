#include "engine/src/path/quic.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace korvitane::quic {

std::string format_wait(Duration waited) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count();
    const bool seconds = ns >= 1'000'000'000;
    const long long unit = seconds ? 1'000'000'000 : 1'000'000;
    const int digits = seconds ? 9 : 6;
    std::string text = fmt::format("{}", ns / unit);
    if (const long long fraction = ns % unit; fraction != 0) {
        std::string decimals = fmt::format("{:0{}}", fraction, digits);
        decimals.erase(decimals.find_last_not_of('0') + 1);
        text += "." + decimals;
    }
    return text + (seconds ? "s" : "ms");
}

void report_registry_wait(Duration waited, std::string_view context) {
    if (waited < kRegistryWaitReport) return;
    const std::string line = fmt::format("... the registry lock waited {} in {}\n", format_wait(waited), context);
    std::fputs(line.c_str(), stderr);
}

}  // namespace korvitane::quic

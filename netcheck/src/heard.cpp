#include "netcheck/src/heard.hpp"

#include <chrono>

#include <fmt/format.h>

namespace korvitane::netcheck {

namespace {

double seconds_since(Instant now, Instant then) { return std::chrono::duration<double>(saturating_since(now, then)).count(); }

}  // namespace

std::string heard_text(Instant now, const LastHeard& heard) {
    if (!heard.at()) return "not heard yet";
    return fmt::format("last heard {:.1f} s ago", seconds_since(now, *heard.at()));
}

std::string silent_text(Instant now, const LastHeard& heard) {
    if (!heard.at()) return "not heard yet";
    return fmt::format("silent for {:.0f} s", seconds_since(now, *heard.at()));
}

}  // namespace korvitane::netcheck

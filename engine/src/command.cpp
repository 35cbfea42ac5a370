/*
 * Builds the errors a program run reports, words them for people, and turns captured output bytes
 * into valid UTF-8. The system's wording is looked up when a Start or Wait error is made, so
 * text() and cause() only choose between stored fields and fixed sentences. The decoder shares no
 * state with the errors and takes any bytes, including none.
 */
#include "engine/src/command.hpp"

#include <utility>

#include <fmt/format.h>

#include "engine/src/os_error.hpp"

namespace korvitane {

CommandError CommandError::start(std::string program, int code) {
    return {Kind::Start, std::move(program), code, os_error_text(code)};
}

CommandError CommandError::wait(std::string program, int code) {
    return {Kind::Wait, std::move(program), code, os_error_text(code)};
}

std::string CommandError::text() const {
    switch (kind) {
        case Kind::NotConfigured:
            return fmt::format("{} was not started: no absolute path is configured for it", program);
        case Kind::Start: return fmt::format("{} could not be started: {}", program, detail);
        case Kind::Wait: return fmt::format("{} could not be waited for: {}", program, detail);
    }
    return {};
}

std::string CommandError::cause() const {
    switch (kind) {
        case Kind::NotConfigured: return "no absolute path is configured for it";
        case Kind::Start:
        case Kind::Wait: return detail;
    }
    return {};
}

namespace command {

std::string decode_utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    // A first guess, not a bound: a lone bad byte grows from one byte to three.
    out.reserve(bytes.size());
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    std::size_t i = 0;
    while (i < bytes.size()) {
        unsigned char lead = at(i);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // Sequence length and the range its second byte must fall in; the
        // narrower ranges refuse overlong forms, surrogates and values beyond
        // U+10FFFF.
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            len = 2;
        } else if (lead == 0xE0) {
            len = 3, lo = 0xA0;
        } else if (lead == 0xED) {
            len = 3, hi = 0x9F;
        } else if (lead >= 0xE1 && lead <= 0xEF) {
            len = 3;
        } else if (lead == 0xF0) {
            len = 4, lo = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            len = 4;
        } else if (lead == 0xF4) {
            len = 4, hi = 0x8F;
        }
        // j stops at the first byte that does not fit and is at least i + 1, so each pass moves
        // on. For E2 82 41 the lead wants three bytes, 82 fits and 41 does not: one replacement
        // covers the first two bytes, and 41 is read next as the letter A.
        std::size_t j = i + 1;
        if (len > 0 && j < bytes.size() && at(j) >= lo && at(j) <= hi) {
            ++j;
            while (j < i + len && j < bytes.size() && at(j) >= 0x80 && at(j) <= 0xBF) ++j;
        }
        if (len > 0 && j == i + len) {
            out.append(bytes.substr(i, len));
        } else {
            out.append(REPLACEMENT);
        }
        i = j;
    }
    return out;
}

}  // namespace command

}  // namespace korvitane

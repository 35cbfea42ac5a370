#include "engine/src/base/utf8.hpp"

namespace korvitane::utf8 {

namespace {

bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

}  // namespace

Step next(std::string_view bytes) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = at(0);
    if (lead < 0x80) return {1, lead, true};
    // Sequence length and the range its second byte must fall in; the
    // narrower ranges refuse overlong forms, surrogates and values beyond
    // U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead == 0xE0) {
        length = 3, low = 0xA0;
    } else if (lead == 0xED) {
        length = 3, high = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
        length = 3;
    } else if (lead == 0xF0) {
        length = 4, low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        length = 4;
    } else if (lead == 0xF4) {
        length = 4, high = 0x8F;
    } else {
        return {1, REPLACEMENT, false};
    }
    char32_t code_point = lead & (0x7F >> length);
    std::size_t i = 1;
    for (; i < length && i < bytes.size(); ++i) {
        const unsigned char b = at(i);
        if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) break;
        code_point = code_point << 6 | (b & 0x3F);
    }
    if (i < length) return {i, REPLACEMENT, false};
    return {length, code_point, true};
}

bool is_valid(std::string_view bytes) {
    while (!bytes.empty()) {
        const Step step = next(bytes);
        if (!step.valid) return false;
        bytes.remove_prefix(step.length);
    }
    return true;
}

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const Step step = next(bytes);
        if (step.valid) {
            out.append(bytes.substr(0, step.length));
        } else {
            out.append(REPLACEMENT_TEXT);
        }
        bytes.remove_prefix(step.length);
    }
    return out;
}

void append(std::string& out, char32_t c) {
    if (is_surrogate(c) || c > MAX_CODE_POINT) c = REPLACEMENT;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string decode_utf16_lossy(std::u16string_view units) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            append(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else {
            // A lone surrogate is appended as U+FFFD.
            append(out, u);
        }
    }
    return out;
}

std::u16string encode_utf16(std::string_view text) {
    std::u16string out;
    for (std::string_view rest = text; !rest.empty();) {
        const Step step = next(rest);
        char32_t cp = step.code_point;
        rest.remove_prefix(step.length);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

}  // namespace korvitane::utf8

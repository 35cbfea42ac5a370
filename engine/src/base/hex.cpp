#include "engine/src/base/hex.hpp"

#include <openssl/crypto.h>

#include "engine/src/base/text.hpp"
#include "engine/src/base/utf8.hpp"

namespace korvitane::hex {

namespace {

constexpr char DIGITS[] = "0123456789abcdef";

}  // namespace

std::optional<std::uint8_t> digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

std::optional<Bytes> decode(std::string_view digits) {
    if (digits.size() % 2 != 0) return std::nullopt;
    Bytes out(digits.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto high = digit(digits[2 * i]);
        const auto low = digit(digits[2 * i + 1]);
        if (!high || !low) {
            OPENSSL_cleanse(out.data(), out.size());
            return std::nullopt;
        }
        out[i] = static_cast<std::uint8_t>(*high << 4 | *low);
    }
    return out;
}

void append(ByteView bytes, std::string& out) {
    for (std::uint8_t b : bytes) {
        out.push_back(DIGITS[b >> 4]);
        out.push_back(DIGITS[b & 0x0F]);
    }
}

std::string encode(ByteView bytes) {
    std::string out;
    out.reserve(2 * bytes.size());
    append(bytes, out);
    return out;
}

std::string keep_digits(std::string_view text) {
    std::string digits;
    for (char c : text) {
        if (digit(c)) digits.push_back(c);
    }
    return digits;
}

std::string without_separators(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const utf8::Step step = utf8::next(text);
        if (!step.valid || (!base::is_white_space(step.code_point) && step.code_point != U':'))
            out.append(text.substr(0, step.length));
        text.remove_prefix(step.length);
    }
    return out;
}

}  // namespace korvitane::hex

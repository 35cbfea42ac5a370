// UTF-8 as the whole tree reads and writes it. Only well-formed sequences
// count: no overlong forms, no encoded surrogates, nothing beyond U+10FFFF.
// A text that is not well-formed loses one U+FFFD per maximal ill-formed
// subpart, as every lossy reading in the tree shows it. Windows keeps its
// texts (the registry's, the W calls') as UTF-16, read and written here too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvitane::utf8 {

inline constexpr char32_t REPLACEMENT = 0xFFFD;
inline constexpr std::string_view REPLACEMENT_TEXT = "\xEF\xBF\xBD";
inline constexpr char32_t MAX_CODE_POINT = 0x10FFFF;

// What stands at the start of a text: a well-formed sequence and its code
// point, or the maximal ill-formed subpart there (at least one byte) and
// REPLACEMENT.
struct Step {
    std::size_t length = 0;
    char32_t code_point = REPLACEMENT;
    bool valid = false;
};

// `bytes` must not be empty.
Step next(std::string_view bytes);

bool is_valid(std::string_view bytes);

// The text with every maximal ill-formed subpart replaced by U+FFFD.
std::string lossy(std::string_view bytes);

// Appends the code point's sequence; a surrogate or a value beyond U+10FFFF
// appends U+FFFD instead.
void append(std::string& out, char32_t code_point);

// UTF-16 with unpaired surrogates as U+FFFD.
std::string decode_utf16_lossy(std::u16string_view units);
// Every maximal ill-formed subpart of the text becomes U+FFFD, as in lossy().
std::u16string encode_utf16(std::string_view text);

}  // namespace korvitane::utf8

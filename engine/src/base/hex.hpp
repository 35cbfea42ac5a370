// Hexadecimal texts: digits of either case, two per byte, high half first.
// Written in lowercase.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/src/common.hpp"

namespace korvitane::hex {

// The value of a digit; nothing for any other character.
std::optional<std::uint8_t> digit(char c);

// The bytes of a text made only of digit pairs; nothing for an odd count or
// any other character. An empty text is empty bytes. What was decoded before
// a failure is wiped: the text may be a secret.
std::optional<Bytes> decode(std::string_view digits);

std::string encode(ByteView bytes);
void append(ByteView bytes, std::string& out);

// The ASCII digits of the text in their order and letter case, as people
// and installers write MAC addresses (any separators) and keys (with white
// space); everything else, separators and non-ASCII characters included, is
// dropped.
std::string keep_digits(std::string_view text);

// The UTF-8 text without its Unicode white space and colons, the separators
// fingerprints and secrets are written with; everything else, ill-formed
// bytes included, is kept, so that it fails as a digit.
std::string without_separators(std::string_view text);

}  // namespace korvitane::hex

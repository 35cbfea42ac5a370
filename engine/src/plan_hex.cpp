/*
 * Reduces a text to its hexadecimal digits in one pass, keeping order and case.
 */
#include "engine/src/plan_hex.hpp"

#include "engine/src/base/hex.hpp"

namespace korvitane::plan {

std::string keep_hex_digits(std::string_view text) {
    std::string digits;
    for (char c : text) {
        if (hex::digit(c)) digits.push_back(c);
    }
    return digits;
}

}  // namespace korvitane::plan

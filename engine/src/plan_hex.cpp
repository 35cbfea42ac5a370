/*
 * Tests each byte against three ASCII ranges, so no locale matters: "02:0A-fg" becomes "020Af" and
 * "xyz" becomes empty.
 */
#include "engine/src/plan_hex.hpp"

namespace korvitane::plan {

std::string keep_hex_digits(std::string_view text) {
    std::string digits;
    for (char c : text) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) digits.push_back(c);
    }
    return digits;
}

}  // namespace korvitane::plan

/*
 * Reads dotted decimal text into an IPv4 address in one pass from left to right, giving nullopt at
 * the first departure from the strict form.
 */
#include "engine/src/ipv4_text.hpp"

namespace korvitane {

std::optional<asio::ip::address_v4> parse_ipv4_text(std::string_view s) {
    asio::ip::address_v4::bytes_type bytes{};
    std::size_t i = 0;
    for (std::size_t part = 0; part < bytes.size(); ++part) {
        if (part > 0) {
            if (i == s.size() || s[i] != '.') return std::nullopt;
            ++i;
        }
        const std::size_t start = i;
        unsigned value = 0;
        while (i < s.size() && i - start < 3 && s[i] >= '0' && s[i] <= '9') {
            value = value * 10 + static_cast<unsigned>(s[i] - '0');
            ++i;
        }
        const std::size_t len = i - start;
        // The digit loop stops after three, so value is at most 999 here. "0" passes, "01" and
        // "256" do not.
        if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
        bytes[part] = static_cast<std::uint8_t>(value);
    }
    if (i != s.size()) return std::nullopt;
    return asio::ip::address_v4(bytes);
}

}  // namespace korvitane

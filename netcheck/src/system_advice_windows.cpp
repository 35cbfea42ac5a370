/*
 * Supplies the Windows side of the advice by handing each request to a shared text builder or to
 * the error's own text, so wording changes belong in those builders and not here.
 */
#include "netcheck/src/system_advice.hpp"

#include <fmt/format.h>

#include "engine/src/ipv4_text.hpp"
#include "netcheck/src/report.hpp"
#include "netcheck/src/tap_provision.hpp"

namespace korvitane::netcheck::advice {

std::string firewall(std::uint16_t port, const std::optional<std::string>& program) {
    return firewall_hint_text(port, program);
}

std::string set_address(std::string_view interface_name, const Ipv4& address, std::uint8_t prefix) {
    return netsh_address_text(interface_name, address, prefix);
}

std::string adapter_down(const TapAdapter& adapter) { return windows_adapter_down_text(adapter); }

std::string no_adapter(const TapError& error) { return error.text(); }

}  // namespace korvitane::netcheck::advice

// Plan bodies come from whoever can reach the pipe: both readers and the content
// checks must take any bytes. A read either gives a record or one positioned
// text; a MAC that parses must read back the same from its own text form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "networkd/src/plan.hpp"

namespace plan = korvitane::plan;

namespace {

void check_mac_text(std::string_view text) {
    if (auto mac = plan::parse_mac(text)) {
        if (plan::parse_mac(plan::format_mac(*mac)) != mac) __builtin_trap();
    }
    if (auto key = plan::parse_hex_key(text, plan::NOISE_KEY_LEN)) {
        if (plan::parse_hex_key(plan::to_hex(*key), plan::NOISE_KEY_LEN) != key) __builtin_trap();
    }
}

void check_failure(const plan::PlanReadError& e) {
    if (e.message.empty() || e.line == 0 || !e.text().ends_with(" column " + std::to_string(e.column))) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const korvitane::ByteView bytes(data, size);
    if (auto prepare = plan::PrepareRequest::from_json(bytes)) {
        (void)plan::prepare_plan(*prepare);
        (void)plan::virtual_mac(*prepare);
        check_mac_text(prepare->virtual_mac);
        if (auto again = plan::PrepareRequest::from_json(bytes); !again || !(*again == *prepare)) __builtin_trap();
    } else {
        check_failure(prepare.error());
    }
    if (auto connect = plan::ConnectRequest::from_json(bytes)) {
        const korvitane::MacAddress local = {0x02, 0, 0, 0, 0, 1};
        if (auto checked = plan::connect_plan(*connect, local, asio::ip::make_address_v4("10.8.0.1")); !checked) {
            (void)checked.error().text();
        }
        for (const auto& member : connect->peers) check_mac_text(member.virtual_mac);
    } else {
        check_failure(connect.error());
    }
    check_mac_text(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}

// The system's adapters on Linux: one rtnetlink link dump read as the
// registry's class key and the IP helper's adapter list.
#include "engine/src/l2/adapters.hpp"
#include "engine/src/l2/netlink.hpp"

namespace korvitane::tap {

std::expected<std::vector<TapAdapter>, TapError> list_adapters() {
    auto links = dump_links();
    if (!links) return std::unexpected(TapError::config(static_cast<std::uint32_t>(links.error())));
    LinkInterfaceTable interfaces(*links);
    LinkAdapterStore class_key(std::move(*links));
    return list_adapters(class_key, interfaces);
}

std::optional<WindowsInterface> windows_interface(std::string_view guid) {
    auto links = dump_links();
    if (!links) return std::nullopt;
    LinkInterfaceTable interfaces(*links);
    return windows_interface(interfaces, guid);
}

}  // namespace korvitane::tap

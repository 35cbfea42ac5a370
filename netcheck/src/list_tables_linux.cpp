/*
 * Takes one snapshot of the network links over netlink and lends it to a callback as the two
 * adapter tables. If the dump fails the callback still runs, over a class key whose open() returns
 * the error code and an interface table that reads as empty, so a command meets the failure as an
 * ordinary table error.
 */
#include "netcheck/src/list_command.hpp"

#include "engine/src/l2/netlink.hpp"

namespace korvitane::netcheck {

namespace {

class UnreadableClassKey final : public tap::AdapterStore {
public:
    explicit UnreadableClassKey(std::uint32_t code) : code_(code) {}
    std::expected<void, std::uint32_t> open() override { return std::unexpected(code_); }
    std::optional<std::u16string> subkey_name(std::uint32_t) override { return std::nullopt; }
    std::optional<tap::RegistryValue> value(std::string_view, std::string_view) override { return std::nullopt; }

private:
    std::uint32_t code_;
};

class NoInterfaces final : public tap::InterfaceTable {
public:
    std::expected<std::vector<tap::InterfaceRecord>, tap::InterfaceTableShortfall> read(std::size_t) override {
        return {};
    }
};

}  // namespace

void with_system_tables(const std::function<void(AdapterTables&)>& use) {
    auto links = tap::dump_links();
    if (!links) {
        UnreadableClassKey class_key(static_cast<std::uint32_t>(links.error()));
        NoInterfaces interfaces;
        AdapterTables tables{class_key, interfaces};
        use(tables);
        return;
    }
    // Must be built before the next line moves the snapshot away.
    tap::LinkInterfaceTable interfaces(*links);
    tap::LinkAdapterStore class_key(std::move(*links));
    AdapterTables tables{class_key, interfaces};
    use(tables);
}

}  // namespace korvitane::netcheck

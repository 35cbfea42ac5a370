/*
 * Builds the registry and IP Helper tables on the stack and lends them to a callback for one call.
 */
#include "netcheck/src/list_command.hpp"

#include "engine/src/l2/tap_windows.hpp"

namespace korvitane::netcheck {

void with_system_tables(const std::function<void(AdapterTables&)>& use) {
    tap::RegistryAdapterStore class_key;
    tap::IpHelperInterfaceTable interfaces;
    AdapterTables tables{class_key, interfaces};
    use(tables);
}

}  // namespace korvitane::netcheck

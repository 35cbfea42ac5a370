/*
 * Sets and removes variables of the running process; setting replaces any value already there.
 */
#include "engine/tests/support/environment.hpp"

#include <cstdlib>

namespace korvitane::test {

void set_variable(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
void unset_variable(const std::string& name) { ::unsetenv(name.c_str()); }

}  // namespace korvitane::test

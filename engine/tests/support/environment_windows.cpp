#include "engine/tests/support/environment.hpp"

#include <cstdlib>

namespace korvitane::test {

// The C library's copy is what getenv reads.
void set_variable(const std::string& name, const std::string& value) { ::_putenv_s(name.c_str(), value.c_str()); }
// An empty value removes the variable.
void unset_variable(const std::string& name) { ::_putenv_s(name.c_str(), ""); }

}  // namespace korvitane::test

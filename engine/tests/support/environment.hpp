// Setting and clearing this process's environment variables in tests.
#pragma once

#include <string>

namespace korvitane::test {

void set_variable(const std::string& name, const std::string& value);
void unset_variable(const std::string& name);

}  // namespace korvitane::test

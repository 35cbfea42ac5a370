// The names the system lists for this process's threads, as its tools show them.
#pragma once

#include <string>
#include <vector>

namespace korvitane::test {

std::vector<std::string> thread_names();

}  // namespace korvitane::test

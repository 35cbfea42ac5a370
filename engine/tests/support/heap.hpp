// What the heap holds for the program now, so that a test can see what
// holding data costs; read the system's own way.
#pragma once

#include <cstddef>

namespace korvitane::test {

std::size_t heap_in_use();

}  // namespace korvitane::test

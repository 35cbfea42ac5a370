#include "engine/tests/support/heap.hpp"

#include <malloc.h>

namespace korvitane::test {

// The C runtime's heap, block by block: the blocks in use.
std::size_t heap_in_use() {
    std::size_t used = 0;
    _HEAPINFO entry{};
    entry._pentry = nullptr;
    while (_heapwalk(&entry) == _HEAPOK) {
        if (entry._useflag == _USEDENTRY) used += entry._size;
    }
    return used;
}

}  // namespace korvitane::test

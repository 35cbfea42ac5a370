/*
 * Collects the first line of each thread's comm file under /proc/self/task; an unreadable
 * directory gives an empty list, an unreadable thread is left out.
 */
#include "engine/tests/support/threads.hpp"

#include <filesystem>
#include <fstream>

namespace korvitane::test {

std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
    }
    return names;
}

}  // namespace korvitane::test

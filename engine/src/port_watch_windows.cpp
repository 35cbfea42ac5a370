#include "engine/src/port_watch_windows.hpp"

#include <mutex>
#include <unordered_map>

namespace korvitane::port_watch {

namespace {

struct Table {
    std::mutex mutex;
    std::unordered_map<int, std::weak_ptr<Source>> sources;
    int next = 0;
};

Table& table() {
    static Table t;
    return t;
}

}  // namespace

int enroll(std::weak_ptr<Source> source) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    // Numbers are not reused while the process lives long enough to wrap.
    do {
        t.next = t.next == INT_MAX ? 0 : t.next + 1;
    } while (t.sources.contains(t.next));
    t.sources.emplace(t.next, std::move(source));
    return t.next;
}

std::shared_ptr<Source> find(int number) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.sources.find(number);
    return it == t.sources.end() ? nullptr : it->second.lock();
}

void withdraw(int number) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    t.sources.erase(number);
}

}  // namespace korvitane::port_watch

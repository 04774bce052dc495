/*
 * Keeps a process-wide, mutex-guarded multiset of host and port pairs that one function adds to or
 * removes from and another queries.
 */
#include "common/listener_stop.hpp"

#include <mutex>
#include <set>
#include <utility>

namespace tv::net {

namespace {

std::mutex& stops_lock() {
    static std::mutex m;
    return m;
}

std::multiset<std::pair<std::string, int>>& stops() {
    static auto* s = new std::multiset<std::pair<std::string, int>>();
    return *s;
}

}  // namespace

void note_listener_stop(const std::string& host, int port, bool on) {
    std::lock_guard<std::mutex> hold(stops_lock());
    auto& s = stops();
    if (on) {
        s.emplace(host, port);
        return;
    }
    auto it = s.find({host, port});
    // Erasing by iterator takes out one entry; erasing by value would drop both of an address
    // recorded twice.
    if (it != s.end()) s.erase(it);
}

bool is_listener_stop(const std::string& host, int port) {
    std::lock_guard<std::mutex> hold(stops_lock());
    return stops().count({host, port}) > 0;
}

}  // namespace tv::net

#include "ravelnet/event_loops.hpp"

#include <cstddef>
#include <mutex>
#include <utility>

namespace ravelnet {

namespace {

struct Installed {
    std::mutex mutex;
    std::vector<boost::asio::any_io_executor> loops;
    std::size_t next = 0;
};

Installed& installed() {
    static Installed state;
    return state;
}

}  // namespace

void install_event_loops(std::vector<boost::asio::any_io_executor> loops) {
    auto& state = installed();
    std::lock_guard lock(state.mutex);
    state.loops = std::move(loops);
    state.next = 0;
}

boost::asio::any_io_executor next_event_loop(const boost::asio::any_io_executor& fallback) {
    auto& state = installed();
    std::lock_guard lock(state.mutex);
    if (state.loops.empty()) {
        return fallback;
    }
    const auto& loop = state.loops[state.next % state.loops.size()];
    ++state.next;
    return loop;
}

}  // namespace ravelnet

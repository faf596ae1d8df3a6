#include "ravelnet/task.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "ravelnet/log.hpp"

namespace ravelnet {

namespace {

std::string cause_of(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

struct Faults {
    std::atomic<bool> armed{false};
    std::mutex mutex;
    std::map<std::string, int, std::less<>> pending;
};

Faults& faults() {
    static Faults f;
    return f;
}

}  // namespace

namespace detail {

void log_item_failure(std::string_view task, std::exception_ptr error) noexcept {
    try {
        auto cause = cause_of(std::move(error));
        log::error({{"task", task}, {"err", cause}}, "Error while handling an item, going on");
    } catch (...) {
        // Nothing sensible is left to do when even the log fails; the task goes on.
    }
}

void task_failed(std::string_view task, std::exception_ptr error) noexcept {
    std::string cause = "unknown";
    try {
        cause = cause_of(std::move(error));
        log::error({{"task", task}, {"err", cause}}, "Task ended by an error, stopping the node");
    } catch (...) {
    }
    // The log sink may buffer; this line is written whatever it does.
    std::fprintf(stderr, "error: task %.*s ended: %s\n", static_cast<int>(task.size()), task.data(),
                 cause.c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    // Other threads are still running: leave without running destructors under them.
    std::_Exit(1);
}

void check_item_fault(std::string_view task) {
    auto& f = faults();
    if (!f.armed.load(std::memory_order_relaxed)) {
        return;
    }
    std::lock_guard lock(f.mutex);
    auto it = f.pending.find(task);
    if (it == f.pending.end()) {
        return;
    }
    if (--it->second == 0) {
        f.pending.erase(it);
        f.armed.store(!f.pending.empty(), std::memory_order_relaxed);
    }
    throw std::runtime_error("injected fault");
}

}  // namespace detail

namespace testing {

void fail_next_items(std::string_view task, int count) {
    auto& f = faults();
    std::lock_guard lock(f.mutex);
    f.pending[std::string(task)] += count;
    f.armed.store(true, std::memory_order_relaxed);
}

}  // namespace testing

}  // namespace ravelnet

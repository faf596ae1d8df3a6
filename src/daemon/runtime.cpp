#include "daemon/runtime.hpp"

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ravelnet/event_loops.hpp"

namespace ravelnet::daemon {

void fatal_exit(std::string_view message) {
    std::fflush(stdout);
    std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::_Exit(101);
}

std::size_t Runtime::processors() {
    // The processors this process may run on: a daemon started under `taskset` or in a
    // cpuset gets as many workers as it can use, not one per processor of the machine.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) {
            return static_cast<std::size_t>(count);
        }
    }
    return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

Result<std::unique_ptr<Runtime>, Error> Runtime::create(std::size_t threads) {
    if (threads == 0) {
        threads = processors();
    }
    std::unique_ptr<Runtime> runtime(new Runtime());
    // Each data-path loop is driven by exactly one thread, which lets Asio keep the handlers
    // that thread posts to itself off the shared queue.
    for (std::size_t i = 1; i < threads; ++i) {
        runtime->loops_.push_back(std::make_unique<Loop>(1));
        runtime->loop_guards_.push_back(boost::asio::make_work_guard(*runtime->loops_.back()));
    }
    try {
        runtime->workers_.reserve(threads);
        runtime->workers_.emplace_back([ctx = &runtime->context_] { ctx->run(); });
        for (auto& loop : runtime->loops_) {
            runtime->workers_.emplace_back([ctx = loop.get()] { ctx->run(); });
        }
    } catch (const std::system_error& e) {
        return fail(e.what());
    }
    install_event_loops(runtime->event_loops());
    return runtime;
}

std::vector<boost::asio::any_io_executor> Runtime::event_loops() {
    std::vector<boost::asio::any_io_executor> executors;
    executors.reserve(loops_.size());
    for (auto& loop : loops_) {
        executors.emplace_back(loop->get_executor());
    }
    return executors;
}

Runtime::~Runtime() {
    install_event_loops({});
    guard_.reset();
    loop_guards_.clear();
    context_.stop();
    for (auto& loop : loops_) {
        loop->stop();
    }
    for (auto& worker : workers_) {
        worker.join();
    }
    // A task pending on one loop may own an object of another, a link's socket held by a dial
    // still running on the main loop, say. The pending handlers of every loop go first, while
    // all the loops' services are still there; then the loops.
    context_.destroy_pending();
    for (auto& loop : loops_) {
        loop->destroy_pending();
    }
    loops_.clear();
}

namespace {

void ignore_signal(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}

}  // namespace

ShutdownSignals::ShutdownSignals(boost::asio::io_context& context) {
    try {
        interrupt_.emplace(context, SIGINT);
    } catch (const std::system_error& e) {
        fatal_exit(fmt::format("Can install SIGINT handler: {}", e.what()));
    }
    try {
        terminate_.emplace(context, SIGTERM);
    } catch (const std::system_error& e) {
        fatal_exit(fmt::format("Can install SIGTERM handler: {}", e.what()));
    }
}

ShutdownSignals::~ShutdownSignals() {
    // Releasing the sets puts the default action back, which would let a late signal kill the
    // process during shutdown; the handlers stay "installed" as ignoring ones instead.
    interrupt_.reset();
    terminate_.reset();
    ignore_signal(SIGINT);
    ignore_signal(SIGTERM);
}

boost::asio::awaitable<ShutdownSignal> ShutdownSignals::wait() {
    using namespace boost::asio::experimental::awaitable_operators;
    auto which = co_await (interrupt_->async_wait(boost::asio::use_awaitable) ||
                           terminate_->async_wait(boost::asio::use_awaitable));
    co_return which.index() == 0 ? ShutdownSignal::Interrupt : ShutdownSignal::Terminate;
}

}  // namespace ravelnet::daemon

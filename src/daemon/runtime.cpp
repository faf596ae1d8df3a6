#include "daemon/runtime.hpp"

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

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
    try {
        runtime->workers_.reserve(threads);
        for (std::size_t i = 0; i < threads; ++i) {
            runtime->workers_.emplace_back([ctx = &runtime->context_] { ctx->run(); });
        }
    } catch (const std::system_error& e) {
        return fail(e.what());
    }
    return runtime;
}

Runtime::~Runtime() {
    guard_.reset();
    context_.stop();
    for (auto& worker : workers_) {
        worker.join();
    }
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

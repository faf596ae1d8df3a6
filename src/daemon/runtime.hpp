#pragma once
// The process's one asynchronous runtime (one worker thread per processor, each driving an
// event loop) and the wait for SIGINT or SIGTERM that ends a daemon run.
#include <csignal>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>

#include "ravelnet/result.hpp"

namespace ravelnet::daemon {

// Ends the process with status 101 after printing the message on standard error: the outcome
// of a failed expectation on the main thread.
[[noreturn]] void fatal_exit(std::string_view message);

// The first worker drives the main loop, `context()`: the node, the management servers, the
// router's control path and whatever else is spawned on it. Every further worker drives an
// event loop of its own, installed for the data path (`ravelnet/event_loops.hpp`) while the
// runtime lives. One io_context shared by all workers would wake an idle worker for nearly
// every ready handler, and a busy node then spends more time waking and parking threads than
// moving packets; a loop per worker wakes a thread only for its own work.
class Runtime {
  public:
    // `threads` 0 means one per processor the process may run on (its affinity mask). Fails
    // when a worker thread cannot be started.
    static Result<std::unique_ptr<Runtime>, Error> create(std::size_t threads = 0);
    // The number of processors in the calling thread's affinity mask (at least 1).
    static std::size_t processors();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Cancels what is still pending and joins the workers.
    ~Runtime();

    boost::asio::io_context& context() noexcept { return context_; }
    std::size_t threads() const noexcept { return workers_.size(); }
    // The data-path loops, one per worker after the first.
    std::vector<boost::asio::any_io_executor> event_loops();

    // Runs the task on the workers and blocks the calling thread until it is done; an
    // exception of the task is rethrown here.
    template <class T>
    T block_on(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(context_, std::move(task), boost::asio::use_future).get();
    }

  private:
    // An io_context whose pending handlers can be destroyed before the context itself.
    class Loop : public boost::asio::io_context {
      public:
        using boost::asio::io_context::io_context;
        void destroy_pending() { shutdown(); }
    };
    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    Runtime() : guard_(boost::asio::make_work_guard(context_)) {}

    Loop context_;
    Guard guard_;
    std::vector<std::unique_ptr<Loop>> loops_;
    std::vector<Guard> loop_guards_;
    std::vector<std::thread> workers_;
};

enum class ShutdownSignal { Interrupt, Terminate };

// The SIGINT and SIGTERM streams. Once created, neither signal ends the process by itself any
// more, also after the streams are gone: a second signal during shutdown is ignored.
class ShutdownSignals {
  public:
    // Fails (the process stops) with "Can install SIGINT handler" or "Can install SIGTERM
    // handler".
    explicit ShutdownSignals(boost::asio::io_context& context);
    ~ShutdownSignals();

    // Completes with the first of the two signals delivered after creation.
    boost::asio::awaitable<ShutdownSignal> wait();

  private:
    std::optional<boost::asio::signal_set> interrupt_;
    std::optional<boost::asio::signal_set> terminate_;
};

}  // namespace ravelnet::daemon

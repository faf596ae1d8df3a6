#pragma once
// An io_context run by a few threads for the life of a test fixture. Whatever runs on it is
// destroyed before it is (declare it first, or reset those members in the fixture's destructor).
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace ravelnet::api::testing {

class IoThreads {
  public:
    explicit IoThreads(unsigned threads) : work_(boost::asio::make_work_guard(io_)) {
        for (unsigned i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { io_.run(); });
        }
    }
    IoThreads(const IoThreads&) = delete;
    IoThreads& operator=(const IoThreads&) = delete;
    ~IoThreads() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) {
            t.join();
        }
    }

    boost::asio::any_io_executor get_executor() { return io_.get_executor(); }

  private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace ravelnet::api::testing

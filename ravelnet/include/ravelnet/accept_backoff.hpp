#pragma once
// What an accept loop does after a failed accept. Out of descriptors (or buffers, or memory)
// the pending connection stays in the backlog and the next accept fails at once: without a
// pause the loop spins on one core and writes a log line per failure.
//
//   AcceptBackoff backoff;
//   ... on an accept error ec:
//   auto step = backoff.on_error(ec, Clock::now());
//   if (step.log) { log it, with step.suppressed (the failures left out since the last line) }
//   if (step.pause > Duration::zero()) { sleep step.pause }
#include <cstdint>

#include <boost/system/error_code.hpp>

#include "ravelnet/timings.hpp"

namespace ravelnet {

// EMFILE, ENFILE, ENOBUFS, ENOMEM: errors that last until something else is freed.
bool is_resource_error(const boost::system::error_code& ec) noexcept;

class AcceptBackoff {
  public:
    struct Step {
        // Write one line for this failure.
        bool log = false;
        // Failures not logged since the last line that was.
        std::uint64_t suppressed = 0;
        // Wait this long before the next accept (zero: go on at once).
        Duration pause{};
    };

    static constexpr Duration kDefaultPause = std::chrono::milliseconds(100);
    static constexpr Duration kDefaultLogInterval = std::chrono::seconds(10);

    explicit AcceptBackoff(Duration pause = kDefaultPause,
                           Duration log_interval = kDefaultLogInterval) noexcept
        : pause_(pause), log_interval_(log_interval) {}

    // At most one line per log interval, whatever the error; a pause after resource errors.
    Step on_error(const boost::system::error_code& ec, Instant now) noexcept;

  private:
    Duration pause_;
    Duration log_interval_;
    bool logged_ = false;
    Instant last_log_{};
    std::uint64_t suppressed_ = 0;
};

}  // namespace ravelnet

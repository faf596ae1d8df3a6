#include "ravelnet/accept_backoff.hpp"

#include <cerrno>

namespace ravelnet {

bool is_resource_error(const boost::system::error_code& ec) noexcept {
    if (ec.category() != boost::system::system_category() &&
        ec.category() != boost::system::generic_category()) {
        return false;
    }
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return true;
        default:
            return false;
    }
}

AcceptBackoff::Step AcceptBackoff::on_error(const boost::system::error_code& ec,
                                            Instant now) noexcept {
    Step step;
    if (!logged_ || now - last_log_ >= log_interval_) {
        step.log = true;
        step.suppressed = suppressed_;
        suppressed_ = 0;
        logged_ = true;
        last_log_ = now;
    } else {
        ++suppressed_;
    }
    if (is_resource_error(ec)) {
        step.pause = pause_;
    }
    return step;
}

}  // namespace ravelnet

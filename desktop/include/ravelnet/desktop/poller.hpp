#pragma once
// The background poll loops (peers, routes, inbox) and the inbox of received messages.
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "ravelnet/desktop/app.hpp"
#include "ravelnet/desktop/records.hpp"

namespace ravelnet::desktop {

class SidecarHandle;

inline constexpr std::size_t kInboxCapacity = 200;

class Poller : public std::enable_shared_from_this<Poller> {
  public:
    static std::shared_ptr<Poller> create();
    ~Poller();

    // Stops any running loops, then starts the three loops against the supervisor's daemon.
    void start(const AppHandle& app, std::shared_ptr<SidecarHandle> sidecar);
    // Cancels the loops without waiting for them; once it returns, they emit nothing more.
    // The inbox is kept.
    void stop();

    void push_inbox(IncomingMessage message);
    std::vector<IncomingMessage> inbox_snapshot() const;
    void clear_inbox();

    struct Loop;

  private:
    Poller() = default;

    std::mutex peers_mutex_;
    std::shared_ptr<Loop> peers_;
    std::mutex routes_mutex_;
    std::shared_ptr<Loop> routes_;
    std::mutex inbox_loop_mutex_;
    std::shared_ptr<Loop> inbox_loop_;
    mutable std::mutex inbox_mutex_;
    std::deque<IncomingMessage> inbox_;
};

}  // namespace ravelnet::desktop

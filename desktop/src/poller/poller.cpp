/*
 * Polls the supervised daemon in three independent coroutine loops, for peers, routes and incoming
 * messages, and emits the answers as application events. start() first stops earlier loops, then
 * gives each new one its own strand, timer and cancel flag. Requests run off the strand through
 * off_runtime(), and answers are published under the loop's emit mutex so that they cannot
 * overtake a cancel. Peers and routes share repeat_poll(), while the inbox loop drains its queue
 * without pausing and also fills a bounded buffer. A loop ends when it is cancelled or when the
 * sidecar has no client any more.
 */
#include "ravelnet/desktop/poller.hpp"

#include <atomic>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ravelnet/desktop/sidecar.hpp"
#include "ravelnet/log.hpp"
#include "util/offload.hpp"

namespace ravelnet::desktop {

namespace asio = boost::asio;

namespace {
constexpr log::Logger kLog{"ravelnet_desktop::poller"};
}  // namespace

// One running loop: its strand, its pause timer and the cancel flag. Events are emitted under
// `emit_mutex` after the flag is checked, and cancel() sets the flag under the same mutex, so
// nothing is emitted once cancel() has returned.
struct Poller::Loop {
    explicit Loop(const asio::any_io_executor& executor)
        : strand(asio::make_strand(executor)), timer(strand) {}

    // Declared before the timer, which is constructed from it; swapping the two would hand the
    // timer an uninitialized strand.
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
    std::mutex emit_mutex;
    bool cancelled = false;

    // `self` must point to this same loop: the posted task holds it, so the timer still exists
    // when the task runs. The timer is not thread-safe, hence the trip through the strand.
    // Cancelling it just cuts a wait short; the flag is what ends the loop.
    void cancel(const std::shared_ptr<Loop>& self) {
        {
            std::lock_guard lock(emit_mutex);
            cancelled = true;
        }
        asio::post(strand, [self] { self->timer.cancel(); });
    }

    bool is_cancelled() {
        std::lock_guard lock(emit_mutex);
        return cancelled;
    }

    // Runs `f` unless the loop was cancelled; false when it was.
    template <class F>
    bool unless_cancelled(F&& f) {
        // The lock is held while `f` runs, so cancel() from another thread waits for a publish in
        // progress. For the same reason `f` must not call cancel() or Poller::stop() on its own
        // thread, as this mutex cannot be locked twice.
        std::lock_guard lock(emit_mutex);
        if (cancelled) {
            return false;
        }
        f();
        return true;
    }

    // Returns true when the loop should go on. A cancelled timer reports through `ec` and does not
    // throw; the code is ignored because the flag tells a cancel from a normal expiry, even if
    // both happen together.
    asio::awaitable<bool> pause(std::chrono::milliseconds d) {
        timer.expires_after(d);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return !is_cancelled();
    }
};

namespace {

using LoopPtr = std::shared_ptr<Poller::Loop>;

// Asks the daemon at once and then after every `pause`, until the loop is cancelled or no daemon
// is supervised: `fetch` asks the client (on the request threads), `publish` emits a successful
// answer. A failed request is logged with `failure` and the loop goes on.
template <class Fetch, class Publish>
asio::awaitable<void> repeat_poll(LoopPtr loop, AppHandle app,
                                  std::shared_ptr<SidecarHandle> sidecar,
                                  std::chrono::milliseconds pause, std::string_view failure,
                                  Fetch fetch, Publish publish) {
    // Skips the pause before the first request, so fresh data appears right after start().
    bool first = true;
    for (;;) {
        if (!first && !co_await loop->pause(pause)) {
            co_return;
        }
        first = false;
        if (loop->is_cancelled()) {
            co_return;
        }
        // The client is asked for again on each round, so a daemon that has gone away in the
        // meantime ends the loop. Holding the pointer here keeps the client alive during the
        // request.
        auto client = sidecar->client();
        if (!client) {
            co_return;
        }
        // Capturing by reference works because this coroutine stays suspended, with its frame
        // intact, until the request has finished.
        auto request = [&fetch, &client] { return fetch(*client); };
        auto answer = co_await detail::off_runtime(*app, request);
        if (answer) {
            // The request may outlast a cancel, so the flag is checked again and a late answer is
            // discarded.
            if (!loop->unless_cancelled([&] { publish(*answer); })) {
                co_return;
            }
        } else {
            const auto text = answer.error().to_string();
            kLog.warn({{"error", text}}, "{}", failure);
        }
    }
}

asio::awaitable<void> peers_loop(LoopPtr loop, AppHandle app,
                                 std::shared_ptr<SidecarHandle> sidecar) {
    const auto fetch = [](RavelnetClient& c) { return c.list_peers(); };
    const auto publish = [app](const std::vector<PeerInfo>& peers) {
        // Both events are emitted under one lock, so a cancel cannot fall between them, and the
        // statistics are computed from the very list just sent.
        app->emit("peers://updated", Json(peers));
        app->emit("stats://updated", Json(aggregate(peers)));
    };
    // Read into a local first, because `app` is moved from in the call below and the order in
    // which arguments are evaluated is not fixed.
    const auto pause = app->settings.timings.peers_pause;
    return repeat_poll(std::move(loop), std::move(app), std::move(sidecar), pause,
                       "poller: list_peers failed", fetch, publish);
}

asio::awaitable<void> routes_loop(LoopPtr loop, AppHandle app,
                                  std::shared_ptr<SidecarHandle> sidecar) {
    const auto fetch = [](RavelnetClient& c) { return c.routes_snapshot(); };
    const auto publish = [app](const RoutesSnapshot& routes) {
        app->emit("routes://updated", Json(routes));
    };
    const auto pause = app->settings.timings.routes_pause;
    return repeat_poll(std::move(loop), std::move(app), std::move(sidecar), pause,
                       "poller: routes_snapshot failed", fetch, publish);
}

asio::awaitable<void> inbox_loop(LoopPtr loop, AppHandle app,
                                 std::shared_ptr<SidecarHandle> sidecar,
                                 std::shared_ptr<Poller> poller) {
    const auto pause = app->settings.timings.inbox_pause;
    // A backlog is fetched back to back: the pause follows only an empty answer (or a failure),
    // so each message costs one request and no wait. The daemon's own queue bounds the run.
    for (;;) {
        // No separate cancel check is made at the top: a cancelled loop leaves through pause() or
        // through unless_cancelled() further down.
        auto client = sidecar->client();
        if (!client) {
            co_return;
        }
        auto request = [&client] { return client->pop_message(false, 0); };
        auto message = co_await detail::off_runtime(*app, request);
        if (!message) {
            const auto text = message.error().to_string();
            kLog.warn({{"error", text}}, "inbox: pop_message failed");
            if (!co_await loop->pause(pause)) {
                co_return;
            }
            continue;
        }
        // The outer result says whether the request worked, the inner optional whether there was a
        // message.
        if (!*message) {
            if (!co_await loop->pause(pause)) {
                co_return;
            }
            continue;
        }
        // The message is stored before the event goes out, so a listener that reacts by reading
        // the snapshot finds it there. inbox_mutex_ is taken while emit_mutex is held; code that
        // needs both must keep that order.
        if (!loop->unless_cancelled([&] {
                poller->push_inbox(**message);
                app->emit("messages://incoming", Json(**message));
            })) {
            co_return;
        }
    }
}

}  // namespace

// start() calls shared_from_this(), which needs an instance already owned by a shared_ptr, as this
// one is.
std::shared_ptr<Poller> Poller::create() {
    return std::shared_ptr<Poller>(new Poller());
}

Poller::~Poller() = default;

// The inbox loop holds a shared pointer to this poller, so dropping the outside pointers does not
// end it; stop() or the loss of the client does.
void Poller::start(const AppHandle& app, std::shared_ptr<SidecarHandle> sidecar) {
    stop();
    auto launch = [&](std::mutex& m, std::shared_ptr<Loop>& slot, auto make) {
        auto loop = std::make_shared<Loop>(app->executor);
        // The coroutine owns its loop object through the pointer passed to it, so the object
        // outlives its removal from the slot. Being detached, it has no one waiting for its end.
        asio::co_spawn(loop->strand, make(loop), asio::detached);
        std::lock_guard lock(m);
        slot = std::move(loop);
    };
    launch(peers_mutex_, peers_, [&](LoopPtr l) { return peers_loop(l, app, sidecar); });
    launch(routes_mutex_, routes_, [&](LoopPtr l) { return routes_loop(l, app, sidecar); });
    launch(inbox_loop_mutex_, inbox_loop_,
           [&](LoopPtr l) { return inbox_loop(l, app, sidecar, shared_from_this()); });
}

void Poller::stop() {
    auto take = [](std::mutex& m, std::shared_ptr<Loop>& slot) {
        std::shared_ptr<Loop> loop;
        {
            std::lock_guard lock(m);
            // The slot is emptied under its mutex but cancelled after the lock is released, so the
            // slot stays usable while cancel() waits for a publish. An empty slot is skipped,
            // which makes repeated stops harmless.
            loop.swap(slot);
        }
        if (loop) {
            loop->cancel(loop);
        }
    };
    take(peers_mutex_, peers_);
    take(routes_mutex_, routes_);
    take(inbox_loop_mutex_, inbox_loop_);
}

void Poller::push_inbox(IncomingMessage message) {
    std::lock_guard lock(inbox_mutex_);
    // A full buffer gives up its oldest message to make room for the new one.
    while (inbox_.size() >= kInboxCapacity) {
        inbox_.pop_front();
    }
    inbox_.push_back(std::move(message));
}

// Returns a copy, oldest first, so the caller can use it without holding the lock.
std::vector<IncomingMessage> Poller::inbox_snapshot() const {
    std::lock_guard lock(inbox_mutex_);
    return {inbox_.begin(), inbox_.end()};
}

void Poller::clear_inbox() {
    std::lock_guard lock(inbox_mutex_);
    inbox_.clear();
}

}  // namespace ravelnet::desktop

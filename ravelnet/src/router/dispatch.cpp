// Sorting control TLVs into per-kind queues and the processors that drain them.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "ravelnet/log.hpp"
#include "ravelnet/task.hpp"
#include "state.hpp"
#include "tasks.hpp"

namespace ravelnet::detail {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kUpdateQueue = 1'000'000;
constexpr std::size_t kSeqnoQueue = 100'000;

template <class T>
using Queue = Sender<std::pair<T, Peer>>;

enum class Pushed { ok, dropped, closed };

// Non-blocking push; a full queue drops the item unless `wait_when_full`.
template <class T>
asio::awaitable<Pushed> push(Queue<T>& q, std::pair<T, Peer> item, bool wait_when_full) {
    auto r = q.try_send(std::move(item));
    if (r) {
        co_return Pushed::ok;
    }
    if (r.error().reason == TrySendFailure::closed) {
        co_return Pushed::closed;
    }
    if (!wait_when_full) {
        co_return Pushed::dropped;
    }
    auto waited = co_await q.async_send(std::move(r.error().item));
    co_return waited ? Pushed::ok : Pushed::closed;
}

// Task names, as errors are logged with them.
constexpr const char* kDispatcher = "router.control_dispatcher";
constexpr const char* kUpdateCoordinator = "router.update_coordinator";
constexpr const char* kUpdateWorker = "router.update_worker";

template <class T, class Handler>
asio::awaitable<void> simple_processor(Router router, Receiver<std::pair<T, Peer>> rx,
                                       const char* task, Metrics::HandledTlv kind,
                                       Handler handler) {
    auto& metrics = *router.state().metrics;
    while (auto item = co_await rx.async_receive()) {
        handle_item(task, [&] {
            auto start = Clock::now();
            if (item->second.alive()) {
                handler(router, item->first, item->second);
                metrics.router_time_spent_handling_tlv(Clock::now() - start, kind);
            } else {
                metrics.router_tlv_source_died();
            }
        });
    }
}

asio::awaitable<void> update_worker(Router router, Receiver<std::pair<Update, Peer>> rx) {
    auto& metrics = *router.state().metrics;
    while (auto item = co_await rx.async_receive()) {
        handle_item(kUpdateWorker, [&] {
            auto start = Clock::now();
            if (item->second.alive()) {
                router.handle_incoming_update(item->first, item->second);
                metrics.router_time_spent_handling_tlv(Clock::now() - start,
                                                       Metrics::HandledTlv::Update);
            } else {
                metrics.router_tlv_source_died();
            }
        });
    }
    log::warn("Update processor task exitted");
}

asio::awaitable<void> update_processor(Router router, Receiver<std::pair<Update, Peer>> rx) {
    auto& s = router.state();
    std::vector<Queue<Update>> workers;
    for (std::size_t i = 0; i < s.update_workers; ++i) {
        auto [tx, wrx] = Channel<std::pair<Update, Peer>>::bounded(kUpdateQueue);
        workers.push_back(std::move(tx));
        spawn_task(s.executor, kUpdateWorker, update_worker(router, std::move(wrx)));
    }
    bool stop = false;
    while (!stop) {
        auto item = co_await rx.async_receive();
        if (!item) {
            break;
        }
        // In place rather than through handle_item_async: no frame more per update.
        try {
            detail::check_item_fault(kUpdateCoordinator);
            auto index = update_worker_index(item->first.subnet, workers.size());
            bool urgent = item->first.metric == Metric(0);
            auto pushed = co_await push(workers[index], std::move(*item), urgent);
            if (pushed == Pushed::dropped) {
                s.metrics->router_tlv_discarded();
            } else if (pushed == Pushed::closed) {
                s.metrics->router_tlv_discarded();
                stop = true;
            }
        } catch (...) {
            detail::log_item_failure(kUpdateCoordinator, std::current_exception());
        }
    }
    log::warn("Update processor coordinator exitted");
}

}  // namespace

std::size_t update_worker_index(const Subnet& subnet, std::size_t workers) {
    // std::hash of the network's bytes is fixed for the life of the process. Only IPv6 updates
    // get here, but a hash must not be what fails on anything else.
    auto hash = [](const auto& bytes) {
        std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return std::hash<std::string_view>{}(view);
    };
    auto network = subnet.network();
    auto h = network.is_v6() ? hash(network.to_v6().to_bytes()) : hash(network.to_v4().to_bytes());
    return h % workers;
}

asio::awaitable<void> handle_incoming_control_packets(Router router,
                                                      Receiver<std::pair<Tlv, Peer>> rx) {
    auto& s = router.state();
    // Plain variables, not structured bindings: the sorting lambda below captures the senders.
    auto hello = Channel<std::pair<Hello, Peer>>::unbounded();
    auto ihu = Channel<std::pair<Ihu, Peer>>::unbounded();
    auto update = Channel<std::pair<Update, Peer>>::bounded(kUpdateQueue);
    auto rr = Channel<std::pair<RouteRequest, Peer>>::unbounded();
    auto sr = Channel<std::pair<SeqNoRequest, Peer>>::bounded(kSeqnoQueue);
    auto& hello_tx = hello.first;
    auto& ihu_tx = ihu.first;
    auto& update_tx = update.first;
    auto& rr_tx = rr.first;
    auto& sr_tx = sr.first;

    // Hellos and IHUs are answered on the liveness loop, never behind an update.
    spawn_task(
        s.liveness_executor, "router.hello_processor",
        simple_processor(
            router, std::move(hello.second), "router.hello_processor", Metrics::HandledTlv::Hello,
            [](Router& r, const Hello& h, const Peer& p) { r.handle_incoming_hello(h, p); }));
    spawn_task(s.liveness_executor, "router.ihu_processor",
               simple_processor(
                   router, std::move(ihu.second), "router.ihu_processor", Metrics::HandledTlv::Ihu,
                   [](Router& r, const Ihu& i, const Peer& p) { r.handle_incoming_ihu(i, p); }));
    spawn_task(s.executor, kUpdateCoordinator, update_processor(router, std::move(update.second)));
    spawn_task(s.executor, "router.route_request_processor",
               simple_processor(router, std::move(rr.second), "router.route_request_processor",
                                Metrics::HandledTlv::RouteRequest,
                                [](Router& r, const RouteRequest& q, const Peer& p) {
                                    r.handle_incoming_route_request(q, p);
                                }));
    spawn_task(s.executor, "router.seqno_request_processor",
               simple_processor(router, std::move(sr.second), "router.seqno_request_processor",
                                Metrics::HandledTlv::Seqno,
                                [](Router& r, const SeqNoRequest& q, const Peer& p) {
                                    r.handle_incoming_seqno_request(q, p);
                                }));

    bool stop = false;
    while (!stop) {
        auto item = co_await rx.async_receive();
        if (!item) {
            break;
        }
        // In place rather than through handle_item_async: no frame more per TLV.
        try {
            detail::check_item_fault(kDispatcher);
            s.metrics->router_received_tlv();
            auto& [tlv, peer] = *item;
            if (auto* h = std::get_if<Hello>(&tlv)) {
                stop = !hello_tx.try_send({std::move(*h), std::move(peer)});
            } else if (auto* i = std::get_if<Ihu>(&tlv)) {
                stop = !ihu_tx.try_send({std::move(*i), std::move(peer)});
            } else if (auto* rr = std::get_if<RouteRequest>(&tlv)) {
                stop = !rr_tx.try_send({std::move(*rr), std::move(peer)});
            } else if (auto* u = std::get_if<Update>(&tlv)) {
                // Only overlay (IPv6) prefixes of real keys are routed; anything else is refused
                // before it meets code that takes its address for an IPv6 one, or costs a
                // place in a queue.
                // The sorting never waits for room: a hello behind a full update queue would
                // wait with it. A full queue drops the update, own announcements (metric 0)
                // too, which come again with the next periodic announcement.
                if (!refuse_unroutable_update(s, *u)) {
                    auto pushed = co_await push(update_tx, {std::move(*u), std::move(peer)}, false);
                    if (pushed != Pushed::ok) {
                        s.metrics->router_tlv_discarded();
                        stop = pushed == Pushed::closed;
                    }
                }
            } else if (auto* sr = std::get_if<SeqNoRequest>(&tlv)) {
                auto pushed = co_await push(sr_tx, {std::move(*sr), std::move(peer)}, false);
                if (pushed != Pushed::ok) {
                    s.metrics->router_tlv_discarded();
                    stop = pushed == Pushed::closed;
                }
            }
        } catch (...) {
            detail::log_item_failure(kDispatcher, std::current_exception());
        }
    }
}

bool refuse_unroutable_update(RouterState& s, const Update& update) {
    if (update.subnet.is_v6() && !update.router_id.public_key().is_low_order()) {
        return false;
    }
    log::debug({{"route.subnet", update.subnet.to_string()}}, "Update denied by filter");
    s.metrics->router_update_denied_by_filter();
    return true;
}

}  // namespace ravelnet::detail

// Router construction, its long-running tasks, hello and IHU handling and peer liveness.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <thread>

#include "ravelnet/clock_timer.hpp"
#include "ravelnet/event_loops.hpp"
#include "ravelnet/hop.hpp"
#include "ravelnet/log.hpp"
#include "ravelnet/routing_table/channel_sink.hpp"
#include "ravelnet/task.hpp"
#include "state.hpp"
#include "tasks.hpp"

namespace ravelnet {

namespace asio = boost::asio;
using detail::RouterState;

namespace detail {

asio::awaitable<void> sleep_for(const TimeSource& clock, Duration d) {
    co_await ravelnet::sleep_for(clock, d);
}

}  // namespace detail

Router Router::create(asio::any_io_executor executor, RouterConfig config,
                      Sender<DataPacket> local_delivery) {
    if (config.update_workers < 1) {
        fatal("update workers must be at least 1 and at most 255");
    }
    if (config.max_routes_per_peer < 1 || config.max_routes < 1) {
        fatal("route limits must be at least 1");
    }
    RAVELNET_EXPECT(config.node_subnet.is_v6(), "IPv4 not supported yet");
    // The node subnet is kept as its network, so that containment tests are plain.
    auto s = std::make_shared<RouterState>(
        *Subnet::create(config.node_subnet.network(), config.node_subnet.prefix_len()));
    s->executor = executor;
    s->data_executor = next_event_loop(executor);
    s->liveness_executor = next_event_loop(executor);
    s->timings = config.timings;
    s->clock = config.clock;
    s->static_routes = std::move(config.static_routes);
    s->secret_key = config.secret_key;
    s->shared_key = std::make_shared<const SecretKey>(config.secret_key);
    s->public_key = config.secret_key.public_key();
    s->node_address = s->public_key.address();
    s->router_id = RouterId(s->public_key);
    if (auto self = s->secret_key.shared_secret(s->public_key)) {
        s->self_secret = *self;
    }
    s->filters = std::move(config.filters);
    s->metrics = config.metrics ? config.metrics : std::make_shared<NoMetrics>();
    s->update_workers = config.update_workers;
    s->max_routes_per_peer = config.max_routes_per_peer;
    s->max_routes = config.max_routes;
    s->local_delivery_tx = std::move(local_delivery);

    auto [control_tx, control_rx] = Channel<std::pair<Tlv, Peer>>::unbounded();
    auto [data_tx, data_rx] = Channel<DataPacket>::bounded(1000);
    auto [source_tx, source_rx] = Channel<SourceKey>::bounded(1);
    auto [route_tx, route_rx] = Channel<RouteKey>::bounded(1);
    auto [dead_tx, dead_rx] = Channel<Peer>::bounded(100);
    s->control_tx = std::move(control_tx);
    s->data_tx = std::move(data_tx);
    s->expired_source_key_tx = source_tx;
    s->dead_peer_tx = std::move(dead_tx);

    s->routing_table =
        std::make_unique<RoutingTable>(expired_key_sink(route_tx), s->timings, s->clock);
    s->seqno_cache = std::make_unique<SeqnoCache>(s->timings, s->clock);
    s->rr_cache = std::make_unique<RouteRequestCache>(s->timings.route_request_cache_timeout,
                                                      s->timings, s->clock);
    s->source_table =
        std::make_unique<SourceTable>(expired_key_sink(source_tx), s->timings, s->clock);
    s->own_seqno = SeqNo(0);
    s->own_seqno_changed = s->clock.now();

    Router router(s);
    // Link liveness has a loop of its own (see RouterState::liveness_executor).
    spawn_task(s->liveness_executor, "router.hello_sender", detail::periodic_hello_sender(router));
    spawn_task(s->liveness_executor, "router.control_dispatcher",
               detail::handle_incoming_control_packets(router, std::move(control_rx)));
    // The data path's task runs on an event loop of its own, away from the control path. A
    // packet that came alone over a link is routed on the link's thread while the task idles.
    spawn_task(s->data_executor, detail::kDataTask,
               detail::data_packet_task(s, std::move(data_rx)));
    spawn_task(executor, "router.static_routes", detail::static_route_task(router));
    spawn_task(s->liveness_executor, "router.dead_peer_check",
               detail::check_for_dead_peers(router));
    spawn_task(executor, "router.expired_source_keys",
               detail::process_expired_source_keys(router, std::move(source_rx)));
    spawn_task(executor, "router.expired_route_keys",
               detail::process_expired_route_keys(router, std::move(route_rx)));
    spawn_task(executor, "router.dead_peers",
               detail::process_dead_peers(router, std::move(dead_rx)));
    return router;
}

const Sender<DataPacket>& Router::data_sink() const {
    return s_->data_tx;
}
const Sender<std::pair<Tlv, Peer>>& Router::control_sink() const {
    return s_->control_tx;
}
const Sender<Peer>& Router::dead_peer_sink() const {
    return s_->dead_peer_tx;
}
const RouterId& Router::router_id() const {
    return s_->router_id;
}
const PublicKey& Router::public_key() const {
    return s_->public_key;
}
const Subnet& Router::node_subnet() const {
    return s_->node_subnet;
}
const RoutingTable& Router::routing_table() const {
    return *s_->routing_table;
}
const boost::asio::any_io_executor& Router::executor() const {
    return s_->executor;
}

const boost::asio::any_io_executor& Router::data_executor() const {
    return s_->data_executor;
}

SeqNo Router::own_seqno() const {
    std::shared_lock lock(s_->seqno_mutex);
    return s_->own_seqno;
}

// -- Peer list --

void Router::add_peer_interface(Peer peer) {
    log::debug("Adding peer {} to router", peer.identifier());
    {
        std::unique_lock lock(s_->peers_mutex);
        s_->peers.push_back(peer);
    }
    s_->metrics->router_peer_added();
    auto now = s_->clock.now();
    peer.set_time_last_received_hello(now);
    peer.set_time_last_received_ihu(now);
    // One hello at once, so that both sides measure a link cost (and a QUIC stream becomes
    // visible to the listener) without waiting for the periodic one.
    (void)peer.send_control_packet(Tlv{new_hello(peer, s_->timings.hello_interval)});
    // The new neighbour hears our own subnet at once, as a Babel node tells a new neighbour
    // its routes; otherwise a node that comes back is not found until the next periodic
    // announcement or route request.
    propagate_static_route_to_peer(peer);
    // What nobody could answer before may be answered over this link: queries and no-route
    // entries end, so that the next packet asks again.
    if (auto forgotten = s_->routing_table->forget_unanswered(); forgotten > 0) {
        log::debug("New link: forgot {} unanswered route queries", forgotten);
    }
}

void Router::set_route_limit_handler(std::function<void(const Peer&)> handler) {
    std::lock_guard lock(s_->route_limit_mutex);
    s_->route_limit_handler = std::move(handler);
}

std::vector<Peer> Router::peer_interfaces() const {
    std::shared_lock lock(s_->peers_mutex);
    return s_->peers;
}

// -- Hello and IHU --

void Router::handle_incoming_hello(const Hello&, const Peer& peer) {
    s_->metrics->router_processed_tlv(Metrics::ProcessedTlv::Hello);
    auto ihu = new_ihu(peer.link_cost(), s_->timings.ihu_interval, std::nullopt);
    (void)peer.send_control_packet(Tlv{std::move(ihu)});
}

void Router::handle_incoming_ihu(const Ihu&, const Peer& peer) {
    s_->metrics->router_processed_tlv(Metrics::ProcessedTlv::Ihu);
    auto now = s_->clock.now();
    auto sent = peer.time_last_received_hello();
    auto elapsed = now > sent ? now - sent : Duration::zero();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    // An answer slower than 65.535 s is as bad as it gets: saturate, do not wrap.
    auto sample = static_cast<std::uint16_t>(std::min<std::int64_t>(ms, 0xFFFF));
    peer.set_link_cost(sample);
    peer.set_time_last_received_ihu(now);
}

namespace detail {

asio::awaitable<void> periodic_hello_sender(Router router) {
    auto& s = router.state();
    for (;;) {
        co_await detail::sleep_for(s.clock, s.timings.hello_interval);
        std::shared_lock lock(s.peers_mutex);
        for (const auto& peer : s.peers) {
            handle_item("router.hello_sender", [&] {
                auto hello = new_hello(peer, s.timings.hello_interval);
                peer.set_time_last_received_hello(s.clock.now());
                (void)peer.send_control_packet(Tlv{std::move(hello)});
            });
        }
    }
}

asio::awaitable<void> check_for_dead_peers(Router router) {
    auto& s = router.state();
    for (;;) {
        co_await detail::sleep_for(s.clock, s.timings.dead_peer_check_interval);
        handle_item("router.dead_peer_check", [&] {
            std::vector<Peer> dead;
            {
                std::shared_lock lock(s.peers_mutex);
                auto now = s.clock.now();
                for (const auto& peer : s.peers) {
                    if (now - peer.time_last_received_ihu() > s.timings.ihu_timeout) {
                        log::info("Peer {} is dead", peer.identifier());
                        peer.died();
                        dead.push_back(peer);
                    }
                }
            }
            if (dead.empty()) {
                return;
            }
            // The clean-up of their routes runs where updates are processed: this loop only
            // keeps time.
            asio::post(s.executor, [router, dead = std::move(dead)]() mutable {
                handle_item("router.dead_peer_check",
                            [&] { router.handle_dead_peer(std::move(dead)); });
            });
        });
    }
}

asio::awaitable<void> process_dead_peers(Router router, Receiver<Peer> rx) {
    for (;;) {
        auto first = co_await rx.async_receive();
        if (!first) {
            break;
        }
        std::vector<Peer> batch{std::move(*first)};
        while (batch.size() < 100) {
            auto more = rx.try_receive();
            if (!more) {
                break;
            }
            batch.push_back(std::move(*more));
        }
        handle_item("router.dead_peers", [&] { router.handle_dead_peer(std::move(batch)); });
    }
    log::warn("Processing of dead peers halted");
}

asio::awaitable<void> data_packet_task(std::weak_ptr<RouterState> router, Receiver<DataPacket> rx) {
    // The router is held weakly: the channel keeps the handler, and the router keeps the
    // channel's sender.
    auto route = [weak = std::move(router)](std::span<DataPacket> batch, Handoff handoff,
                                            HopRest& /*rest*/) {
        if (auto state = weak.lock()) {
            Router r(std::move(state));
            for (auto& packet : batch) {
                r.route_packet(std::move(packet), handoff);
            }
        }
    };
    co_await serve_hop(std::move(rx), kDataTask, 1, std::move(route));
    log::warn("Router data receiver stream ended");
}

asio::awaitable<void> static_route_task(Router router) {
    auto& s = router.state();
    for (;;) {
        co_await detail::sleep_for(s.clock, s.timings.static_route_interval);
        handle_item("router.static_routes", [&] { router.propagate_static_routes_to_peers(); });
    }
}

}  // namespace detail
}  // namespace ravelnet

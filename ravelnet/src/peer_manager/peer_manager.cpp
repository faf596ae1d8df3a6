/*
 * Keeps the table of known peer endpoints and the links to them. Entries come from the
 * configuration, from callers of PeerManager, from local discovery and from accepted inbound
 * links. A periodic tick drops dead inbound entries and starts dials for the others that have no
 * live link; each dial then reports its result back into the table. A dialled link counts as a
 * success only after its first valid frame, and until then its death is a failed attempt. The
 * running tasks share one inner object, whose table is guarded by table_mutex; the helpers that
 * take a table iterator expect that lock to be held.
 */
#include "ravelnet/peer_manager/peer_manager.hpp"

#include <ifaddrs.h>
#include <malloc.h>
#include <netinet/in.h>

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ravelnet/clock_timer.hpp"
#include "ravelnet/log.hpp"
#include "ravelnet/peer_manager/discovery.hpp"
#include "ravelnet/task.hpp"

namespace ravelnet {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The switch has no default, so compilers can warn when a new enumerator is not handled. The
// return after it covers values outside the enumeration.
std::string_view to_string(PeerType type) noexcept {
    switch (type) {
        case PeerType::Static:
            return "Static";
        case PeerType::LinkLocalDiscovery:
            return "LinkLocalDiscovery";
        case PeerType::Inbound:
            return "Inbound";
    }
    return "Unknown";
}

std::string_view json_name(PeerType type) noexcept {
    switch (type) {
        case PeerType::Static:
            return "static";
        case PeerType::LinkLocalDiscovery:
            return "linkLocalDiscovery";
        case PeerType::Inbound:
            return "inbound";
    }
    return "unknown";
}

std::string_view to_string(ConnectionState state) noexcept {
    switch (state) {
        case ConnectionState::Alive:
            return "Alive";
        case ConnectionState::Connecting:
            return "Connecting";
        case ConnectionState::Dead:
            return "Dead";
    }
    return "Unknown";
}

std::string_view json_name(ConnectionState state) noexcept {
    switch (state) {
        case ConnectionState::Alive:
            return "alive";
        case ConnectionState::Connecting:
            return "connecting";
        case ConnectionState::Dead:
            return "dead";
    }
    return "unknown";
}

namespace {

// Inbound leaves the switch and shares the final return, so a value outside the enumeration is
// counted as inbound too.
Metrics::PeerType metric_type(PeerType type) noexcept {
    switch (type) {
        case PeerType::Static:
            return Metrics::PeerType::Static;
        case PeerType::LinkLocalDiscovery:
            return Metrics::PeerType::LinkLocalDiscovery;
        case PeerType::Inbound:
            break;
    }
    return Metrics::PeerType::Inbound;
}

// The addresses of this host's interfaces (in this network namespace).
std::vector<asio::ip::address> local_addresses() {
    std::vector<asio::ip::address> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        // With no list to compare against, is_own_address still recognises loopback and
        // unspecified addresses but not those of the interfaces.
        return out;
    }
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr) {
            continue;
        }
        if (i->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            out.emplace_back(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            asio::ip::address_v6::bytes_type bytes;
            std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr),
                      bytes.begin());
            out.emplace_back(asio::ip::address_v6(bytes));
        }
    }
    ::freeifaddrs(list);
    return out;
}

// Whether a dial to `ip` stays on this host: loopback, the unspecified address, or one of the
// interfaces' addresses (the scope of a link-local address does not count).
bool is_own_address(asio::ip::address ip, const std::vector<asio::ip::address>& local) {
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
        ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    }
    if (ip.is_loopback() || ip.is_unspecified()) {
        return true;
    }
    // Rebuilding the address from its bytes drops the scope id, which Asio otherwise compares:
    // fe80::1 with scope 2 would differ from the unscoped fe80::1 in the list.
    const auto plain = [](const asio::ip::address& a) {
        return a.is_v6() ? asio::ip::address(asio::ip::address_v6(a.to_v6().to_bytes())) : a;
    };
    const auto wanted = plain(ip);
    return std::any_of(local.begin(), local.end(),
                       [&](const asio::ip::address& a) { return plain(a) == wanted; });
}

// False for IPv4 on either side; the is_v6 tests come first because to_v6 throws on an IPv4
// address.
bool same_address(const SocketAddr& a, const SocketAddr& b) {
    // The 128 bits only: port and scope do not count.
    return a.is_v6() && b.is_v6() && a.ip().to_v6().to_bytes() == b.ip().to_v6().to_bytes();
}

}  // namespace

namespace detail {

namespace {

void release_free_memory() noexcept {
    // Freed heap memory goes back to the system only from the top of the heap unless asked:
    // the buffers of many closed links would stay in the process for good.
    ::malloc_trim(0);
}

}  // namespace

PeerManagerInner::PeerManagerInner(std::shared_ptr<PeerRouter> r, PeerManagerConfig c,
                                   std::shared_ptr<Metrics> m)
    : router(std::move(r)), config(std::move(c)), metrics(std::move(m)) {}

// An unknown endpoint is inserted, a known one is replaced if the new link is inbound, and
// otherwise the request is ignored. Discovery passes no peer, so its entry starts without a link
// and a later connect_tick dials it. The mutex is held throughout, including the calls into the
// router.
void PeerManagerInner::add_peer(const Endpoint& endpoint, PeerType type, ByteCounter tx,
                                ByteCounter rx, std::optional<Peer> peer) {
    // Counts requests before the duplicate checks, so one that is ignored below is counted as
    // well.
    metrics->peer_manager_peer_added(metric_type(type));
    std::lock_guard lock(table_mutex);
    // A node announces itself on every link it shares with us; one entry per address is
    // enough, whatever its port or scope.
    if (type == PeerType::LinkLocalDiscovery && is_link_local_64(endpoint.address().ip())) {
        // A scan is needed because the table's key also holds port and scope. The same fe80
        // address seen through interfaces 2 and 3 gives two different keys, yet the second is
        // dropped here, whatever type the first entry has.
        for (const auto& [known, info] : table) {
            if (known.proto() == endpoint.proto() &&
                same_address(known.address(), endpoint.address())) {
                return;
            }
        }
    }
    const auto now = config.clock.now();
    auto it = table.find(endpoint);
    if (it == table.end()) {
        PeerInfo info{type,
                      false,
                      now,
                      peer ? std::optional(now) : std::nullopt,
                      peer ? peer->refer() : PeerRef{},
                      std::move(tx),
                      std::move(rx),
                      0};
        table.emplace(endpoint, std::move(info));
        if (peer) {
            router->add_peer_interface(*peer);
        }
        log::info({{"peer.endpoint", endpoint}}, "Added new peer");
    } else if (type == PeerType::Inbound) {
        PeerInfo& old = it->second;
        // Both are read before the assignment below overwrites the entry; afterwards the old link
        // could not be reported to the router.
        const auto old_peer = old.connection.upgrade();
        const bool old_alive = old.connection.alive();
        // A static entry stays static: were it to become inbound, the tick would forget it as
        // soon as this link dies, and the configured peer would never be dialled again.
        const PeerType kept = old.pt == PeerType::Static ? PeerType::Static : PeerType::Inbound;
        // Cuts for its routes follow the peer, whichever way its links come.
        const auto strikes = old.route_limit_strikes;
        // The discovery time is carried over, while the connection time and the byte counters
        // start afresh with the new link.
        old = PeerInfo{kept,
                       false,
                       old.discovered,
                       now,
                       peer ? peer->refer() : PeerRef{},
                       std::move(tx),
                       std::move(rx),
                       0};
        // Put back by hand because the assignment above replaced the whole entry, strikes
        // included.
        old.route_limit_strikes = strikes;
        if (peer) {
            // The new link is registered with the router before the old one is reported dead.
            router->add_peer_interface(*peer);
            if (old_alive && old_peer) {
                router->handle_dead_peer({*old_peer});
            } else {
                log::warn({{"peer.endpoint", endpoint}},
                          "Added duplicate inbound entry but did not kill old peer");
            }
        }
        log::info({{"peer.endpoint", endpoint}}, "Replaced existing inbound peer");
    } else {
        log::debug({{"peer.endpoint", endpoint}}, "Ignoring request to add as it already exists");
    }
    metrics->peer_manager_known_peers(table.size());
}

// Shared by dialled and accepted links, so both get the same first-frame limit and metrics.
// Tracked takes the receive counter before the transmit counter, the reverse of this method's own
// parameters.
IoResult<Peer> PeerManagerInner::make_peer(LinkStream stream, ByteCounter tx, ByteCounter rx,
                                           LinkWatch watch) {
    watch.first_frame_timeout = config.first_frame_timeout;
    watch.metrics = metrics;
    return Peer::create(router->data_sink(), router->control_sink(),
                        Tracked(std::move(stream), std::move(rx), std::move(tx)),
                        router->dead_peer_sink(), std::move(watch));
}

// A null ticket means the link holds no place among the unproven ones. The caller keeps nothing:
// when the peer cannot be created, the stream and the ticket have already been moved away and no
// entry is made.
void PeerManagerInner::accept_link(LinkStream stream, SocketAddr remote, Protocol proto,
                                   std::shared_ptr<UnprovenGate::Ticket> ticket) {
    auto tx = make_byte_counter();
    auto rx = make_byte_counter();
    LinkWatch watch;
    if (ticket) {
        // The link keeps its place until its first frame, or until it ends.
        watch.on_first_frame = [ticket = std::move(ticket)](const Peer&) { ticket->release(); };
    }
    // tx and rx are passed on as copies and then moved into the table entry, so the traffic the
    // link counts is what peers() reports.
    auto peer = make_peer(std::move(stream), tx, rx, std::move(watch));
    if (!peer) {
        const auto err = peer.error().message();
        log::error({{"err", err}}, "Failed to spawn peer");
        return;
    }
    if (proto == Protocol::Quic) {
        log::info({{"remote", remote}}, "Accepted new inbound quic peer");
    } else {
        log::info({{"remote", remote}}, "Accepted new inbound peer");
    }
    // The key is the remote's source address and port. A remote that reconnects from another port
    // therefore gets a new entry, and the old one goes in a tick after its link has died.
    add_peer(Endpoint(proto, remote), PeerType::Inbound, std::move(tx), std::move(rx),
             std::move(*peer));
}

// Works in two locked passes, then starts the dials with the lock released. The first pass settles
// links that have ended, so the second sees up-to-date failure counts and no dead inbound entries
// from before the tick.
void PeerManagerInner::connect_tick(const asio::any_io_executor& executor) {
    std::size_t forgotten = 0;
    {
        std::lock_guard lock(table_mutex);
        forgotten = std::erase_if(table, [](const auto& entry) {
            return entry.second.pt == PeerType::Inbound && !entry.second.connection.alive();
        });
        // A link of ours that died before its first frame was a failed attempt.
        for (auto it = table.begin(); it != table.end();) {
            auto& info = it->second;
            if (!info.awaiting_frame || info.connecting || info.connection.alive()) {
                ++it;
                continue;
            }
            info.awaiting_frame = false;
            // count_failure may erase the entry, so the following iterator is taken first. Erasing
            // from an unordered_map invalidates iterators to the erased element only.
            auto next = std::next(it);
            count_failure(it);
            it = next;
        }
        metrics->peer_manager_known_peers(table.size());
    }
    // Links that went leave their buffers to the allocator, which keeps them unless asked.
    if (forgotten > 0 || unproven->take_released() > 0) {
        release_free_memory();
    }
    log::debug("Looking for dead peers");
    // Holds copies, because the table may change between releasing the lock and the end of the
    // dial.
    struct Dial {
        Endpoint endpoint;
        ByteCounter tx;
        ByteCounter rx;
    };
    std::vector<Dial> dials;
    // Read once per tick, and only when an entry has not been looked at yet.
    std::optional<std::vector<asio::ip::address>> local;
    {
        std::lock_guard lock(table_mutex);
        for (auto& [endpoint, info] : table) {
            // connecting keeps a slow dial from being started a second time by the next tick.
            // own_listener is a lasting verdict for the entry.
            if (info.connecting || info.connection.alive() || info.own_listener) {
                continue;
            }
            // Set by route_limit_passed. The entry stays in the table during the wait but is not
            // dialled.
            if (info.redial_after && config.clock.now() < *info.redial_after) {
                continue;
            }
            const auto& address = endpoint.address();
            const auto proto = endpoint.proto();
            log::debug({{"endpoint.address", address}, {"endpoint.proto", proto}},
                       "Found dead peer");
            // An inbound entry can still reach this point if its link died after the first pass.
            // Its port is the remote's source port, not a listener, so it is left for the next
            // tick to forget.
            if (info.pt == PeerType::Inbound) {
                log::debug({{"endpoint.address", address}, {"endpoint.proto", proto}},
                           "Refusing to reconnect to inbound peer");
                continue;
            }
            if (!info.self_checked) {
                // The comparison with the local addresses is made once per entry, just before its
                // first dial, and later ticks rely on the stored result.
                info.self_checked = true;
                if (!local) {
                    local = local_addresses();
                }
                info.own_listener = is_own_listener(endpoint, *local);
                if (info.own_listener) {
                    log::info({{"endpoint.address", address}, {"endpoint.proto", proto}},
                              "Not connecting to endpoint: it is this node's own listener");
                    continue;
                }
            }
            // Set under the lock before the attempt exists; finish_attempt clears it. Until then
            // peers() shows the entry as Connecting.
            info.connecting = true;
            dials.push_back({endpoint, info.tx_bytes, info.rx_bytes});
            metrics->peer_manager_connection_attempted();
        }
    }
    // The attempts run side by side; each does its own bookkeeping when it ends.
    for (auto& dial : dials) {
        // The lambda captures nothing and takes what it needs as parameters, which are copied into
        // the coroutine frame. Captures would belong to the lambda object, which is gone after
        // this loop iteration while the attempt still runs.
        auto attempt = [](std::shared_ptr<PeerManagerInner> self, Dial d) -> asio::awaitable<void> {
            // An attempt that fails by an error is a failed attempt: its bookkeeping is done
            // all the same, or the endpoint would count as being dialled for ever.
            std::optional<Peer> peer;
            auto dial_once = [&]() -> asio::awaitable<void> {
                // Named first: GCC 12 mishandles temporaries with destructors in a co_await.
                auto connect = self->connect_peer(d.endpoint, d.tx, d.rx);
                peer = co_await std::move(connect);
            };
            co_await handle_item_async("peer_manager.connect", dial_once);
            self->finish_attempt(d.endpoint, std::move(peer));
        };
        // The shared pointer keeps the manager's state alive until the attempt has done its
        // bookkeeping.
        spawn_item(executor, "peer_manager.attempt", attempt(shared_from_this(), std::move(dial)));
    }
}

// Returns nullopt for a failed dial as well as for a link that could not be set up. It does not
// touch the table: finish_attempt records the outcome and count_failure reports it to the
// operator.
asio::awaitable<std::optional<Peer>> PeerManagerInner::connect_peer(Endpoint endpoint,
                                                                    ByteCounter tx,
                                                                    ByteCounter rx) {
    log::debug({{"peer.endpoint", endpoint}}, "Connecting");
    LinkStream stream;
    if (endpoint.proto() == Protocol::Quic) {
        // PeerManager::create leaves quic null in private network mode or when no QUIC port is
        // configured. The dial then counts as a failed attempt like others.
        if (!quic) {
            log::debug({{"peer.endpoint", endpoint}},
                       "Attempting to connect to quic peer while quic is disabled");
            co_return std::nullopt;
        }
        auto dial = quic->dial(endpoint.address());
        stream = co_await std::move(dial);
    } else {
        DialSettings settings;
        settings.fw_mark = config.firewall_mark;
        // A pointer into the manager's own configuration, valid for the whole dial because the
        // attempt holds a shared pointer to the manager.
        settings.network = config.private_network ? &*config.private_network : nullptr;
        settings.timeout = config.connect_timeout;
        auto dial = dial_tcp(endpoint, settings);
        auto dialled = co_await std::move(dial);
        if (dialled) {
            stream = std::move(*dialled);
        }
    }
    // Both transports meet here: a failed TCP or TLS dial left the stream empty.
    if (!stream) {
        co_return std::nullopt;
    }
    LinkWatch watch;
    // The callback is stored with the link, so it holds a weak pointer; a shared one would let a
    // link keep the whole manager alive. It captures the endpoint because link_proven has to find
    // the table entry.
    watch.on_first_frame = [weak = weak_from_this(), endpoint](const Peer& link) {
        if (auto self = weak.lock()) {
            self->link_proven(endpoint, link);
        }
    };
    auto peer = make_peer(std::move(stream), std::move(tx), std::move(rx), std::move(watch));
    if (!peer) {
        const auto err = peer.error().message();
        log::debug({{"peer.endpoint", endpoint}, {"err", err}}, "Failed to spawn peer");
        co_return std::nullopt;
    }
    log::info({{"peer.endpoint", endpoint}}, "Connected to new peer");
    co_return std::move(*peer);
}

// Runs once per attempt, after it succeeded, failed or threw. The endpoint is looked up again
// because the entry may have been removed or replaced since the dial began.
void PeerManagerInner::finish_attempt(const Endpoint& endpoint, std::optional<Peer> peer) {
    std::lock_guard lock(table_mutex);
    auto it = table.find(endpoint);
    if (it == table.end()) {
        // Removed while the attempt ran: its link must not live on unregistered.
        if (peer) {
            peer->died();
        }
        return;
    }
    metrics->peer_manager_connection_finished();
    PeerInfo& info = it->second;
    info.connecting = false;
    if (peer) {
        // The entry keeps a reference obtained from refer(), and the code that needs the peer
        // itself upgrades it and checks the result.
        info.connection = peer->refer();
        router->add_peer_interface(*peer);
        info.connected = config.clock.now();
        // A success only once the remote has spoken (it may have already).
        info.awaiting_frame = !peer->proven();
        // The link's task sets its proven flag before it calls link_proven, and link_proven needs
        // the mutex held here. A first frame arriving at this moment is therefore noticed either
        // by the read above or by the callback once the lock is free.
        if (!info.awaiting_frame) {
            info.failed_attempts = 0;
        }
        return;
    }
    // The entry may be erased by this call, so neither the iterator nor info may be used after it.
    count_failure(it);
}

// Called from the link's own task on its first valid frame. If that happens before finish_attempt
// has registered the link, awaiting_frame is normally still false and nothing is done here;
// finish_attempt then sees the proven flag itself.
void PeerManagerInner::link_proven(const Endpoint& endpoint, const Peer& peer) {
    std::lock_guard lock(table_mutex);
    auto it = table.find(endpoint);
    if (it == table.end() || !it->second.awaiting_frame) {
        return;
    }
    auto current = it->second.connection.upgrade();
    // The entry may hold a different link by now, for example an inbound one that replaced it, and
    // a frame on the old link must not clear the failures of the new one.
    if (current && *current == peer) {
        it->second.awaiting_frame = false;
        it->second.failed_attempts = 0;
    }
}

bool PeerManagerInner::is_own_listener(const Endpoint& endpoint,
                                       const std::vector<asio::ip::address>& local) const {
    const auto port = endpoint.address().port();
    const bool our_port = endpoint.proto() == Protocol::Quic
                              ? quic != nullptr && quic->local_port() == port
                              : port == tcp_listen_port;
    return our_port && is_own_address(endpoint.address().ip(), local);
}

// Finds the entry by its link, since the caller has no endpoint, and stops at the first match. A
// static peer stays and waits longer after each cut; others are forgotten, though a discovered one
// can return with its next beacon. A link that is no longer in the table changes nothing.
void PeerManagerInner::route_limit_passed(const Peer& peer) {
    std::lock_guard lock(table_mutex);
    for (auto it = table.begin(); it != table.end(); ++it) {
        auto current = it->second.connection.upgrade();
        if (!current || *current != peer) {
            continue;
        }
        PeerInfo& info = it->second;
        if (info.pt != PeerType::Static) {
            // Logged before the erase because the message reads the key from the entry.
            log::info({{"peer.endpoint", it->first}},
                      "Forgetting peer whose link was closed for its routes");
            table.erase(it);
            metrics->peer_manager_known_peers(table.size());
            return;
        }
        // Doubles from the first back-off with every cut, up to the longest.
        auto backoff = kRouteLimitBackoff;
        // The first cut waits the base time, the second twice and the third four times as long.
        // Stopping at the longest wait also keeps a large strike count from overflowing the
        // duration.
        for (std::uint32_t i = 0; i < info.route_limit_strikes && backoff < kMaxRouteLimitBackoff;
             ++i) {
            backoff *= 2;
        }
        // The last doubling can overshoot: a wait just below the limit would otherwise end up at
        // nearly twice the limit.
        backoff = std::min(backoff, kMaxRouteLimitBackoff);
        ++info.route_limit_strikes;
        info.redial_after = config.clock.now() + backoff;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(backoff).count();
        log::info({{"peer.endpoint", it->first}, {"backoff_seconds", seconds}},
                  "Static peer closed for its routes, dialling it again later");
        return;
    }
}

// The caller must hold table_mutex. Returns true when the entry was erased, after which the
// iterator and references into the entry are invalid.
bool PeerManagerInner::count_failure(std::unordered_map<Endpoint, PeerInfo>::iterator it) {
    const Endpoint& endpoint = it->first;
    PeerInfo& info = it->second;
    const auto& address = endpoint.address();
    const auto proto = endpoint.proto();
    const auto now = config.clock.now();
    // The first failure of a series is logged as an error and opens a new report period. A proven
    // link sets the count back to 0, so the next series starts with an error line again.
    if (info.failed_attempts == 0) {
        log::error({{"endpoint.address", address}, {"endpoint.proto", proto}},
                   "Couldn't connect to endpoint, turn on debug logging for more details");
        info.failure_logged = now;
        info.failures_unlogged = 0;
    } else {
        const std::uint64_t attempt = info.failed_attempts + 1;
        log::debug({{"endpoint.address", address}, {"endpoint.proto", proto}, {"attempt", attempt}},
                   "Couldn't connect to endpoint");
        ++info.failures_unlogged;
        // Once a period at most, with the count: an operator sees that it still fails
        // without one line per attempt.
        if (now - info.failure_logged >= config.failure_log_interval) {
            log::warn({{"endpoint.address", address},
                       {"endpoint.proto", proto},
                       {"failed_attempts", attempt},
                       {"since_last_report", info.failures_unlogged}},
                      "Still couldn't connect to endpoint");
            info.failure_logged = now;
            info.failures_unlogged = 0;
        }
    }
    ++info.failed_attempts;
    // The third failure in a row removes a discovered peer, since the node may have left the link;
    // a later beacon adds it again with a fresh count. Static entries are kept and dialled on
    // later ticks.
    if (info.failed_attempts >= 3 && info.pt == PeerType::LinkLocalDiscovery) {
        log::info({{"endpoint.address", address}, {"endpoint.proto", proto}},
                  "Forgetting about locally discovered peer after failing to connect to it");
        table.erase(it);
        metrics->peer_manager_known_peers(table.size());
        return true;
    }
    return false;
}

}  // namespace detail

namespace {

// The tick itself does not wait for the network, as the dials run in coroutines of their own, so a
// slow remote does not delay the next look at the table.
asio::awaitable<void> connect_loop(std::shared_ptr<detail::PeerManagerInner> inner) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    // The first tick at once; ticks missed while busy are skipped, the grid stays.
    const TimeSource& clock = inner->config.clock;
    auto next = clock.now();
    for (;;) {
        co_await sleep_until(timer, clock, next);
        handle_item("peer_manager.connect_loop", [&] { inner->connect_tick(executor); });
        next += inner->config.connect_interval;
        const auto now = clock.now();
        // With a 5 s interval and a tick due at 10 that ends at 22, next moves from 15 to 20 to
        // 25. A positive interval is needed for this loop to end.
        while (next <= now) {
            next += inner->config.connect_interval;
        }
    }
}

// Accepts links as Tls in private network mode and as Tcp otherwise, matching the protocol given
// to discovered endpoints. The reference to the configuration stays valid because the coroutine's
// own parameter holds the inner object.
asio::awaitable<void> tcp_listener(std::shared_ptr<detail::PeerManagerInner> inner,
                                   asio::ip::tcp::acceptor acceptor) {
    const auto& config = inner->config;
    const Protocol proto = config.private_network ? Protocol::Tls : Protocol::Tcp;
    InboundHandler on_link = [inner, proto](LinkStream stream, SocketAddr remote,
                                            std::shared_ptr<UnprovenGate::Ticket> ticket) {
        inner->accept_link(std::move(stream), remote, proto, std::move(ticket));
    };
    // Named first: GCC 12 mishandles temporaries with destructors inside a co_await.
    ListenerSettings settings{config.private_network, config.handshake_timeout, inner->unproven};
    auto loop = tcp_accept_loop(std::move(acceptor), std::move(settings), on_link);
    co_await std::move(loop);
}

}  // namespace

// What can fail comes first: the TCP bind and then the QUIC endpoint, each returning an error
// before a task of this manager has started. After that the table is filled and the tasks are
// spawned.
Result<PeerManager, Error> PeerManager::create(asio::any_io_executor executor,
                                               std::shared_ptr<PeerRouter> router,
                                               PeerManagerConfig config,
                                               std::shared_ptr<Metrics> metrics) {
    // Bound here, not in the listener's task: a port that is taken (or a firewall mark this
    // process may not set) ends start-up instead of leaving a node nobody can reach.
    auto acceptor = bind_tcp_listener(asio::make_strand(executor), config.tcp_listen_port,
                                      config.firewall_mark);
    if (!acceptor) {
        // Only root (CAP_NET_ADMIN) may mark sockets; every outbound dial would fail the same.
        const bool mark_refused =
            config.firewall_mark && acceptor.error() == std::errc::operation_not_permitted;
        return fail(
            fmt::format("{} listener on [::]:{}: {}{}", config.private_network ? "TLS" : "TCP",
                        config.tcp_listen_port, acceptor.error().message(),
                        mark_refused ? " (setting a firewall mark needs CAP_NET_ADMIN)" : ""));
    }
    // Read from the socket because a configured port of 0 lets the system choose. is_own_listener
    // compares against this number.
    const auto tcp_port = acceptor->local_endpoint().port();
    std::shared_ptr<QuicTransport> quic;
    if (!config.private_network && config.quic_listen_port) {
        auto factory = config.quic_factory ? config.quic_factory : endpoint_quic_factory(executor);
        // The router and the configuration are still used here; both are moved into the inner
        // object below and must not be read through these parameters afterwards.
        auto made = factory(*config.quic_listen_port, router->router_id(), config.firewall_mark);
        if (!made) {
            // "Address already in use" alone does not say which of the daemon's sockets.
            return fail("QUIC listener on [::]:" + std::to_string(*config.quic_listen_port) + ": " +
                        made.error().message);
        }
        quic = std::move(*made);
    }
    auto inner = std::make_shared<detail::PeerManagerInner>(std::move(router), std::move(config),
                                                            std::move(metrics));
    inner->quic = std::move(quic);
    inner->tcp_listen_port = tcp_port;
    // No lock is taken while the table is filled, since no task has seen the inner object yet.
    // That holds only as long as this stays before the first spawn.
    const auto now = inner->config.clock.now();
    for (const auto& endpoint : inner->config.static_peers) {
        // try_emplace leaves an existing entry alone, so a repeated endpoint keeps its first
        // entry.
        inner->table.try_emplace(
            endpoint, detail::PeerInfo{PeerType::Static, false, now, std::nullopt, PeerRef{},
                                       make_byte_counter(), make_byte_counter(), 0});
    }
    // The table, not the list: a peer given twice is one entry.
    inner->metrics->peer_manager_known_peers(inner->table.size());

    spawn_task(asio::make_strand(executor), "peer_manager.connect_loop", connect_loop(inner));
    if (inner->config.private_network) {
        log::info("Enabled private network mode");
    } else if (inner->quic) {
        inner->quic->start_listener([inner](LinkStream stream, SocketAddr remote) {
            // A QUIC link that opened its stream but sends nothing holds a place among the
            // unproven links like a TCP one; with none left it is closed (dropped) at once.
            auto ticket = inner->unproven->try_enter();
            if (!ticket) {
                return;
            }
            inner->accept_link(std::move(stream), remote, Protocol::Quic, std::move(ticket));
        });
    }
    // Taken in a statement of its own: the order in which arguments are evaluated is not fixed,
    // and the acceptor is moved from in the call below.
    const auto listener_executor = acceptor->get_executor();
    spawn_task(listener_executor, "peer_manager.tcp_listener",
               tcp_listener(inner, std::move(*acceptor)));
    if (!inner->config.disable_peer_discovery) {
        DiscoverySettings settings;
        settings.discovery_port = inner->config.peer_discovery_port;
        settings.tcp_port = inner->config.tcp_listen_port;
        settings.router_id = inner->router->router_id();
        settings.fw_mark = inner->config.firewall_mark;
        settings.private_network = inner->config.private_network.has_value();
        settings.beacon_interval = inner->config.discovery_beacon_interval;
        settings.clock = inner->config.clock;
        // Adds the endpoint without a link and with new counters; the connect loop dials it on a
        // following tick. A beacon from a node already in the table is ignored by add_peer.
        auto on_peer = [inner](Endpoint endpoint) {
            inner->add_peer(endpoint, PeerType::LinkLocalDiscovery, make_byte_counter(),
                            make_byte_counter(), std::nullopt);
        };
        spawn_task(asio::make_strand(executor), "peer_manager.discovery",
                   local_discovery(settings, on_peer));
    }
    return PeerManager(std::move(inner));
}

// Only records the endpoint as static; the dial follows with the connect loop's next tick. An
// endpoint known from discovery or an inbound link is refused too, and its type stays as it was.
Result<void, PeerManagerError> PeerManager::add_peer(const Endpoint& endpoint) {
    std::lock_guard lock(inner_->table_mutex);
    if (inner_->table.contains(endpoint)) {
        return unexpected(PeerManagerError::already_exists);
    }
    inner_->table.emplace(
        endpoint,
        detail::PeerInfo{PeerType::Static, false, inner_->config.clock.now(), std::nullopt,
                         PeerRef{}, make_byte_counter(), make_byte_counter(), 0});
    inner_->metrics->peer_manager_known_peers(inner_->table.size());
    return {};
}

// Removes an entry of whatever type and ends its link. If a dial is under way there may be no link
// yet; finish_attempt then finds no entry and ends the new link itself.
Result<void, PeerManagerError> PeerManager::delete_peer(const Endpoint& endpoint) {
    std::optional<Peer> live;
    {
        std::lock_guard lock(inner_->table_mutex);
        auto it = inner_->table.find(endpoint);
        if (it == inner_->table.end()) {
            return unexpected(PeerManagerError::not_found);
        }
        if (it->second.connection.alive()) {
            live = it->second.connection.upgrade();
        }
        inner_->table.erase(it);
        inner_->metrics->peer_manager_known_peers(inner_->table.size());
    }
    // The entry is already gone and the lock released when the link is told to end, so the next
    // tick does not take its death for a failed attempt.
    if (live) {
        live->died();
    }
    return {};
}

// Gives the port the transport reports, or nothing when QUIC is off, which includes private
// network mode.
std::optional<std::uint16_t> PeerManager::quic_listen_port() const {
    if (!inner_->quic) {
        return std::nullopt;
    }
    return inner_->quic->local_port();
}

// Takes a snapshot under the lock and returns copies, so the caller can use the result while the
// table changes. The order follows the hash table and means nothing.
std::vector<PeerStats> PeerManager::peers() const {
    const auto now = inner_->config.clock.now();
    // Whole seconds, rounded down: 59.9 s is reported as 59.
    auto seconds_since = [&](Clock::time_point at) {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(now - at).count());
    };
    std::vector<PeerStats> out;
    std::lock_guard lock(inner_->table_mutex);
    out.reserve(inner_->table.size());
    for (const auto& [endpoint, info] : inner_->table) {
        // connecting is tested first, so an entry being dialled shows as Connecting rather than
        // Dead although it has no live link.
        const auto state = info.connecting           ? ConnectionState::Connecting
                           : info.connection.alive() ? ConnectionState::Alive
                                                     : ConnectionState::Dead;
        PeerStats stats{endpoint,
                        info.pt,
                        state,
                        info.tx_bytes->load(),
                        info.rx_bytes->load(),
                        seconds_since(info.discovered),
                        std::nullopt};
        // Empty for an endpoint that has had no link yet. After a link dies the time stays, so a
        // Dead entry still tells when it was last connected.
        if (info.connected) {
            stats.last_connected = seconds_since(*info.connected);
        }
        out.push_back(std::move(stats));
    }
    return out;
}

}  // namespace ravelnet

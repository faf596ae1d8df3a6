// Routing data packets hop by hop, answering undeliverable ones with ICMPv6 errors that go
// back to their source encrypted, and the lookups of the data path.
#include <array>

#include "ravelnet/data/data_header.hpp"
#include "ravelnet/data/ipv6.hpp"
#include "ravelnet/log.hpp"
#include "ravelnet/task.hpp"
#include "state.hpp"
#include "tasks.hpp"

namespace ravelnet {

namespace asio = boost::asio;

namespace {

Subnet slash64(const asio::ip::address_v6& address) {
    return *Subnet::create(asio::ip::address(address), 64);
}

// A packet that has to wait for a route: retried after one retry interval, on the runtime.
asio::awaitable<void> park(Router router, DataPacket packet) {
    co_await detail::sleep_for(router.state().clock,
                               router.state().timings.route_packet_retry_interval);
    router.state().parked_packets.fetch_sub(1);
    router.route_packet(std::move(packet));
}

void retry_later(Router& router, detail::RouterState& s, DataPacket packet) {
    if (s.parked_packets.fetch_add(1) >= detail::RouterState::kMaxParkedPackets) {
        s.parked_packets.fetch_sub(1);
        log::debug("Too many packets waiting for a route, dropping packet");
        return;
    }
    spawn_item(s.executor, "router.parked_packet", park(router, std::move(packet)));
}

}  // namespace

void oob_icmp(Router& router, ipv6::Icmpv6Type type, DataPacket packet);

void Router::route_packet(DataPacket packet, Handoff handoff) {
    auto& s = *s_;
    if (packet.hop_limit <= 1) {
        s.metrics->router_route_packet_ttl_expired();
        oob_icmp(*this, ipv6::kHopLimitExceeded, std::move(packet));
        return;
    }
    packet.hop_limit -= 1;
    if (s.node_subnet.contains_ip(asio::ip::address(packet.dst_ip))) {
        s.metrics->router_route_packet_local();
        auto sent = s.local_delivery_tx.hand_on(std::move(packet), handoff);
        if (!sent) {
            log::error("Error sending data packet to TUN interface: {}", sent.error().what());
        }
        return;
    }
    auto lookup = s.routing_table->best_routes(packet.dst_ip);
    if (lookup.is_routes()) {
        const RouteList& list = *lookup.routes();
        if (!list.empty() && list[0].selected) {
            const RouteEntry& route = list[0];
            auto now = s.clock.now();
            auto left = route.expires > now ? route.expires - now : Duration::zero();
            if (left < s.timings.route_refresh_threshold) {
                (void)send_route_request(slash64(packet.dst_ip), packet.link);
            }
            s.metrics->router_route_packet_forward();
            Peer neighbour(route.neighbour);
            auto sent = neighbour.send_data_packet(std::move(packet), handoff);
            // A full queue drops the packet, as a router does; the peer counts it. Logging
            // each one would let a flood towards a stuck peer fill the log as well.
            if (!sent && sent.error().reason == TrySendFailure::closed) {
                log::error("Error sending data packet to peer {}: {}", neighbour.identifier(),
                           sent.error());
            }
            return;
        }
        s.metrics->router_route_packet_no_route();
        oob_icmp(*this, ipv6::kNoRoute, std::move(packet));
        return;
    }
    if (lookup.is_queried()) {
        retry_later(*this, s, std::move(packet));
        return;
    }
    if (lookup.is_no_route()) {
        // Still asked for, at the bounded rate of retries: the entry may stem from a request
        // that went out while the mesh was settling, and a path may exist now.
        (void)send_route_request(slash64(packet.dst_ip), packet.link);
        s.metrics->router_route_packet_no_route();
        oob_icmp(*this, ipv6::kNoRoute, std::move(packet));
        return;
    }
    if (!send_route_request(slash64(packet.dst_ip), packet.link)) {
        log::debug("Route request refused, dropping packet for {}", packet.dst_ip.to_string());
        return;
    }
    retry_later(*this, s, std::move(packet));
}

namespace {

// Counts an ICMP error as pending for as long as it lives.
struct PendingIcmp {
    explicit PendingIcmp(detail::RouterState& s) : s_(s) {}
    PendingIcmp(const PendingIcmp&) = delete;
    PendingIcmp& operator=(const PendingIcmp&) = delete;
    ~PendingIcmp() { s_.pending_icmp.fetch_sub(1); }
    detail::RouterState& s_;
};

// Encrypts an out-of-band ICMP error for the source of `packet` and routes it.
asio::awaitable<void> send_oob_icmp(Router router, ipv6::Icmpv6Type type, DataPacket packet) {
    auto& s = router.state();
    PendingIcmp pending(s);
    PacketBuffer buffer;
    auto room = buffer.buffer_mut();
    std::span<const std::uint8_t> quote = packet.raw_data;
    std::array<std::uint8_t, ipv6::kMaxQuote> cut;
    if (quote.size() > ipv6::kMaxQuote) {
        // Too long to quote whole: the start of the ciphertext with the packet's own tag and
        // nonce behind it, which the source can still decrypt (not authenticate).
        auto trailer = quote.last(PacketBuffer::kTrailerSize);
        auto head = quote.first(ipv6::kMaxQuote - trailer.size());
        std::copy(head.begin(), head.end(), cut.begin());
        std::copy(trailer.begin(), trailer.end(), cut.begin() + head.size());
        quote = cut;
    }
    auto dst = packet.dst_ip.to_bytes();
    std::copy(dst.begin(), dst.end(), room.begin());
    auto written = ipv6::write_icmp_packet(room.subspan(16), s.node_address, packet.src_ip, 64,
                                           type, {}, quote);
    if (!written) {
        log::error("Failed to write ICMP packet {}", written.error().message);
        co_return;
    }
    buffer.set_size(16 + *written);
    write_data_header(buffer, DataType::OobIcmp);
    auto secret = co_await router.get_shared_secret(packet.src_ip, Router::SecretRoute::any);
    if (!secret) {
        log::debug("No entry found for destination address {}, dropping packet",
                   packet.src_ip.to_string());
        co_return;
    }
    DataPacket answer{secret->encrypt(std::move(buffer)), s.node_address, packet.src_ip, 64};
    router.route_packet(std::move(answer));
}

}  // namespace

void oob_icmp(Router& router, ipv6::Icmpv6Type type, DataPacket packet) {
    auto& s = router.state();
    if (s.pending_icmp.fetch_add(1) >= detail::RouterState::kMaxPendingIcmp) {
        s.pending_icmp.fetch_sub(1);
        log::debug("Too many ICMP errors waiting to be sent, dropping one");
        return;
    }
    spawn_item(router.state().executor, "router.icmp_error",
               send_oob_icmp(router, type, std::move(packet)));
}

Router::SecretLookup Router::lookup_shared_secret(const asio::ip::address_v6& address,
                                                  SecretRoute route, const void* origin) {
    using Kind = SecretLookup::Kind;
    // Our own subnet is not in our table: never look it up or wait for it. Errors this node
    // sends itself are sealed with its own key pair.
    if (s_->node_subnet.contains_ip(asio::ip::address(address))) {
        return {s_->self_secret ? Kind::found : Kind::none, s_->self_secret};
    }
    auto lookup = s_->routing_table->best_routes(address);
    if (lookup.is_routes()) {
        const RouteList& list = *lookup.routes();
        if (route == SecretRoute::any || (!list.empty() && list[0].selected)) {
            auto secret = list.shared_secret();
            return {secret ? Kind::found : Kind::none, std::move(secret)};
        }
        // A route that could become feasible asks its source for a newer seqno. Retractions
        // alone carry no origin (their router id is the retracting neighbour's): that is no
        // route, and the neighbours are asked for one.
        const RouteEntry* ask = nullptr;
        for (const auto& entry : list) {
            if (!entry.metric.is_infinite()) {
                ask = &entry;
                break;
            }
        }
        if (ask) {
            send_seqno_request(ask->source, std::nullopt);
        } else {
            (void)send_route_request(slash64(address), origin, AskOrigin::yes);
        }
        return {Kind::none, std::nullopt};
    }
    if (lookup.is_no_route()) {
        // Nothing known yet, but asked for again at the bounded rate of retries: the entry
        // may stem from a request that went out while the mesh was settling.
        (void)send_route_request(slash64(address), origin, AskOrigin::yes);
        return {Kind::none, std::nullopt};
    }
    if (!lookup.is_queried() && !send_route_request(slash64(address), origin, AskOrigin::yes)) {
        return {Kind::none, std::nullopt};
    }
    return {Kind::pending, std::nullopt};
}

asio::awaitable<std::optional<SharedSecret>> Router::get_shared_secret(asio::ip::address_v6 address,
                                                                       SecretRoute route,
                                                                       const void* origin) {
    // Bounded like a query: a lookup that nobody can answer (no link up) gives up.
    auto deadline = s_->clock.now() + s_->timings.query_timeout;
    for (;;) {
        auto r = lookup_shared_secret(address, route, origin);
        if (r.kind != SecretLookup::Kind::pending || s_->clock.now() >= deadline) {
            co_return r.secret;
        }
        co_await detail::sleep_for(s_->clock, s_->timings.route_packet_retry_interval);
    }
}

std::optional<PublicKey> Router::get_pubkey(const asio::ip::address& address) const {
    if (!address.is_v6()) {
        return std::nullopt;
    }
    auto lookup = s_->routing_table->best_routes(address.to_v6());
    if (lookup.is_routes()) {
        if (!lookup.routes()->empty()) {
            return (*lookup.routes())[0].source.router_id.public_key();
        }
    }
    return std::nullopt;
}

}  // namespace ravelnet

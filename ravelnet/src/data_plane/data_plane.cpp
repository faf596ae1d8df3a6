#include "ravelnet/data/data_plane.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "ravelnet/data/ipv6.hpp"
#include "ravelnet/event_loops.hpp"
#include "ravelnet/hop.hpp"
#include "ravelnet/log.hpp"
#include "ravelnet/task.hpp"

namespace ravelnet {

namespace asio = boost::asio;
using Address = asio::ip::address_v6;

namespace {

constexpr const char* kInjectTask = "data_plane.inject";
constexpr const char* kExtractTask = "data_plane.extract";

constexpr std::size_t kMaxOobPayload =
    16 + ipv6::kHeaderSize + ipv6::kIcmpHeaderSize + ipv6::kMaxQuote;                   // 1296
constexpr std::size_t kMinOobPayload = 16 + ipv6::kHeaderSize + ipv6::kIcmpHeaderSize;  // 64
// Packets whose secret is still being looked up wait in their own coroutine; bounded, so a
// flood of packets from or to unknown addresses cannot grow memory without limit.
constexpr std::size_t kMaxWaiting = 1024;

Address address_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
    Address::bytes_type b;
    std::memcpy(b.data(), bytes.data() + offset, b.size());
    return Address(b);
}

bool in_global_subnet(const Address& a) {
    return (a.to_bytes()[0] & 0xFE) == 0x04;
}

// An ICMPv6 error quoting the start of `offending` into a fresh buffer.
Result<PacketBuffer, Error> icmp_answer(const Address& src, const Address& dst,
                                        std::uint8_t hop_limit, ipv6::Icmpv6Type type,
                                        std::span<const std::uint8_t> offending) {
    PacketBuffer out;
    auto quote = offending.first(std::min(offending.size(), ipv6::kMaxQuote));
    auto n = ipv6::write_icmp_packet(out.buffer_mut(), src, dst, hop_limit, type, {}, quote);
    if (!n) {
        return unexpected(n.error());
    }
    out.set_size(*n);
    return out;
}

}  // namespace

namespace detail {

// What the handle shares with the loops. Not the sinks: a handle that the message stack keeps
// must not keep its own input channel open.
struct DataPlaneState {
    explicit DataPlaneState(Router r) : router(std::move(r)) {}
    Router router;
    std::atomic<std::size_t> waiting{0};  // packets waiting aside for a lookup
};

}  // namespace detail

namespace {

// The loops' state.
struct Shared {
    explicit Shared(std::shared_ptr<detail::DataPlaneState> c)
        : core(std::move(c)),
          router(core->router),
          node_subnet(router.node_subnet()),
          node_address(router.public_key().address()) {}
    std::shared_ptr<detail::DataPlaneState> core;
    Router router;
    const Subnet node_subnet;
    const Address node_address;
    std::optional<Sender<PacketBuffer>> l3_sink;  // none without TUN: discard
    Sender<IncomingMessagePacket> message_sink;

    asio::awaitable<void> to_host(PacketBuffer packet, const char* what) {
        if (!l3_sink) {
            co_return;
        }
        auto sent = co_await l3_sink->async_send(std::move(packet));
        if (!sent) {
            log::error("{}{}", what, sent.error().what());
        }
    }
};

// Starts the coroutine that `make` gives for a packet that waits for a lookup, unless too many
// wait already (then the packet is dropped). The coroutine gives its place back when its
// lookup is over.
template <class Make>
void wait_aside(detail::DataPlaneState& core, const asio::any_io_executor& executor,
                const char* task, Make make) {
    if (core.waiting.fetch_add(1) >= kMaxWaiting) {
        core.waiting.fetch_sub(1);
        return;
    }
    spawn_item(executor, task, make());
}

void deliver(const std::shared_ptr<Shared>& sh, DataPacket outer, const SharedSecret& secret,
             Handoff handoff, HopRest& rest);

asio::awaitable<void> to_host_later(std::shared_ptr<Shared> sh, PacketBuffer packet,
                                    const char* what) {
    co_await sh->to_host(std::move(packet), what);
}

// The secret of the packet's source; a packet whose source is still being looked up waits in
// a coroutine of its own, so the loop never stalls on an address a remote node chose.
asio::awaitable<void> deliver_when_known(std::shared_ptr<Shared> sh, DataPacket packet) {
    auto secret =
        co_await sh->router.get_shared_secret(packet.src_ip, Router::SecretRoute::any, packet.link);
    sh->core->waiting.fetch_sub(1);
    if (secret) {
        HopRest rest;
        deliver(sh, std::move(packet), *secret, Handoff::queue, rest);
        for (auto& work : rest) {
            co_await std::move(work);
        }
    }
}

// The plaintext of an ICMP quote, data header taken off. A packet too long to quote whole comes
// cut to the longest quote, with its tag and nonce behind; its start decrypts, unauthenticated,
// so it is used only when it is the packet that this node sent from `src` to `dst`.
Result<std::vector<std::uint8_t>, Error> open_quote(std::span<const std::uint8_t> quoted,
                                                    const SharedSecret& secret, const Address& src,
                                                    const Address& dst) {
    auto whole = secret.decrypt(std::vector<std::uint8_t>(quoted.begin(), quoted.end()));
    if (whole) {
        auto payload = whole->payload();
        return std::vector<std::uint8_t>(payload.begin(), payload.end());
    }
    if (quoted.size() != ipv6::kMaxQuote) {
        return unexpected(whole.error());
    }
    auto cut = secret.decrypt_cut(quoted);
    if (!cut) {
        return unexpected(cut.error());
    }
    std::span<const std::uint8_t> plain(*cut);
    auto packet = plain.subspan(PacketBuffer::kHeaderSize);
    bool ours = read_data_header(plain.first<PacketBuffer::kHeaderSize>()) == DataType::Ipv6 &&
                packet.size() >= ipv6::kHeaderSize && packet[0] >> 4 == 6 &&
                address_at(packet, 8) == src && address_at(packet, 24) == dst;
    if (!ours) {
        return unexpected(whole.error());
    }
    return std::vector<std::uint8_t>(packet.begin(), packet.end());
}

asio::awaitable<void> deliver_oob_icmp(std::shared_ptr<Shared> sh, DataPacket outer,
                                       PacketBuffer packet, SharedSecret quote_secret) {
    auto bytes = packet.payload();
    auto header = ipv6::parse_header(bytes.subspan(16));
    if (!header) {
        log::debug("Dropping malformed OOB ICMP packet from {} for {}", outer.src_ip.to_string(),
                   header.error().message);
        co_return;
    }
    auto icmp = ipv6::parse_icmp_header(bytes.subspan(16 + ipv6::kHeaderSize));
    if (!icmp) {
        log::debug("Dropping OOB ICMP packet from {} with malformed ICMP header ({})",
                   outer.src_ip.to_string(), icmp.error().message);
        co_return;
    }
    auto quoted = bytes.subspan(kMinOobPayload);
    auto body = open_quote(quoted, quote_secret, outer.dst_ip, address_at(bytes, 0));
    if (!body) {
        log::warn("Failed to decrypt ICMP data body {}", body.error().message);
        co_return;
    }
    PacketBuffer out;
    auto n = ipv6::write_icmp_packet(out.buffer_mut(), outer.src_ip, outer.dst_ip, outer.hop_limit,
                                     {icmp->type, icmp->code}, icmp->rest, *body);
    if (!n) {
        log::error("Could not reconstruct icmp packet {}", n.error().message);
        co_return;
    }
    out.set_size(*n);
    co_await sh->to_host(std::move(out), "Failed to send packet on local TUN interface: ");
}

// The decrypted packet, or none when it is to be dropped.
std::optional<PacketBuffer> open_packet(DataPacket& outer, const SharedSecret& secret) {
    auto decrypted = secret.decrypt(std::move(outer.raw_data));
    if (!decrypted) {
        log::debug("Dropping data packet with invalid encrypted content");
        return std::nullopt;
    }
    // Another version, or a type this node does not know: dropped without a word.
    if (!read_data_header(decrypted->header())) {
        return std::nullopt;
    }
    return std::move(*decrypted);
}

// Whether a decrypted IPv6 packet may go to the host; it takes the hop limit it came with.
bool accept_ipv6(const DataPacket& outer, PacketBuffer& packet) {
    auto bytes = packet.payload();
    if (bytes.size() < ipv6::kHeaderSize) {
        log::debug("Decrypted packet is too short, can't possibly be a valid IPv6 packet");
        return false;
    }
    // The inner addresses must be the ones the packet was authenticated for, or a node could
    // speak with another node's address.
    if (bytes[0] >> 4 != 6 || address_at(bytes, 8) != outer.src_ip ||
        address_at(bytes, 24) != outer.dst_ip) {
        log::debug("Dropping data packet whose inner addresses do not match");
        return false;
    }
    packet.buffer_mut()[7] = outer.hop_limit;
    return true;
}

// A decrypted packet for this node that is not an IPv6 packet for the host: a message, or an
// ICMP error about a packet this node sent.
asio::awaitable<void> deliver_other(std::shared_ptr<Shared> sh, DataPacket outer,
                                    PacketBuffer packet, DataType type) {
    auto bytes = packet.payload();
    switch (type) {
        case DataType::Ipv6:
            co_return;  // delivered without waiting, by deliver
        case DataType::Message: {
            // Named first: GCC 12 miscompiles a braced temporary handed to a coroutine inside
            // a co_await, and the message stack then read a packet buffer freed here.
            IncomingMessagePacket incoming{std::move(packet), outer.src_ip, outer.dst_ip};
            auto sent = co_await sh->message_sink.async_send(std::move(incoming));
            if (!sent) {
                log::error("Failed to send packet to message handler: {}", sent.error().what());
            }
            co_return;
        }
        case DataType::OobIcmp: {
            if (bytes.size() < kMinOobPayload) {
                log::debug(
                    "Decrypted packet is too short, can't possibly be a valid IPv6 ICMP packet");
                co_return;
            }
            if (bytes.size() > kMaxOobPayload) {
                log::debug("Discarding ICMP packet which is too large");
                co_return;
            }
            auto original_dst = address_at(bytes, 0);
            auto quote_secret = co_await sh->router.get_shared_secret(
                original_dst, Router::SecretRoute::any, outer.link);
            if (!quote_secret) {
                log::debug("Can't decrypt OOB ICMP packet from unknown host");
                co_return;
            }
            co_await deliver_oob_icmp(sh, std::move(outer), std::move(packet), *quote_secret);
            co_return;
        }
    }
}

// Delivers a packet from the overlay whose source's secret is known. An IPv6 packet goes to the
// host's device now (on this thread when it came alone and the device's writer idles);
// what has to wait (room on the device's queue, the message stack, a lookup) is left in `rest`.
void deliver(const std::shared_ptr<Shared>& sh, DataPacket outer, const SharedSecret& secret,
             Handoff handoff, HopRest& rest) {
    auto packet = open_packet(outer, secret);
    if (!packet) {
        return;
    }
    const DataType type = *read_data_header(packet->header());
    if (type != DataType::Ipv6) {
        rest.push_back(deliver_other(sh, std::move(outer), std::move(*packet), type));
        return;
    }
    if (!accept_ipv6(outer, *packet) || !sh->l3_sink) {
        return;
    }
    auto sent = sh->l3_sink->hand_on(std::move(*packet), handoff);
    if (sent) {
        return;
    }
    if (sent.error().reason == TrySendFailure::full) {
        rest.push_back(to_host_later(sh, std::move(sent.error().item),
                                     "Failed to send packet on local TUN interface: "));
        return;
    }
    log::error("Failed to send packet on local TUN interface: {}", sent.error().what());
}

// The part of sending a host packet that follows the route lookup.
std::optional<PacketBuffer> route_with(Router& router, const Address& src, const Address& dst,
                                       std::uint8_t hop_limit, PacketBuffer packet,
                                       const std::optional<SharedSecret>& secret,
                                       Handoff handoff = Handoff::queue) {
    if (!secret) {
        log::debug({{"packet.dst", dst.to_string()}},
                   "No entry found for destination address, dropping packet");
        auto answer = icmp_answer(src, src, hop_limit, ipv6::kNoRoute, packet.payload());
        if (!answer) {
            log::error("Failed to construct no route to host ICMP packet {}",
                       answer.error().message);
            return std::nullopt;
        }
        return std::move(*answer);
    }
    router.route_packet(DataPacket{secret->encrypt(std::move(packet)), src, dst, hop_limit},
                        handoff);
    return std::nullopt;
}

std::optional<PacketBuffer> ttl_exceeded(const Address& src, const Address& dst,
                                         std::uint8_t hop_limit, const PacketBuffer& packet) {
    log::debug({{"packet.dst", dst.to_string()}},
               "Attempting to route packet with insufficient TTL");
    auto answer = icmp_answer(src, src, hop_limit, ipv6::kHopLimitExceeded, packet.payload());
    if (!answer) {
        log::error("Failed to construct time exceeded ICMP packet {}", answer.error().message);
        return std::nullopt;
    }
    return std::move(*answer);
}

// The secret of a packet's source. A packet whose source is still being looked up goes on
// in a coroutine of its own (a bounded number of them), and one from an unknown source is
// dropped: both give none.
std::optional<SharedSecret> secret_or_wait(const std::shared_ptr<Shared>& sh,
                                           const asio::any_io_executor& executor,
                                           DataPacket& packet) {
    auto lookup =
        sh->router.lookup_shared_secret(packet.src_ip, Router::SecretRoute::any, packet.link);
    switch (lookup.kind) {
        case Router::SecretLookup::Kind::none:
            break;
        case Router::SecretLookup::Kind::found:
            return std::move(lookup.secret);
        case Router::SecretLookup::Kind::pending:
            wait_aside(*sh->core, executor, kExtractTask,
                       [&] { return deliver_when_known(sh, std::move(packet)); });
            break;
    }
    return std::nullopt;
}

asio::awaitable<void> extract_loop(std::shared_ptr<Shared> sh, Receiver<DataPacket> source) {
    auto executor = co_await asio::this_coro::executor;
    auto extract = [sh, executor](std::span<DataPacket> batch, Handoff handoff, HopRest& rest) {
        for (auto& packet : batch) {
            if (auto secret = secret_or_wait(sh, executor, packet)) {
                deliver(sh, std::move(packet), *secret, handoff, rest);
            }
        }
    };
    co_await serve_hop(std::move(source), kExtractTask, 1, std::move(extract));
    log::warn("Extract loop from router to host ended");
}

// An ICMPv6 error for the host, with what to log when it cannot be handed over.
struct HostAnswer {
    PacketBuffer packet;
    const char* what;
};

std::optional<HostAnswer> icmp_to_host(Result<PacketBuffer, Error> answer) {
    if (!answer) {
        log::error("Failed to construct ICMP packet: {}", answer.error().message);
        return std::nullopt;
    }
    return HostAnswer{std::move(*answer), "Failed to send ICMP packet to host: "};
}

// A packet that waited for its route; an ICMPv6 answer goes to `host`'s device, or nowhere
// without one.
asio::awaitable<void> route_when_known(std::shared_ptr<detail::DataPlaneState> core,
                                       DataPlane plane, std::shared_ptr<Shared> host, Address src,
                                       Address dst, std::uint8_t hop, PacketBuffer packet) {
    auto answer = co_await plane.encrypt_and_route_packet(src, dst, hop, std::move(packet));
    core->waiting.fetch_sub(1);
    if (answer && host) {
        co_await host->to_host(std::move(*answer),
                               "Could not forward icmp packet back to TUN interface ");
    }
}

// Sends a packet, its data header written, into the overlay; what comes back is an ICMPv6
// answer for the host. Fast path: the route is known now. Otherwise the packet waits in a
// coroutine of its own on `executor` while the caller goes on, and a late answer goes to
// `host` (none: dropped).
std::optional<PacketBuffer> route_or_wait(const std::shared_ptr<detail::DataPlaneState>& core,
                                          const DataPlane& plane,
                                          const asio::any_io_executor& executor,
                                          const std::shared_ptr<Shared>& host, Address src,
                                          Address dst, std::uint8_t hop, PacketBuffer packet,
                                          Handoff handoff) {
    if (hop <= 1) {
        return ttl_exceeded(src, dst, hop, packet);
    }
    auto lookup = core->router.lookup_shared_secret(dst, Router::SecretRoute::selected);
    if (lookup.kind == Router::SecretLookup::Kind::pending) {
        wait_aside(*core, executor, kInjectTask, [&] {
            return route_when_known(core, plane, host, src, dst, hop, std::move(packet));
        });
        return std::nullopt;
    }
    return route_with(core->router, src, dst, hop, std::move(packet), lookup.secret, handoff);
}

// Sends one packet read from the device into the overlay. A packet whose route is still being
// looked up waits in a coroutine of its own; what comes back is an answer for the host.
std::optional<HostAnswer> inject(const std::shared_ptr<Shared>& sh, const DataPlane& plane,
                                 const asio::any_io_executor& executor, tun::TunRead item,
                                 Handoff handoff) {
    if (!item) {
        log::error("Failed to read packet from TUN interface {}", item.error().message());
        return std::nullopt;
    }
    PacketBuffer packet = std::move(*item);
    auto bytes = packet.payload();
    if (bytes.size() < ipv6::kHeaderSize || bytes[0] >> 4 != 6) {
        return std::nullopt;
    }
    std::uint8_t hop = bytes[7];
    auto src = address_at(bytes, 8);
    auto dst = address_at(bytes, 24);
    if (sh->node_subnet.contains_ip(asio::ip::address(dst))) {
        return icmp_to_host(
            icmp_answer(sh->node_address, src, 64, ipv6::kAddressUnreachable, bytes));
    }
    if (!in_global_subnet(src)) {
        return icmp_to_host(
            icmp_answer(sh->node_address, src, 64, ipv6::kSourcePolicyFailed, bytes));
    }
    write_data_header(packet, DataType::Ipv6);
    // The device goes on being read while a packet waits for its route.
    auto answer =
        route_or_wait(sh->core, plane, executor, sh, src, dst, hop, std::move(packet), handoff);
    if (!answer) {
        return std::nullopt;
    }
    return HostAnswer{std::move(*answer), "Could not forward icmp packet back to TUN interface "};
}

asio::awaitable<void> inject_loop(std::shared_ptr<Shared> sh, DataPlane plane,
                                  Receiver<tun::TunRead> stream) {
    auto executor = co_await asio::this_coro::executor;
    // A packet that the device gave alone is sent on the device's thread while this loop
    // idles.
    auto send = [sh, plane, executor](std::span<tun::TunRead> batch, Handoff handoff,
                                      HopRest& rest) {
        for (auto& item : batch) {
            if (auto answer = inject(sh, plane, executor, std::move(item), handoff)) {
                rest.push_back(to_host_later(sh, std::move(answer->packet), answer->what));
            }
        }
    };
    co_await serve_hop(std::move(stream), kInjectTask, 1, std::move(send));
    log::warn("Data inject loop from host to router ended");
}

}  // namespace

DataPlane DataPlane::create(Router router, std::optional<tun::TunChannels> tun,
                            Sender<IncomingMessagePacket> message_sink,
                            Receiver<DataPacket> host_packet_source) {
    auto core = std::make_shared<detail::DataPlaneState>(router);
    auto sh = std::make_shared<Shared>(core);
    sh->message_sink = std::move(message_sink);
    DataPlane plane(core);
    auto executor = router.executor();
    // The inject loop gets an event loop of its own. The extract loop shares the data-packet
    // task's (and the device's): a packet for this node goes on from there without waking
    // another thread.
    if (tun) {
        sh->l3_sink = std::move(tun->sink);
        spawn_task(next_event_loop(executor), kInjectTask,
                   inject_loop(sh, plane, std::move(tun->stream)));
    }
    spawn_task(router.data_executor(), kExtractTask,
               extract_loop(sh, std::move(host_packet_source)));
    return plane;
}

const Router& DataPlane::router() const {
    return s_->router;
}

void DataPlane::send_packet(Address src, Address dst, std::uint8_t hop_limit,
                            PacketBuffer packet) const {
    (void)route_or_wait(s_, *this, s_->router.executor(), nullptr, src, dst, hop_limit,
                        std::move(packet), Handoff::queue);
}

asio::awaitable<std::optional<PacketBuffer>> DataPlane::encrypt_and_route_packet(
    Address src, Address dst, std::uint8_t hop_limit, PacketBuffer packet) const {
    if (hop_limit <= 1) {
        co_return ttl_exceeded(src, dst, hop_limit, packet);
    }
    auto router = s_->router;
    auto secret = co_await router.get_shared_secret(dst, Router::SecretRoute::selected);
    co_return route_with(router, src, dst, hop_limit, std::move(packet), secret);
}

}  // namespace ravelnet

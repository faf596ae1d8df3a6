// The transport over a data plane: every packet is routed on its own task, so a destination
// still waiting for a route does not hold up the others.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "harness.hpp"
#include "ravelnet/message/data_plane_transport.hpp"

namespace ravelnet::test {
namespace {

struct Routed {
    AddressV6 src;
    AddressV6 dst;
    std::uint8_t hop_limit;
    std::vector<std::uint8_t> payload;
};

// Routes at once, except to `slow`, which waits as for a route request.
struct FakePlane {
    // Shared, because the plane is passed by value into the transport and its routing method is
    // const; the test still sees what is recorded through its own pointer.
    std::shared_ptr<std::vector<Routed>> routed;
    AddressV6 slow;

    asio::awaitable<std::optional<PacketBuffer>> encrypt_and_route_packet(
        AddressV6 src, AddressV6 dst, std::uint8_t hop_limit, PacketBuffer packet) const {
        // The wait suspends only this coroutine. A transport that awaited packets one after
        // another would still hold back everything behind this one for 200 ms.
        if (dst == slow) {
            asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        // The payload bytes are copied out because `packet` is gone once the coroutine ends.
        routed->push_back(
            {src, dst, hop_limit, {packet.payload().begin(), packet.payload().end()}});
        co_return std::nullopt;
    }
};

struct FakeKeys {
    std::shared_ptr<KeyBook> keys;
    std::optional<PublicKey> get_pubkey(const asio::ip::address& a) const { return keys->get(a); }
};

TEST(DataPlaneTransport, RoutesEachPacketOnItsOwnTask) {
    asio::io_context io;
    Identity me, slow, fast;
    auto keys = std::make_shared<KeyBook>();
    keys->add(fast);
    auto routed = std::make_shared<std::vector<Routed>>();
    // Only `fast` was added to the key book, so the two lookups below cover a known and an unknown
    // address.
    auto transport = std::make_shared<DataPlaneTransport<FakePlane, FakeKeys>>(
        io.get_executor(), FakePlane{routed, slow.address}, FakeKeys{keys});
    EXPECT_EQ(transport->get_pubkey(asio::ip::address(fast.address)), fast.pk);
    EXPECT_FALSE(transport->get_pubkey(asio::ip::address(slow.address)));

    auto [tx, rx] = Channel<IncomingMessagePacket>::unbounded();
    auto stack =
        MessageStack::create(io.get_executor(), transport, me.pk, std::move(rx), std::nullopt);
    // The slow destination is pushed first on purpose: with routing in sequence, the first entry
    // recorded would be "a" and not "b".
    stack.push_message(asio::ip::address(slow.address), bytes_of("a"), {}, 300s, false);
    stack.push_message(asio::ip::address(fast.address), bytes_of("b"), {}, 300s, false);
    ASSERT_TRUE(run_until(io, [&] { return routed->size() == 1; }));
    EXPECT_EQ(routed->at(0).dst, fast.address);
    EXPECT_EQ(routed->at(0).src, me.address);
    EXPECT_EQ(routed->at(0).hop_limit, 64);
    // Only the high byte of the flags is rebuilt, from payload[8]; payload[9] is left out of the
    // comparison.
    EXPECT_EQ(Flags{static_cast<std::uint16_t>(routed->at(0).payload[8] << 8)}.bits, Flags::kInit);
    // Searches the whole list, since the position of the slow packet among the recorded ones is
    // not fixed.
    ASSERT_TRUE(run_until(io, [&] {
        return std::any_of(routed->begin(), routed->end(),
                           [&](const Routed& r) { return r.dst == slow.address; });
    }));
}

}  // namespace
}  // namespace ravelnet::test

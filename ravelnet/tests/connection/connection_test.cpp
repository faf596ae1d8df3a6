/*
 * Checks the connection types: TCP over real loopback sockets, in-memory pairs, and the Tracked
 * wrapper that counts the bytes passing through either. Tests that need asynchronous reads or
 * writes hand a coroutine to run(), which drives the io_context on the test's own thread, so the
 * coroutine can refer to the test's locals. The immediate-write tests call the connection
 * directly, without running the io_context. Byte counters are shared handles, so a test can
 * compare them with what it sent even after moving the connection into its wrapper.
 */
#include <chrono>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ravelnet/connection/memory.hpp"
#include "ravelnet/connection/tcp.hpp"
#include "ravelnet/connection/tracked.hpp"

namespace ravelnet {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Maps success to a default error_code, so comparing a result with an expected error fails cleanly
// when the operation succeeded instead of asking a successful result for its error.
template <class T>
boost::system::error_code error_of(const IoResult<T>& r) {
    return r ? boost::system::error_code{} : r.error();
}

// Runs one coroutine to its end, for at most ten seconds. An exception that leaves the coroutine
// is stored by the completion handler and rethrown here, so it reaches the test and is not lost in
// the io_context.
template <class F>
void run(asio::io_context& io, F f) {
    std::exception_ptr error;
    bool finished = false;
    asio::co_spawn(io, std::move(f), [&](std::exception_ptr e) {
        error = e;
        finished = true;
    });
    io.run_for(10s);
    // Running out of work leaves the io_context stopped; without the restart a later run on it
    // would return at once.
    io.restart();
    if (error) {
        std::rethrow_exception(error);
    }
    // ASSERT_TRUE returns only from this helper, so the calling test goes on after a time-out.
    ASSERT_TRUE(finished) << "the coroutine did not finish in time";
}

// IPv4 costs 15, also when written as an IPv4-mapped IPv6 address; every other IPv6 address in the
// table costs 10.
TEST(TcpConnection, StaticCostByAddressFamily) {
    struct Case {
        const char* address;
        std::uint16_t cost;
    };
    const Case cases[] = {
        {"::ffff:192.0.2.1", 15}, {"192.0.2.1", 15}, {"127.0.0.1", 15},   {"2001:db8::1", 10},
        {"400::1", 10},           {"::1", 10},       {"::192.0.2.1", 10},  // IPv4-compatible is not
                                                                           // IPv4-mapped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(tcp_static_link_cost(asio::ip::make_address(c.address)), c.cost);
    }
}

// IPv6 text goes in brackets, scope included, to keep the port's colon apart from the address's
// own. A mapped address keeps its IPv6 form here, although its cost is that of IPv4.
TEST(Connection, SocketAddressText) {
    struct Case {
        const char* address;
        std::uint16_t port;
        const char* text;
    };
    const Case cases[] = {
        {"192.0.2.1", 9651, "192.0.2.1:9651"},
        {"2001:db8::1", 9651, "[2001:db8::1]:9651"},
        {"::ffff:192.0.2.1", 9651, "[::ffff:192.0.2.1]:9651"},
        {"fe80::1%2", 9651, "[fe80::1%2]:9651"},
        {"::", 0, "[::]:0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(socket_address_to_string(asio::ip::make_address(c.address), c.port), c.text);
    }
}

// A connected loopback pair: the accepted end and the connecting end.
struct TcpPair {
    tcp::socket accepted;
    tcp::socket connected;
};

// Port 0 lets the system pick a free port. The blocking connect can finish before accept is
// called, on one thread, because the listening socket queues the connection.
TcpPair connect_loopback(asio::io_context& io, const asio::ip::address& address) {
    tcp::acceptor acceptor(io, tcp::endpoint(address, 0));
    tcp::socket connected(io);
    connected.connect(acceptor.local_endpoint());
    tcp::socket accepted = acceptor.accept();
    return {std::move(accepted), std::move(connected)};
}

TEST(TcpConnection, IdentifierAndCostOverLoopback) {
    struct Case {
        const char* address;
        std::uint16_t cost;
    };
    const Case cases[] = {{"::1", 10}, {"127.0.0.1", 15}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        asio::io_context io;
        auto pair = connect_loopback(io, asio::ip::make_address(c.address));
        // Both endpoints are read before the socket is moved into the connection, since the
        // moved-from socket can no longer give them.
        const auto local = pair.connected.local_endpoint();
        const auto remote = pair.connected.remote_endpoint();
        TcpConnection connection(std::move(pair.connected));
        const auto want = "TCP " + socket_address_to_string(local.address(), local.port()) +
                          " <-> " + socket_address_to_string(remote.address(), remote.port());
        EXPECT_EQ(connection.identifier().value(), want);
        EXPECT_EQ(connection.static_link_cost().value(), c.cost);
        // The expected text is built with the same helper that another test covers, so this pins
        // the start of it literally, brackets included.
        if (local.address().is_v6()) {
            EXPECT_EQ(want.rfind("TCP [::1]:", 0), 0u) << want;
        }
    }
}

// The socket is open but has no peer; both queries must return an error in their result and not
// throw.
TEST(TcpConnection, UnconnectedSocketReportsItsError) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.open(tcp::v6());
    TcpConnection connection(std::move(socket));
    EXPECT_FALSE(connection.identifier());
    EXPECT_FALSE(connection.static_link_cost());
}

TEST(TcpConnection, ReadWriteAndCloseSeenAsEndOfStream) {
    asio::io_context io;
    auto pair = connect_loopback(io, asio::ip::make_address("::1"));
    TcpConnection a(std::move(pair.connected));
    TcpConnection b(std::move(pair.accepted));
    run(io, [&]() -> asio::awaitable<void> {
        const std::string hello = "hello";
        EXPECT_TRUE(co_await a.async_write(asio::buffer(hello)));
        std::string got(5, '\0');
        std::size_t at = 0;
        // TCP keeps no message boundaries, so the five bytes may arrive in several reads.
        while (at < got.size()) {
            auto n = co_await b.async_read_some(asio::buffer(got.data() + at, got.size() - at));
            EXPECT_TRUE(n);
            // An ASSERT macro can't be used here, as its plain return is not allowed in a
            // coroutine; leaving by hand avoids reading the value of a failed result.
            if (!n) {
                co_return;
            }
            at += *n;
        }
        EXPECT_EQ(got, hello);
        EXPECT_TRUE(a.close());
        char byte;
        auto end = co_await b.async_read_some(asio::buffer(&byte, 1));
        EXPECT_EQ(error_of(end), asio::error::eof);
    });
}

// Only a view: the string must outlive its use. A temporary, as in bytes_of("abc"), lives until
// the end of the full expression, long enough for an immediate write.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Plain TCP writes at once what its socket takes, counted by Tracked, and never waits: a full,
// reset or closed socket takes nothing (and a reset one raises no SIGPIPE).
TEST(TcpConnection, WritesNowWhatTheSocketTakes) {
    asio::io_context io;
    auto pair = connect_loopback(io, asio::ip::make_address("::1"));
    // Small buffers on both ends let the loop below fill the stream after few writes.
    pair.connected.set_option(asio::socket_base::send_buffer_size(4096));
    pair.accepted.set_option(asio::socket_base::receive_buffer_size(4096));
    auto written = make_byte_counter();
    Tracked link(std::make_unique<TcpConnection>(std::move(pair.connected)), nullptr, written);

    const std::string hello = "hello";
    EXPECT_EQ(link.try_write_now(bytes_of(hello)), 5u);
    std::string got(5, '\0');
    asio::read(pair.accepted, asio::buffer(got));
    EXPECT_EQ(got, hello);
    EXPECT_EQ(written->load(), 5u);

    // The remote reads nothing more: the socket fills and then takes nothing, without a wait.
    const std::string block(64 * 1024, 'x');
    // Starts at 5 because the counter already holds the bytes of hello.
    std::uint64_t total = 5;
    bool full = false;
    for (int i = 0; i < 1000 && !full; ++i) {
        // A write may take only part of the block, so the returned count is added, not the block's
        // size. Zero means a full socket; an empty optional would mean that the stream does not
        // offer immediate writes.
        auto taken = link.try_write_now(bytes_of(block));
        ASSERT_TRUE(taken);
        total += *taken;
        full = *taken == 0;
    }
    EXPECT_TRUE(full);
    EXPECT_EQ(written->load(), total);

    pair.accepted.close();  // unread bytes: the remote resets the stream
    // The reset may arrive after the first try; the pauses let later ones meet it. Each must take
    // nothing and leave the counter alone.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(link.try_write_now(bytes_of(hello)), 0u);
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(link.close());
    EXPECT_EQ(link.try_write_now(bytes_of(hello)), 0u);
    EXPECT_EQ(written->load(), total);
}

// Streams with state of their own decline, and Tracked counts nothing for them.
TEST(MemoryConnection, DeclinesToWriteNow) {
    asio::io_context io;
    auto [a, b] = make_memory_pair(io.get_executor(), {"A", 10}, {"B", 10});
    EXPECT_EQ(a->try_write_now(bytes_of("abc")), std::nullopt);
    auto written = make_byte_counter();
    Tracked tracked(std::move(b), nullptr, written);
    EXPECT_EQ(tracked.try_write_now(bytes_of("abc")), std::nullopt);
    EXPECT_EQ(written->load(), 0u);
}

TEST(MemoryConnection, BytesCrossAndCloseEndsTheOtherSide) {
    asio::io_context io;
    auto [a, b] = make_memory_pair(io.get_executor(), {"A", 3}, {"B", 4});
    EXPECT_EQ(a->identifier().value(), "A");
    EXPECT_EQ(b->static_link_cost().value(), 4);
    // The captures name a and b explicitly because some compilers reject capturing structured
    // bindings through a plain [&].
    run(io, [&, &a = a, &b = b]() -> asio::awaitable<void> {
        // The temporary string lives until the co_await expression completes, so the buffer stays
        // valid while the write is pending.
        EXPECT_TRUE(co_await a->async_write(asio::buffer(std::string("abcdef"))));
        // A short read leaves the rest for the next one.
        char buf[4];
        auto n = co_await b->async_read_some(asio::buffer(buf, 4));
        EXPECT_EQ(n.value(), 4u);
        EXPECT_EQ(std::string(buf, 4), "abcd");
        n = co_await b->async_read_some(asio::buffer(buf, 4));
        EXPECT_EQ(n.value(), 2u);
        EXPECT_EQ(std::string(buf, 2), "ef");
        EXPECT_TRUE(co_await a->async_write(asio::buffer(std::string("xy"))));
        a->close();
        EXPECT_TRUE(a->closed());
        // Buffered bytes are still delivered before the end.
        n = co_await b->async_read_some(asio::buffer(buf, 4));
        EXPECT_EQ(n.value(), 2u);
        n = co_await b->async_read_some(asio::buffer(buf, 4));
        EXPECT_EQ(error_of(n), asio::error::eof);
        // The close ends both directions: the side that stayed open can't write either.
        auto w = co_await b->async_write(asio::buffer(std::string("late")));
        EXPECT_EQ(error_of(w), asio::error::broken_pipe);
    });
}

TEST(MemoryConnection, ReadCanBeTimedOut) {
    asio::io_context io;
    auto [a, b] = make_memory_pair(io.get_executor());
    run(io, [&, &a = a, &b = b]() -> asio::awaitable<void> {
        asio::steady_timer timer(io, 5ms);
        char buf[8];
        auto r = co_await (b->async_read_some(asio::buffer(buf)) ||
                           timer.async_wait(asio::use_awaitable));
        EXPECT_EQ(r.index(), 1u);
        // The read that timed out must leave nothing behind that would swallow this byte; the next
        // read has to get it.
        EXPECT_TRUE(co_await a->async_write(asio::buffer(std::string("z"))));
        auto n = co_await b->async_read_some(asio::buffer(buf));
        EXPECT_EQ(n.value(), 1u);
    });
}

TEST(Tracked, CountsSuccessfulReadsAndWritesInSharedCounters) {
    asio::io_context io;
    auto [a, b] = make_memory_pair(io.get_executor());
    auto read = make_byte_counter();
    auto written = make_byte_counter();
    Tracked ta(std::move(a), read, written);
    // Without counters passed in, the wrapper still counts in its own, which the last checks read
    // through its accessors.
    Tracked tb(std::move(b), nullptr, nullptr);
    EXPECT_EQ(ta.identifier().value(), "Memory");
    EXPECT_EQ(ta.static_link_cost().value(), 10);
    run(io, [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await ta.async_write(asio::buffer(std::string("12345"))));
        EXPECT_TRUE(co_await ta.async_write(asio::buffer(std::string("6789012"))));
        EXPECT_TRUE(co_await tb.async_write(asio::buffer(std::string("abc"))));
        char buf[64];
        std::size_t got = 0;
        // 12 is the sum of the two writes, 5 + 7, which may arrive in one read or several.
        while (got < 12) {
            auto n = co_await tb.async_read_some(asio::buffer(buf));
            EXPECT_TRUE(n);
            got += n.value_or(0);
        }
        // Takes two of the three bytes of "abc", so one is still buffered when the other side
        // closes.
        auto n = co_await ta.async_read_some(asio::buffer(buf, 2));
        EXPECT_EQ(n.value(), 2u);
        tb.close();
        // The last buffered byte still arrives; the end and a failed write add nothing.
        n = co_await ta.async_read_some(asio::buffer(buf));
        EXPECT_EQ(n.value(), 1u);
        EXPECT_FALSE(co_await ta.async_read_some(asio::buffer(buf)));
        EXPECT_FALSE(co_await ta.async_write(asio::buffer(std::string("lost"))));
    });
    // The creator's handles see the counts.
    EXPECT_EQ(written->load(), 12u);
    // 2 + 1 bytes; the read that met the end added none, as the failed write of "lost" left the
    // written count at 12.
    EXPECT_EQ(read->load(), 3u);
    EXPECT_EQ(tb.written_bytes()->load(), 3u);
    EXPECT_EQ(tb.read_bytes()->load(), 12u);
}

}  // namespace
}  // namespace ravelnet

// Messages of a topic with a forward socket go to a local Unix socket; its answer goes back to
// the sender as the reply. A socket that took the whole message has it, answer or not; one
// that is missing or does not take it leaves the message in the inbox. None holds up the
// messages behind it.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include "harness.hpp"

namespace ravelnet::test {
namespace {

using Local = asio::local::stream_protocol;

enum class Answer { echo, silent, too_long, nothing, never_reads };

class ForwardSocket : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir_template[] = "/tmp/ravelnet-fwd-XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        dir = dir_template;
        path = dir / "app.sock";
    }
    void TearDown() override {
        A.reset();
        B.reset();
        std::filesystem::remove_all(dir);
    }

    void start(MessageLimits limits = {}) {
        keys->add(a);
        keys->add(b);
        link = std::make_unique<Link>(io);
        auto [ta, ra] = Channel<IncomingMessagePacket>::unbounded();
        auto [tb, rb] = Channel<IncomingMessagePacket>::unbounded();
        link->attach(a.address, std::move(ta));
        link->attach(b.address, std::move(tb));
        auto t = fast_timings();
        t.give_up = 60s;
        t.socket_timeout = 200ms;
        A.emplace(MessageStack::create(io.get_executor(),
                                       std::make_shared<Link::Transport>(*link, keys), a.pk,
                                       std::move(ra), std::nullopt, t, limits));
        B.emplace(MessageStack::create(io.get_executor(),
                                       std::make_shared<Link::Transport>(*link, keys), b.pk,
                                       std::move(rb), std::nullopt, t, limits));
        B->add_topic_whitelist_src(topic, *parse_subnet_str("400::/7"));
        B->set_topic_forward_socket(topic, path);
    }

    // New stacks, and nothing listening: each case of a table starts afresh.
    void restart(MessageLimits limits) {
        A.reset();
        B.reset();
        acceptor.reset();
        held.clear();
        requests.clear();
        std::filesystem::remove(path);
        start(limits);
    }

    // Accepts connections on `path`, reads each request to its end and answers as told.
    void listen(Answer answer) {
        acceptor.emplace(io, Local::endpoint(path.string()));
        co_spawn(
            io,
            [this, answer]() -> asio::awaitable<void> {
                for (;;) {
                    Local::socket socket = co_await acceptor->async_accept(asio::use_awaitable);
                    if (answer == Answer::never_reads) {
                        held.push_back(std::move(socket));
                        continue;
                    }
                    std::vector<std::uint8_t> request;
                    boost::system::error_code ec;
                    co_await asio::async_read(socket, asio::dynamic_buffer(request),
                                              asio::redirect_error(asio::use_awaitable, ec));
                    requests.push_back(request);
                    std::vector<std::uint8_t> reply;
                    switch (answer) {
                        case Answer::echo:
                            reply = bytes_of("pong:");
                            reply.insert(reply.end(), request.begin(), request.end());
                            break;
                        case Answer::too_long:
                            reply = pattern(2000);
                            break;
                        case Answer::silent:
                            held.push_back(std::move(socket));
                            continue;
                        case Answer::nothing:
                        case Answer::never_reads:
                            break;
                    }
                    co_await asio::async_write(socket, asio::buffer(reply),
                                               asio::redirect_error(asio::use_awaitable, ec));
                }
            },
            asio::detached);
    }

    asio::ip::address b_ip() const { return asio::ip::address(b.address); }

    asio::io_context io;
    std::filesystem::path dir;
    std::filesystem::path path;
    Identity a, b;
    std::shared_ptr<KeyBook> keys = std::make_shared<KeyBook>();
    std::unique_ptr<Link> link;
    std::optional<MessageStack> A, B;
    std::optional<Local::acceptor> acceptor;
    std::vector<Local::socket> held;
    std::vector<std::vector<std::uint8_t>> requests;
    const Topic topic = bytes_of("app");
};

TEST_F(ForwardSocket, TheSocketsAnswerBecomesTheReply) {
    start();
    listen(Answer::echo);
    auto pushed = A->push_message(b_ip(), bytes_of("hello"), topic, 60s, true);
    std::optional<ReceivedMessage> reply;
    co_spawn(
        io, [&]() -> asio::awaitable<void> { reply = co_await pushed->reply->async_receive(); },
        asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return reply.has_value(); }));
    EXPECT_EQ(requests, std::vector<std::vector<std::uint8_t>>{bytes_of("hello")});
    EXPECT_EQ(reply->data, bytes_of("pong:hello"));
    EXPECT_TRUE(reply->is_reply);
    EXPECT_EQ(reply->src_pk, b.pk);
    EXPECT_EQ(B->inbox_size(), 0u);
}

TEST_F(ForwardSocket, FailedHandOversLeaveTheMessageInTheInbox) {
    struct Case {
        const char* name;
        std::optional<Answer> answer;  // none: nobody listens
    };
    const std::vector<Case> cases = {
        {"no socket at the path", std::nullopt},
        {"a socket that does not take the message", Answer::never_reads},
    };
    // Larger than what the kernel buffers for a socket that does not read.
    const auto payload = pattern(4 << 20);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart({});
        if (c.answer) {
            listen(*c.answer);
        }
        auto pushed = A->push_message(b_ip(), payload, topic, 60s, true);
        ASSERT_TRUE(run_until(
            io, [&] { return B->inbox_size() == 1; }, 20s));
        // Not read until the inbox gives it to a reader.
        EXPECT_EQ(A->message_status(pushed->id)->state.state,
                  TransmissionProgress::State::Received);
        auto kept = B->try_message(true, std::nullopt);
        EXPECT_EQ(kept->data, payload);
        EXPECT_EQ(kept->topic, topic);
        EXPECT_FALSE(pushed->reply->try_receive());
    }
}

// The reply is optional: a socket that took the whole message delivered it, once, and its
// sender is told it was read; whatever the socket answers or fails to answer, the message does
// not go to the inbox as well.
TEST_F(ForwardSocket, ASocketThatTookTheMessageDeliveredIt) {
    struct Case {
        const char* name;
        Answer answer;
    };
    const std::vector<Case> cases = {
        {"a socket that closes without answering", Answer::nothing},
        {"an answer longer than the limit", Answer::too_long},
        {"a socket that never answers", Answer::silent},
    };
    MessageLimits limits;
    limits.max_socket_reply = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart(limits);
        listen(c.answer);
        auto pushed = A->push_message(b_ip(), bytes_of("hello"), topic, 60s, true);
        ASSERT_TRUE(run_until(
            io,
            [&] {
                return A->message_status(pushed->id)->state.state ==
                       TransmissionProgress::State::Read;
            },
            5s));
        // Past the socket's time to answer, and the hand-over has ended.
        ASSERT_TRUE(run_until(
            io, [&] { return B->inbox_held_messages() == 0; }, 5s));
        run_until(
            io, [] { return false; }, 300ms);
        EXPECT_EQ(requests, std::vector<std::vector<std::uint8_t>>{bytes_of("hello")});
        EXPECT_EQ(B->inbox_size(), 0u);
        EXPECT_EQ(B->inbox_held_messages(), 0u);
        EXPECT_FALSE(pushed->reply->try_receive());
    }
}

TEST_F(ForwardSocket, ASilentSocketDoesNotHoldUpOtherMessages) {
    start();
    listen(Answer::silent);
    const auto before = MessageClock::now();
    A->push_message(b_ip(), bytes_of("to the app"), topic, 60s, false);
    ASSERT_TRUE(run_until(io, [&] { return requests.size() == 1; }));
    A->push_message(b_ip(), bytes_of("plain"), bytes_of("other"), 60s, false);
    ASSERT_TRUE(run_until(io, [&] { return B->inbox_size() == 1; }));
    // The plain message came while the socket still had its time to answer.
    EXPECT_LT(MessageClock::now() - before, 200ms);
    EXPECT_EQ(B->try_message(true, std::nullopt)->data, bytes_of("plain"));
    // The silent socket took its message: once its time to answer is over, the message's room
    // is free and it is not in the inbox.
    ASSERT_TRUE(run_until(io, [&] { return B->inbox_held_messages() == 0; }));
    EXPECT_GE(MessageClock::now() - before, 200ms);
    EXPECT_EQ(B->inbox_size(), 0u);
}

TEST_F(ForwardSocket, TheNumberOfHandOversAtOnceIsBounded) {
    MessageLimits limits;
    limits.max_forward_tasks = 1;
    start(limits);
    listen(Answer::silent);
    A->push_message(b_ip(), bytes_of("one"), topic, 60s, false);
    ASSERT_TRUE(run_until(io, [&] { return requests.size() == 1; }));
    // The second would wait for a free place: it goes to the inbox at once instead.
    A->push_message(b_ip(), bytes_of("two"), topic, 60s, false);
    ASSERT_TRUE(run_until(io, [&] { return B->inbox_size() == 1; }));
    EXPECT_EQ(requests.size(), 1u);
    EXPECT_EQ(B->try_message(true, std::nullopt)->data, bytes_of("two"));
}

TEST_F(ForwardSocket, ForwardToSocketReportsItsErrors) {
    struct Case {
        const char* name;
        std::optional<Answer> answer;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"closed without answer", Answer::nothing, "socket closed before we read a reply"},
        {"silent", Answer::silent, "timeout waiting for reply"},
        {"too long", Answer::too_long, "socket reply larger than 1000 bytes"},
        {"never reads", Answer::never_reads, "I/O Error Connection timed out"},
    };
    // Larger than the kernel buffers for a socket that does not read.
    const auto payload = pattern(4 << 20);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        acceptor.reset();
        held.clear();
        std::filesystem::remove(path);
        listen(*c.answer);
        std::optional<Result<std::vector<std::uint8_t>, SocketError>> result;
        const bool takes = c.answer != Answer::never_reads;
        auto input = takes ? bytes_of("x") : payload;
        co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                result = co_await forward_to_socket(std::move(input), path, 100ms, 1000);
            },
            asio::detached);
        ASSERT_TRUE(run_until(io, [&] { return result.has_value(); }));
        ASSERT_FALSE(*result);
        EXPECT_EQ(result->error().message, c.error);
        // Only a socket that took the whole payload has the message.
        EXPECT_EQ(result->error().delivered, takes);
    }
    // A path longer than a socket address holds.
    std::optional<Result<std::vector<std::uint8_t>, SocketError>> result;
    co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            result =
                co_await forward_to_socket(bytes_of("x"), dir / std::string(200, 'p'), 100ms, 1000);
        },
        asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return result.has_value(); }));
    ASSERT_FALSE(*result);
    EXPECT_FALSE(result->error().delivered);
}

}  // namespace
}  // namespace ravelnet::test

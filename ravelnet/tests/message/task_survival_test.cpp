// The message stack's tasks hold against an item whose handling fails: the error is logged
// with the task and its cause, and the task goes on with its next item.
#include <gtest/gtest.h>

#include <functional>

#include "../support/routing_support.hpp"
#include "../support/task_survival.hpp"
#include "harness.hpp"

namespace ravelnet::test {
namespace {

class MessageTasks : public ::testing::Test {
  public:
    void SetUp() override {
        keys->add(me);
        keys->add(peer);
        transport = std::make_shared<RecordingTransport>(keys);
        auto [tx, rx] = Channel<IncomingMessagePacket>::unbounded();
        feed = std::move(tx);
        MessageTimings timings;
        timings.send_tick = 20ms;
        timings.cleanup_interval = 50ms;
        timings.reassembly_timeout = 100ms;
        stack.emplace(MessageStack::create(io.get_executor(), transport, me.pk, std::move(rx),
                                           std::nullopt, timings, MessageLimits{}));
        runner = std::thread([this] { io.run(); });
    }
    void TearDown() override {
        work.reset();
        io.stop();
        runner.join();
    }

    // A message's first packet from the peer: acknowledged, and a reassembly is opened.
    bool init_is_acknowledged() {
        transport->take();
        EXPECT_TRUE(feed.try_send(IncomingMessagePacket{
            init_packet(MessageId::random(), 300, bytes_of("t")), peer.address, me.address}));
        return eventually([&] { return !transport->take().empty(); }, 300ms);
    }

    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
        asio::make_work_guard(io)};
    std::thread runner;
    Identity me, peer;
    std::shared_ptr<KeyBook> keys = std::make_shared<KeyBook>();
    std::shared_ptr<RecordingTransport> transport;
    Sender<IncomingMessagePacket> feed;
    std::optional<MessageStack> stack;
};

TEST_F(MessageTasks, EachTaskGoesOnAfterAFailedItem) {
    struct Case {
        const char* task;
        bool periodic;  // the failed tick is followed by the next
        std::function<bool(MessageTasks&)> item;
    } cases[] = {
        {"message.incoming", false, [](MessageTasks& t) { return t.init_is_acknowledged(); }},
        {"message.sender", true,
         [](MessageTasks& t) {
             t.transport->take();
             EXPECT_TRUE(t.stack->push_message(t.peer.address, pattern(100), bytes_of("t"), 10s,
                                               false, std::nullopt));
             // The first send goes at once; the ticks send it again until it is acknowledged.
             t.transport->take();
             return eventually([&] { return !t.transport->take().empty(); }, 300ms);
         }},
        {"message.cleanup", true,
         [](MessageTasks& t) {
             if (!t.init_is_acknowledged()) {
                 return false;
             }
             return eventually([&] { return t.stack->pending_reassemblies() == 0; }, 500ms);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.task);
        expect_failed_item_costs_only_itself(c.task, c.periodic, [&] { return c.item(*this); });
    }
}

}  // namespace
}  // namespace ravelnet::test

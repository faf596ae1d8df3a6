// Every long-running task of the router holds against an item whose handling fails: the error
// is logged with its cause, the task goes on with its next item, and the rest of the router
// keeps working. A task that still ends by an error ends the process.
#include <functional>

#include "../support/routing_support.hpp"
#include "../support/task_survival.hpp"
#include "fixture.hpp"

namespace ravelnet::testing {
namespace {

using test::eventually;

// SurvivalCase::item takes the fixture by reference, while the fixture's base takes SurvivalCase
// as its parameter type. Declaring the class first breaks that circle; a reference needs no
// complete type.
class TaskSurvivalTest;

struct SurvivalCase {
    const char* task;
    // Periodic tasks take their item from a timer: the failed tick is followed by the next.
    bool periodic;
    // May be left empty, which keeps the quiet timings as they are. SetUp tests for that first,
    // since calling an empty std::function throws.
    std::function<void(Timings&)> timings;
    // Feeds one item of the task; true when it was handled.
    std::function<bool(TaskSurvivalTest&)> item;
};

// Test names show the task, not the bytes of the case.
void PrintTo(const SurvivalCase& c, std::ostream* os) {
    *os << c.task;
}

// Items are fed in as if from neighbour A, and B stands by to show that the rest of the router
// still works. The members are public because the lambdas in kCases use them from outside the
// class.
class TaskSurvivalTest : public RouterTest, public ::testing::WithParamInterface<SurvivalCase> {
  public:
    void SetUp() override {
        Timings t = quiet_timings();
        if (GetParam().timings) {
            GetParam().timings(t);
        }
        // The case's changes have to be in t by now, as the router is built with these timings.
        make_router(t);
        a_ = &add_neighbour("A");
        b_ = &add_neighbour("B");
    }

    Router& router() { return *router_; }
    CountingMetrics& metrics() { return *metrics_; }
    std::optional<DataPacket> delivered(std::chrono::milliseconds wait) {
        return local_delivery(wait);
    }
    Neighbour& neighbour(std::string name) { return add_neighbour(std::move(name)); }

    void send(Tlv tlv, const Neighbour& from) {
        auto tx = router_->control_sink();
        // try_send does not wait, so a full channel fails here at once. The assertion leaves just
        // this helper: the caller goes on and its own wait then fails too.
        ASSERT_TRUE(tx.try_send({std::move(tlv), from.peer()}));
    }

    bool answered_with_ihu(Neighbour& n) {
        send(new_hello(n.peer(), 1s), n);
        return !n.receive_tlvs<Ihu>(500ms).empty();
    }

    // An update from A for a subnet new to the router reaches B.
    bool update_passes_on() {
        // A fresh identity for each call keeps an update left over from an earlier call from being
        // taken for this one. B may also get updates for other subnets, hence the comparison
        // below.
        Identity remote;
        send(Tlv{update_from(remote, 100)}, *a_);
        for (const auto& u : b_->receive_tlvs<Update>(500ms)) {
            if (u.subnet == remote.subnet) {
                return true;
            }
        }
        return false;
    }

    // The default interval, 30000 centiseconds or 300 s, outlasts the test by far, so a route goes
    // away during it only when a case passes a short one.
    bool installs(const Identity& who, std::uint16_t interval_cs = 30000) {
        send(Tlv{update_from(who, 100, 1, interval_cs)}, *a_);
        return eventually(
            [&] { return router_->routing_table().selected_route(who.address).has_value(); },
            300ms);
    }

    Neighbour* a_ = nullptr;
    Neighbour* b_ = nullptr;
};

// The updates sent by these tests carry metric 100, so metric 0 tells the router's own route from
// a learned one.
bool gets_own_route(Neighbour& n) {
    for (const auto& u : n.receive_tlvs<Update>(500ms)) {
        if (u.metric == Metric(0)) {
            return true;
        }
    }
    return false;
}

const SurvivalCase kCases[] = {
    {"router.control_dispatcher",
     false,
     {},
     [](TaskSurvivalTest& t) { return t.answered_with_ihu(*t.a_); }},
    {"router.hello_processor",
     false,
     {},
     [](TaskSurvivalTest& t) { return t.answered_with_ihu(*t.a_); }},
    {"router.ihu_processor",
     false,
     {},
     [](TaskSurvivalTest& t) {
         // Set an hour back, any new stamp is later than this one, even if the clock has hardly
         // moved since the neighbour was added.
         auto past = Clock::now() - 1h;
         t.a_->peer().set_time_last_received_ihu(past);
         t.send(new_ihu(0, 1s, std::nullopt), *t.a_);
         return eventually([&] { return t.a_->peer().time_last_received_ihu() > past; }, 300ms);
     }},
    {"router.update_coordinator",
     false,
     {},
     [](TaskSurvivalTest& t) { return t.installs(Identity{}); }},
    {"router.update_worker", false, {}, [](TaskSurvivalTest& t) { return t.installs(Identity{}); }},
    {"router.route_request_processor",
     false,
     {},
     [](TaskSurvivalTest& t) {
         // Asking for the router's own subnet gives it something to answer with before it has
         // learned a route.
         t.send(Tlv{RouteRequest{t.router().node_subnet(), 0}}, *t.a_);
         return gets_own_route(*t.a_);
     }},
    {"router.seqno_request_processor",
     false,
     {},
     [](TaskSurvivalTest& t) {
         t.send(Tlv{SeqNoRequest{t.router().node_subnet(), SeqNo(0), 64, t.router().router_id()}},
                *t.a_);
         return gets_own_route(*t.a_);
     }},
    {"router.data_packets",
     false,
     {},
     [](TaskSurvivalTest& t) {
         Identity remote;
         // Addressed to the router itself, so the packet comes out at local delivery and needs no
         // route.
         DataPacket p{std::vector<std::uint8_t>(40, 1), remote.address,
                      t.router().public_key().address(), 64};
         auto tx = t.router().data_sink();
         EXPECT_TRUE(tx.try_send(std::move(p)));
         return t.delivered(300ms).has_value();
     }},
    {"router.dead_peers",
     false,
     {},
     [](TaskSurvivalTest& t) {
         // The peer count keeps names apart: with A and B alone this is C2, and if a failed item
         // leaves C2 in place the next call makes C3.
         auto& c = t.neighbour("C" + std::to_string(t.router().peer_interfaces().size()));
         auto tx = t.router().dead_peer_sink();
         EXPECT_TRUE(tx.try_send(c.peer()));
         return eventually(
             [&] {
                 auto peers = t.router().peer_interfaces();
                 return std::find(peers.begin(), peers.end(), c.peer()) == peers.end();
             },
             1000ms);
     }},
    {"router.expired_route_keys", false, [](Timings& t) { t.wire_centisecond = 1ms; },
     [](TaskSurvivalTest& t) {
         Identity remote;
         // 20 units of the 1 ms set for wire_centisecond make an interval of 20 ms, and the route
         // lives 3.5 times that.
         if (!t.installs(remote, 20)) {  // lives 70 ms
             return false;
         }
         return eventually(
             [&] {
                 auto r = t.router().routing_table().selected_route(remote.address);
                 // Expiry may show as a retracted route or as none at all; either proves that the
                 // key was handled.
                 return !r || r->metric.is_infinite();
             },
             500ms);
     }},
    {"router.expired_source_keys", false, [](Timings& t) { t.source_key_expiry = 50ms; },
     [](TaskSurvivalTest& t) {
         // An earlier call may have raised the counter already, so the case waits for growth and
         // not for a fixed value.
         int before = t.metrics().source_key_expired;
         // A retraction of a subnet we have no route for records a feasibility distance.
         Identity remote;
         t.router().trigger_update(remote.subnet, std::nullopt);
         return eventually([&] { return t.metrics().source_key_expired > before; }, 500ms);
     }},
    {"router.hello_sender", true, [](Timings& t) { t.hello_interval = 50ms; },
     [](TaskSurvivalTest& t) { return !t.a_->receive_tlvs<Hello>(500ms).empty(); }},
    {"router.static_routes", true, [](Timings& t) { t.static_route_interval = 50ms; },
     [](TaskSurvivalTest& t) { return gets_own_route(*t.a_); }},
    {"router.dead_peer_check", true,
     [](Timings& t) {
         t.dead_peer_check_interval = 50ms;
         // C is set 2 h back and so is over the limit, while a neighbour heard from during the
         // test is nowhere near it.
         t.ihu_timeout = 1h;
     },
     [](TaskSurvivalTest& t) {
         auto& c = t.neighbour("C" + std::to_string(t.router().peer_interfaces().size()));
         c.peer().set_time_last_received_ihu(Clock::now() - 2h);
         return eventually(
             [&] {
                 auto peers = t.router().peer_interfaces();
                 return std::find(peers.begin(), peers.end(), c.peer()) == peers.end();
             },
             1000ms);
     }},
};

TEST_P(TaskSurvivalTest, FailedItemCostsOnlyItself) {
    const auto& c = GetParam();
    test::expect_failed_item_costs_only_itself(c.task, c.periodic, [&] { return c.item(*this); });

    // The rest of the router is untouched.
    EXPECT_TRUE(answered_with_ihu(*b_));
    EXPECT_TRUE(update_passes_on());
}

INSTANTIATE_TEST_SUITE_P(RouterTasks, TaskSurvivalTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                             std::string name = info.param.task;
                             // Test names may hold letters, digits and underscores, so
                             // router.hello_sender becomes router_hello_sender.
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

TEST(TaskEnd, AnErrorEscapingATaskEndsTheProcess) {
    // The child process runs the test binary afresh instead of going on from a fork, which threads
    // could upset.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            asio::io_context io;
            auto failing = []() -> asio::awaitable<void> {
                throw std::runtime_error("lost its footing");
                // Not reached, but it makes the lambda a coroutine. Without it the throw would
                // happen in the call failing(), before spawn_task had a task to watch.
                co_return;
            };
            spawn_task(io.get_executor(), "test.task", failing());
            io.run();
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "task test.task ended: lost its footing");
}

TEST(TaskEnd, ATaskWhoseInputEndsMayEnd) {
    asio::io_context io;
    bool ran = false;
    // A coroutine lambda reads its captures from the lambda object, so that object is named and
    // outlives io.run().
    auto ending = [&]() -> asio::awaitable<void> {
        ran = true;
        co_return;
    };
    spawn_task(io.get_executor(), "test.task", ending());
    io.run();
    // Getting here at all shows that a normal end leaves the process running.
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace ravelnet::testing

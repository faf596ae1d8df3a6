#pragma once
// One check for every long-running task: an item made to fail through the test hook costs
// only itself. It is lost (a periodic task's next tick does its work), the next item is
// handled, and an error line names the task and the cause.
#include <gtest/gtest.h>

#include <string_view>

#include "ravelnet/log.hpp"
#include "ravelnet/task.hpp"

namespace ravelnet::test {

// Whether an error line names `task` and the injected fault as its cause.
inline bool logged_item_failure(const log::Capture& capture, std::string_view task) {
    for (const auto& e : capture.events()) {
        if (e.level == log::Level::error && e.field("task") == task &&
            e.field("err") == "injected fault") {
            return true;
        }
    }
    return false;
}

// Runs `item` (true when the task handled it) twice, the first time with the task's next item
// made to fail.
template <class Item>
void expect_failed_item_costs_only_itself(std::string_view task, bool periodic, Item&& item) {
    log::Capture capture(log::Filter(log::LevelFilter::error));
    ravelnet::testing::fail_next_items(task);
    bool first = item();
    if (!periodic) {
        EXPECT_FALSE(first) << "the failed item was handled anyway";
    }
    EXPECT_TRUE(item()) << "the task did not go on";
    EXPECT_TRUE(logged_item_failure(capture, task)) << "no error line with the task and its cause";
}

}  // namespace ravelnet::test

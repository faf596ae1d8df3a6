#pragma once
// Tests that need a network namespace of their own (and root to make one): the test program
// moves into a fresh namespace once, before the first such test; without root they are skipped.
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace ravelnet::tun {

class PrivateNetnsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        static const bool in_netns = ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0;
        if (!in_netns) {
            GTEST_SKIP() << "needs root to create a network namespace";
        }
    }
};

}  // namespace ravelnet::tun

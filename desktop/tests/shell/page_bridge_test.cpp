/*
 * Drives the bridge between the web page and the desktop shell with JSON messages, as the page
 * would send them. The bridge passes commands to a fake table and serves the store and dialog
 * plugins itself; answers travel as tasks posted to a queue that stands for the main thread.
 * Nothing arrives until settle runs that queue, so a test first sends its messages, then settles
 * on the total number of answers, then looks at them. Worker threads only ever touch the queue,
 * which a mutex guards.
 */
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "page_bridge.hpp"

namespace ravelnet::desktop::shell {
namespace {

namespace fs = std::filesystem;

// A command table with one sync command, one async command answered from another thread and
// one failing command.
class FakeTable final : public CommandTable {
  public:
    // Returning true means the name is known and reply is called now or later; false means it is
    // unknown and reply stays unused, which leaves the rejection to the bridge.
    bool dispatch(std::string_view name, const Json& args, CommandReply reply) override {
        // Recorded before the name is looked at, so an empty list proves that dispatch was not
        // called at all, not even for an unknown name.
        calls.emplace_back(std::string(name), args);
        if (name == "daemon_status") {
            reply(Json{{"running", false}});
            return true;
        }
        if (name == "node_info") {
            // The reply is captured by copy because dispatch has returned by the time the thread
            // uses it.
            threads.emplace_back([reply] { reply(Json{{"nodeSubnet", "5a9:1::/64"}}); });
            return true;
        }
        if (name == "peers_list") {
            reply(tl::make_unexpected(std::string("daemon not running")));
            return true;
        }
        return false;
    }
    // Destroying a std::thread that is still joinable ends the program, so the workers are joined
    // before the vector goes.
    ~FakeTable() override {
        for (auto& t : threads) {
            t.join();
        }
    }
    std::vector<std::pair<std::string, Json>> calls;
    std::vector<std::thread> threads;
};

// Answers on the spot, before returning, with the value that "answer" has at that moment. Titles
// and texts are logged as "title|text".
class FakeDialogs final : public DialogPresenter {
  public:
    void message(std::string title, std::string text, std::function<void()> done) override {
        shown.push_back(title + "|" + text);
        done();
    }
    void confirm(std::string title, std::string text, std::function<void(bool)> done) override {
        shown.push_back(title + "|" + text);
        done(answer);
    }
    bool answer = false;
    std::vector<std::string> shown;
};

struct Answer {
    Json id;
    bool ok;
    Json value;
};

class PageBridgeTest : public ::testing::Test {
  protected:
    PageBridgeTest()
        : dir_(fs::temp_directory_path() / ("bridge-" + std::to_string(::getpid()))),
          store_(dir_),
          table_(std::make_shared<FakeTable>()) {
        // The first callback may be called from any thread and only queues the task. The second
        // receives the finished answers while settle runs the queue, so answers_ needs no lock.
        bridge_ = std::make_unique<PageBridge>(
            table_, store_, dialogs_,
            [this](std::function<void()> task) {
                std::lock_guard lock(mutex_);
                posted_.push_back(std::move(task));
            },
            [this](const Json& id, bool ok, const Json& value) {
                answers_.push_back({id, ok, value});
            });
    }
    // The directory name holds only the process id, so tests in one process share it. Removing it
    // here lets the next one start without stored files.
    ~PageBridgeTest() override { fs::remove_all(dir_); }

    // Runs what was posted to the "main thread", waiting up to a few seconds for `count`
    // answers in all.
    void settle(std::size_t count) {
        // At most 500 rounds with a pause of 10 ms each, about five seconds.
        for (int i = 0; i < 500 && answers_.size() < count; ++i) {
            std::deque<std::function<void()>> tasks;
            {
                std::lock_guard lock(mutex_);
                // The queue is taken out under the lock but run after its release, since a task
                // that posts another one would otherwise lock the same mutex twice.
                tasks.swap(posted_);
            }
            for (auto& t : tasks) {
                t();
            }
            if (answers_.size() < count) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        // An exact count, so a message answered twice fails here just as a missing answer does.
        ASSERT_EQ(answers_.size(), count);
    }
    void call(int id, const std::string& cmd, Json args = Json::object()) {
        bridge_->handle(Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
    }

    // Must stay ahead of store_: members are initialised in the order of their declaration, and
    // the store is built from this path.
    fs::path dir_;
    KeyValueStore store_;
    FakeDialogs dialogs_;
    std::shared_ptr<FakeTable> table_;
    std::unique_ptr<PageBridge> bridge_;
    std::mutex mutex_;
    std::deque<std::function<void()>> posted_;
    std::vector<Answer> answers_;
};

TEST_F(PageBridgeTest, CommandsAnswerThroughTheMainThread) {
    call(1, "daemon_status");
    // Even a sync answer waits for the main loop: the page never hears it re-entrantly.
    EXPECT_TRUE(answers_.empty());
    settle(1);
    EXPECT_EQ(answers_[0].id, 1);
    EXPECT_TRUE(answers_[0].ok);
    EXPECT_EQ(answers_[0].value, (Json{{"running", false}}));

    call(2, "node_info");
    settle(2);
    EXPECT_EQ(answers_[1].id, 2);
    EXPECT_TRUE(answers_[1].ok);
    EXPECT_EQ(answers_[1].value["nodeSubnet"], "5a9:1::/64");

    // A failed command still answers, with ok false and the error text as the value.
    call(3, "peers_list");
    settle(3);
    EXPECT_FALSE(answers_[2].ok);
    EXPECT_EQ(answers_[2].value, "daemon not running");
}

TEST_F(PageBridgeTest, UnknownNamesAreRejectedByTheShell) {
    // Near misses of a real command (case, a lost letter, a trailing space), the empty name, and
    // plugin names the shell does not offer. All must get the same kind of rejection.
    const char* names[] = {"Daemon_Status",      "daemon_statu",        "daemon_status ", "",
                           "plugin:dialog|open", "plugin:shell|execute"};
    int id = 10;
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const auto expected = answers_.size() + 1;
        call(id, name);
        settle(expected);
        EXPECT_EQ(answers_.back().id, id);
        EXPECT_FALSE(answers_.back().ok);
        EXPECT_EQ(answers_.back().value, PageBridge::unknown_command_text(name));
        ++id;
    }
}

TEST_F(PageBridgeTest, ArgumentsReachTheTableAsAnObject) {
    bridge_->handle(R"({"id": 1, "cmd": "daemon_status"})");
    bridge_->handle(R"({"id": 2, "cmd": "daemon_status", "args": null})");
    call(3, "daemon_status", Json{{"config", nullptr}, {"extra", 1}});
    settle(3);
    ASSERT_EQ(table_->calls.size(), 3u);
    // Missing and null arguments both reach the command as an empty object, so a command never has
    // to handle null itself.
    EXPECT_EQ(table_->calls[0].second, Json::object());
    EXPECT_EQ(table_->calls[1].second, Json::object());
    // Members pass through untouched, including one that is null and one the command does not
    // know.
    EXPECT_EQ(table_->calls[2].second, (Json{{"config", nullptr}, {"extra", 1}}));

    // Arguments that are not an object never reach a command.
    bridge_->handle(R"({"id": 4, "cmd": "daemon_status", "args": [1]})");
    settle(4);
    EXPECT_FALSE(answers_[3].ok);
    EXPECT_EQ(table_->calls.size(), 3u);
}

// An answer is matched to its request by an integer id. Where the id is missing, a string or a
// fraction, there is nobody to answer, so the message vanishes without a reply.
TEST_F(PageBridgeTest, MalformedMessagesAreDropped) {
    const char* messages[] = {"not json", "[1]", R"({"cmd": "daemon_status"})",
                              R"({"id": "1", "cmd": "daemon_status"})",
                              R"({"id": 1.5, "cmd": "daemon_status"})"};
    for (const char* m : messages) {
        bridge_->handle(m);
    }
    // A message with an id but no name gets a rejection.
    bridge_->handle(R"({"id": 9})");
    settle(1);
    EXPECT_EQ(answers_[0].id, 9);
    EXPECT_FALSE(answers_[0].ok);
    // The message with an id but no command is turned down before the table is asked.
    EXPECT_TRUE(table_->calls.empty());
}

TEST_F(PageBridgeTest, StoreAndDialogPluginsAreTheShellsOwn) {
    // These requests build on each other: get reads what set stored and save writes it, so their
    // order matters.
    call(1, "plugin:store|set",
         Json{{"path", "config.json"}, {"key", "sidecar"}, {"value", {{"noTun", true}}}});
    call(2, "plugin:store|get", Json{{"path", "config.json"}, {"key", "sidecar"}});
    call(3, "plugin:store|save", Json{{"path", "config.json"}});
    call(4, "plugin:store|get", Json{{"path", "../x.json"}, {"key", "k"}});
    settle(4);
    EXPECT_TRUE(answers_[0].ok);
    EXPECT_EQ(answers_[1].value, (Json{{"noTun", true}}));
    EXPECT_TRUE(answers_[2].ok);
    EXPECT_TRUE(fs::exists(dir_ / "config.json"));
    EXPECT_FALSE(answers_[3].ok);

    // The fake reads this flag when the dialog is shown. Changing it between the calls works only
    // because handle presents a dialog before it returns.
    dialogs_.answer = true;
    call(5, "plugin:dialog|confirm", Json{{"message", "Remove topic \"chat\"?"}, {"title", "T"}});
    dialogs_.answer = false;
    call(6, "plugin:dialog|confirm", Json{{"message", "Clear?"}});
    call(7, "plugin:dialog|message", Json{{"message", "Could not add topic: x"}});
    settle(7);
    EXPECT_EQ(answers_[4].value, true);
    EXPECT_EQ(answers_[5].value, false);
    EXPECT_TRUE(answers_[6].ok);
    EXPECT_EQ(answers_[6].value, nullptr);
    // A dialog without a title gets an empty one, which leaves nothing before the bar.
    EXPECT_EQ(dialogs_.shown, (std::vector<std::string>{"T|Remove topic \"chat\"?", "|Clear?",
                                                        "|Could not add topic: x"}));
    EXPECT_TRUE(table_->calls.empty());
}

TEST_F(PageBridgeTest, LateAnswerAfterTheBridgeIsGoneIsSafe) {
    call(1, "node_info");
    // The worker may reply before or after this line. In either order the answer must still arrive
    // exactly once, so a reply may not depend on the bridge being alive.
    bridge_.reset();
    settle(1);
    EXPECT_TRUE(answers_[0].ok);
}

}  // namespace
}  // namespace ravelnet::desktop::shell

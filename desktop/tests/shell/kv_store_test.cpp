/*
 * Exercises a key-value store that keeps JSON objects in files and is driven through
 * call(operation, arguments). Operations work on a copy in memory, and only "save" carries it to
 * disk, so the tests compare what the store answers with what the directory holds. The fixture
 * gives each test its own path, which does not exist at first, and helpers to read or plant files
 * behind the store's back. Refusals are covered too: bad names, damaged files and a directory that
 * cannot be created.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "kv_store.hpp"

namespace ravelnet::desktop::shell {
namespace {

namespace fs = std::filesystem;

class KeyValueStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name together keep parallel runs and neighbouring tests out
        // of each other's files.
        root_ = fs::temp_directory_path() /
                ("kvstore-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same process id may have left, for example after a
        // crash that skipped TearDown.
        fs::remove_all(root_);
        dir_ = root_ / "data" / "app";  // created on the first save
    }
    void TearDown() override { fs::remove_all(root_); }

    // Takes the extra members by value and adds "path" to them, so a call site lists only what its
    // operation needs.
    static StoreJson args(std::string path, StoreJson extra = StoreJson::object()) {
        extra["path"] = std::move(path);
        return extra;
    }
    // A missing file reads as an empty string, the same as an empty one.
    std::string file_text(const std::string& name) const {
        std::ifstream in(dir_ / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Makes the directory itself, because the store has not saved anything yet. The temporary
    // stream closes at the end of its statement, so the text is on disk before a store reads it.
    void write_file(const std::string& name, const std::string& text) const {
        fs::create_directories(dir_);
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }

    fs::path root_;
    fs::path dir_;
};

TEST_F(KeyValueStoreTest, NothingIsWrittenUntilSaveAndSavedValuesComeBack) {
    // Mixes null, false, a string, a number and an array, so that a type lost on the way through
    // the file shows up in the comparison.
    const StoreJson sidecar = {{"peers", StoreJson::array({"tcp://192.0.2.1:9651"})},
                               {"tunName", nullptr},
                               {"noTun", false},
                               {"networkName", "home"},
                               {"tcpListenPort", 9651},
                               {"quicListenPort", nullptr}};
    {
        // Lives only in this block, so the later store cannot share its memory and must read the
        // file.
        KeyValueStore store(dir_);
        // Loading a file that does not exist yet succeeds with null, and an absent key also reads
        // as null and not as an error.
        ASSERT_EQ(store.call("load", args("config.json")).value(), nullptr);
        EXPECT_EQ(store.call("get", args("config.json", {{"key", "sidecar"}})).value(), nullptr);
        ASSERT_TRUE(store.call("set", args("config.json", {{"key", "sidecar"}, {"value", sidecar}}))
                        .has_value());
        EXPECT_EQ(store.call("get", args("config.json", {{"key", "sidecar"}})).value(), sidecar);
        EXPECT_FALSE(fs::exists(dir_ / "config.json"));
        ASSERT_TRUE(store.call("save", args("config.json")).has_value());
    }
    ASSERT_TRUE(fs::exists(dir_ / "config.json"));
    // Only the file itself is left: the temporary file was renamed over it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "config.json").c_str(), &st), 0);
    // The mask drops the file type bits. What remains must be read and write for the owner and
    // nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    KeyValueStore again(dir_);
    EXPECT_EQ(again.call("get", args("config.json", {{"key", "sidecar"}})).value(), sidecar);
    // Files are separate: the outbox knows nothing of the settings.
    EXPECT_EQ(again.call("length", args("outbox.json")).value(), 0);
}

TEST_F(KeyValueStoreTest, OperationsOnOneFile) {
    KeyValueStore store(dir_);
    // Reports a failed operation with its name and then returns the string "failed", so the
    // comparison at the call site fails as well instead of reading a value that is not there.
    auto call = [&](const char* op, StoreJson extra = StoreJson::object()) {
        auto r = store.call(op, args("outbox.json", std::move(extra)));
        EXPECT_TRUE(r.has_value()) << op << ": " << (r ? "" : r.error().message);
        return r.value_or(StoreJson("failed"));
    };
    call("set", {{"key", "b"}, {"value", 2}});
    call("set", {{"key", "a"}, {"value", StoreJson::array({1})}});
    call("set", {{"key", "b"}, {"value", 3}});  // replaces, keeps its place
    // Keys come back in the order of their first insertion, not sorted: b was set before a.
    EXPECT_EQ(call("keys"), StoreJson::array({"b", "a"}));
    EXPECT_EQ(call("values"), StoreJson::parse("[3,[1]]"));
    EXPECT_EQ(call("entries"), StoreJson::parse(R"([["b",3],["a",[1]]])"));
    EXPECT_EQ(call("length"), 2);
    EXPECT_EQ(call("has", {{"key", "a"}}), true);
    // The result tells whether the key was there, so deleting it a second time gives false without
    // being an error.
    EXPECT_EQ(call("delete", {{"key", "a"}}), true);
    EXPECT_EQ(call("delete", {{"key", "a"}}), false);
    EXPECT_EQ(call("has", {{"key", "a"}}), false);
    // Puts {"b": 3} on disk. The clear that follows empties only the memory, which is why reload
    // can bring b back.
    call("save");
    call("clear");
    EXPECT_EQ(call("length"), 0);
    // reload goes back to what is on disk.
    call("reload");
    EXPECT_EQ(call("keys"), StoreJson::array({"b"}));
    call("reset");
    EXPECT_EQ(call("length"), 0);

    // Leaving out the "key" argument is an error, unlike asking for a key that is not stored.
    auto missing_key = store.call("get", args("outbox.json"));
    EXPECT_FALSE(missing_key.has_value());
    auto unknown = store.call("frobnicate", args("outbox.json"));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_NE(unknown.error().message.find("frobnicate"), std::string::npos);
}

// A name must be a plain file name: separators of either kind, a leading dot, a space and the
// empty string are refused by valid_name and by call alike.
TEST_F(KeyValueStoreTest, FileNamesCannotLeaveTheDirectory) {
    KeyValueStore store(dir_);
    const char* bad[] = {"../escape.json", "a/b.json", "/etc/passwd", ".hidden", "", "..",
                         "x y.json",       "sub\\file"};
    for (const char* name : bad) {
        SCOPED_TRACE(name);
        auto r = store.call("save", args(name));
        EXPECT_FALSE(r.has_value());
        EXPECT_FALSE(KeyValueStore::valid_name(name));
    }
    // This is where "../escape.json" would land, counted from root_/data/app.
    EXPECT_FALSE(fs::exists(root_ / "data" / "escape.json"));
    EXPECT_FALSE(store.call("get", StoreJson{{"key", "x"}}).has_value());  // no path at all
    EXPECT_FALSE(store.call("get", StoreJson{{"path", 7}, {"key", "x"}}).has_value());
    EXPECT_FALSE(store.call("get", StoreJson::array()).has_value());
    EXPECT_TRUE(KeyValueStore::valid_name("config.json"));
    EXPECT_TRUE(KeyValueStore::valid_name("outbox-2_b.json"));
}

// A damaged file is refused, not read as empty: saving over it would lose what it held.
TEST_F(KeyValueStoreTest, DamagedFileIsReportedAndLeftAlone) {
    struct Case {
        const char* name;
        const char* content;
    };
    const Case cases[] = {{"not json", "{\"sidecar\": "}, {"not an object", "[1,2,3]"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file("config.json", c.content);
        // A new store for each case, so nothing remembered from the previous content can decide
        // the result.
        KeyValueStore store(dir_);
        EXPECT_FALSE(store.call("load", args("config.json")).has_value());
        // The failed load must not leave an empty object behind that set could fill and save could
        // then write over the damaged file.
        EXPECT_FALSE(
            store.call("set", args("config.json", {{"key", "sidecar"}, {"value", 1}})).has_value());
        EXPECT_FALSE(store.call("save", args("config.json")).has_value());
        EXPECT_EQ(file_text("config.json"), c.content);
    }
}

TEST_F(KeyValueStoreTest, SaveFailureIsReported) {
    // The data directory's place is taken by a plain file.
    fs::create_directories(dir_.parent_path());
    // With a file in the directory's place, nothing can be stored below it. The set still succeeds
    // because it touches memory only, and the failure surfaces at save.
    std::ofstream(dir_) << "x";
    KeyValueStore store(dir_);
    ASSERT_TRUE(store.call("set", args("config.json", {{"key", "k"}, {"value", 1}})).has_value());
    auto r = store.call("save", args("config.json"));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("cannot"), std::string::npos);
}

}  // namespace
}  // namespace ravelnet::desktop::shell

#include "ravelnet/desktop/keys.hpp"

#include <gtest/gtest.h>

#include "../support/stand_in.hpp"

namespace ravelnet::desktop {
namespace {

namespace fs = std::filesystem;
using testing::file_mode;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

const std::string kHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

class NetworkKey : public ::testing::Test {
  protected:
    TempDir tmp;
    ShellPaths paths{tmp.path() / "data" / "app", {}, {}};
    fs::path key() const { return paths.app_data_dir / "network_key.bin"; }
};

TEST_F(NetworkKey, StatusOnAFreshInstallationCreatesTheDirectory) {
    auto s = network_key_status(paths);
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_TRUE(fs::is_directory(paths.app_data_dir));
    EXPECT_EQ(Json(*s).dump(), Json({{"path", key().string()}, {"exists", false}}).dump());
}

TEST_F(NetworkKey, GenerateWritesAFreshKeyWithMode0600AndRefusesASecondWithoutOverwrite) {
    auto first = network_key_generate(paths, false);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_TRUE(first->exists);
    EXPECT_EQ(Json(*first).dump(), Json({{"path", key().string()}, {"exists", true}}).dump());
    const auto bytes = read_file(key());
    EXPECT_EQ(bytes.size(), 32u);
    EXPECT_EQ(file_mode(key()), 0600u);

    auto second = network_key_generate(paths, false);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(),
              "invalid argument: network key already exists; pass overwrite=true to replace it");
    EXPECT_EQ(read_file(key()), bytes);

    ASSERT_TRUE(network_key_generate(paths, true));
    EXPECT_NE(read_file(key()), bytes);
}

TEST_F(NetworkKey, AnOverwrittenFileIsMode0600Afterwards) {
    ASSERT_TRUE(app_data_dir(paths));
    struct Case {
        const char* name;
        unsigned former_mode;
        bool import;
    };
    const Case cases[] = {
        {"world-readable, re-generated", 0644, false},  {"group-readable, imported", 0640, true},
        {"writable by all, re-generated", 0666, false}, {"executable, imported", 0700, true},
        {"already 0600, re-generated", 0600, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(key(), "old", c.former_mode);
        ASSERT_EQ(file_mode(key()), c.former_mode);
        auto r =
            c.import ? network_key_import(paths, kHex, true) : network_key_generate(paths, true);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(file_mode(key()), 0600u);
        EXPECT_EQ(read_file(key()).size(), 32u);
    }
    // The same for a new file whatever the umask (the write is the one writer of key files).
    ASSERT_TRUE(network_key_delete(paths));
    const auto old = ::umask(0);
    ASSERT_TRUE(network_key_generate(paths, false));
    ::umask(old);
    EXPECT_EQ(file_mode(key()), 0600u);
}

TEST_F(NetworkKey, ImportAndExportRoundTrip) {
    auto s = network_key_import(paths, "  " + kHex + "\n", false);
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(file_mode(key()), 0600u);
    auto hex = network_key_export(paths);
    ASSERT_TRUE(hex);
    EXPECT_EQ(*hex, kHex);

    std::string upper = kHex;
    for (auto& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    ASSERT_TRUE(network_key_import(paths, upper, true));
    EXPECT_EQ(*network_key_export(paths), kHex);
}

TEST_F(NetworkKey, ImportRefusals) {
    struct Case {
        const char* name;
        std::string hex;
        std::string text;
    };
    const Case cases[] = {
        {"62 digits", kHex.substr(0, 62),
         "invalid argument: network key must decode to exactly 32 bytes, got 31"},
        {"63 digits", kHex.substr(0, 63),
         "invalid argument: invalid hex string: Odd number of digits"},
        {"g at 5", "01234g" + kHex.substr(6),
         "invalid argument: invalid hex string: Invalid character 'g' at position 5"},
        {"quote at 0", "'1" + kHex.substr(2),
         "invalid argument: invalid hex string: Invalid character '\\'' at position 0"},
        {"empty", "   ", "invalid argument: network key must decode to exactly 32 bytes, got 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = network_key_import(paths, c.hex, false);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.text);
        EXPECT_FALSE(fs::exists(key()));
    }
}

TEST_F(NetworkKey, TheLengthCheckComesBeforeTheExistenceCheck) {
    ASSERT_TRUE(network_key_generate(paths, false));
    const auto before = read_file(key());
    auto r = network_key_import(paths, kHex.substr(0, 62), false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "invalid argument: network key must decode to exactly 32 bytes, got 31");
    auto exists = network_key_import(paths, kHex, false);
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error().to_string(),
              "invalid argument: network key already exists; pass overwrite=true to replace it");
    EXPECT_EQ(read_file(key()), before);
}

TEST_F(NetworkKey, ExportWithoutAFileIsAnIoErrorAndAnyLengthIsShown) {
    auto missing = network_key_export(paths);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), AppError::Kind::Io);
    EXPECT_EQ(missing.error().to_string(), "io error: No such file or directory (os error 2)");

    write_file(key(), std::string("\x00\xff\x10", 3));
    EXPECT_EQ(*network_key_export(paths), "00ff10");
}

TEST_F(NetworkKey, DeleteRemovesTheFileAndSucceedsWithoutOne) {
    EXPECT_TRUE(network_key_delete(paths));
    ASSERT_TRUE(network_key_generate(paths, false));
    EXPECT_TRUE(network_key_delete(paths));
    EXPECT_FALSE(fs::exists(key()));
    EXPECT_FALSE(network_key_status(paths)->exists);
}

TEST_F(NetworkKey, AKeyIsNeverWrittenThroughALinkPlacedAtItsPath) {
    ASSERT_TRUE(app_data_dir(paths));
    const auto elsewhere = tmp.path() / "elsewhere";
    write_file(elsewhere, "untouched");
    fs::create_symlink(elsewhere, key());
    auto r = network_key_generate(paths, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
    EXPECT_EQ(read_file(elsewhere), "untouched");
}

TEST_F(NetworkKey, AnUnresolvedDataDirectoryIsAShellPathError) {
    const ShellPaths none{};
    auto r = network_key_status(none);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::ShellPath);
}

TEST(WriteKey, CreatesWithMode0600WhateverTheUmask) {
    TempDir tmp;
    const auto old = ::umask(0);
    const std::uint8_t bytes[] = {1, 2, 3};
    auto r = write_key_0600(tmp.path() / "k", bytes);
    ::umask(old);
    ASSERT_TRUE(r);
    EXPECT_EQ(file_mode(tmp.path() / "k"), 0600u);
    EXPECT_EQ(read_file(tmp.path() / "k"), std::string("\x01\x02\x03", 3));
    auto missing_dir = write_key_0600(tmp.path() / "no" / "k", bytes);
    ASSERT_FALSE(missing_dir);
    EXPECT_EQ(missing_dir.error().kind(), AppError::Kind::Io);
}

TEST(DefaultKeyPath, FollowsTheDataHomeVariables) {
    {
        ScopedEnv xdg("XDG_DATA_HOME", "/x/data");
        ScopedEnv home("HOME", "/home/u");
        EXPECT_EQ(default_key_path(), fs::path("/x/data") / kAppIdentifier / "priv_key.bin");
    }
    {
        ScopedEnv xdg("XDG_DATA_HOME", nullptr);
        ScopedEnv home("HOME", "/home/u");
        EXPECT_EQ(default_key_path(),
                  fs::path("/home/u/.local/share") / kAppIdentifier / "priv_key.bin");
    }
    {
        ScopedEnv xdg("XDG_DATA_HOME", nullptr);
        ScopedEnv home("HOME", nullptr);
        EXPECT_EQ(default_key_path(), std::nullopt);
    }
}

TEST(TrimUnicode, TrimsWhiteSpaceOfEveryKind) {
    EXPECT_EQ(trim_unicode(" \t\nab c\r\n"), "ab c");
    EXPECT_EQ(trim_unicode("\xc2\xa0x\xe2\x80\x83"), "x");  // no-break space, em space
    EXPECT_EQ(trim_unicode("   "), "");
    EXPECT_EQ(trim_unicode("é"), "é");
}

}  // namespace
}  // namespace ravelnet::desktop

/*
 * Checks the rules that decide which source addresses may deliver to a topic, and how those rules
 * are read from text. Subnet strings are parsed first, then a configuration is built call by call
 * and queried, and last the same kind of configuration is loaded from TOML, both valid and
 * refused. Each test builds its own configuration, but within a test the steps build on one
 * another, so their order matters.
 */
#include "ravelnet/message/topic_config.hpp"

#include <gtest/gtest.h>

namespace ravelnet {
namespace {

Topic topic(std::string_view s) {
    return Topic(s.begin(), s.end());
}
// The parse result is dereferenced unchecked, so pass only text that is a valid subnet.
Subnet sn(const char* s) {
    return *Subnet::parse(s);
}
boost::asio::ip::address ip(const char* s) {
    return boost::asio::ip::make_address(s);
}

TEST(ParseSubnetStr, Table) {
    struct Case {
        const char* text;
        const char* shown;  // the subnet, or the error text
        bool ok;
    } cases[] = {
        {"10.0.0.1", "10.0.0.1/32", true},
        {"400::1", "400::1/128", true},
        {"400::/7", "400::/7", true},
        {"400::/129", "Invalid subnet prefix length: Invalid prefix length for this address",
         false},
        {"10.0.0.0/33", "Invalid subnet prefix length: Invalid prefix length for this address",
         false},
        {"nonsense", "Invalid subnet or IP address: nonsense", false},
        {"400::/x", "Invalid subnet or IP address: 400::/x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_subnet_str(c.text);
        // A mismatch ends the test here, because the next line reads the value or the error
        // according to c.ok and must not touch the one that is absent.
        ASSERT_EQ(r.has_value(), c.ok);
        EXPECT_EQ(c.ok ? r->to_string() : r.error().message, c.shown);
    }
}

TEST(TopicConfig, AllowRules) {
    TopicConfig config(MessageAction::Accept);
    EXPECT_TRUE(config.allows(topic("free"), ip("400::1")));
    config.add_topic_whitelist(topic("closed"));
    // A listed topic without subnets refuses everyone, whatever the default.
    EXPECT_FALSE(config.allows(topic("closed"), ip("400::1")));
    // The /32 prefix covers the first two groups: 400:1::5 matches 400:1, while 400:2::5 differs
    // in the second group and is refused.
    config.add_topic_whitelist_src(topic("closed"), sn("400:1::/32"));
    EXPECT_TRUE(config.allows(topic("closed"), ip("400:1::5")));
    EXPECT_FALSE(config.allows(topic("closed"), ip("400:2::5")));
    // The default decides only for unlisted topics, so "free", accepted above, is now refused.
    config.set_default_action(MessageAction::Reject);
    EXPECT_FALSE(config.allows(topic("free"), ip("400::1")));
}

TEST(TopicConfig, SourcesAndSockets) {
    TopicConfig config;
    config.add_topic_whitelist_src(topic("t"), sn("400::/64"));
    config.add_topic_whitelist_src(topic("t"), sn("400::1/64"));  // equal subnet, listed twice
    EXPECT_EQ(config.whitelist().at(topic("t")).subnets().size(), 2u);
    // Both entries have the same first 64 bits, so this single removal takes out the two of them;
    // the topic itself stays listed, with no subnets.
    config.remove_topic_whitelist_src(topic("t"), sn("400::/64"));
    EXPECT_TRUE(config.whitelist().at(topic("t")).subnets().empty());

    // Setting a socket does not list a topic: an unknown one stays absent and the path is not
    // kept.
    config.set_topic_forward_socket(topic("unknown"), "/tmp/x.sock");
    EXPECT_EQ(config.whitelist().count(topic("unknown")), 0u);
    EXPECT_FALSE(config.get_topic_forward_socket(topic("unknown")));
    config.set_topic_forward_socket(topic("t"), "/tmp/t.sock");
    EXPECT_EQ(config.get_topic_forward_socket(topic("t")), std::filesystem::path("/tmp/t.sock"));
    config.set_topic_forward_socket(topic("t"), std::nullopt);
    EXPECT_FALSE(config.get_topic_forward_socket(topic("t")));

    // Adding an existing topic leaves it as it is.
    config.add_topic_whitelist_src(topic("t"), sn("400::/7"));
    config.add_topic_whitelist(topic("t"));
    // The count would be 0 if the second add had replaced the entry with a fresh one.
    EXPECT_EQ(config.whitelist().at(topic("t")).subnets().size(), 1u);
    config.remove_topic_whitelist(topic("t"));
    EXPECT_TRUE(config.whitelist().empty());
}

TEST(TopicConfig, ReadsTomlFile) {
    auto config = TopicConfig::from_toml(R"(
default = "Reject"

[chat]
subnets = ["400::/7", "10.0.0.1"]
forward_socket = "/run/chat.sock"

["odd topic"]
subnets = []
)");
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->default_action(), MessageAction::Reject);
    const auto& chat = config->whitelist().at(topic("chat"));
    // Stops before the index below could run past the end; the bare address in the file becomes a
    // /32 entry.
    ASSERT_EQ(chat.subnets().size(), 2u);
    EXPECT_EQ(chat.subnets()[1].to_string(), "10.0.0.1/32");
    EXPECT_EQ(chat.forward_socket(), std::filesystem::path("/run/chat.sock"));
    EXPECT_TRUE(config->whitelist().at(topic("odd topic")).subnets().empty());
}

TEST(TopicConfig, RefusesBadFiles) {
    struct Case {
        const char* name;
        const char* text;
        const char* needle;
    } cases[] = {
        {"bad action", "default = \"Maybe\"", "`default`"},
        {"bad subnet", "[t]\nsubnets = [\"400::/200\"]", "Invalid subnet prefix length"},
        {"subnet not string", "[t]\nsubnets = [5]", "`t.subnets`"},
        {"socket not string", "[t]\nforward_socket = 3", "`t.forward_socket`"},
        {"relative socket", "[t]\nforward_socket = \"run/t.sock\"", "must be absolute"},
        {"top-level number", "x = 5", "expected a topic configuration"},
        {"not toml", "[[[", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = TopicConfig::from_toml(c.text);
        ASSERT_FALSE(r);
        // Only a fragment has to appear, so the wording around it may change as long as the
        // offending key or reason is still named.
        EXPECT_NE(r.error().message.find(c.needle), std::string::npos) << r.error().message;
    }
}

}  // namespace
}  // namespace ravelnet

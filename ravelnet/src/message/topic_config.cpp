/*
 * Holds the access rules for message topics: the source subnets each listed topic admits, an
 * optional forward socket per topic, and a default action for topics without an entry. Rules
 * arrive as TOML text or through the edit methods, and both routes end in the same whitelist_ map
 * that allows() consults. load() reads a file into a string for from_toml(), which hands tables to
 * read_topic(), and that in turn hands subnet strings to parse_subnet_str(). The first error ends
 * parsing, so a caller gets a whole configuration or none.
 */
#include "ravelnet/message/topic_config.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <toml++/toml.h>

namespace ravelnet {

void TopicWhitelistConfig::remove_subnet(const Subnet& subnet) {
    std::erase(subnets_, subnet);
}

// An existing entry is left as it is, so adding a topic twice keeps its subnets and its forward
// socket.
void TopicConfig::add_topic_whitelist(const Topic& topic) {
    whitelist_.try_emplace(topic);
}

// The subnets and the forward socket go together, and the topic falls back to the default action.
void TopicConfig::remove_topic_whitelist(const Topic& topic) {
    whitelist_.erase(topic);
}

void TopicConfig::add_topic_whitelist_src(const Topic& topic, const Subnet& subnet) {
    // operator[] creates a missing entry, so naming a first source also takes the topic out of the
    // default action's reach.
    whitelist_[topic].add_subnet(subnet);
}

// Taking away the last subnet leaves the entry in place: the topic then refuses every source
// instead of returning to the default action.
void TopicConfig::remove_topic_whitelist_src(const Topic& topic, const Subnet& subnet) {
    if (auto it = whitelist_.find(topic); it != whitelist_.end()) {
        it->second.remove_subnet(subnet);
    }
}

std::optional<std::filesystem::path> TopicConfig::get_topic_forward_socket(
    const Topic& topic) const {
    if (auto it = whitelist_.find(topic); it != whitelist_.end()) {
        return it->second.forward_socket();
    }
    return std::nullopt;
}

// Without an entry the path is dropped silently. Creating one here would change who may send on
// the topic, because an entry overrides the default action.
void TopicConfig::set_topic_forward_socket(const Topic& topic,
                                           std::optional<std::filesystem::path> path) {
    if (auto it = whitelist_.find(topic); it != whitelist_.end()) {
        it->second.set_forward_socket(std::move(path));
    }
}

bool TopicConfig::allows(const Topic& topic, const boost::asio::ip::address& source) const {
    auto it = whitelist_.find(topic);
    if (it == whitelist_.end()) {
        return default_ == MessageAction::Accept;
    }
    const auto& subnets = it->second.subnets();
    return std::any_of(subnets.begin(), subnets.end(),
                       [&](const Subnet& s) { return s.contains_ip(source); });
}

Result<Subnet, Error> parse_subnet_str(std::string_view text) {
    if (auto slash = text.find('/'); slash != std::string_view::npos) {
        boost::system::error_code ec;
        auto addr = boost::asio::ip::make_address(std::string(text.substr(0, slash)), ec);
        auto len_text = text.substr(slash + 1);
        // One to three plain digits keep std::stoul from throwing on empty or oversized input and
        // from accepting a sign or leading spaces.
        bool digits = !len_text.empty() && len_text.size() <= 3 &&
                      std::all_of(len_text.begin(), len_text.end(),
                                  [](char c) { return c >= '0' && c <= '9'; });
        if (!ec && digits) {
            auto len = std::stoul(std::string(len_text));
            // Checked before the narrowing cast: 264 would otherwise wrap to 8 and turn a bad
            // length into a valid one.
            if (len > 255) {
                return fail("Invalid subnet or IP address: " + std::string(text));
            }
            auto subnet = Subnet::create(addr, static_cast<std::uint8_t>(len));
            if (!subnet) {
                return fail("Invalid subnet prefix length: " + subnet.error().message);
            }
            return *subnet;
        }
    }
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(std::string(text), ec);
    if (ec) {
        return fail("Invalid subnet or IP address: " + std::string(text));
    }
    // The dereference without a check relies on the full width of an address family being a valid
    // prefix length.
    return *Subnet::create(addr, addr.is_v6() ? 128 : 32);
}

namespace {

Topic to_topic(std::string_view key) {
    return Topic(key.begin(), key.end());
}

std::string type_name(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string:
            return "a string";
        case toml::node_type::integer:
            return "an integer";
        case toml::node_type::floating_point:
            return "a float";
        case toml::node_type::boolean:
            return "a boolean";
        case toml::node_type::array:
            return "an array";
        case toml::node_type::table:
            return "a table";
        default:
            return "a date or time";
    }
}

// Both keys are optional, and a table with neither still yields an entry, one that lists no
// source. Unknown keys are not errors: they are collected as "topic.key" when the caller passes a
// vector, and ignored when it passes null.
Result<TopicWhitelistConfig, Error> read_topic(std::string_view key, const toml::table& table,
                                               std::vector<std::string>* unknown_keys) {
    TopicWhitelistConfig out;
    if (unknown_keys != nullptr) {
        for (const auto& [name, value] : table) {
            if (name.str() != "subnets" && name.str() != "forward_socket") {
                unknown_keys->push_back(std::string(key) + "." + std::string(name.str()));
            }
        }
    }
    if (const auto* subnets = table.get("subnets")) {
        const auto* array = subnets->as_array();
        if (!array) {
            return fail("invalid type for `" + std::string(key) +
                        ".subnets`: " + type_name(*subnets) + ", expected an array of strings");
        }
        for (const auto& item : *array) {
            const auto* text = item.as_string();
            if (!text) {
                return fail("invalid type in `" + std::string(key) +
                            ".subnets`: " + type_name(item) + ", expected a string");
            }
            auto subnet = parse_subnet_str(text->get());
            if (!subnet) {
                return fail("invalid value in `" + std::string(key) +
                            ".subnets`: " + subnet.error().message);
            }
            out.add_subnet(*subnet);
        }
    }
    if (const auto* socket = table.get("forward_socket")) {
        const auto* text = socket->as_string();
        if (!text) {
            return fail("invalid type for `" + std::string(key) +
                        ".forward_socket`: " + type_name(*socket) + ", expected a path string");
        }
        std::filesystem::path path(text->get());
        // A relative path would depend on the working directory of the process that resolves it.
        if (!path.is_absolute()) {
            return fail("invalid value for `" + std::string(key) +
                        ".forward_socket`: the path must be absolute");
        }
        out.set_forward_socket(std::move(path));
    }
    return out;
}

}  // namespace

Result<TopicConfig, Error> TopicConfig::from_toml(std::string_view text,
                                                  std::vector<std::string>* unknown_keys) {
    toml::table doc;
    try {
        doc = toml::parse(text);
    } catch (const toml::parse_error& e) {
        // Where, as the main configuration file says it: a long access list is hard to search.
        const auto& where = e.source().begin;
        return fail("TOML parse error at line " + std::to_string(where.line) + ", column " +
                    std::to_string(where.column) + ": " + std::string(e.description()));
    }
    TopicConfig config;
    // The type of a top-level value decides its meaning, not its key: a string sets the default
    // action and a table configures the topic named by the key. If several strings are present,
    // the last one visited wins.
    for (const auto& [key, value] : doc) {
        if (const auto* action = value.as_string()) {
            if (action->get() == "Accept") {
                config.default_ = MessageAction::Accept;
            } else if (action->get() == "Reject") {
                config.default_ = MessageAction::Reject;
            } else {
                return fail("invalid value for `" + std::string(key.str()) + "`: \"" +
                            action->get() + "\", expected \"Accept\" or \"Reject\"");
            }
        } else if (const auto* table = value.as_table()) {
            auto topic = read_topic(key.str(), *table, unknown_keys);
            if (!topic) {
                return unexpected(topic.error());
            }
            config.whitelist_[to_topic(key.str())] = std::move(*topic);
        } else {
            return fail("invalid type for `" + std::string(key.str()) + "`: " + type_name(value) +
                        ", expected a topic configuration");
        }
    }
    return config;
}

Result<TopicConfig, Error> TopicConfig::load(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) {
        return fail(std::string("could not read the file: ") + std::strerror(errno));
    }
    std::stringstream text;
    // For an empty file this insertion sets failbit on text, but str() still returns an empty
    // string, which parses as a document without entries.
    text << in.rdbuf();
    return from_toml(text.str());
}

}  // namespace ravelnet

#pragma once
// Which senders may deliver messages of a topic, and where a topic's messages are forwarded.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "ravelnet/result.hpp"
#include "ravelnet/subnet.hpp"

namespace ravelnet {

// Topics are byte strings.
using Topic = std::vector<std::uint8_t>;

struct TopicHash {
    std::size_t operator()(const Topic& t) const noexcept {
        return std::hash<std::string_view>{}(
            std::string_view(reinterpret_cast<const char*>(t.data()), t.size()));
    }
};

enum class MessageAction : std::uint8_t { Accept = 0, Reject = 1 };

class TopicWhitelistConfig {
  public:
    const std::vector<Subnet>& subnets() const noexcept { return subnets_; }
    const std::optional<std::filesystem::path>& forward_socket() const noexcept {
        return forward_socket_;
    }
    void add_subnet(const Subnet& subnet) { subnets_.push_back(subnet); }
    // Removes every subnet equal to `subnet`.
    void remove_subnet(const Subnet& subnet);
    void set_forward_socket(std::optional<std::filesystem::path> path) {
        forward_socket_ = std::move(path);
    }

  private:
    std::vector<Subnet> subnets_;
    std::optional<std::filesystem::path> forward_socket_;
};

class TopicConfig {
  public:
    using Whitelist = std::unordered_map<Topic, TopicWhitelistConfig, TopicHash>;

    TopicConfig() = default;
    explicit TopicConfig(MessageAction default_action) : default_(default_action) {}

    // Reads the TOML form: a string entry "Accept" or "Reject" gives the default action, and
    // every table is a topic with "subnets" (strings) and an optional "forward_socket". Other
    // keys of a topic table are skipped and, given `unknown_keys`, named there as
    // "<topic>.<key>". A syntax error gives its line and column.
    static Result<TopicConfig, Error> from_toml(std::string_view text,
                                                std::vector<std::string>* unknown_keys = nullptr);
    static Result<TopicConfig, Error> load(const std::filesystem::path& path);

    MessageAction default_action() const noexcept { return default_; }
    void set_default_action(MessageAction action) noexcept { default_ = action; }
    const Whitelist& whitelist() const noexcept { return whitelist_; }

    void add_topic_whitelist(const Topic& topic);
    void remove_topic_whitelist(const Topic& topic);
    void add_topic_whitelist_src(const Topic& topic, const Subnet& subnet);
    void remove_topic_whitelist_src(const Topic& topic, const Subnet& subnet);
    std::optional<std::filesystem::path> get_topic_forward_socket(const Topic& topic) const;
    // Only for a listed topic; an unknown topic stays unlisted.
    void set_topic_forward_socket(const Topic& topic, std::optional<std::filesystem::path> path);

    // A listed topic allows exactly the sources inside one of its subnets; an unlisted topic
    // follows the default action.
    bool allows(const Topic& topic, const boost::asio::ip::address& source) const;

  private:
    MessageAction default_ = MessageAction::Accept;
    Whitelist whitelist_;
};

// A network ("addr/len") or a bare address (/128 or /32), with the topic file's error texts.
Result<Subnet, Error> parse_subnet_str(std::string_view text);

}  // namespace ravelnet

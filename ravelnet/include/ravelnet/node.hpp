#pragma once
// The assembled overlay node: router, peer manager, TUN interface, data plane and message
// stack, wired together. The management interfaces and the daemon hold only this.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "ravelnet/connection/tls.hpp"
#include "ravelnet/crypto/keys.hpp"
#include "ravelnet/data/data_plane.hpp"
#include "ravelnet/endpoint.hpp"
#include "ravelnet/message/message_stack.hpp"
#include "ravelnet/message/topic_config.hpp"
#include "ravelnet/metrics.hpp"
#include "ravelnet/peer_manager/peer_manager.hpp"
#include "ravelnet/result.hpp"
#include "ravelnet/router/router.hpp"
#include "ravelnet/subnet.hpp"
#include "ravelnet/timings.hpp"

namespace ravelnet {

struct NodeConfig {
    SecretKey node_key;
    std::vector<Endpoint> peers;
    bool no_tun = false;
    std::string tun_name = "ravelnet0";
    std::uint16_t tcp_listen_port = 9651;
    // None: QUIC disabled.
    std::optional<std::uint16_t> quic_listen_port;
    // None: local discovery disabled.
    std::optional<std::uint16_t> peer_discovery_port;
    std::shared_ptr<Metrics> metrics;
    std::optional<PrivateNetworkConfig> private_network_config;
    std::optional<std::uint32_t> firewall_mark;
    std::uint8_t update_workers = 1;
    std::size_t max_routes_per_peer = kDefaultMaxRoutesPerPeer;
    std::size_t max_routes = kDefaultMaxRoutes;
    std::optional<TopicConfig> topic_config;
    Timings timings = default_timings();
    MessageTimings message_timings = {};
};

inline constexpr std::string_view kNetworkNameError =
    "network name must be between 2 and 64 characters";

enum class NodePeerError { already_exists, not_found };

class Node {
  public:
    // Builds and starts every component, in order. Fails on a bad network name, a peer
    // manager that cannot start, or a TUN device that cannot be set up.
    static Result<Node, Error> create(boost::asio::any_io_executor executor, NodeConfig config);

    // -- Node information --
    Subnet node_subnet() const;
    PublicKey node_public_key() const;
    boost::asio::ip::address_v6 node_address() const;
    // The ports the peer listeners bound (the real ones when port 0 was asked for); no QUIC
    // port when QUIC is off.
    std::uint16_t tcp_listen_port() const noexcept { return peer_manager_.tcp_listen_port(); }
    std::optional<std::uint16_t> quic_listen_port() const {
        return peer_manager_.quic_listen_port();
    }

    // -- Peers --
    std::vector<PeerStats> peer_info() const;
    Result<void, NodePeerError> add_peer(const Endpoint& endpoint);
    Result<void, NodePeerError> remove_peer(const Endpoint& endpoint);

    // -- Routes --
    std::vector<RouteInfo> selected_routes() const;
    std::vector<RouteInfo> fallback_routes() const;
    std::vector<std::pair<Subnet, Instant>> queried_subnets() const;
    std::vector<std::pair<Subnet, Instant>> no_route_entries() const;
    std::optional<PublicKey> get_pubkey(const boost::asio::ip::address& address) const;

    // -- Messages --
    Result<PushedMessage, PushMessageError> push_message(const boost::asio::ip::address& dst,
                                                         std::vector<std::uint8_t> data,
                                                         Topic topic,
                                                         MessageClock::duration try_duration,
                                                         bool subscribe_reply) const;
    MessageId reply_message(const MessageId& reply_to, const boost::asio::ip::address& dst,
                            std::vector<std::uint8_t> data,
                            MessageClock::duration try_duration) const;
    std::optional<MessageInfo> message_status(const MessageId& id) const;
    // Waits for a message (with a topic: the oldest of that topic). A pop holds it: committing
    // the hold takes it out and tells its sender it was read, dropping the hold puts it back
    // unread. A peek leaves it and tells nobody. The caller bounds the wait.
    boost::asio::awaitable<HeldMessage> get_message(bool pop, std::optional<Topic> topic) const;

    // -- Topics --
    std::vector<Topic> topics() const;
    void add_topic_whitelist(const Topic& topic) const;
    void remove_topic_whitelist(const Topic& topic) const;
    void add_topic_whitelist_src(const Topic& topic, const Subnet& subnet) const;
    void remove_topic_whitelist_src(const Topic& topic, const Subnet& subnet) const;
    std::optional<std::vector<Subnet>> topic_allowed_sources(const Topic& topic) const;
    std::optional<std::filesystem::path> get_topic_forward_socket(const Topic& topic) const;
    void set_topic_forward_socket(const Topic& topic,
                                  std::optional<std::filesystem::path> path) const;
    bool unconfigure_topic_action() const;
    void accept_unconfigured_topic(bool accept) const;

    const Router& router() const { return router_; }
    const MessageStack& message_stack() const { return message_stack_; }

  private:
    Node(Router router, PeerManager peer_manager, MessageStack message_stack)
        : router_(std::move(router)),
          peer_manager_(std::move(peer_manager)),
          message_stack_(std::move(message_stack)) {}

    Router router_;
    PeerManager peer_manager_;
    MessageStack message_stack_;
};

}  // namespace ravelnet

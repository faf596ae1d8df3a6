/*
 * Builds an overlay node from its parts and puts one facade over them. Node::create() makes the
 * router, the peer manager, the optional TUN device, the data plane and the message stack in that
 * order, because later parts take handles or channel ends of earlier ones. The local channel runs
 * from the router to the data plane and the message channel from the data plane to the message
 * stack, which sends its own packets back through DataPlaneTransport. The finished Node holds the
 * router, the peer manager and the message stack, and its methods forward to one of these.
 */
#include "ravelnet/node.hpp"

#include "ravelnet/filters.hpp"
#include "ravelnet/log.hpp"
#include "ravelnet/peer_manager/router_adapter.hpp"
#include "ravelnet/tun/tun.hpp"

namespace ravelnet {

namespace asio = boost::asio;

namespace {

// The message stack's way out: the data plane, with the router's key lookups.
class DataPlaneTransport final : public MessageTransport {
  public:
    explicit DataPlaneTransport(DataPlane plane) : plane_(std::move(plane)) {}
    void send(const asio::ip::address_v6& src, const asio::ip::address_v6& dst,
              std::uint8_t hop_limit, PacketBuffer packet) override {
        plane_.send_packet(src, dst, hop_limit, std::move(packet));
    }
    // The routing table holds no route to our own subnet, so a message this node sent to itself
    // would find no sender key and be dropped at every DONE: our own key answers for it.
    std::optional<PublicKey> get_pubkey(const asio::ip::address& address) const override {
        const auto& router = plane_.router();
        if (address.is_v6() && router.node_subnet().contains_ip(address)) {
            return router.public_key();
        }
        return router.get_pubkey(address);
    }

  private:
    DataPlane plane_;
};

}  // namespace

// Fails on a network name of the wrong length, or when the peer manager or the TUN device cannot
// start. Parts of config are moved out along the way, so a field has to be read before the step
// that gives it away, as the name check does with private_network_config.
Result<Node, Error> Node::create(asio::any_io_executor executor, NodeConfig config) {
    if (config.private_network_config) {
        auto n = config.private_network_config->name.size();
        // Names of 2 to 64 bytes pass, both ends included. A node without a private network skips
        // the check.
        if (n < 2 || n > 64) {
            return fail(std::string(kNetworkNameError));
        }
    }
    // From here on the pointer is not null, and the router and the peer manager share the same
    // metrics object.
    if (!config.metrics) {
        config.metrics = std::make_shared<NoMetrics>();
    }
    auto public_key = config.node_key.public_key();
    auto address = public_key.address();
    auto [local_tx, local_rx] = Channel<DataPacket>::unbounded();
    // The inner subnet only serves to get the network base of the address; the outer one is built
    // on that base. An address 400:1:2:3:a:b:c:d gives 400:1:2:3::/64.
    auto node_subnet =
        *Subnet::create(Subnet::create(asio::ip::address(address), 64)->network(), 64);
    // Seven fixed bits cover 400:: up to the end of 5ff::/16. The route filter and the TUN device
    // below both get this range, so they must change together.
    auto global = Subnet::parse("400::/7");
    RAVELNET_EXPECT(global.has_value(), "Global subnet is properly defined; qed");

    RouterConfig router_config(node_subnet);
    router_config.update_workers = config.update_workers;
    router_config.max_routes_per_peer = config.max_routes_per_peer;
    router_config.max_routes = config.max_routes;
    router_config.static_routes = {node_subnet};
    router_config.secret_key = config.node_key;
    router_config.filters.push_back(std::make_unique<AllowedSubnet>(*global));
    router_config.filters.push_back(std::make_unique<MaxSubnetSize<64>>());
    router_config.filters.push_back(std::make_unique<RouterIdOwnsSubnet>());
    router_config.metrics = config.metrics;
    router_config.timings = config.timings;
    // router_config and local_tx are moved away here, so every router setting has to be in place
    // before this call.
    auto router = Router::create(executor, std::move(router_config), std::move(local_tx));
    log::info("Router created. Pubkey: {}", public_key.to_string());

    PeerManagerConfig pm;
    pm.static_peers = std::move(config.peers);
    pm.tcp_listen_port = config.tcp_listen_port;
    pm.quic_listen_port = config.quic_listen_port;
    // Whether discovery runs is carried by the flag on the next line: without a configured port it
    // is disabled, and the fallback number merely fills the field.
    pm.peer_discovery_port = config.peer_discovery_port.value_or(9650);
    pm.disable_peer_discovery = !config.peer_discovery_port.has_value();
    pm.private_network = std::move(config.private_network_config);
    pm.firewall_mark = config.firewall_mark;
    pm.connect_interval = config.timings.connect_interval;
    pm.discovery_beacon_interval = config.timings.discovery_beacon_interval;
    auto peer_manager = PeerManager::create(
        executor, std::make_shared<RouterAdapter<Router>>(router), std::move(pm), config.metrics);
    if (!peer_manager) {
        return unexpected(peer_manager.error());
    }
    // A neighbour the router cuts off for its routes: the peer manager decides whether and
    // when it is dialled again.
    router.set_route_limit_handler(
        [weak = std::weak_ptr<detail::PeerManagerInner>(peer_manager->inner())](const Peer& peer) {
            // Only a weak reference is captured, because the peer manager already holds the router
            // through its adapter and a strong one could keep both alive in a cycle. Once the peer
            // manager is gone, lock() gives null and the handler does nothing.
            if (auto inner = weak.lock()) {
                inner->route_limit_passed(peer);
            }
        });
    log::info("Started peer manager");

    // At most 100 packets wait between the data plane and the message stack. The channel is made
    // whether or not there is a TUN device.
    auto [message_tx, message_rx] = Channel<IncomingMessagePacket>::bounded(100);
    std::optional<tun::TunChannels> tun;
    // With no_tun set, tun stays empty, and the data plane is created without device channels.
    if (config.no_tun) {
        log::warn("Starting data plane without TUN interface, L3 functionality disabled");
    } else {
        // Built from the node's full address, not from the network base used for node_subnet,
        // since the device needs the address itself along with the prefix length.
        auto node_address = Subnet::create(asio::ip::address(address), 64);
        RAVELNET_EXPECT(node_address.has_value(), "64 is a valid subnet size for IPv6; qed");
        // The device shares the loop of the router's data-packet task: a packet for this host
        // goes from the router onto the device without waking another thread.
        auto started = tun::start_tun(router.data_executor(),
                                      tun::TunConfig{config.tun_name, *node_address, *global});
        if (!started) {
            return unexpected(started.error());
        }
        log::info("Node overlay IP: {}", address.to_string());
        tun = std::move(*started);
    }
    auto plane =
        DataPlane::create(router, std::move(tun), std::move(message_tx), std::move(local_rx));
    // The transport gets its own copy of plane: the local handle ends with this function, and Node
    // is not given one.
    auto stack = MessageStack::create(executor, std::make_shared<DataPlaneTransport>(plane),
                                      public_key, std::move(message_rx),
                                      std::move(config.topic_config), config.message_timings);
    return Node(std::move(router), std::move(*peer_manager), std::move(stack));
}

Subnet Node::node_subnet() const {
    return router_.node_subnet();
}
PublicKey Node::node_public_key() const {
    return router_.public_key();
}
// Derived from the public key on each call, the same way create() derives the address it gives the
// device, so the two agree.
asio::ip::address_v6 Node::node_address() const {
    return router_.public_key().address();
}

std::vector<PeerStats> Node::peer_info() const {
    return peer_manager_.peers();
}

// A false result from the peer manager is reported as an endpoint that is already present.
Result<void, NodePeerError> Node::add_peer(const Endpoint& endpoint) {
    if (!peer_manager_.add_peer(endpoint)) {
        return unexpected(NodePeerError::already_exists);
    }
    return {};
}

// A false result is reported as an unknown endpoint, so removing the same peer twice gives
// not_found the second time.
Result<void, NodePeerError> Node::remove_peer(const Endpoint& endpoint) {
    if (!peer_manager_.delete_peer(endpoint)) {
        return unexpected(NodePeerError::not_found);
    }
    return {};
}

std::vector<RouteInfo> Node::selected_routes() const {
    return router_.load_selected_routes();
}
std::vector<RouteInfo> Node::fallback_routes() const {
    return router_.load_fallback_routes();
}
std::vector<std::pair<Subnet, Instant>> Node::queried_subnets() const {
    return router_.load_queried_subnets();
}
std::vector<std::pair<Subnet, Instant>> Node::no_route_entries() const {
    return router_.load_no_route_entries();
}
// Asks the router directly, without the case for the node's own subnet that
// DataPlaneTransport::get_pubkey adds.
std::optional<PublicKey> Node::get_pubkey(const asio::ip::address& address) const {
    return router_.get_pubkey(address);
}

Result<PushedMessage, PushMessageError> Node::push_message(const asio::ip::address& dst,
                                                           std::vector<std::uint8_t> data,
                                                           Topic topic,
                                                           MessageClock::duration try_duration,
                                                           bool subscribe_reply) const {
    return message_stack_.push_message(dst, std::move(data), std::move(topic), try_duration,
                                       subscribe_reply);
}

MessageId Node::reply_message(const MessageId& reply_to, const asio::ip::address& dst,
                              std::vector<std::uint8_t> data,
                              MessageClock::duration try_duration) const {
    return message_stack_.reply_message(reply_to, dst, std::move(data), try_duration);
}

std::optional<MessageInfo> Node::message_status(const MessageId& id) const {
    return message_stack_.message_status(id);
}

// Not a coroutine itself: it passes on the message stack's awaitable, and the work is done when
// the caller awaits that.
asio::awaitable<HeldMessage> Node::get_message(bool pop, std::optional<Topic> topic) const {
    // Peeking never removes a message, with or without a topic filter; a pop is held until its
    // caller commits it.
    return message_stack_.hold_message(pop, std::move(topic));
}

std::vector<Topic> Node::topics() const {
    return message_stack_.topics();
}
// This and the other topic setters are const because they act through message_stack_; a const Node
// can still have its topic rules changed.
void Node::add_topic_whitelist(const Topic& t) const {
    message_stack_.add_topic_whitelist(t);
}
void Node::remove_topic_whitelist(const Topic& t) const {
    message_stack_.remove_topic_whitelist(t);
}
void Node::add_topic_whitelist_src(const Topic& t, const Subnet& s) const {
    message_stack_.add_topic_whitelist_src(t, s);
}
void Node::remove_topic_whitelist_src(const Topic& t, const Subnet& s) const {
    message_stack_.remove_topic_whitelist_src(t, s);
}
std::optional<std::vector<Subnet>> Node::topic_allowed_sources(const Topic& t) const {
    return message_stack_.topic_allowed_sources(t);
}
std::optional<std::filesystem::path> Node::get_topic_forward_socket(const Topic& t) const {
    return message_stack_.get_topic_forward_socket(t);
}
void Node::set_topic_forward_socket(const Topic& t, std::optional<std::filesystem::path> p) const {
    message_stack_.set_topic_forward_socket(t, std::move(p));
}
bool Node::unconfigure_topic_action() const {
    return message_stack_.unconfigure_topic_action();
}
void Node::accept_unconfigured_topic(bool accept) const {
    message_stack_.accept_unconfigured_topic(accept);
}

}  // namespace ravelnet

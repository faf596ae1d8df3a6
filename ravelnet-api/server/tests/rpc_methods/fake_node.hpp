/*
 * Keeps the state of a node in ordinary containers, so that code written against the node's
 * management calls can run without a network. Tests fill the public fields and the inbox, run the
 * code, and then read what it left behind, such as the recorded pushes. A push with a subscription
 * parks the sending end of a reply channel here, and the test takes it out to play the remote
 * side. Incoming messages go the other way: deliver() queues them, and the try and get methods
 * look them up or remove them, oldest first.
 */
#pragma once
// A stand-in with the node's management facades: plain state behind one mutex, an inbox that
// tests fill, and reply channels that tests answer or close.
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ravelnet/channel.hpp"
#include "ravelnet/crypto/keys.hpp"
#include "ravelnet/endpoint.hpp"
#include "ravelnet/message/message_stack.hpp"
#include "ravelnet/metric.hpp"
#include "ravelnet/peer_manager/peer_manager.hpp"
#include "ravelnet/sequence_number.hpp"
#include "ravelnet/subnet.hpp"

namespace ravelnet::testing {

struct FakeRoute {
    Subnet subnet;
    std::string next_hop;
    Metric metric;
    SeqNo seqno;
};

// One outgoing message as the caller asked for it. `reply_to` is set only for replies, which have
// an empty topic and no subscription.
struct PushRecord {
    boost::asio::ip::address dst;
    std::vector<std::uint8_t> data;
    Topic topic;
    MessageClock::duration try_duration{};
    bool subscribe = false;
    std::optional<MessageId> reply_to;
};

// Many methods are const although they change state, which is why the fields they write are
// mutable. The mutex is not recursive, so a method that holds it must not call another that locks
// it.
class FakeNode {
  public:
    // The subnet and key are fixed, so each instance has the same identity and tests can compare
    // against known values.
    FakeNode()
        : subnet_(*Subnet::parse("400:1:2:3::/64")),
          key_(PublicKey::from(SecretKey(SecretKey::Bytes{7}))) {}

    Subnet node_subnet() const { return subnet_; }
    PublicKey node_public_key() const { return key_; }

    // The first match in `owners` wins, not the longest prefix, so a test with overlapping subnets
    // must list the narrower one first.
    std::optional<PublicKey> get_pubkey(const boost::asio::ip::address& ip) const {
        std::lock_guard lock(mu_);
        for (const auto& [subnet, key] : owners) {
            if (subnet.contains_ip(ip)) {
                return key;
            }
        }
        return std::nullopt;
    }

    // Only the endpoint varies; the type, state and counters are the same constants for each peer.
    std::vector<PeerStats> peer_info() const {
        std::lock_guard lock(mu_);
        std::vector<PeerStats> out;
        for (const auto& ep : peers) {
            out.push_back(PeerStats{ep, PeerType::Static, ConnectionState::Connecting, 0, 0, 3,
                                    std::nullopt});
        }
        return out;
    }
    // Fails with 1 if the endpoint is already listed, and remove_peer fails with 2 if it is not,
    // so the two failures can be told apart.
    Result<void, int> add_peer(const Endpoint& ep) {
        std::lock_guard lock(mu_);
        for (const auto& p : peers) {
            if (p == ep) {
                return unexpected(1);
            }
        }
        peers.push_back(ep);
        return {};
    }
    Result<void, int> remove_peer(const Endpoint& ep) {
        std::lock_guard lock(mu_);
        for (auto it = peers.begin(); it != peers.end(); ++it) {
            if (*it == ep) {
                peers.erase(it);
                return {};
            }
        }
        return unexpected(2);
    }

    std::vector<FakeRoute> selected_routes() const { return selected; }
    std::vector<FakeRoute> fallback_routes() const { return fallback; }
    std::vector<std::pair<Subnet, Instant>> queried_subnets() const { return queried; }
    std::vector<std::pair<Subnet, Instant>> no_route_entries() const { return no_route; }

    Result<PushedMessage, PushMessageError> push_message(const boost::asio::ip::address& dst,
                                                         std::vector<std::uint8_t> data,
                                                         Topic topic,
                                                         MessageClock::duration try_duration,
                                                         bool subscribe_reply) const {
        // A topic of 255 bytes passes and one of 256 is refused, before anything is recorded.
        if (topic.size() > 255) {
            return unexpected(PushMessageError::TopicTooLarge);
        }
        std::lock_guard lock(mu_);
        PushedMessage out{MessageId::random(), std::nullopt};
        // The two ends of the channel part here: the sender is stored under the message id for
        // take_reply_sender(), and the receiver goes back to the caller.
        if (subscribe_reply) {
            auto [tx, rx] = Channel<ReceivedMessage>::unbounded();
            reply_senders.emplace(out.id, std::move(tx));
            out.reply.emplace(std::move(rx));
        }
        pushes.push_back(
            {dst, std::move(data), std::move(topic), try_duration, subscribe_reply, std::nullopt});
        // Set by each successful push, subscribed or not, so after an unsubscribed push
        // take_reply_sender() finds nothing, even if an older sender is still stored.
        last_id = out.id;
        return out;
    }
    // Returns the id of the message being answered, as a reply gets no id of its own. last_id
    // stays as it was, so a reply does not hide the sender of an earlier push.
    MessageId reply_message(const MessageId& reply_to, const boost::asio::ip::address& dst,
                            std::vector<std::uint8_t> data,
                            MessageClock::duration try_duration) const {
        std::lock_guard lock(mu_);
        pushes.push_back({dst, std::move(data), {}, try_duration, false, reply_to});
        return reply_to;
    }
    std::optional<MessageInfo> message_status(const MessageId& id) const {
        std::lock_guard lock(mu_);
        auto it = statuses.find(id);
        if (it == statuses.end()) {
            return std::nullopt;
        }
        return it->second;
    }

    // The inbox, as the message stack's look without waiting.
    std::optional<ReceivedMessage> try_message(bool pop, const std::optional<Topic>& topic) const {
        std::lock_guard lock(mu_);
        for (auto it = inbox.begin(); it != inbox.end(); ++it) {
            // No topic matches any message, whereas an empty topic matches only messages whose
            // topic is empty.
            if (topic && it->topic != *topic) {
                continue;
            }
            // Copied before the erase, which would leave a reference into the deque dangling.
            auto m = *it;
            if (pop) {
                inbox.erase(it);
            }
            return m;
        }
        return std::nullopt;
    }
    // The same held; the stand-in takes a pop out at once (the real stack's holds are tested
    // against the real node).
    std::optional<HeldMessage> try_hold_message(bool pop, const std::optional<Topic>& topic) const {
        // No lock is taken here, because try_message() takes it.
        auto m = try_message(pop, topic);
        if (!m) {
            return std::nullopt;
        }
        return HeldMessage(std::move(*m));
    }
    // Takes out the message with this id wherever it stands in the queue. There is no way to peek:
    // a hit is always removed.
    std::optional<HeldMessage> try_hold_message_id(const MessageId& id) const {
        std::lock_guard lock(mu_);
        auto it = std::find_if(inbox.begin(), inbox.end(),
                               [&](const ReceivedMessage& m) { return m.id == id; });
        if (it == inbox.end()) {
            return std::nullopt;
        }
        auto m = *it;
        inbox.erase(it);
        return HeldMessage(std::move(m));
    }
    // Returns the node itself, so code that goes through the message stack reaches the same inbox
    // and state.
    const FakeNode& message_stack() const { return *this; }

    // Looks every 5 ms until a message fits and has no time limit of its own, so the caller has to
    // bound the wait. The topic is taken by value so that it lives in the coroutine across
    // suspensions, and the mutex is not held while the timer runs.
    boost::asio::awaitable<HeldMessage> get_message(bool pop, std::optional<Topic> topic) const {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
        for (;;) {
            if (auto m = try_hold_message(pop, topic)) {
                co_return std::move(*m);
            }
            t.expires_after(std::chrono::milliseconds(5));
            co_await t.async_wait(boost::asio::use_awaitable);
        }
    }
    // The reply channel of the last message pushed with a subscription, once there is one.
    std::optional<Sender<ReceivedMessage>> take_reply_sender() const {
        std::lock_guard lock(mu_);
        if (!last_id) {
            return std::nullopt;
        }
        auto it = reply_senders.find(*last_id);
        if (it == reply_senders.end()) {
            return std::nullopt;
        }
        auto tx = std::move(it->second);
        reply_senders.erase(it);
        return tx;
    }
    void deliver(ReceivedMessage m) {
        std::lock_guard lock(mu_);
        inbox.push_back(std::move(m));
    }
    std::size_t inbox_size() const {
        std::lock_guard lock(mu_);
        return inbox.size();
    }

    // The order is that of the map's keys, not the order in which topics were added.
    std::vector<Topic> topics() const {
        std::lock_guard lock(mu_);
        std::vector<Topic> out;
        for (const auto& [t, e] : topic_entries) {
            out.push_back(t);
        }
        return out;
    }
    // A topic that is already present keeps its sources and socket.
    void add_topic_whitelist(const Topic& t) const {
        std::lock_guard lock(mu_);
        topic_entries.try_emplace(t);
    }
    void remove_topic_whitelist(const Topic& t) const {
        std::lock_guard lock(mu_);
        topic_entries.erase(t);
    }
    void add_topic_whitelist_src(const Topic& t, const Subnet& s) const {
        std::lock_guard lock(mu_);
        // operator[] creates the entry if needed, so adding a source also configures the topic.
        // The same subnet added twice is stored twice.
        topic_entries[t].sources.push_back(s);
    }
    void remove_topic_whitelist_src(const Topic& t, const Subnet& s) const {
        std::lock_guard lock(mu_);
        auto it = topic_entries.find(t);
        if (it != topic_entries.end()) {
            // Removes every equal entry, so one call also clears duplicates.
            std::erase(it->second.sources, s);
        }
    }
    // An empty optional means the topic is unconfigured; an empty list means it is configured
    // without sources.
    std::optional<std::vector<Subnet>> topic_allowed_sources(const Topic& t) const {
        std::lock_guard lock(mu_);
        auto it = topic_entries.find(t);
        if (it == topic_entries.end()) {
            return std::nullopt;
        }
        return it->second.sources;
    }
    // Empty both for an unknown topic and for one without a socket; topic_allowed_sources() tells
    // the two apart.
    std::optional<std::filesystem::path> get_topic_forward_socket(const Topic& t) const {
        std::lock_guard lock(mu_);
        auto it = topic_entries.find(t);
        if (it == topic_entries.end()) {
            return std::nullopt;
        }
        return it->second.socket;
    }
    // An empty path clears the socket. An unknown topic is ignored and not created, unlike when a
    // source is added.
    void set_topic_forward_socket(const Topic& t, std::optional<std::filesystem::path> p) const {
        std::lock_guard lock(mu_);
        auto it = topic_entries.find(t);
        if (it != topic_entries.end()) {
            it->second.socket = std::move(p);
        }
    }
    bool unconfigure_topic_action() const {
        std::lock_guard lock(mu_);
        return accept_default;
    }
    void accept_unconfigured_topic(bool accept) const {
        std::lock_guard lock(mu_);
        accept_default = accept;
    }

    // State the tests set and read.
    std::vector<std::pair<Subnet, PublicKey>> owners;
    std::vector<Endpoint> peers;
    std::vector<FakeRoute> selected;
    std::vector<FakeRoute> fallback;
    std::vector<std::pair<Subnet, Instant>> queried;
    std::vector<std::pair<Subnet, Instant>> no_route;
    std::map<MessageId, MessageInfo> statuses;
    mutable std::vector<PushRecord> pushes;
    mutable std::map<MessageId, Sender<ReceivedMessage>> reply_senders;
    mutable std::optional<MessageId> last_id;

    // The presence of an entry is what makes a topic configured, even when both fields are empty.
    struct TopicEntry {
        std::vector<Subnet> sources;
        std::optional<std::filesystem::path> socket;
    };
    mutable std::map<Topic, TopicEntry> topic_entries;
    mutable bool accept_default = true;

  private:
    Subnet subnet_;
    PublicKey key_;
    mutable std::deque<ReceivedMessage> inbox;
    mutable std::mutex mu_;
};

}  // namespace ravelnet::testing

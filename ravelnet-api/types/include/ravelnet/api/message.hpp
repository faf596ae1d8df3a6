#pragma once
// Wire records of the message endpoints and methods.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "ravelnet/api/common.hpp"
#include "ravelnet/api/json.hpp"

namespace ravelnet::api {

// Where a message goes: {"ip": "..."} or {"pk": "..."}.
struct MessageDestination {
    std::variant<boost::asio::ip::address, PublicKey> value;

    static MessageDestination by_ip(const boost::asio::ip::address& ip) { return {ip}; }
    static MessageDestination by_key(const PublicKey& pk) { return {pk}; }

    // The address to send to: the address itself, or the overlay address the key owns.
    boost::asio::ip::address ip() const;

    friend bool operator==(const MessageDestination&, const MessageDestination&) = default;
};

// A message to send.
struct MessageSendInfo {
    MessageDestination dst;
    std::optional<std::vector<std::uint8_t>> topic;  // left out when absent
    std::vector<std::uint8_t> payload;
    friend bool operator==(const MessageSendInfo&, const MessageSendInfo&) = default;
};

// A received message (from the inbox, or the reply to a pushed message).
struct MessageReceiveInfo {
    MessageId id;
    boost::asio::ip::address src_ip;
    PublicKey src_pk;
    boost::asio::ip::address dst_ip;
    PublicKey dst_pk;
    std::optional<std::vector<std::uint8_t>> topic;  // left out when absent
    std::vector<std::uint8_t> payload;
    friend bool operator==(const MessageReceiveInfo&, const MessageReceiveInfo&) = default;
};

struct MessageIdReply {
    MessageId id;
    friend bool operator==(const MessageIdReply&, const MessageIdReply&) = default;
};

// The answer of a push: the reply itself, or the id of the message sent. Written without a
// tag; read by trying the reply form first.
using PushMessageResponse = std::variant<MessageReceiveInfo, MessageIdReply>;

// The state of an outgoing message: "pending", "received", "read", "aborted", or
// {"sending": {"pending": n, "sent": n, "acked": n}} with chunk counts.
struct TransmissionProgressWire {
    enum class State { Pending, Sending, Received, Read, Aborted };
    State state = State::Pending;
    std::uint64_t pending = 0;  // chunks not yet sent (Sending only)
    std::uint64_t sent = 0;     // sent, not yet acknowledged
    std::uint64_t acked = 0;    // acknowledged
    friend bool operator==(const TransmissionProgressWire&,
                           const TransmissionProgressWire&) = default;
};

// The status of an outgoing message (GET /messages/status/{id}) as it crosses the wire; the
// message stack converts its own record into this one.
struct MessageInfoWire {
    boost::asio::ip::address dst;
    TransmissionProgressWire state;
    std::int64_t created = 0;   // seconds since the epoch
    std::int64_t deadline = 0;  // seconds since the epoch
    std::uint64_t msg_len = 0;  // "msgLen"
    friend bool operator==(const MessageInfoWire&, const MessageInfoWire&) = default;
};

void to_json(OrderedJson& j, const MessageDestination& v);
void to_json(OrderedJson& j, const TransmissionProgressWire& v);
void to_json(OrderedJson& j, const MessageInfoWire& v);
void to_json(OrderedJson& j, const MessageSendInfo& v);
void to_json(OrderedJson& j, const MessageReceiveInfo& v);
void to_json(OrderedJson& j, const MessageIdReply& v);
OrderedJson push_message_response_json(const PushMessageResponse& v);

template <>
struct JsonRead<MessageDestination> {
    static Result<MessageDestination, JsonError> read(const JsonValue& v);
};
template <>
struct JsonRead<TransmissionProgressWire> {
    static Result<TransmissionProgressWire, JsonError> read(const JsonValue& v);
};
// The record is called MessageInfo on the wire.
template <>
struct JsonRead<MessageInfoWire> {
    static Result<MessageInfoWire, JsonError> read(const JsonValue& v);
};
template <>
struct JsonRead<MessageSendInfo> {
    static Result<MessageSendInfo, JsonError> read(const JsonValue& v);
};
template <>
struct JsonRead<MessageReceiveInfo> {
    static Result<MessageReceiveInfo, JsonError> read(const JsonValue& v);
};
template <>
struct JsonRead<MessageIdReply> {
    static Result<MessageIdReply, JsonError> read(const JsonValue& v);
};
template <>
struct JsonRead<PushMessageResponse> {
    static Result<PushMessageResponse, JsonError> read(const JsonValue& v);
};

}  // namespace ravelnet::api

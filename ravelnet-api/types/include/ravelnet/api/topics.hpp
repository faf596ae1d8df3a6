#pragma once
// Wire records of the topic endpoints and methods.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ravelnet/api/json.hpp"

namespace ravelnet::api {

// GET /messages/topics/default
struct DefaultTopicActionResponse {
    bool accept = false;  // true: messages on unconfigured topics are accepted
    friend bool operator==(const DefaultTopicActionResponse&,
                           const DefaultTopicActionResponse&) = default;
};

// PUT /messages/topics/default
struct DefaultTopicActionRequest {
    bool accept = false;
    friend bool operator==(const DefaultTopicActionRequest&,
                           const DefaultTopicActionRequest&) = default;
};

// POST /messages/topics/{topic}/sources; the subnet text is parsed by the handler.
struct TopicSourceRequest {
    std::string subnet;
    friend bool operator==(const TopicSourceRequest&, const TopicSourceRequest&) = default;
};

// PUT /messages/topics/{topic}/forward
struct TopicForwardSocketRequest {
    std::string socket_path;  // "socketPath"
    friend bool operator==(const TopicForwardSocketRequest&,
                           const TopicForwardSocketRequest&) = default;
};

void to_json(OrderedJson& j, const DefaultTopicActionResponse& v);
void to_json(OrderedJson& j, const DefaultTopicActionRequest& v);
void to_json(OrderedJson& j, const TopicSourceRequest& v);
void to_json(OrderedJson& j, const TopicForwardSocketRequest& v);

template <>
struct JsonRead<DefaultTopicActionResponse> {
    static Result<DefaultTopicActionResponse, JsonError> read(const JsonValue& v);
};
template <>
struct JsonRead<DefaultTopicActionRequest> {
    static Result<DefaultTopicActionRequest, JsonError> read(const JsonValue& v);
};
template <>
struct JsonRead<TopicSourceRequest> {
    static Result<TopicSourceRequest, JsonError> read(const JsonValue& v);
};
template <>
struct JsonRead<TopicForwardSocketRequest> {
    static Result<TopicForwardSocketRequest, JsonError> read(const JsonValue& v);
};

// The answer of GET /messages/topics: each topic as padded standard base64, in the given order.
OrderedJson topics_json(const std::vector<std::vector<std::uint8_t>>& topics);

// The answer of GET /messages/topics/{topic}/forward: the path as a string (bytes that are not
// UTF-8 replaced by U+FFFD), or null when there is no forward socket.
OrderedJson forward_socket_json(const std::optional<std::string>& path);

// The body of POST /messages/topics is read as std::vector<std::uint8_t>: a JSON array of
// integers 0 to 255 (JsonRead<std::vector<std::uint8_t>>).

}  // namespace ravelnet::api

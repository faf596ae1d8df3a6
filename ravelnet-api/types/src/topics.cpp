#include "ravelnet/api/topics.hpp"

#include "ravelnet/api/base64.hpp"
#include "ravelnet/api/common.hpp"

namespace ravelnet::api {
namespace {

template <class T, class Member>
Result<T, JsonError> read_one(const JsonValue& v, std::string_view type_name,
                              std::string_view field, Member T::*member,
                              std::string_view alias = {}) {
    const FieldSpec fields[] = {{field, Presence::Required, alias}};
    T out;
    auto r = read_record(v, type_name, fields, [&](std::size_t, const JsonValue& f) {
        return read_into(out.*member, f);
    });
    if (!r) {
        return unexpected<JsonError>(std::move(r.error()));
    }
    return out;
}

}  // namespace

void to_json(OrderedJson& j, const DefaultTopicActionResponse& v) {
    j = OrderedJson::object();
    j["accept"] = v.accept;
}

void to_json(OrderedJson& j, const DefaultTopicActionRequest& v) {
    j = OrderedJson::object();
    j["accept"] = v.accept;
}

void to_json(OrderedJson& j, const TopicSourceRequest& v) {
    j = OrderedJson::object();
    j["subnet"] = v.subnet;
}

void to_json(OrderedJson& j, const TopicForwardSocketRequest& v) {
    j = OrderedJson::object();
    j["socketPath"] = v.socket_path;
}

Result<DefaultTopicActionResponse, JsonError> JsonRead<DefaultTopicActionResponse>::read(
    const JsonValue& v) {
    return read_one(v, "DefaultTopicActionResponse", "accept", &DefaultTopicActionResponse::accept);
}

Result<DefaultTopicActionRequest, JsonError> JsonRead<DefaultTopicActionRequest>::read(
    const JsonValue& v) {
    return read_one(v, "DefaultTopicActionRequest", "accept", &DefaultTopicActionRequest::accept);
}

Result<TopicSourceRequest, JsonError> JsonRead<TopicSourceRequest>::read(const JsonValue& v) {
    return read_one(v, "TopicSourceRequest", "subnet", &TopicSourceRequest::subnet);
}

Result<TopicForwardSocketRequest, JsonError> JsonRead<TopicForwardSocketRequest>::read(
    const JsonValue& v) {
    // The desktop client sends the snake_case key.
    return read_one(v, "TopicForwardSocketRequest", "socketPath",
                    &TopicForwardSocketRequest::socket_path, "socket_path");
}

OrderedJson topics_json(const std::vector<std::vector<std::uint8_t>>& topics) {
    OrderedJson j = OrderedJson::array();
    for (const auto& t : topics) {
        j.push_back(base64::encode(t));
    }
    return j;
}

OrderedJson forward_socket_json(const std::optional<std::string>& path) {
    if (!path) {
        return nullptr;
    }
    return utf8_lossy(*path);
}

}  // namespace ravelnet::api

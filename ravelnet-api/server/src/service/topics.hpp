#pragma once
// The topic configuration: the default action, the allowed topics, their sources and forward
// sockets. Topics come as base64 text, sources as subnet text.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "messages.hpp"
#include "ravelnet/api/topics.hpp"
#include "ravelnet/subnet.hpp"

namespace ravelnet::detail::service {

template <class NodeT>
bool default_topic_action(const NodeT& node) {
    return node.unconfigure_topic_action();
}

template <class NodeT>
void set_default_topic_action(const NodeT& node, bool accept) {
    node.accept_unconfigured_topic(accept);
}

template <class NodeT>
api::OrderedJson topics(const NodeT& node) {
    return api::topics_json(node.topics());
}

template <class NodeT>
void add_topic(const NodeT& node, const Topic& topic) {
    node.add_topic_whitelist(topic);
}

template <class NodeT>
Outcome<void> remove_topic(const NodeT& node, std::string_view topic_text) {
    auto topic = decode_topic(topic_text);
    if (!topic) {
        return unexpected(std::move(topic.error()));
    }
    node.remove_topic_whitelist(*topic);
    return {};
}

template <class NodeT>
Outcome<std::vector<std::string>> topic_sources(const NodeT& node, std::string_view topic_text) {
    auto topic = decode_topic(topic_text);
    if (!topic) {
        return unexpected(std::move(topic.error()));
    }
    auto sources = node.topic_allowed_sources(*topic);
    if (!sources) {
        return unexpected(service_error(Fault::topic_not_configured));
    }
    std::vector<std::string> out;
    out.reserve(sources->size());
    for (const auto& s : *sources) {
        out.push_back(s.to_string());
    }
    return out;
}

struct TopicSource {
    Topic topic;
    Subnet subnet;
};

inline Outcome<TopicSource> parse_topic_source(std::string_view topic_text,
                                               std::string_view subnet_text) {
    auto topic = decode_topic(topic_text);
    if (!topic) {
        return unexpected(std::move(topic.error()));
    }
    auto subnet = Subnet::parse(subnet_text);
    if (!subnet) {
        return unexpected(service_error(Fault::bad_subnet));
    }
    return TopicSource{std::move(*topic), *subnet};
}

template <class NodeT>
Outcome<void> add_topic_source(const NodeT& node, std::string_view topic_text,
                               std::string_view subnet_text) {
    auto source = parse_topic_source(topic_text, subnet_text);
    if (!source) {
        return unexpected(std::move(source.error()));
    }
    node.add_topic_whitelist_src(source->topic, source->subnet);
    return {};
}

template <class NodeT>
Outcome<void> remove_topic_source(const NodeT& node, std::string_view topic_text,
                                  std::string_view subnet_text) {
    auto source = parse_topic_source(topic_text, subnet_text);
    if (!source) {
        return unexpected(std::move(source.error()));
    }
    node.remove_topic_whitelist_src(source->topic, source->subnet);
    return {};
}

template <class NodeT>
Outcome<api::OrderedJson> topic_forward_socket(const NodeT& node, std::string_view topic_text) {
    auto topic = decode_topic(topic_text);
    if (!topic) {
        return unexpected(std::move(topic.error()));
    }
    auto path = node.get_topic_forward_socket(*topic);
    return api::forward_socket_json(path ? std::optional<std::string>(path->native())
                                         : std::nullopt);
}

// Only a configured topic has a socket to set, and only an absolute path names one
// unambiguously for the daemon.
template <class NodeT>
Outcome<void> set_topic_forward_socket(const NodeT& node, std::string_view topic_text,
                                       std::string socket_path) {
    auto topic = decode_topic(topic_text);
    if (!topic) {
        return unexpected(std::move(topic.error()));
    }
    std::filesystem::path path(std::move(socket_path));
    if (!path.is_absolute()) {
        return unexpected(
            service_error(Fault::relative_socket, "forward socket must be an absolute path"));
    }
    if (!node.topic_allowed_sources(*topic)) {
        return unexpected(service_error(Fault::topic_not_configured));
    }
    node.set_topic_forward_socket(*topic, std::move(path));
    return {};
}

template <class NodeT>
Outcome<void> remove_topic_forward_socket(const NodeT& node, std::string_view topic_text) {
    auto topic = decode_topic(topic_text);
    if (!topic) {
        return unexpected(std::move(topic.error()));
    }
    if (!node.topic_allowed_sources(*topic)) {
        return unexpected(service_error(Fault::topic_not_configured));
    }
    node.set_topic_forward_socket(*topic, std::nullopt);
    return {};
}

}  // namespace ravelnet::detail::service

// The topic configuration: default action, allowed topics, their sources and forward sockets.
#include "ravelnet/api/topics.hpp"
#include "handlers.hpp"
#include "ravelnet/api/base64.hpp"
#include "ravelnet/node.hpp"

namespace ravelnet::detail {

namespace {

// The {topic} parameter as base64; none when it does not decode (answered 400, no body).
std::optional<Topic> path_topic(const HttpRequest& request) {
    auto topic = api::base64::decode(path_param(request, "topic"));
    if (!topic) {
        return std::nullopt;
    }
    return std::move(*topic);
}

}  // namespace

HttpResponse get_default_topic_action(const ServerState& state, const HttpRequest&) {
    kMessageLog.debug("Getting default topic action");
    const api::DefaultTopicActionResponse answer{state.node->unconfigure_topic_action()};
    return json_answer(answer);
}

HttpResponse set_default_topic_action(const ServerState& state, const HttpRequest& request) {
    auto body = json_body<api::DefaultTopicActionRequest>(request);
    if (!body) {
        return std::move(body.error());
    }
    kMessageLog.debug({{"accept", body->accept}}, "Setting default topic action");
    state.node->accept_unconfigured_topic(body->accept);
    return HttpResponse::empty(204);
}

HttpResponse get_topics(const ServerState& state, const HttpRequest&) {
    kMessageLog.debug("Getting all whitelisted topics");
    return json_answer(api::topics_json(state.node->topics()));
}

HttpResponse add_topic(const ServerState& state, const HttpRequest& request) {
    auto body = json_body<std::vector<std::uint8_t>>(request);
    if (!body) {
        return std::move(body.error());
    }
    kMessageLog.debug("Adding topic to whitelist");
    state.node->add_topic_whitelist(*body);
    return HttpResponse::empty(201);
}

HttpResponse remove_topic(const ServerState& state, const HttpRequest& request) {
    kMessageLog.debug("Removing topic from whitelist");
    auto topic = path_topic(request);
    if (!topic) {
        return HttpResponse::empty(400);
    }
    state.node->remove_topic_whitelist(*topic);
    return HttpResponse::empty(204);
}

HttpResponse get_topic_sources(const ServerState& state, const HttpRequest& request) {
    kMessageLog.debug("Getting sources for topic");
    auto topic = path_topic(request);
    if (!topic) {
        return HttpResponse::empty(400);
    }
    auto sources = state.node->topic_allowed_sources(*topic);
    if (!sources) {
        return HttpResponse::empty(404);
    }
    api::OrderedJson j = api::OrderedJson::array();
    for (const auto& s : *sources) {
        j.push_back(s.to_string());
    }
    return json_answer(j);
}

HttpResponse add_topic_source(const ServerState& state, const HttpRequest& request) {
    auto body = json_body<api::TopicSourceRequest>(request);
    if (!body) {
        return std::move(body.error());
    }
    kMessageLog.debug("Adding source to topic whitelist");
    auto topic = path_topic(request);
    if (!topic) {
        return HttpResponse::empty(400);
    }
    auto subnet = Subnet::parse(body->subnet);
    if (!subnet) {
        return HttpResponse::empty(400);
    }
    state.node->add_topic_whitelist_src(*topic, *subnet);
    return HttpResponse::empty(201);
}

HttpResponse remove_topic_source(const ServerState& state, const HttpRequest& request) {
    kMessageLog.debug("Removing source from topic whitelist");
    auto topic = path_topic(request);
    if (!topic) {
        return HttpResponse::empty(400);
    }
    auto subnet = Subnet::parse(path_param(request, "subnet"));
    if (!subnet) {
        return HttpResponse::empty(400);
    }
    state.node->remove_topic_whitelist_src(*topic, *subnet);
    return HttpResponse::empty(204);
}

HttpResponse get_topic_forward_socket(const ServerState& state, const HttpRequest& request) {
    kMessageLog.debug("Getting forward socket for topic");
    auto topic = path_topic(request);
    if (!topic) {
        return HttpResponse::empty(400);
    }
    auto path = state.node->get_topic_forward_socket(*topic);
    return json_answer(
        api::forward_socket_json(path ? std::optional<std::string>(path->native()) : std::nullopt));
}

HttpResponse set_topic_forward_socket(const ServerState& state, const HttpRequest& request) {
    auto body = json_body<api::TopicForwardSocketRequest>(request);
    if (!body) {
        return std::move(body.error());
    }
    kMessageLog.debug("Setting forward socket for topic");
    auto topic = path_topic(request);
    if (!topic) {
        return HttpResponse::empty(400);
    }
    // Only a configured topic has a socket to set, and only an absolute path names one
    // unambiguously for the daemon.
    std::filesystem::path path(body->socket_path);
    if (!path.is_absolute()) {
        return HttpResponse::text(400, "forward socket must be an absolute path");
    }
    if (!state.node->topic_allowed_sources(*topic)) {
        return HttpResponse::empty(404);
    }
    state.node->set_topic_forward_socket(*topic, std::move(path));
    return HttpResponse::empty(204);
}

HttpResponse remove_topic_forward_socket(const ServerState& state, const HttpRequest& request) {
    kMessageLog.debug("Removing forward socket for topic");
    auto topic = path_topic(request);
    if (!topic) {
        return HttpResponse::empty(400);
    }
    if (!state.node->topic_allowed_sources(*topic)) {
        return HttpResponse::empty(404);
    }
    state.node->set_topic_forward_socket(*topic, std::nullopt);
    return HttpResponse::empty(204);
}

}  // namespace ravelnet::detail

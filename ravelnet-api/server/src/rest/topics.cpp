// The topic configuration: default action, allowed topics, their sources and forward sockets.
#include "../service/topics.hpp"
#include "handlers.hpp"
#include "ravelnet/node.hpp"

namespace ravelnet::detail {

namespace {

HttpResponse done_answer(const service::Outcome<void>& done, unsigned status) {
    if (!done) {
        return error_answer(done.error());
    }
    return HttpResponse::empty(status);
}

}  // namespace

HttpResponse get_default_topic_action(const ServerState& state, const HttpRequest&) {
    kMessageLog.debug("Getting default topic action");
    const api::DefaultTopicActionResponse answer{service::default_topic_action(*state.node)};
    return json_answer(answer);
}

HttpResponse set_default_topic_action(const ServerState& state, const HttpRequest& request) {
    auto body = json_body<api::DefaultTopicActionRequest>(request);
    if (!body) {
        return std::move(body.error());
    }
    kMessageLog.debug({{"accept", body->accept}}, "Setting default topic action");
    service::set_default_topic_action(*state.node, body->accept);
    return HttpResponse::empty(204);
}

HttpResponse get_topics(const ServerState& state, const HttpRequest&) {
    kMessageLog.debug("Getting all whitelisted topics");
    return json_answer(service::topics(*state.node));
}

HttpResponse add_topic(const ServerState& state, const HttpRequest& request) {
    auto body = json_body<std::vector<std::uint8_t>>(request);
    if (!body) {
        return std::move(body.error());
    }
    kMessageLog.debug("Adding topic to whitelist");
    service::add_topic(*state.node, *body);
    return HttpResponse::empty(201);
}

HttpResponse remove_topic(const ServerState& state, const HttpRequest& request) {
    kMessageLog.debug("Removing topic from whitelist");
    return done_answer(service::remove_topic(*state.node, path_param(request, "topic")), 204);
}

HttpResponse get_topic_sources(const ServerState& state, const HttpRequest& request) {
    kMessageLog.debug("Getting sources for topic");
    auto sources = service::topic_sources(*state.node, path_param(request, "topic"));
    if (!sources) {
        return error_answer(sources.error());
    }
    return json_answer(service::json_list(*sources));
}

HttpResponse add_topic_source(const ServerState& state, const HttpRequest& request) {
    auto body = json_body<api::TopicSourceRequest>(request);
    if (!body) {
        return std::move(body.error());
    }
    kMessageLog.debug("Adding source to topic whitelist");
    return done_answer(
        service::add_topic_source(*state.node, path_param(request, "topic"), body->subnet), 201);
}

HttpResponse remove_topic_source(const ServerState& state, const HttpRequest& request) {
    kMessageLog.debug("Removing source from topic whitelist");
    return done_answer(service::remove_topic_source(*state.node, path_param(request, "topic"),
                                                    path_param(request, "subnet")),
                       204);
}

HttpResponse get_topic_forward_socket(const ServerState& state, const HttpRequest& request) {
    kMessageLog.debug("Getting forward socket for topic");
    auto socket = service::topic_forward_socket(*state.node, path_param(request, "topic"));
    if (!socket) {
        return error_answer(socket.error());
    }
    return json_answer(*socket);
}

HttpResponse set_topic_forward_socket(const ServerState& state, const HttpRequest& request) {
    auto body = json_body<api::TopicForwardSocketRequest>(request);
    if (!body) {
        return std::move(body.error());
    }
    kMessageLog.debug("Setting forward socket for topic");
    return done_answer(service::set_topic_forward_socket(*state.node, path_param(request, "topic"),
                                                         std::move(body->socket_path)),
                       204);
}

HttpResponse remove_topic_forward_socket(const ServerState& state, const HttpRequest& request) {
    kMessageLog.debug("Removing forward socket for topic");
    return done_answer(
        service::remove_topic_forward_socket(*state.node, path_param(request, "topic")), 204);
}

}  // namespace ravelnet::detail

#pragma once
// The management calls that REST and JSON-RPC share: each takes the node (a template parameter,
// so the calls can run on a stand-in) and returns the wire records, or one of these errors.
// Each server maps the errors to its own answers: REST to statuses and bodies, JSON-RPC to its
// codes. Reading requests and logging their events stays with the servers.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ravelnet/api/json.hpp"
#include "ravelnet/result.hpp"

namespace ravelnet::detail::service {

enum class Fault {
    bad_endpoint,    // detail: the parser's text
    peer_exists,     // detail: the REST answer's text
    peer_missing,    // detail: the REST answer's text
    bad_ip,          // detail: the reader's text
    pubkey_unknown,  // no node owns the address
    bad_message_id,  // detail: the parser's text
    message_unknown,
    inbox_message_unknown,  // no message with this id is in the inbox
    push_refused,           // the stack would not take the message
    message_too_large,      // a payload over the stack's limit
    reply_closed,           // the stack let go of the reply it was waiting for
    bad_topic,              // not base64; detail: the decoder's text
    bad_subnet,
    topic_not_configured,
    relative_socket,  // detail: the answer's text
};

struct ServiceError {
    Fault fault;
    std::string detail;
};

template <class T>
using Outcome = Result<T, ServiceError>;

inline ServiceError service_error(Fault fault, std::string detail = {}) {
    return ServiceError{fault, std::move(detail)};
}

template <class NodeT>
using NodeHandle = std::shared_ptr<NodeT>;

// Records as a JSON array, in their order.
template <class T>
api::OrderedJson json_list(const std::vector<T>& items) {
    api::OrderedJson out = api::OrderedJson::array();
    for (const auto& item : items) {
        out.push_back(api::OrderedJson(item));
    }
    return out;
}

}  // namespace ravelnet::detail::service

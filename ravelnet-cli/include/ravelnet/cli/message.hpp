#pragma once
// The `message` subcommands: send a message (and wait for its reply) and receive one through
// a running daemon's message endpoints.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "ravelnet/api/message.hpp"
#include "ravelnet/cli/output.hpp"
#include "ravelnet/endpoint.hpp"
#include "ravelnet/result.hpp"

namespace ravelnet::cli {

// How long the daemon waits for a reply or a message when no time-out is given: 365 days.
inline constexpr std::uint64_t kDefaultWaitSeconds = 31536000;
// The longest topic a receive filters on.
inline constexpr std::size_t kMaxTopicLength = 255;

struct SendMessageArgs {
    bool wait = false;                     // wait for the reply
    std::optional<std::uint64_t> timeout;  // seconds the daemon waits for it (with `wait` only)
    std::optional<std::string> topic;      // sent as its bytes
    std::optional<std::filesystem::path> msg_path;  // the payload file; wins over `message`
    std::optional<std::string> reply_to;            // id of the message answered
    std::string destination;  // 64 hex digits of a public key, or an address in 400::/7
    std::optional<std::string> message;
};

struct ReceiveMessageArgs {
    std::optional<std::uint64_t> timeout;           // seconds the daemon waits for a message
    std::optional<std::string> topic;               // only messages with this topic
    std::optional<std::filesystem::path> msg_path;  // where the payload is written
    bool raw = false;                               // print the bare payload
};

// POST /api/v1/messages (or /api/v1/messages/reply/{id} with `reply_to`); prints the id of the
// message sent, or with `wait` the reply, as one line of compact JSON. A 204 answer prints
// nothing. An error status fails; a reply that did not come in time (408) still prints the id.
Result<void, Error> send_msg(const SocketAddr& api_addr, const SendMessageArgs& args,
                             std::ostream& out);

// GET /api/v1/messages?timeout=N[&topic=...]; prints the message as one line of compact JSON,
// or with `raw` its payload bytes and a line break. With `msg_path` the payload goes to that
// file instead (and `raw` then prints nothing). No message within the time-out (204) prints
// nothing and succeeds; an error status fails.
Result<void, Error> recv_msg(const SocketAddr& api_addr, const ReceiveMessageArgs& args,
                             std::ostream& out);

// A destination as the send subcommand takes it: exactly 64 characters are a hex public key
// ("Invalid hex encoded public key"), anything else an IP address ("Invalid IPv6 address")
// inside 400::/7 ("IPv6 address is not part of the ravelnet subnet").
Result<api::MessageDestination, Error> parse_destination(std::string_view text);

// The printed form of a received message: topic and payload as text when they are UTF-8.
CliMessage to_cli_message(api::MessageReceiveInfo info);

}  // namespace ravelnet::cli

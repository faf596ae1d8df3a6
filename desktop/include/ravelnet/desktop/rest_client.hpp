#pragma once
// The desktop client's REST client of one daemon. A small value: the base address and the
// request settings; a new one is built for every command and poll cycle, and every request
// opens its own loopback connection.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ravelnet/api/http_client.hpp"
#include "ravelnet/desktop/error.hpp"
#include "ravelnet/desktop/records.hpp"

namespace ravelnet::desktop {

// Total limit of one request (connecting, sending and waiting for the answer).
inline constexpr std::chrono::milliseconds kRequestTimeout{10'000};
// Limit for establishing the TCP connection.
inline constexpr std::chrono::milliseconds kConnectTimeout{3'000};

// Percent-encodes one path segment: only the unreserved characters of RFC 3986 (letters,
// digits, "-", ".", "_", "~") stay; every other byte becomes %XX with upper-case digits.
std::string url_encode_path_segment(std::string_view text);

// A status from 200 to 299 is success; any other gives DaemonHttpStatus with the body text.
AppResult<void> check_status(const api::HttpClientResponse& response);

// check_status, then the body decoded as one T.
template <class T>
AppResult<T> parse(const api::HttpClientResponse& response) {
    if (auto s = check_status(response); !s) {
        return app_fail(std::move(s.error()));
    }
    auto r = api::from_json_text<T>(response.body);
    if (!r) {
        return app_fail(AppError::http("error decoding response body: " + r.error().to_string()));
    }
    return std::move(*r);
}

class RavelnetClient {
  public:
    // `base` is kept as given ("http://127.0.0.1:8989"), neither validated nor normalised.
    explicit RavelnetClient(std::string base) : base_(std::move(base)) {}

    const std::string& base_url() const noexcept { return base_; }
    // base, "/api/v1", path.
    std::string url(std::string_view path) const;

    // One request to an API path; transport failures are Http.
    AppResult<api::HttpClientResponse> send(std::string_view method, std::string_view path,
                                            const std::optional<Json>& body = std::nullopt,
                                            std::chrono::milliseconds timeout = kRequestTimeout,
                                            std::string_view query = {}) const;

    // GET /admin with only its status judged: the start sequence's health check.
    AppResult<void> health() const;

    AppResult<NodeInfo> node_info() const;
    AppResult<std::vector<PeerInfo>> list_peers() const;
    AppResult<void> add_peer(const std::string& endpoint) const;
    AppResult<void> remove_peer(std::string_view endpoint) const;
    AppResult<PubkeyLookup> lookup_pubkey(std::string_view ip) const;

    AppResult<std::vector<Route>> routes_selected() const;
    AppResult<std::vector<Route>> routes_fallback() const;
    AppResult<std::vector<QueriedSubnet>> routes_queried() const;
    // The three route lists, requested concurrently; the first failure is the result.
    AppResult<RoutesSnapshot> routes_snapshot() const;

    AppResult<PushMessageReceipt> send_message(const PushMessageBody& body) const;
    // The daemon accepts a reply with 204 and no body: that gives null; a body is read as a
    // receipt.
    AppResult<Json> reply_message(std::string_view id, const PushMessageBody& body) const;
    AppResult<MessageStatus> message_status(std::string_view id) const;
    // Without `peek` the message is taken by its id once its answer was read in full.
    AppResult<std::optional<IncomingMessage>> pop_message(
        bool peek, std::uint64_t timeout_seconds,
        const std::optional<std::string>& topic = std::nullopt) const;

    AppResult<DefaultAction> topics_default_get() const;
    AppResult<void> topics_default_set(bool accept) const;
    AppResult<std::vector<std::string>> topics_list() const;
    // `topic_b64` must already be trimmed; its bytes are sent as a JSON array of numbers.
    AppResult<void> topic_add(std::string_view topic_b64) const;
    AppResult<void> topic_remove(std::string_view topic_b64) const;
    AppResult<std::vector<std::string>> topic_sources_list(std::string_view topic_b64) const;
    AppResult<void> topic_source_add(std::string_view topic_b64, const std::string& subnet) const;
    AppResult<void> topic_source_remove(std::string_view topic_b64, std::string_view subnet) const;
    AppResult<Json> topic_forward_get(std::string_view topic_b64) const;
    AppResult<void> topic_forward_set(std::string_view topic_b64,
                                      const std::string& socket_path) const;
    AppResult<void> topic_forward_remove(std::string_view topic_b64) const;

  private:
    template <class T>
    AppResult<T> get(std::string_view path) const;
    AppResult<std::optional<IncomingMessage>> peek_message(
        std::uint64_t timeout_seconds, const std::optional<std::string>& topic) const;
    AppResult<void> call(std::string_view method, std::string_view path,
                         const std::optional<Json>& body = std::nullopt) const;

    std::string base_;
};

// The segment of a topic or subnet text in a path (the same rule as url_encode_path_segment).
inline std::string encode_segment(std::string_view text) {
    return url_encode_path_segment(text);
}

}  // namespace ravelnet::desktop

/*
 * Turns typed calls into blocking HTTP requests to the daemon's REST API and turns the answers
 * into values or an AppError. Requests all pass through send(), which reports only transport
 * failures and returns a response of whatever status. get() and call() build on it: the first
 * hands the response to parse, the second checks the status and drops the body. Methods for which
 * one status or an empty body has its own meaning, such as a peek, a pop or a reply, use send()
 * directly and judge the response themselves. The route snapshot alone starts threads, and these
 * share one mutex-guarded join object.
 */
#include "ravelnet/desktop/rest_client.hpp"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "ravelnet/api/base64.hpp"

namespace ravelnet::desktop {

// Keeps letters, digits and "-._~" and writes each other byte as "%" with two upper-case hex
// digits, so "a/b" becomes "a%2Fb" and stays one path segment. It also serves for the topic value
// in a query string.
std::string url_encode_path_segment(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // A plain char may be signed; without the cast, a byte such as 0xC3 could give a negative
        // index into kHex. As unsigned it gives 0xC3 >> 4 = 12 and 0xC3 & 0x0F = 3, hence "%C3".
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (keep) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

// Only 200 to 299 counts as success, so a redirect is an error too. The error carries the response
// body, which keeps the daemon's own explanation for the user.
AppResult<void> check_status(const api::HttpClientResponse& response) {
    if (response.status >= 200 && response.status <= 299) {
        return {};
    }
    return app_fail(
        AppError::daemon_http_status(static_cast<std::uint16_t>(response.status), response.body));
}

std::string RavelnetClient::url(std::string_view path) const {
    std::string out = base_;
    out += "/api/v1";
    out += path;
    return out;
}

AppResult<api::HttpClientResponse> RavelnetClient::send(std::string_view method,
                                                        std::string_view path,
                                                        const std::optional<Json>& body,
                                                        std::chrono::milliseconds timeout,
                                                        std::string_view query) const {
    // Success here means that a response arrived: a 404 or 500 is returned as a value, and the
    // caller must look at the status. The query is appended as it stands, so its values have to be
    // escaped beforehand.
    std::string target = url(path);
    if (!query.empty()) {
        target += '?';
        target += query;
    }
    // Stays empty without a body, which keeps "no body" distinct from a body holding JSON null.
    std::optional<std::string> text;
    if (body) {
        text = api::to_json_text(*body);
    }
    auto r = api::http_request(method, target, text, timeout, kConnectTimeout);
    if (!r) {
        return app_fail(AppError::http(r.error().message));
    }
    return std::move(*r);
}

template <class T>
AppResult<T> RavelnetClient::get(std::string_view path) const {
    auto r = send("GET", path);
    if (!r) {
        return app_fail(std::move(r.error()));
    }
    return parse<T>(*r);
}

// For requests whose answer matters only by its status; the body of a successful answer is
// discarded unread.
AppResult<void> RavelnetClient::call(std::string_view method, std::string_view path,
                                     const std::optional<Json>& body) const {
    auto r = send(method, path, body);
    if (!r) {
        return app_fail(std::move(r.error()));
    }
    return check_status(*r);
}

// Asks the same endpoint as node_info() but never parses the answer, so a daemon whose body cannot
// be read as NodeInfo still counts as healthy.
AppResult<void> RavelnetClient::health() const {
    return call("GET", "/admin");
}

AppResult<NodeInfo> RavelnetClient::node_info() const {
    return get<NodeInfo>("/admin");
}

AppResult<std::vector<PeerInfo>> RavelnetClient::list_peers() const {
    return get<std::vector<PeerInfo>>("/admin/peers");
}

AppResult<void> RavelnetClient::add_peer(const std::string& endpoint) const {
    return call("POST", "/admin/peers", Json(AddPeerBody{endpoint}));
}

AppResult<void> RavelnetClient::remove_peer(std::string_view endpoint) const {
    return call("DELETE", "/admin/peers/" + url_encode_path_segment(endpoint));
}

AppResult<PubkeyLookup> RavelnetClient::lookup_pubkey(std::string_view ip) const {
    // Percent-encoded like every other text placed in a path: an address needs no escaping
    // (the server decodes %3A back to ":"), and no other text can reach another endpoint
    // through "/" or "..".
    return get<PubkeyLookup>("/pubkey/" + url_encode_path_segment(ip));
}

AppResult<std::vector<Route>> RavelnetClient::routes_selected() const {
    return get<std::vector<Route>>("/admin/routes/selected");
}

AppResult<std::vector<Route>> RavelnetClient::routes_fallback() const {
    return get<std::vector<Route>>("/admin/routes/fallback");
}

AppResult<std::vector<QueriedSubnet>> RavelnetClient::routes_queried() const {
    return get<std::vector<QueriedSubnet>>("/admin/routes/queried");
}

namespace {

// The joint state of the three route requests. Each request runs on its own thread and keeps
// this alive; the caller stops waiting at the first failure and leaves the others to finish
// unread (each is bounded by the request time limit).
struct SnapshotJoin {
    // Guards pending, error and snapshot, which the request threads write and the waiting caller
    // reads.
    std::mutex mutex;
    std::condition_variable done;
    // Must equal the number of run() calls in routes_snapshot(). With one call fewer it would stop
    // at 1, and a wait without an error would never end.
    int pending = 3;
    // The first failure wins; later ones are dropped.
    std::optional<AppError> error;
    RoutesSnapshot snapshot;

    template <class T, class F>
    void run(std::shared_ptr<SnapshotJoin> self, F request, std::vector<T> RoutesSnapshot::*slot) {
        // The thread is detached, so its own shared_ptr is what keeps the mutex and the slots
        // alive after the caller has returned.
        std::thread([self = std::move(self), request = std::move(request), slot] {
            auto r = request();
            // Locked only after the request has finished. Taken earlier, the lock would make the
            // three requests run one after another.
            std::lock_guard lock(self->mutex);
            if (r) {
                self->snapshot.*slot = std::move(*r);
            } else if (!self->error) {
                self->error = std::move(r.error());
            }
            // Counted down for failures as well, and after the result is stored under the same
            // lock, so a waiter that sees 0 also sees every slot or the error.
            --self->pending;
            self->done.notify_all();
        }).detach();
    }
};

}  // namespace

AppResult<RoutesSnapshot> RavelnetClient::routes_snapshot() const {
    auto join = std::make_shared<SnapshotJoin>();
    // The threads get copies of the client because they may still be running after an early
    // return, when this object could already be gone.
    const RavelnetClient client = *this;
    join->run(
        join, [client] { return client.routes_selected(); }, &RoutesSnapshot::selected);
    join->run(
        join, [client] { return client.routes_fallback(); }, &RoutesSnapshot::fallback);
    join->run(
        join, [client] { return client.routes_queried(); }, &RoutesSnapshot::queried);
    std::unique_lock lock(join->mutex);
    // Wakes for good on the first error or when all three are in. The predicate is tested before
    // sleeping, so a notification sent before this line is not lost.
    join->done.wait(lock, [&] { return join->pending == 0 || join->error.has_value(); });
    // Looked at before the snapshot, because pending can be 0 with an error set, for example when
    // the last request is the one that failed.
    if (join->error) {
        return app_fail(*join->error);
    }
    return join->snapshot;
}

AppResult<PushMessageReceipt> RavelnetClient::send_message(const PushMessageBody& body) const {
    auto r = send("POST", "/messages", Json(body));
    if (!r) {
        return app_fail(std::move(r.error()));
    }
    return parse<PushMessageReceipt>(*r);
}

AppResult<Json> RavelnetClient::reply_message(std::string_view id,
                                              const PushMessageBody& body) const {
    auto r = send("POST", "/messages/reply/" + url_encode_path_segment(id), Json(body));
    if (!r) {
        return app_fail(std::move(r.error()));
    }
    // Has to precede the empty-body test: an error answer without a body would otherwise be
    // returned as a successful null.
    if (auto s = check_status(*r); !s) {
        return app_fail(std::move(s.error()));
    }
    if (r->body.empty()) {
        return Json(nullptr);
    }
    // Parsed into the receipt type and converted back, so a malformed receipt becomes an error
    // instead of reaching the caller as arbitrary JSON.
    auto receipt = parse<PushMessageReceipt>(*r);
    if (!receipt) {
        return app_fail(std::move(receipt.error()));
    }
    return Json(*receipt);
}

AppResult<MessageStatus> RavelnetClient::message_status(std::string_view id) const {
    return get<MessageStatus>("/messages/status/" + url_encode_path_segment(id));
}

AppResult<std::optional<IncomingMessage>> RavelnetClient::pop_message(
    bool peek, std::uint64_t timeout_seconds, const std::optional<std::string>& topic) const {
    // A pop looks first and takes the message by its id once it arrived here in full: an
    // answer lost on the way (a time-out, a dropped connection) leaves it in the inbox.
    auto found = peek_message(timeout_seconds, topic);
    // An error, an empty inbox and a mere peek all end here without deleting anything.
    if (!found || !*found || peek) {
        return found;
    }
    auto r = send("DELETE", "/messages/" + url_encode_path_segment((*found)->id), std::nullopt);
    if (!r) {
        return app_fail(std::move(r.error()));
    }
    if (r->status == 404) {
        // Another reader took it meanwhile: it is that reader's.
        return std::optional<IncomingMessage>();
    }
    if (auto s = check_status(*r); !s) {
        return app_fail(std::move(s.error()));
    }
    return found;
}

AppResult<std::optional<IncomingMessage>> RavelnetClient::peek_message(
    std::uint64_t timeout_seconds, const std::optional<std::string>& topic) const {
    std::string query = "peek=true&timeout=" + std::to_string(timeout_seconds);
    if (topic) {
        query += "&topic=" + url_encode_path_segment(*topic);
    }
    // The daemon may hold the answer for `timeout` seconds; allow 5 more, and never less than
    // 15. Bounded so that the millisecond count cannot overflow.
    constexpr std::uint64_t kMaxSeconds = 1'000'000'000;
    // The clamp comes before the addition, since the largest 64-bit value plus 5 would wrap round
    // to 4. A timeout of 0 or 10 gives 15 seconds, and 60 gives 65, that is 65000 ms.
    const std::uint64_t limit =
        std::max<std::uint64_t>(std::min(timeout_seconds, kMaxSeconds) + 5, 15);
    auto r = send("GET", "/messages", std::nullopt,
                  std::chrono::milliseconds(static_cast<std::int64_t>(limit) * 1000), query);
    if (!r) {
        return app_fail(std::move(r.error()));
    }
    // Means no message arrived in time. 204 also lies within the range check_status accepts, so it
    // is sorted out first; an empty body with another success status is treated alike below.
    if (r->status == 204) {
        return std::optional<IncomingMessage>();
    }
    if (auto s = check_status(*r); !s) {
        return app_fail(std::move(s.error()));
    }
    if (r->body.empty()) {
        return std::optional<IncomingMessage>();
    }
    auto m = api::from_json_text<IncomingMessage>(r->body);
    if (!m) {
        return app_fail(
            AppError::other("failed to parse incoming message: " + m.error().to_string()));
    }
    return std::optional<IncomingMessage>(std::move(*m));
}

AppResult<DefaultAction> RavelnetClient::topics_default_get() const {
    return get<DefaultAction>("/messages/topics/default");
}

AppResult<void> RavelnetClient::topics_default_set(bool accept) const {
    return call("PUT", "/messages/topics/default", Json(DefaultActionBody{accept}));
}

AppResult<std::vector<std::string>> RavelnetClient::topics_list() const {
    return get<std::vector<std::string>>("/messages/topics");
}

AppResult<void> RavelnetClient::topic_add(std::string_view topic_b64) const {
    // Text that is not base64 is refused without a request. The body is the decoded topic as an
    // array of byte values: "aGk=" is sent as [104,105].
    auto bytes = api::base64::decode(topic_b64);
    if (!bytes) {
        return app_fail(
            AppError::invalid_argument("topic is not valid base64: " + bytes.error().to_string()));
    }
    Json body = Json::array();
    for (const auto b : *bytes) {
        body.push_back(b);
    }
    return call("POST", "/messages/topics", body);
}

namespace {
// The common prefix of the per-topic endpoints. Callers append "/sources" or "/forward" behind it,
// so the topic has to remain a single segment.
std::string topic_path(std::string_view topic_b64) {
    return "/messages/topics/" + encode_segment(topic_b64);
}
}  // namespace

AppResult<void> RavelnetClient::topic_remove(std::string_view topic_b64) const {
    return call("DELETE", topic_path(topic_b64));
}

AppResult<std::vector<std::string>> RavelnetClient::topic_sources_list(
    std::string_view topic_b64) const {
    return get<std::vector<std::string>>(topic_path(topic_b64) + "/sources");
}

AppResult<void> RavelnetClient::topic_source_add(std::string_view topic_b64,
                                                 const std::string& subnet) const {
    return call("POST", topic_path(topic_b64) + "/sources", Json(SourceBody{subnet}));
}

AppResult<void> RavelnetClient::topic_source_remove(std::string_view topic_b64,
                                                    std::string_view subnet) const {
    return call("DELETE", topic_path(topic_b64) + "/sources/" + encode_segment(subnet));
}

AppResult<Json> RavelnetClient::topic_forward_get(std::string_view topic_b64) const {
    auto r = send("GET", topic_path(topic_b64) + "/forward");
    if (!r) {
        return app_fail(std::move(r.error()));
    }
    // Checked before parsing, so that a plain-text error body is reported as an HTTP status and
    // not as a decoding failure.
    if (auto s = check_status(*r); !s) {
        return app_fail(std::move(s.error()));
    }
    auto doc = api::JsonDocument::parse(r->body);
    if (!doc) {
        return app_fail(AppError::http("error decoding response body: " + doc.error().to_string()));
    }
    Json v = doc->root().to_json();
    // The result is null or a string in every case. Any other JSON is returned as its text, so the
    // number 5 becomes the string "5".
    if (v.is_null() || v.is_string()) {
        return v;
    }
    return Json(api::to_json_text(v));
}

AppResult<void> RavelnetClient::topic_forward_set(std::string_view topic_b64,
                                                  const std::string& socket_path) const {
    return call("PUT", topic_path(topic_b64) + "/forward", Json(ForwardBody{socket_path}));
}

AppResult<void> RavelnetClient::topic_forward_remove(std::string_view topic_b64) const {
    return call("DELETE", topic_path(topic_b64) + "/forward");
}

}  // namespace ravelnet::desktop

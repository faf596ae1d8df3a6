// The HTTP/1.1 and WebSocket machinery of the management servers. This is the only file of the
// library that includes Boost.Beast: it is slow to compile and nothing else needs it.
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <tuple>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "ravelnet/accept_backoff.hpp"
#include "ravelnet/api/http_server.hpp"
#include "ravelnet/event_loops.hpp"
#include "ravelnet/log.hpp"

namespace ravelnet::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using api::HttpRequest;
using api::HttpResponse;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t header_limit = 16 * 1024;
// Bounds the time and the bytes spent reading what a client still sends after we decided to
// close (so that closing does not reset the connection before the client read our answer).
constexpr auto drain_time = std::chrono::seconds(1);
constexpr std::size_t drain_bytes = 1024 * 1024;
// The least a take waits before it looks at its client (see client_takes).
constexpr auto take_pause = std::chrono::milliseconds(10);
// A WebSocket session stops reading while this many of its messages are being handled or
// their replies wait to be written: a client that sends without reading cannot make the
// server buffer without bound.
constexpr std::size_t max_ws_pending = 128;

using WsStream = websocket::stream<beast::tcp_stream>;

}  // namespace

struct HttpConnection;

// A WebSocket session's right to take: one call at a time has it, from its take until its
// reply was written (or dropped), so that concurrent pops on one session do not all take
// before the client read the first answer.
struct WsTakePass {
    explicit WsTakePass(std::shared_ptr<HttpConnection> conn);
    WsTakePass(const WsTakePass&) = delete;
    WsTakePass& operator=(const WsTakePass&) = delete;
    ~WsTakePass();
    std::shared_ptr<HttpConnection> c;
};

// A reply waiting to be written, with the take pass of its call (if it took one).
struct WsPending {
    api::WebSocketReply reply;
    std::shared_ptr<WsTakePass> pass;
};

// One accepted connection. Touched only on its own strand (the socket's executor).
struct HttpConnection {
    explicit HttpConnection(tcp::socket socket)
        : executor(socket.get_executor()), http(std::move(socket)) {}

    beast::tcp_stream& lowest() { return ws ? beast::get_lowest_layer(*ws) : *http; }

    const asio::any_io_executor executor;  // the connection's strand
    std::optional<beast::tcp_stream> http;
    std::unique_ptr<WsStream> ws;
    bool busy = false;           // a request is being handled
    bool stopping = false;       // the server stops: finish the current request, then close
    bool close_started = false;  // a WebSocket close was sent

    // WebSocket sessions: messages are handled concurrently, so a slow call does not hold up
    // the ones sent after it. Their replies queue here and go out one at a time, because a
    // WebSocket stream takes only one write at a time.
    std::size_t ws_calls = 0;  // messages being handled
    std::deque<WsPending> ws_replies;
    bool ws_writing = false;
    bool ws_taking = false;  // a call holds the take pass
    // When an answer that handed something over (a message) was last written.
    std::chrono::steady_clock::time_point last_hand_over{};
    // Wakes the calls waiting for the take pass.
    std::optional<asio::steady_timer> ws_take_wake;
    // Cancels the calls in flight when the client goes away, so that their waits end with it.
    std::list<asio::cancellation_signal> ws_cancels;
    bool ws_gone = false;  // the client closed or reset the session
    // Wakes the session's read loop when a call or a write ends.
    std::optional<asio::steady_timer> ws_wake;

    bool idle() const { return !busy && ws_calls == 0 && !ws_writing && ws_replies.empty(); }
    void wake() {
        if (ws_wake) {
            ws_wake->cancel();
        }
    }
};

WsTakePass::WsTakePass(std::shared_ptr<HttpConnection> conn) : c(std::move(conn)) {
    c->ws_taking = true;
}

WsTakePass::~WsTakePass() {
    c->ws_taking = false;
    if (c->ws_take_wake) {
        c->ws_take_wake->cancel();
    }
}

struct HttpServerState : std::enable_shared_from_this<HttpServerState> {
    HttpServerState(asio::any_io_executor ex, api::HttpRouter r, api::HttpServerOptions o)
        : executor(ex),
          strand(asio::make_strand(ex)),
          acceptor(strand),
          grace_timer(strand),
          router(std::move(r)),
          options(std::move(o)) {}

    asio::any_io_executor executor;
    asio::strand<asio::any_io_executor> strand;  // acceptor and grace timer
    tcp::acceptor acceptor;
    asio::steady_timer grace_timer;
    api::HttpRouter router;
    api::HttpServerOptions options;
    tcp::endpoint local;

    std::mutex mutex;  // guards the fields below
    std::list<std::shared_ptr<HttpConnection>> connections;
    bool stopped = false;

    void stop();
    void unregister(const std::shared_ptr<HttpConnection>& c);
};

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    return lower(a) == lower(b);
}

http::response<http::string_body> to_beast(const HttpResponse& r, unsigned version,
                                           bool keep_alive) {
    http::response<http::string_body> res;
    res.version(version);
    // A status outside the three-digit range is a handler fault; 1xx, 204 and 304 carry no
    // body (Beast refuses to frame one).
    const unsigned status = (r.status >= 100 && r.status <= 999) ? r.status : 500;
    res.result(status);
    if (!r.content_type.empty()) {
        res.set(http::field::content_type, r.content_type);
    }
    if (status >= 200 && status != 204 && status != 304) {
        res.body() = r.body;
    }
    res.keep_alive(keep_alive);
    res.prepare_payload();
    return res;
}

// Half-closes, reads (and drops) what the client still sends for a short while, then closes.
// A refused body is drained in full (bounded by its declared length and `time`), so that a
// client still sending it reads the refusal rather than a reset.
asio::awaitable<void> close_gracefully(beast::tcp_stream& stream,
                                       std::chrono::steady_clock::duration time = drain_time,
                                       std::size_t bytes = drain_bytes) {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(time);
    std::array<char, 4096> scratch;
    std::size_t drained = 0;
    while (drained < bytes) {
        auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(scratch), nothrow);
        if (read_ec) {
            break;
        }
        drained += n;
    }
    stream.socket().close(ec);
}

asio::awaitable<void> write_and_close(beast::tcp_stream& stream, const HttpResponse& response,
                                      unsigned version, std::chrono::milliseconds timeout,
                                      std::size_t drain = drain_bytes) {
    auto res = to_beast(response, version, false);
    stream.expires_after(timeout);
    auto [ec, n] = co_await http::async_write(stream, res, nothrow);
    if (!ec) {
        co_await close_gracefully(stream, drain == drain_bytes ? drain_time : timeout, drain);
    }
    boost::system::error_code ignored;
    stream.socket().close(ignored);
}

// Whether the client closed or reset the connection. A half-close shows here even while
// requests it sent before closing are still unread.
bool peer_gone(tcp::socket& socket) {
    if (!socket.is_open()) {
        return true;
    }
    pollfd p{socket.native_handle(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLERR | POLLHUP | POLLNVAL)) != 0;
}

// Bytes written on the socket that the client's side has not acknowledged yet.
int unacknowledged(tcp::socket& socket) {
    int queued = 0;
    if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0) {
        return 0;
    }
    return queued;
}

// The take gate: waits until what was written on the connection reached the client (a client
// that stopped reading is refused once the write limit passed) and the last message handed
// over on it had `take_settle` to be read, then whether the client is still there.
asio::awaitable<bool> client_takes(std::shared_ptr<HttpConnection> c,
                                   const api::HttpServerOptions& options) {
    auto& socket = c->lowest().socket();
    const auto now = std::chrono::steady_clock::now();
    const auto deadline = now + options.write_timeout;
    // Every take pauses a little first: a client that closes right after sending its request
    // (the close may be a moment behind, its process preempted by the server's wake-up) is
    // then seen closed.
    const auto settled = std::max(c->last_hand_over + options.take_settle, now + take_pause);
    asio::steady_timer pause(c->executor);
    while (!peer_gone(socket) && !c->ws_gone &&
           (unacknowledged(socket) > 0 || std::chrono::steady_clock::now() < settled)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            co_return false;
        }
        pause.expires_after(std::chrono::milliseconds(1));
        auto [ec] = co_await pause.async_wait(nothrow);
        if (ec) {
            co_return false;  // cancelled: the client went away
        }
    }
    co_return !peer_gone(socket) && !c->ws_gone;
}

bool allowed(const HttpServerState& st, const http::request_header<>& hdr) {
    if (!st.options.local_host_and_origin_only) {
        return true;
    }
    const auto bound = st.local.address();
    const auto host = hdr.find(http::field::host);
    if (host == hdr.end() || !api::is_local_host(host->value(), bound)) {
        return false;
    }
    const auto origin = hdr.find(http::field::origin);
    return origin == hdr.end() || api::is_local_origin(origin->value(), bound);
}

HttpRequest to_request(http::request<http::string_body>&& req) {
    HttpRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    const auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) {
        r.query_string = r.target.substr(q + 1);
    }
    r.query = api::parse_query(r.query_string);
    for (const auto& field : req) {
        r.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
    }
    r.body = std::move(req.body());
    return r;
}

void close_idle(const std::shared_ptr<HttpConnection>& c) {
    if (c->ws) {
        if (c->close_started) {
            return;
        }
        c->close_started = true;
        auto close = [](std::shared_ptr<HttpConnection> conn) -> asio::awaitable<void> {
            co_await conn->ws->async_close(websocket::close_code::going_away, nothrow);
        };
        asio::co_spawn(c->executor, close(c), asio::detached);
    } else {
        boost::system::error_code ec;
        c->lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
        c->lowest().socket().close(ec);
    }
}

// Waits until the connection's wake timer is cancelled (a call or a write ended).
asio::awaitable<void> ws_wait(HttpConnection& c) {
    c.ws_wake->expires_at(asio::steady_timer::time_point::max());
    co_await c.ws_wake->async_wait(nothrow);
}

// Reads one WebSocket message. One over `limit` is read to its end and dropped (too_large is
// set), so that the session can answer it rather than close: the client is told why, and
// nothing past the limit is kept.
asio::awaitable<std::tuple<boost::system::error_code, bool>> read_ws_message(
    WsStream& ws, beast::flat_buffer& buffer, std::size_t limit) {
    bool too_large = false;
    do {
        auto [ec, n] = co_await ws.async_read_some(buffer, 64 * 1024, nothrow);
        if (ec) {
            co_return std::make_tuple(ec, false);
        }
        if (too_large || buffer.size() > limit) {
            too_large = true;
            buffer.consume(buffer.size());
        }
    } while (!ws.is_message_done());
    co_return std::make_tuple(boost::system::error_code{}, too_large);
}

// The take gate of one WebSocket call: the session's take pass (held until this call's reply
// was written), then the same check as for HTTP.
asio::awaitable<bool> ws_take(std::shared_ptr<HttpServerState> st,
                              std::shared_ptr<HttpConnection> c,
                              std::shared_ptr<std::shared_ptr<WsTakePass>> pass) {
    while (!*pass && c->ws_taking) {
        if (c->ws_gone || c->close_started) {
            co_return false;
        }
        c->ws_take_wake->expires_at(asio::steady_timer::time_point::max());
        co_await c->ws_take_wake->async_wait(nothrow);
        // Waking on cancellation of this call: the loop sees the session gone.
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            co_return false;
        }
    }
    if (c->ws_gone || c->close_started) {
        co_return false;
    }
    if (!*pass) {
        *pass = std::make_shared<WsTakePass>(c);
    }
    co_return co_await client_takes(c, st->options);
}

// Handles one WebSocket message and queues its reply. Whichever call finds no write going on
// writes the queue out; the others only append to it.
// A message refused for its size is answered with `refusal` instead.
asio::awaitable<void> serve_ws_message(std::shared_ptr<HttpServerState> st,
                                       std::shared_ptr<HttpConnection> c, std::string message,
                                       std::optional<std::string> refusal = std::nullopt) {
    std::optional<api::WebSocketReply> reply;
    bool failed = false;
    auto pass = std::make_shared<std::shared_ptr<WsTakePass>>();
    if (refusal) {
        reply = api::WebSocketReply{std::move(*refusal)};
    } else if (!c->ws_gone) {
        // This starts on the connection's strand, where the session emits the cancellation;
        // a call that starts after its client went away is not run at all.
        auto cancel = c->ws_cancels.emplace(c->ws_cancels.end());
        api::TakeGate gate = [st, c, pass] { return ws_take(st, c, pass); };
        try {
            reply = co_await asio::co_spawn(
                c->executor, (*st->options.websocket)(std::move(message), std::move(gate)),
                asio::bind_cancellation_slot(cancel->slot(), asio::use_awaitable));
        } catch (const std::exception& e) {
            if (!c->ws_gone) {
                log::error("WebSocket message handler failed: {}", e.what());
                failed = true;
            }
        }
        // The connection's state is touched only on its strand.
        co_await asio::post(asio::bind_executor(c->executor, asio::use_awaitable));
        c->ws_cancels.erase(cancel);
    }
    --c->ws_calls;
    if (failed) {
        boost::system::error_code ignored;
        c->lowest().socket().close(ignored);
    } else if (reply && !c->close_started && !c->ws_gone) {
        c->ws_replies.push_back(WsPending{std::move(*reply), std::move(*pass)});
        if (!c->ws_writing) {
            c->ws_writing = true;
            auto& ws = *c->ws;
            while (!c->ws_replies.empty() && !c->close_started && !c->ws_gone) {
                auto next = std::move(c->ws_replies.front());
                c->ws_replies.pop_front();
                ws.text(true);
                // A client that stops reading in the middle of a reply is closed after the
                // write limit: the write fails, and what the reply held goes back.
                asio::steady_timer limit(c->executor, st->options.write_timeout);
                limit.async_wait([weak = std::weak_ptr<HttpConnection>(c)](auto ec) {
                    auto conn = weak.lock();
                    if (!ec && conn) {
                        boost::system::error_code ignored;
                        conn->lowest().socket().close(ignored);
                    }
                });
                auto [ec, n] = co_await ws.async_write(asio::buffer(next.reply.text), nothrow);
                limit.cancel();
                // A client that reads its reply and closes at once can make the write report
                // an error once the whole frame went out: it got the reply all the same.
                if (n == next.reply.text.size() && next.reply.on_delivered) {
                    next.reply.on_delivered();
                    c->last_hand_over = std::chrono::steady_clock::now();
                }
                if (ec) {
                    c->ws_replies.clear();
                    break;
                }
                c->wake();
            }
            c->ws_writing = false;
        }
    }
    // Replies that can no longer be written are dropped with their hooks unrun.
    if (c->close_started || c->ws_gone) {
        c->ws_replies.clear();
    }
    c->wake();
    if (c->stopping && c->idle()) {
        close_idle(c);
    }
}

asio::awaitable<void> serve_websocket(std::shared_ptr<HttpServerState> st,
                                      std::shared_ptr<HttpConnection> c,
                                      http::request<http::string_body> req) {
    c->ws = std::make_unique<WsStream>(std::move(*c->http));
    c->http.reset();
    c->ws_wake.emplace(c->executor);
    c->ws_take_wake.emplace(c->executor);
    auto& ws = *c->ws;
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    // read_ws_message enforces the limit, so that an oversized message can be answered.
    ws.read_message_max(0);
    auto [accept_ec] = co_await ws.async_accept(req, nothrow);
    c->busy = false;
    if (!accept_ec) {
        while (!c->close_started) {
            if (c->stopping) {
                // Calls in flight finish first; the last one to end starts the close.
                if (c->idle()) {
                    c->close_started = true;
                    co_await ws.async_close(websocket::close_code::going_away, nothrow);
                    break;
                }
                co_await ws_wait(*c);
                continue;
            }
            if (c->ws_calls + c->ws_replies.size() >= max_ws_pending) {
                co_await ws_wait(*c);
                continue;
            }
            beast::flat_buffer buffer;
            auto [ec, too_large] =
                co_await read_ws_message(ws, buffer, st->options.websocket_message_limit);
            if (ec && !c->close_started) {
                // The client closed or reset the session: the calls it is waiting for end now
                // (a read it gave up on must not take a message for nobody).
                c->ws_gone = true;
                for (auto& cancel : c->ws_cancels) {
                    cancel.emit(asio::cancellation_type::terminal);
                }
                c->ws_take_wake->cancel();
            }
            if (ec || c->close_started) {
                break;
            }
            if (c->stopping) {
                continue;  // no new calls once the server stops
            }
            if (too_large && !st->options.websocket_too_large) {
                c->close_started = true;
                co_await ws.async_close(websocket::close_code::too_big, nothrow);
                break;
            }
            ++c->ws_calls;
            std::optional<std::string> refusal;
            if (too_large) {
                refusal = *st->options.websocket_too_large;
            }
            asio::co_spawn(c->executor,
                           serve_ws_message(st, c, beast::buffers_to_string(buffer.data()),
                                            std::move(refusal)),
                           asio::detached);
        }
    }
    // The session ends once its calls have: the server's stop waits for them as it does for
    // HTTP requests in flight.
    while (c->ws_calls > 0 || c->ws_writing) {
        co_await ws_wait(*c);
    }
}

// Ends when the client goes away (closes or resets the connection) while its request is being
// handled. What it sends meanwhile (a pipelined request) is kept in `buffer` for the next read;
// past the header limit the watch stops reading and only waits to be cancelled.
asio::awaitable<void> watch_client(tcp::socket& socket, beast::flat_buffer& buffer) {
    constexpr std::size_t read_size = 4096;
    while (buffer.size() + read_size <= header_limit) {
        auto [ec, n] = co_await socket.async_read_some(buffer.prepare(read_size), nothrow);
        if (ec) {
            co_return;
        }
        buffer.commit(n);
    }
    asio::steady_timer idle(socket.get_executor(), asio::steady_timer::time_point::max());
    co_await idle.async_wait(asio::use_awaitable);
}

// Runs a handler while watching its client. A client that goes away first cancels the
// handler, whose waits then end at once, and nothing is answered (none); what the handler's
// answer held is given back as the answer is dropped.
asio::awaitable<std::optional<HttpResponse>> handle_watched(tcp::socket& socket,
                                                            beast::flat_buffer& buffer,
                                                            asio::awaitable<HttpResponse> handler) {
    auto executor = co_await asio::this_coro::executor;
    auto [order, handler_error, response, watch_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, std::move(handler), asio::deferred),
            asio::co_spawn(executor, watch_client(socket, buffer), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)watch_error;
    if (order[0] == 1) {
        co_return std::nullopt;
    }
    if (handler_error) {
        try {
            std::rethrow_exception(handler_error);
        } catch (const std::exception& e) {
            log::error("HTTP handler failed: {}", e.what());
        }
        co_return HttpResponse::empty(500);
    }
    co_return std::move(response);
}

// What to drain of a body refused for its size: its declared length (the client sends it all
// before it reads the refusal), or the usual amount when it has none. The parser refuses before
// it counts the header done, so the length is read from the field.
std::size_t refused_body(const http::request_parser<http::string_body>& parser) {
    const auto field = parser.get().find(http::field::content_length);
    if (field == parser.get().end()) {
        return drain_bytes;
    }
    std::uint64_t length = 0;
    const auto text = field->value();
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return drain_bytes;
    }
    return static_cast<std::size_t>(std::max<std::uint64_t>(length, drain_bytes));
}

asio::awaitable<void> serve_http(std::shared_ptr<HttpServerState> st,
                                 std::shared_ptr<HttpConnection> c) {
    auto& stream = *c->http;
    const auto& opts = st->options;
    beast::flat_buffer buffer;
    while (true) {
        c->busy = false;
        if (c->stopping) {
            break;
        }
        http::request_parser<http::string_body> parser;
        parser.header_limit(header_limit);
        parser.body_limit(opts.body_limit);
        stream.expires_after(opts.read_timeout);
        auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, nothrow);
        if (ec == http::error::body_limit) {
            co_await write_and_close(stream, opts.too_large, parser.get().version(),
                                     opts.read_timeout, refused_body(parser));
            co_return;
        }
        if (ec) {
            break;
        }
        c->busy = true;
        const auto version = parser.get().version();
        const auto expect = parser.get().find(http::field::expect);
        if (expect != parser.get().end() && iequals(expect->value(), "100-continue")) {
            http::response<http::empty_body> cont{http::status::continue_, version};
            auto [cont_ec, cont_n] = co_await http::async_write(stream, cont, nothrow);
            if (cont_ec) {
                break;
            }
        }
        if (!parser.is_done()) {
            auto [body_ec, body_n] = co_await http::async_read(stream, buffer, parser, nothrow);
            if (body_ec == http::error::body_limit) {
                co_await write_and_close(stream, opts.too_large, version, opts.read_timeout,
                                         refused_body(parser));
                co_return;
            }
            if (body_ec) {
                break;
            }
        }
        stream.expires_never();
        auto req = parser.release();
        const bool client_keep_alive = req.keep_alive();
        HttpResponse response;
        if (!allowed(*st, req)) {
            response = HttpResponse::text(403, "Forbidden");
        } else if (opts.websocket && websocket::is_upgrade(req)) {
            co_await serve_websocket(st, c, std::move(req));
            co_return;
        } else {
            auto request = to_request(std::move(req));
            auto match = st->router.match(request.method, request.path);
            if (match.handler == nullptr) {
                response = std::move(match.rejection);
            } else {
                request.path_params = std::move(match.params);
                request.may_take = [c, &opts] { return client_takes(c, opts); };
                auto handled = co_await handle_watched(stream.socket(), buffer,
                                                       (*match.handler)(std::move(request)));
                if (!handled) {
                    break;  // the client went away: there is nobody to answer
                }
                response = std::move(*handled);
            }
        }
        const bool keep_alive = client_keep_alive && !c->stopping;
        auto res = to_beast(response, version, keep_alive);
        stream.expires_after(opts.write_timeout);
        auto [write_ec, written] = co_await http::async_write(stream, res, nothrow);
        if (write_ec) {
            break;
        }
        if (response.on_delivered) {
            response.on_delivered();
            c->last_hand_over = std::chrono::steady_clock::now();
        }
        if (!keep_alive) {
            co_await close_gracefully(stream);
            break;
        }
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
}

asio::awaitable<void> reject_connection(std::shared_ptr<HttpServerState> st, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    co_await write_and_close(stream, st->options.too_many_connections, 11,
                             st->options.read_timeout);
}

asio::awaitable<void> accept_loop(std::shared_ptr<HttpServerState> st) {
    AcceptBackoff backoff;
    while (true) {
        // Connections take the runtime's event loops in turn, so that many clients are served
        // side by side.
        tcp::socket socket(asio::make_strand(next_event_loop(st->executor)));
        auto [ec] = co_await st->acceptor.async_accept(socket, nothrow);
        if (ec) {
            if (!st->acceptor.is_open() || ec == asio::error::operation_aborted) {
                break;
            }
            // Out of descriptors and the like: wait a little rather than spin, and log a line
            // per interval at most.
            auto step = backoff.on_error(ec, std::chrono::steady_clock::now());
            if (step.log) {
                log::warn("HTTP accept failed: {} ({} more not logged)", ec.message(),
                          step.suppressed);
            }
            asio::steady_timer pause(st->strand, std::chrono::milliseconds(100));
            co_await pause.async_wait(nothrow);
            continue;
        }
        if (st->options.tcp_no_delay) {
            boost::system::error_code opt_ec;
            socket.set_option(tcp::no_delay(true), opt_ec);
        }
        std::shared_ptr<HttpConnection> conn;
        bool reject = false;
        {
            std::lock_guard lock(st->mutex);
            if (st->stopped) {
                break;
            }
            if (st->options.max_connections != 0 &&
                st->connections.size() >= st->options.max_connections) {
                reject = true;
            } else {
                conn = std::make_shared<HttpConnection>(std::move(socket));
                st->connections.push_back(conn);
            }
        }
        if (reject) {
            auto ex = socket.get_executor();
            asio::co_spawn(ex, reject_connection(st, std::move(socket)), asio::detached);
            continue;
        }
        auto session = [](std::shared_ptr<HttpServerState> s,
                          std::shared_ptr<HttpConnection> c) -> asio::awaitable<void> {
            try {
                co_await serve_http(s, c);
            } catch (const std::exception& e) {
                // Out of memory and the like: drop this connection, keep the server.
                log::error("HTTP connection failed: {}", e.what());
            }
            boost::system::error_code ignored;
            c->lowest().socket().close(ignored);
            s->unregister(c);
        };
        asio::co_spawn(conn->executor, session(st, conn), asio::detached);
    }
}

}  // namespace

void HttpServerState::unregister(const std::shared_ptr<HttpConnection>& c) {
    bool last = false;
    {
        std::lock_guard lock(mutex);
        connections.remove(c);
        last = stopped && connections.empty();
    }
    if (last) {
        asio::post(strand, [self = shared_from_this()] { self->grace_timer.cancel(); });
    }
}

void HttpServerState::stop() {
    std::list<std::shared_ptr<HttpConnection>> open;
    {
        std::lock_guard lock(mutex);
        if (stopped) {
            return;
        }
        stopped = true;
        open = connections;
    }
    asio::post(strand, [self = shared_from_this(), any_open = !open.empty()] {
        boost::system::error_code ec;
        self->acceptor.close(ec);
        if (!any_open) {
            return;
        }
        self->grace_timer.expires_after(self->options.stop_grace);
        self->grace_timer.async_wait([self](boost::system::error_code wait_ec) {
            if (wait_ec) {
                return;
            }
            std::list<std::shared_ptr<HttpConnection>> left;
            {
                std::lock_guard lock(self->mutex);
                left = self->connections;
            }
            for (auto& c : left) {
                asio::post(c->executor, [c] {
                    boost::system::error_code ignored;
                    c->lowest().socket().close(ignored);
                });
            }
        });
    });
    for (auto& c : open) {
        asio::post(c->executor, [c] {
            c->stopping = true;
            if (c->idle()) {
                close_idle(c);
            }
        });
    }
}

}  // namespace ravelnet::detail

namespace ravelnet::api {

HttpServer::HttpServer(std::shared_ptr<::ravelnet::detail::HttpServerState> state)
    : state_(std::move(state)) {}

HttpServer& HttpServer::operator=(HttpServer&& other) noexcept {
    if (this != &other) {
        if (state_) {
            state_->stop();
        }
        state_ = std::move(other.state_);
    }
    return *this;
}

HttpServer::~HttpServer() {
    if (state_) {
        state_->stop();
    }
}

asio::ip::tcp::endpoint HttpServer::local_endpoint() const {
    return state_->local;
}

void HttpServer::stop() {
    if (state_) {
        state_->stop();
    }
}

Result<HttpServer, Error> HttpServer::start(asio::any_io_executor executor,
                                            const asio::ip::tcp::endpoint& listen_addr,
                                            HttpRouter router, HttpServerOptions options) {
    auto st = std::make_shared<::ravelnet::detail::HttpServerState>(executor, std::move(router),
                                                                    std::move(options));
    boost::system::error_code ec;
    auto& acc = st->acceptor;
    acc.open(listen_addr.protocol(), ec);
    if (!ec) {
        acc.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        acc.bind(listen_addr, ec);
    }
    if (!ec) {
        acc.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (!ec) {
        st->local = acc.local_endpoint(ec);
    }
    if (ec) {
        boost::system::error_code ignored;
        acc.close(ignored);
        return fail(ec.message());
    }
    asio::co_spawn(st->strand, ::ravelnet::detail::accept_loop(st), asio::detached);
    return HttpServer(std::move(st));
}

}  // namespace ravelnet::api

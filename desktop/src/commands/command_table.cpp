// The command table the page calls: 33 commands by exact name, their arguments, their mode
// (nine run in the handler, the rest on the runtime) and their results.
#include <array>
#include <functional>
#include <thread>
#include <tuple>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "api/record_fields.hpp"
#include "ravelnet/desktop/bridge.hpp"
#include "ravelnet/desktop/keys.hpp"
#include "ravelnet/desktop/poller.hpp"
#include "ravelnet/desktop/sidecar.hpp"
#include "ravelnet/desktop/state.hpp"

namespace ravelnet::api {

// Lets optional_arg read the "config" argument of start_daemon as a SidecarConfig. The field names
// and the member pointers are two lists in the same order; a field added, removed or moved in one
// needs the same change in the other, and the array size must follow.
template <>
struct JsonRead<ravelnet::desktop::SidecarConfig> {
    static Result<ravelnet::desktop::SidecarConfig, JsonError> read(const JsonValue& v) {
        using ravelnet::desktop::SidecarConfig;
        static constexpr std::array<FieldSpec, 6> fields{{{"peers"},
                                                          {"tunName", Presence::Default},
                                                          {"noTun"},
                                                          {"networkName", Presence::Default},
                                                          {"tcpListenPort", Presence::Default},
                                                          {"quicListenPort", Presence::Default}}};
        return ravelnet::desktop::read_fields<SidecarConfig>(
            v, "SidecarConfig", fields, &SidecarConfig::peers, &SidecarConfig::tun_name,
            &SidecarConfig::no_tun, &SidecarConfig::network_name, &SidecarConfig::tcp_listen_port,
            &SidecarConfig::quic_listen_port);
    }
};

}  // namespace ravelnet::api

namespace ravelnet::desktop {

namespace asio = boost::asio;

using Outcome = tl::expected<Json, std::string>;

namespace {

// The bridge's own rejection of an argument: it names the command and the key.
std::string argument_error(std::string_view command, std::string_view key,
                           std::string_view reason) {
    // A missing "ip" gives: invalid args `ip` for command `lookup_pubkey`: command lookup_pubkey
    // missing required key ip.
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(reason);
}

// One required argument of type T.
template <class T>
tl::expected<T, std::string> arg(std::string_view command, const Json& args, std::string_view key) {
    // find() is asked only of an object; for anything else the key counts as missing. A key that
    // is present with null is not missing here: it goes to the reader of T, which decides whether
    // null is acceptable.
    const auto it = args.is_object() ? args.find(key) : args.end();
    if (!args.is_object() || it == args.end()) {
        return tl::unexpected(argument_error(
            command, key,
            "command " + std::string(command) + " missing required key " + std::string(key)));
    }
    auto r = api::from_json_value<T>(*it);
    if (!r) {
        return tl::unexpected(argument_error(command, key, r.error().to_string_with_path()));
    }
    return std::move(*r);
}

// An optional argument: absent and null are both none.
template <class T>
tl::expected<std::optional<T>, std::string> optional_arg(std::string_view command, const Json& args,
                                                         std::string_view key) {
    // Arguments that are not an object at all count as absent, so a command with only optional
    // arguments can be called without any.
    if (!args.is_object()) {
        return std::optional<T>();
    }
    const auto it = args.find(key);
    if (it == args.end() || it->is_null()) {
        return std::optional<T>();
    }
    // A value that is present but of the wrong type is still an error and does not fall back to
    // none.
    auto r = api::from_json_value<T>(*it);
    if (!r) {
        return tl::unexpected(argument_error(command, key, r.error().to_string_with_path()));
    }
    return std::optional<T>(std::move(*r));
}

template <class T>
Outcome to_outcome(AppResult<T> r) {
    // Only the error's text crosses to the page; its kind is lost here. Code that has to tell
    // errors apart, like resume_polling, must do so before this conversion.
    if (!r) {
        return tl::unexpected(r.error().to_string());
    }
    // A void result has no value to convert, so success is JSON null. The branch is chosen at
    // compile time because the other one would not compile for void.
    if constexpr (std::is_void_v<T>) {
        return Json(nullptr);
    } else {
        return Json(std::move(*r));
    }
}

AppResult<RavelnetClient> daemon_client(const AppState& state) {
    // Asked anew for each command, so no command keeps a client from before a stop or restart of
    // the daemon.
    auto c = state.sidecar_handle->client();
    if (!c) {
        return app_fail(AppError::daemon_not_running());
    }
    return std::move(*c);
}

// A body that needs the daemon's client.
template <class F>
Outcome with_client(const AppState& state, F&& f) {
    auto c = daemon_client(state);
    if (!c) {
        return tl::unexpected(c.error().to_string());
    }
    // f must return an AppResult; its value or error is converted here, and f is never called
    // without a client.
    return to_outcome(f(*c));
}

// --- command bodies that run on the runtime as coroutines ------------------------------------

asio::awaitable<Outcome> start_daemon(AppState state, SidecarConfig config) {
    // The state and the config are by-value parameters, so the coroutine frame owns them across
    // the suspension, whatever becomes of the caller's copies.
    co_return to_outcome(
        co_await state.sidecar_handle->start(state.app, state.poller, std::move(config)));
}

// After a stop that could not end the daemon the run goes on, and so do its pollers. A stop
// refused because another start or stop is under way leaves the pollers to that one.
void resume_polling(const AppState& state, const AppError& failure) {
    // Needs both conditions: the failure is not the busy one, and the handle still has an API
    // address. Without an address there is no daemon left to poll.
    if (!(failure == SidecarHandle::busy_error()) && state.sidecar_handle->api_url()) {
        state.poller->start(state.app, state.sidecar_handle);
    }
}

asio::awaitable<Outcome> stop_daemon(AppState state) {
    // The pollers stop before the daemon does, so they do not report a daemon that is being shut
    // down on purpose. The failure path below starts them again.
    state.poller->stop();
    if (auto stopped = co_await state.sidecar_handle->stop(state.app); !stopped) {
        resume_polling(state, stopped.error());
        co_return tl::unexpected(stopped.error().to_string());
    }
    // Taken after the stop has completed, so the page receives the state that results from it.
    co_return Json(snapshot(*state.sidecar_handle));
}

// Deletes the node key once the daemon has ended; a daemon that could not be stopped keeps its
// key.
asio::awaitable<Outcome> regenerate_identity(AppState state) {
    state.poller->stop();
    // Read before the stop is awaited, so that the key deleted is the one of the run being ended,
    // whatever the handle holds afterwards.
    const auto stored = state.sidecar_handle->key_path();
    // Capturing by reference is sound because `stored` lives in the coroutine frame, which
    // outlasts the awaited stop_then. Passing the deletion into stop_then, instead of doing it
    // after a plain stop, makes it part of the same operation.
    auto delete_key = [&stored]() -> AppResult<void> {
        // Without a recorded path the default one is used. If there is no default either, there is
        // nothing to delete and the command succeeds.
        const auto path = stored ? stored : default_key_path();
        if (!path) {
            return {};
        }
        std::error_code ec;
        // symlink_status looks at the entry itself and not at its target, so a dangling link is
        // found too, and remove() then takes away the link. No entry at the path is a success,
        // which lets the command be repeated.
        if (!std::filesystem::exists(std::filesystem::symlink_status(*path, ec))) {
            return {};
        }
        std::filesystem::remove(*path, ec);
        if (ec) {
            return app_fail(AppError::io(ec));
        }
        return {};
    };
    if (auto done = co_await state.sidecar_handle->stop_then(state.app, delete_key); !done) {
        resume_polling(state, done.error());
        co_return tl::unexpected(done.error().to_string());
    }
    co_return Json(nullptr);
}

// A command's work once its arguments are read: a value now, a blocking body for a runtime
// thread, or a coroutine.
using Blocking = std::function<Outcome()>;
using Coroutine = std::function<asio::awaitable<Outcome>()>;

// Reads a command's arguments and returns its work; an argument error is the rejection text,
// which names the command (`name`).
template <class Work>
using Reader = std::function<tl::expected<Work, std::string>(std::string_view name, const AppState&,
                                                             const Json&)>;

// One row of the table. Each row sets exactly one of the two readers, and dispatch tests the
// coroutine first; `sync` has a meaning only for a row with a blocking reader. Reading the
// arguments and doing the work are separate steps, so the JSON arguments need not outlive the
// dispatch call.
struct Command {
    // True runs the body and its reply on the calling thread before dispatch returns, so it suits
    // only bodies that make no REST request.
    bool sync = false;
    Reader<Blocking> blocking;
    Reader<Coroutine> coroutine;
};

using Table = std::unordered_map<std::string_view, Command>;

// Declared ahead because read_args and read_first_args call each other.
template <class... T>
tl::expected<std::tuple<T...>, std::string> read_args(std::string_view name, const Json& a,
                                                      const std::string_view* keys);

template <class T, class... Rest>
tl::expected<std::tuple<T, Rest...>, std::string> read_first_args(std::string_view name,
                                                                  const Json& a,
                                                                  const std::string_view* keys) {
    // Takes one type and one key off the front and leaves the rest to read_args. For <Text, bool>
    // with "hexKey" and "overwrite", this reads the text from keys[0], the next round reads the
    // bool from keys + 1, and an empty tuple ends the recursion. `keys` must hold at least as many
    // entries as there are types.
    auto first = arg<T>(name, a, keys[0]);
    // Returns before the later keys are looked at, so the page is told of one bad argument at a
    // time.
    if (!first) {
        return tl::unexpected(std::move(first.error()));
    }
    auto rest = read_args<Rest...>(name, a, keys + 1);
    if (!rest) {
        return tl::unexpected(std::move(rest.error()));
    }
    return std::tuple_cat(std::tuple<T>(std::move(*first)), std::move(*rest));
}

// The required arguments `keys`, of types T..., read in order; the first bad one is the error.
template <class... T>
tl::expected<std::tuple<T...>, std::string> read_args(std::string_view name, const Json& a,
                                                      const std::string_view* keys) {
    // The end of the recursion. It never touches `keys`, which by then points past the last entry.
    if constexpr (sizeof...(T) == 0) {
        return std::tuple<>();
    } else {
        return read_first_args<T...>(name, a, keys);
    }
}

template <class R>
Outcome outcome_of(R r) {
    // Bodies may return either an AppResult, as key_status does, or a finished Outcome, as
    // peer_add does. An Outcome passes through unchanged, which keeps its error text from being
    // wrapped a second time.
    if constexpr (std::is_same_v<R, Outcome>) {
        return r;
    } else {
        return to_outcome(std::move(r));
    }
}

// --- the kinds of rows ------------------------------------------------------------------------

// Runs in the handler: `f(state)` without arguments, or `f(state, T...)` with the arguments
// `keys`.
template <class F>
Command sync_command(F f) {
    Command c;
    c.sync = true;
    // With no arguments to read, this reader cannot fail. The work holds its own copy of the
    // state, since it may run after the caller's reference is gone.
    c.blocking = [f](std::string_view, const AppState& s,
                     const Json&) -> tl::expected<Blocking, std::string> {
        return Blocking([f, s] { return outcome_of(f(s)); });
    };
    return c;
}

// The types, the keys and the parameters of f after the state correspond by position. The array's
// size is tied to the number of types, so a key too many does not compile.
template <class... T, class F>
Command sync_command(std::array<std::string_view, sizeof...(T)> keys, F f) {
    Command c;
    c.sync = true;
    c.blocking = [keys, f](std::string_view name, const AppState& s,
                           const Json& a) -> tl::expected<Blocking, std::string> {
        // Done while dispatch is still running, because `a` is only a reference to the caller's
        // JSON.
        auto args = read_args<T...>(name, a, keys.data());
        if (!args) {
            return tl::unexpected(std::move(args.error()));
        }
        // The values move into the closure as a tuple, so nothing in the work refers back to the
        // JSON. They must be copyable, since std::function demands a copyable closure.
        return Blocking([f, s, args = std::move(*args)] {
            return std::apply([&](const T&... v) { return outcome_of(f(s, v...)); }, args);
        });
    };
    return c;
}

// Runs on a request thread: `f(state, T...)` with the arguments `keys`.
template <class... T, class F>
Command request_command(std::array<std::string_view, sizeof...(T)> keys, F f) {
    // Builds the same row as a sync command and changes only the flag. The flag alone makes
    // dispatch post the work to the request threads.
    Command c = sync_command<T...>(keys, std::move(f));
    c.sync = false;
    return c;
}

// Runs on a request thread and calls the daemon: `f(client, T...)` with the arguments `keys`.
template <class... T, class F>
Command client_command(std::array<std::string_view, sizeof...(T)> keys, F f) {
    // std::invoke accepts both kinds of f used in the table: a member function such as
    // &Client::remove_peer, called on the client, and a free function such as peers_stats, which
    // takes the client first. Arguments are read before the client is fetched, so a bad argument
    // is reported even when no daemon runs.
    return request_command<T...>(keys, [f](const AppState& s, const T&... v) {
        return with_client(s, [&](const RavelnetClient& c) { return std::invoke(f, c, v...); });
    });
}

// The same without arguments.
template <class F>
Command client_command(F f) {
    // The empty type list and the empty key array select the overload above.
    return client_command<>({}, std::move(f));
}

// A coroutine on the runtime: `f(state)`.
Command coroutine_command(asio::awaitable<Outcome> (*f)(AppState)) {
    Command c;
    c.coroutine = [f](std::string_view, const AppState& s,
                      const Json&) -> tl::expected<Coroutine, std::string> {
        // f takes the state by value, so the coroutine frame has its own copy. This matters
        // because dispatch destroys this closure when it returns, usually long before the
        // coroutine ends.
        return Coroutine([f, s] { return f(s); });
    };
    return c;
}

// --- command bodies ---------------------------------------------------------------------------

// "config" may be absent or null: the defaults.
tl::expected<Coroutine, std::string> read_start_daemon(std::string_view name, const AppState& s,
                                                       const Json& a) {
    // Two layers: the outer one fails on a malformed config, the inner one is empty when none was
    // given. Only the empty one is replaced by a default SidecarConfig.
    auto config = optional_arg<SidecarConfig>(name, a, "config");
    if (!config) {
        return tl::unexpected(std::move(config.error()));
    }
    SidecarConfig cfg = config->value_or(SidecarConfig{});
    return Coroutine([s, cfg] { return start_daemon(s, cfg); });
}

// A row of its own kind, because coroutine_command passes nothing but the state and this command
// also reads a config.
Command start_daemon_command() {
    Command c;
    c.coroutine = read_start_daemon;
    return c;
}

// Reads the handle and not the daemon, so it answers while no daemon is running as well.
Outcome daemon_status(const AppState& s) {
    return Json(snapshot(*s.sidecar_handle));
}

Outcome sidecar_logs(const AppState& s) {
    return Json(s.sidecar_handle->logs_snapshot());
}

AppResult<AggregatedStats> peers_stats(const RavelnetClient& c) {
    // Makes a single request for the peer list and computes the totals from it here.
    auto peers = c.list_peers();
    if (!peers) {
        return app_fail(std::move(peers.error()));
    }
    return aggregate(*peers);
}

// An endpoint or topic of blanks is refused before the daemon is asked (or found missing).
template <class Call>
Outcome non_empty(const AppState& s, const std::string& text, std::string_view what, Call call) {
    // The trimmed text is also what is sent on, so "  abc " reaches the daemon as "abc".
    const std::string trimmed(trim_unicode(text));
    if (trimmed.empty()) {
        return tl::unexpected(
            AppError::invalid_argument(std::string(what) + " must not be empty").to_string());
    }
    return with_client(s, [&](const RavelnetClient& c) { return call(c, trimmed); });
}

// A request_command row and not a client_command one, because the text has to be checked before
// the client is looked up. The same holds for topic_add.
Outcome peer_add(const AppState& s, const std::string& endpoint) {
    return non_empty(s, endpoint, "endpoint",
                     [](const RavelnetClient& c, const std::string& e) { return c.add_peer(e); });
}

Outcome topic_add(const AppState& s, const std::string& topic) {
    return non_empty(s, topic, "topic",
                     [](const RavelnetClient& c, const std::string& t) { return c.topic_add(t); });
}

// The parameters follow the order of the keys in the table row. Topic and payload are both
// strings, so swapping them in one place would compile and go unnoticed.
AppResult<PushMessageReceipt> send_message(const RavelnetClient& c, const MessageDestination& dst,
                                           const std::string& topic, const std::string& payload) {
    return c.send_message(PushMessageBody{dst, topic, payload});
}

AppResult<Json> reply_message(const RavelnetClient& c, const std::string& id,
                              const MessageDestination& dst, const std::string& topic,
                              const std::string& payload) {
    // The id goes into the request path, while the other three make up the body.
    return c.reply_message(id, PushMessageBody{dst, topic, payload});
}

// Served from what the poller has collected, without a request to the daemon; inbox_clear likewise
// empties only the poller's inbox.
Outcome inbox_messages(const AppState& s) {
    return Json(s.poller->inbox_snapshot());
}

Outcome inbox_clear(const AppState& s) {
    s.poller->clear_inbox();
    return Json(nullptr);
}

// This and the four functions below work on the shell's paths alone. They need no daemon client
// and therefore run in the handler.
AppResult<NetworkKeyStatus> key_status(const AppState& s) {
    return network_key_status(s.app->paths);
}

AppResult<NetworkKeyStatus> key_generate(const AppState& s, bool overwrite) {
    return network_key_generate(s.app->paths, overwrite);
}

AppResult<NetworkKeyStatus> key_import(const AppState& s, const std::string& hex, bool overwrite) {
    return network_key_import(s.app->paths, hex, overwrite);
}

AppResult<std::string> key_export(const AppState& s) {
    return network_key_export(s.app->paths);
}

AppResult<void> key_delete(const AppState& s) {
    return network_key_delete(s.app->paths);
}

// --- the table --------------------------------------------------------------------------------

using Client = RavelnetClient;
using Text = std::string;

// Every row pairs a name the page uses with its argument keys and its body. The map's keys are
// views of string literals, so they stay valid for the whole run. A name listed twice would leave
// only one of its rows, without any error.
Table build_table() {
    return {
        // supervisor
        {"start_daemon", start_daemon_command()},
        {"stop_daemon", coroutine_command(stop_daemon)},
        {"regenerate_identity", coroutine_command(regenerate_identity)},
        {"daemon_status", sync_command(daemon_status)},
        {"sidecar_logs", sync_command(sidecar_logs)},
        // node and peers
        {"node_info", client_command(&Client::node_info)},
        {"peers_list", client_command(&Client::list_peers)},
        {"peers_stats", client_command(peers_stats)},
        {"peer_add", request_command<Text>({"endpoint"}, peer_add)},
        {"peer_remove", client_command<Text>({"endpoint"}, &Client::remove_peer)},
        {"lookup_pubkey", client_command<Text>({"ip"}, &Client::lookup_pubkey)},
        {"routes_snapshot", client_command(&Client::routes_snapshot)},
        // messages
        {"send_message", client_command<MessageDestination, Text, Text>(
                             {"destination", "topicB64", "payloadB64"}, send_message)},
        {"reply_message", client_command<Text, MessageDestination, Text, Text>(
                              {"id", "destination", "topicB64", "payloadB64"}, reply_message)},
        {"message_status", client_command<Text>({"id"}, &Client::message_status)},
        {"inbox_messages", sync_command(inbox_messages)},
        {"inbox_clear", sync_command(inbox_clear)},
        // topics
        {"topics_default_get", client_command(&Client::topics_default_get)},
        {"topics_default_set", client_command<bool>({"accept"}, &Client::topics_default_set)},
        {"topics_list", client_command(&Client::topics_list)},
        {"topic_add", request_command<Text>({"topicB64"}, topic_add)},
        {"topic_remove", client_command<Text>({"topicB64"}, &Client::topic_remove)},
        {"topic_sources_list", client_command<Text>({"topicB64"}, &Client::topic_sources_list)},
        {"topic_source_add",
         client_command<Text, Text>({"topicB64", "subnet"}, &Client::topic_source_add)},
        {"topic_source_remove",
         client_command<Text, Text>({"topicB64", "subnet"}, &Client::topic_source_remove)},
        {"topic_forward_get", client_command<Text>({"topicB64"}, &Client::topic_forward_get)},
        {"topic_forward_set",
         client_command<Text, Text>({"topicB64", "socketPath"}, &Client::topic_forward_set)},
        {"topic_forward_remove", client_command<Text>({"topicB64"}, &Client::topic_forward_remove)},
        // network key
        {"network_key_status", sync_command(key_status)},
        {"network_key_generate", sync_command<bool>({"overwrite"}, key_generate)},
        {"network_key_import", sync_command<Text, bool>({"hexKey", "overwrite"}, key_import)},
        {"network_key_export", sync_command(key_export)},
        {"network_key_delete", sync_command(key_delete)},
    };
}

const Table& table() {
    // Built on first use, which the language makes thread-safe, and never changed afterwards.
    // Threads can therefore read it without a lock, and references to its rows stay valid.
    static const Table t = build_table();
    return t;
}

// Owns two groups of threads: those that run io_ for coroutines and timers, and a pool for
// blocking REST requests. Kept apart, slow requests cannot occupy the threads that coroutines need
// to make progress. The loop threads hold a pointer to this object, so it must stay where it was
// built.
class Runtime {
  public:
    Runtime(std::size_t threads, std::size_t request_threads)
        : work_(asio::make_work_guard(io_)), requests_(std::max<std::size_t>(request_threads, 1)) {
        // At least one thread in each group, even for a setting of 0, since queued work would
        // otherwise never run. The threads start in the body, once all members exist. The work
        // guard keeps run() from returning while there is nothing to do.
        for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
            threads_.emplace_back([this] { io_.run(); });
        }
    }
    ~Runtime() {
        // Releasing the guard alone would let pending work run on for as long as it lasts; stop()
        // makes run() return without it. Must not be called on one of these threads, which would
        // then try to join itself.
        work_.reset();
        io_.stop();
        for (auto& t : threads_) {
            t.join();
        }
        // The request threads go first (a request under way ends within its own time limit):
        // the work they drop may hold timers of io_.
        requests_.stop();
        // Waits for the requests already running; those still queued are not started after the
        // stop.
        requests_.join();
    }
    asio::any_io_executor executor() { return io_.get_executor(); }
    asio::any_io_executor requests() { return requests_.get_executor(); }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    // Declared last, so destroyed before io_.
    asio::thread_pool requests_;
};

// Joins the threads, the shared state and the table of commands into one object. Building it
// starts the threads and the search for a daemon that is already running.
class RuntimeCommandTable final : public CommandTable {
  public:
    RuntimeCommandTable(std::shared_ptr<EventSink> events, ShellPaths paths,
                        DesktopSettings settings)
        : runtime_(settings.runtime_threads, settings.request_threads) {
        // The context is filled completely before AppState::create takes it over. The settings can
        // be moved from because the initialiser list has already read the thread counts out of
        // them.
        auto app = std::make_shared<AppContext>();
        app->events = std::move(events);
        app->paths = std::move(paths);
        app->settings = std::move(settings);
        app->executor = runtime_.executor();
        app->requests = runtime_.requests();
        state_ = AppState::create(std::move(app));
        // A daemon left running by an earlier client of this data folder is found first.
        asio::co_spawn(runtime_.executor(),
                       state_.sidecar_handle->adopt_recorded(state_.app, state_.poller),
                       asio::detached);
    }

    ~RuntimeCommandTable() override {
        // Nothing more from the loops once the table is gone.
        state_.poller->stop();
    }

    bool dispatch(std::string_view name, const Json& args, CommandReply reply) override;

    const AppState& state() const { return state_; }

  private:
    // Declared before state_: the state is built from its executors, and is destroyed before the
    // threads are stopped and joined.
    Runtime runtime_;
    AppState state_;
};

}  // namespace

// Returns false only for an unknown name, and then leaves the reply uncalled. Bad arguments still
// return true and are reported through the reply. A sync command replies before this returns, the
// others later and on another thread, so the reply must be fit to run there.
bool RuntimeCommandTable::dispatch(std::string_view name, const Json& args, CommandReply reply) {
    const auto& t = table();
    const auto it = t.find(name);
    if (it == t.end()) {
        return false;
    }
    const Command& command = it->second;
    const auto executor = state_.app->executor;
    // The arguments are read here on the calling thread, because `args` may be gone by the time
    // the coroutine runs.
    if (command.coroutine) {
        auto work = command.coroutine(name, state_, args);
        if (!work) {
            // Posted and not called directly, so the caller of a coroutine command never gets its
            // reply in the middle of the dispatch call.
            asio::post(executor, [reply = std::move(reply), e = std::move(work.error())] {
                reply(tl::unexpected(e));
            });
            return true;
        }
        // The completion handler receives either an exception or an outcome. When `ex` is set the
        // outcome holds no result and is ignored, and the page gets a fixed text without the
        // exception's details.
        asio::co_spawn(executor, (*work)(),
                       [reply = std::move(reply)](std::exception_ptr ex, Outcome outcome) {
                           if (ex) {
                               reply(tl::unexpected(std::string("internal error")));
                           } else {
                               reply(std::move(outcome));
                           }
                       });
        return true;
    }
    auto work = command.blocking(name, state_, args);
    // A body that throws (no thread or memory left) still answers, and never takes a runtime
    // thread down with it.
    auto run = [](tl::expected<Blocking, std::string>& w) -> Outcome {
        // An argument error is carried as far as this point so that it takes the same way as a
        // result: at once for a sync command, from a request thread for the others.
        if (!w) {
            return tl::unexpected(std::move(w.error()));
        }
        try {
            return (*w)();
        } catch (const std::exception& e) {
            return tl::unexpected(AppError::other(e.what()).to_string());
        }
    };
    // Body and reply both run on the calling thread, which is held up until they are done.
    if (command.sync) {
        reply(run(work));
        return true;
    }
    // The bodies make blocking REST requests: they run on the request threads.
    asio::post(state_.app->requests, [reply = std::move(reply), work = std::move(work),
                                      run]() mutable { reply(run(work)); });
    return true;
}

const AppState& app_state(const CommandTable& table) {
    // CommandTable's interface offers no access to the state, hence the downcast. The reference
    // returned is valid only as long as the table.
    const auto* t = dynamic_cast<const RuntimeCommandTable*>(&table);
    RAVELNET_EXPECT(t != nullptr, "every command table is made by CommandTable::create; qed");
    return t->state();
}

// The order is that of the hash map and must not be relied on. The views refer to string literals
// and stay valid.
std::vector<std::string_view> command_names() {
    std::vector<std::string_view> out;
    for (const auto& [name, command] : table()) {
        out.push_back(name);
    }
    return out;
}

// False for an unknown name too, so it cannot tell one from a command that runs elsewhere:
// "daemon_status" gives true, "node_info" and a misspelt name both give false.
bool is_sync_command(std::string_view name) {
    const auto it = table().find(name);
    return it != table().end() && it->second.sync;
}

std::unique_ptr<CommandTable> CommandTable::create(std::shared_ptr<EventSink> events,
                                                   ShellPaths paths) {
    return create(std::move(events), std::move(paths), DesktopSettings{});
}

std::unique_ptr<CommandTable> CommandTable::create(std::shared_ptr<EventSink> events,
                                                   ShellPaths paths, DesktopSettings settings) {
    // The only concrete type create makes, which is what the downcast in app_state depends on.
    return std::make_unique<RuntimeCommandTable>(std::move(events), std::move(paths),
                                                 std::move(settings));
}

}  // namespace ravelnet::desktop

// The command table the page calls: 33 commands by exact name, their arguments, their mode
// (nine run in the handler, the rest on the runtime) and their results.
#include <array>
#include <functional>
#include <thread>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "ravelnet/desktop/bridge.hpp"
#include "ravelnet/desktop/keys.hpp"
#include "ravelnet/desktop/poller.hpp"
#include "ravelnet/desktop/sidecar.hpp"
#include "ravelnet/desktop/state.hpp"

namespace ravelnet::api {

template <>
struct JsonRead<ravelnet::desktop::SidecarConfig> {
    static Result<ravelnet::desktop::SidecarConfig, JsonError> read(const JsonValue& v) {
        static constexpr std::array<FieldSpec, 6> fields{{{"peers"},
                                                          {"tunName", Presence::Default},
                                                          {"noTun"},
                                                          {"networkName", Presence::Default},
                                                          {"tcpListenPort", Presence::Default},
                                                          {"quicListenPort", Presence::Default}}};
        ravelnet::desktop::SidecarConfig out;
        auto r = read_record(v, "SidecarConfig", fields, [&](std::size_t i, const JsonValue& x) {
            switch (i) {
                case 0:
                    return read_into(out.peers, x);
                case 1:
                    return read_into(out.tun_name, x);
                case 2:
                    return read_into(out.no_tun, x);
                case 3:
                    return read_into(out.network_name, x);
                case 4:
                    return read_into(out.tcp_listen_port, x);
                default:
                    return read_into(out.quic_listen_port, x);
            }
        });
        if (!r) {
            return unexpected<JsonError>(std::move(r.error()));
        }
        return out;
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
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(reason);
}

// One required argument of type T.
template <class T>
tl::expected<T, std::string> arg(std::string_view command, const Json& args, std::string_view key) {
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
    if (!args.is_object()) {
        return std::optional<T>();
    }
    const auto it = args.find(key);
    if (it == args.end() || it->is_null()) {
        return std::optional<T>();
    }
    auto r = api::from_json_value<T>(*it);
    if (!r) {
        return tl::unexpected(argument_error(command, key, r.error().to_string_with_path()));
    }
    return std::optional<T>(std::move(*r));
}

template <class T>
Outcome to_outcome(AppResult<T> r) {
    if (!r) {
        return tl::unexpected(r.error().to_string());
    }
    if constexpr (std::is_void_v<T>) {
        return Json(nullptr);
    } else {
        return Json(std::move(*r));
    }
}

AppResult<RavelnetClient> daemon_client(const AppState& state) {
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
    return to_outcome(f(*c));
}

// --- command bodies that run on the runtime as coroutines ------------------------------------

asio::awaitable<Outcome> start_daemon(AppState state, SidecarConfig config) {
    co_return to_outcome(
        co_await state.sidecar_handle->start(state.app, state.poller, std::move(config)));
}

// After a stop that could not end the daemon the run goes on, and so do its pollers. A stop
// refused because another start or stop is under way leaves the pollers to that one.
void resume_polling(const AppState& state, const AppError& failure) {
    if (!(failure == SidecarHandle::busy_error()) && state.sidecar_handle->api_url()) {
        state.poller->start(state.app, state.sidecar_handle);
    }
}

asio::awaitable<Outcome> stop_daemon(AppState state) {
    state.poller->stop();
    if (auto stopped = co_await state.sidecar_handle->stop(state.app); !stopped) {
        resume_polling(state, stopped.error());
        co_return tl::unexpected(stopped.error().to_string());
    }
    co_return Json(snapshot(*state.sidecar_handle));
}

// Deletes the node key once the daemon has ended; a daemon that could not be stopped keeps its
// key.
asio::awaitable<Outcome> regenerate_identity(AppState state) {
    state.poller->stop();
    const auto stored = state.sidecar_handle->key_path();
    auto delete_key = [&stored]() -> AppResult<void> {
        const auto path = stored ? stored : default_key_path();
        if (!path) {
            return {};
        }
        std::error_code ec;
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

struct Command {
    bool sync = false;
    // Reads the arguments and returns the work; an argument error is the rejection text.
    std::function<tl::expected<Blocking, std::string>(const AppState&, const Json&)> blocking;
    std::function<tl::expected<Coroutine, std::string>(const AppState&, const Json&)> coroutine;
};

using Table = std::unordered_map<std::string_view, Command>;

Command sync_command(std::function<Outcome(const AppState&, const Json&)> f) {
    Command c;
    c.sync = true;
    c.blocking = [f = std::move(f)](const AppState& s,
                                    const Json& a) -> tl::expected<Blocking, std::string> {
        return Blocking([f, s, a] { return f(s, a); });
    };
    return c;
}

// An async command whose arguments have been read by `read`.
Command async_command(
    std::function<tl::expected<Blocking, std::string>(const AppState&, const Json&)> f) {
    Command c;
    c.blocking = std::move(f);
    return c;
}

// Async commands without arguments that talk to the daemon.
template <class F>
Command async_client(F f) {
    return async_command(
        [f](const AppState& s, const Json&) -> tl::expected<Blocking, std::string> {
            return Blocking([f, s] { return with_client(s, f); });
        });
}

#define RAVELNET_ARG(var, type, key)                   \
    auto var = arg<type>(name, a, key);                \
    if (!var) {                                        \
        return tl::unexpected(std::move(var.error())); \
    }

Table build_table() {
    Table t;

    // --- supervisor --------------------------------------------------------------------------
    {
        Command c;
        c.coroutine = [](const AppState& s, const Json& a) -> tl::expected<Coroutine, std::string> {
            auto config = optional_arg<SidecarConfig>("start_daemon", a, "config");
            if (!config) {
                return tl::unexpected(std::move(config.error()));
            }
            SidecarConfig cfg = config->value_or(SidecarConfig{});
            return Coroutine([s, cfg] { return start_daemon(s, cfg); });
        };
        t.emplace("start_daemon", std::move(c));
    }
    {
        Command c;
        c.coroutine = [](const AppState& s, const Json&) -> tl::expected<Coroutine, std::string> {
            return Coroutine([s] { return stop_daemon(s); });
        };
        t.emplace("stop_daemon", std::move(c));
    }
    {
        Command c;
        c.coroutine = [](const AppState& s, const Json&) -> tl::expected<Coroutine, std::string> {
            return Coroutine([s] { return regenerate_identity(s); });
        };
        t.emplace("regenerate_identity", std::move(c));
    }
    t.emplace("daemon_status", sync_command([](const AppState& s, const Json&) -> Outcome {
                  return Json(snapshot(*s.sidecar_handle));
              }));
    t.emplace("sidecar_logs", sync_command([](const AppState& s, const Json&) -> Outcome {
                  return Json(s.sidecar_handle->logs_snapshot());
              }));

    // --- node and peers ----------------------------------------------------------------------
    t.emplace("node_info", async_client([](const RavelnetClient& c) { return c.node_info(); }));
    t.emplace("peers_list", async_client([](const RavelnetClient& c) { return c.list_peers(); }));
    t.emplace("peers_stats",
              async_client([](const RavelnetClient& c) -> AppResult<AggregatedStats> {
                  auto peers = c.list_peers();
                  if (!peers) {
                      return app_fail(std::move(peers.error()));
                  }
                  return aggregate(*peers);
              }));
    t.emplace(
        "peer_add",
        async_command([](const AppState& s, const Json& a) -> tl::expected<Blocking, std::string> {
            constexpr std::string_view name = "peer_add";
            RAVELNET_ARG(endpoint, std::string, "endpoint");
            return Blocking([s, e = *endpoint]() -> Outcome {
                const std::string trimmed(trim_unicode(e));
                if (trimmed.empty()) {
                    return tl::unexpected(
                        AppError::invalid_argument("endpoint must not be empty").to_string());
                }
                return with_client(s, [&](const RavelnetClient& c) { return c.add_peer(trimmed); });
            });
        }));
    t.emplace(
        "peer_remove",
        async_command([](const AppState& s, const Json& a) -> tl::expected<Blocking, std::string> {
            constexpr std::string_view name = "peer_remove";
            RAVELNET_ARG(endpoint, std::string, "endpoint");
            return Blocking([s, e = *endpoint] {
                return with_client(s, [&](const RavelnetClient& c) { return c.remove_peer(e); });
            });
        }));
    t.emplace(
        "lookup_pubkey",
        async_command([](const AppState& s, const Json& a) -> tl::expected<Blocking, std::string> {
            constexpr std::string_view name = "lookup_pubkey";
            RAVELNET_ARG(ip, std::string, "ip");
            return Blocking([s, ip = *ip] {
                return with_client(s, [&](const RavelnetClient& c) { return c.lookup_pubkey(ip); });
            });
        }));
    t.emplace("routes_snapshot",
              async_client([](const RavelnetClient& c) { return c.routes_snapshot(); }));

    // --- messages ----------------------------------------------------------------------------
    auto message_body = [](std::string_view name,
                           const Json& a) -> tl::expected<PushMessageBody, std::string> {
        RAVELNET_ARG(dst, MessageDestination, "destination");
        RAVELNET_ARG(topic, std::string, "topicB64");
        RAVELNET_ARG(payload, std::string, "payloadB64");
        return PushMessageBody{std::move(*dst), std::move(*topic), std::move(*payload)};
    };
    t.emplace("send_message",
              async_command([message_body](const AppState& s,
                                           const Json& a) -> tl::expected<Blocking, std::string> {
                  auto body = message_body("send_message", a);
                  if (!body) {
                      return tl::unexpected(std::move(body.error()));
                  }
                  return Blocking([s, b = std::move(*body)] {
                      return with_client(
                          s, [&](const RavelnetClient& c) { return c.send_message(b); });
                  });
              }));
    t.emplace("reply_message",
              async_command([message_body](const AppState& s,
                                           const Json& a) -> tl::expected<Blocking, std::string> {
                  constexpr std::string_view name = "reply_message";
                  RAVELNET_ARG(id, std::string, "id");
                  auto body = message_body(name, a);
                  if (!body) {
                      return tl::unexpected(std::move(body.error()));
                  }
                  return Blocking([s, id = *id, b = std::move(*body)] {
                      return with_client(
                          s, [&](const RavelnetClient& c) { return c.reply_message(id, b); });
                  });
              }));
    t.emplace(
        "message_status",
        async_command([](const AppState& s, const Json& a) -> tl::expected<Blocking, std::string> {
            constexpr std::string_view name = "message_status";
            RAVELNET_ARG(id, std::string, "id");
            return Blocking([s, id = *id] {
                return with_client(s,
                                   [&](const RavelnetClient& c) { return c.message_status(id); });
            });
        }));
    t.emplace("inbox_messages", sync_command([](const AppState& s, const Json&) -> Outcome {
                  return Json(s.poller->inbox_snapshot());
              }));
    t.emplace("inbox_clear", sync_command([](const AppState& s, const Json&) -> Outcome {
                  s.poller->clear_inbox();
                  return Json(nullptr);
              }));

    // --- topics ------------------------------------------------------------------------------
    t.emplace("topics_default_get",
              async_client([](const RavelnetClient& c) { return c.topics_default_get(); }));
    t.emplace(
        "topics_default_set",
        async_command([](const AppState& s, const Json& a) -> tl::expected<Blocking, std::string> {
            constexpr std::string_view name = "topics_default_set";
            RAVELNET_ARG(accept, bool, "accept");
            return Blocking([s, accept = *accept] {
                return with_client(
                    s, [&](const RavelnetClient& c) { return c.topics_default_set(accept); });
            });
        }));
    t.emplace("topics_list", async_client([](const RavelnetClient& c) { return c.topics_list(); }));
    t.emplace("topic_add", async_command([](const AppState& s,
                                            const Json& a) -> tl::expected<Blocking, std::string> {
                  constexpr std::string_view name = "topic_add";
                  RAVELNET_ARG(topic, std::string, "topicB64");
                  return Blocking([s, topic = *topic]() -> Outcome {
                      const std::string trimmed(trim_unicode(topic));
                      if (trimmed.empty()) {
                          return tl::unexpected(
                              AppError::invalid_argument("topic must not be empty").to_string());
                      }
                      return with_client(
                          s, [&](const RavelnetClient& c) { return c.topic_add(trimmed); });
                  });
              }));
    // Commands that take only the topic.
    using TopicCall = std::function<Outcome(const RavelnetClient&, const std::string&)>;
    auto topic_command = [](std::string_view name, TopicCall call) {
        return async_command(
            [name, call](const AppState& s, const Json& a) -> tl::expected<Blocking, std::string> {
                RAVELNET_ARG(topic, std::string, "topicB64");
                return Blocking([s, call, topic = *topic]() -> Outcome {
                    auto c = daemon_client(s);
                    if (!c) {
                        return tl::unexpected(c.error().to_string());
                    }
                    return call(*c, topic);
                });
            });
    };
    t.emplace("topic_remove",
              topic_command("topic_remove", [](const RavelnetClient& c, const std::string& t) {
                  return to_outcome(c.topic_remove(t));
              }));
    t.emplace("topic_sources_list", topic_command("topic_sources_list", [](const RavelnetClient& c,
                                                                           const std::string& t) {
                  return to_outcome(c.topic_sources_list(t));
              }));
    t.emplace("topic_forward_get",
              topic_command("topic_forward_get", [](const RavelnetClient& c, const std::string& t) {
                  return to_outcome(c.topic_forward_get(t));
              }));
    t.emplace(
        "topic_forward_remove",
        topic_command("topic_forward_remove", [](const RavelnetClient& c, const std::string& t) {
            return to_outcome(c.topic_forward_remove(t));
        }));
    // Commands that take the topic and one more text.
    using TopicTextCall = std::function<AppResult<void>(const RavelnetClient&, const std::string&,
                                                        const std::string&)>;
    auto topic_text_command = [](std::string_view name, std::string_view key, TopicTextCall call) {
        return async_command(
            [name, key, call](const AppState& s,
                              const Json& a) -> tl::expected<Blocking, std::string> {
                RAVELNET_ARG(topic, std::string, "topicB64");
                RAVELNET_ARG(text, std::string, key);
                return Blocking([s, call, topic = *topic, text = *text] {
                    return with_client(
                        s, [&](const RavelnetClient& c) { return call(c, topic, text); });
                });
            });
    };
    t.emplace("topic_source_add",
              topic_text_command("topic_source_add", "subnet",
                                 [](const RavelnetClient& c, const std::string& t,
                                    const std::string& x) { return c.topic_source_add(t, x); }));
    t.emplace("topic_source_remove",
              topic_text_command("topic_source_remove", "subnet",
                                 [](const RavelnetClient& c, const std::string& t,
                                    const std::string& x) { return c.topic_source_remove(t, x); }));
    t.emplace("topic_forward_set",
              topic_text_command("topic_forward_set", "socketPath",
                                 [](const RavelnetClient& c, const std::string& t,
                                    const std::string& x) { return c.topic_forward_set(t, x); }));

    // --- network key -------------------------------------------------------------------------
    t.emplace("network_key_status", sync_command([](const AppState& s, const Json&) -> Outcome {
                  return to_outcome(network_key_status(s.app->paths));
              }));
    {
        Command c;
        c.sync = true;
        c.blocking = [](const AppState& s, const Json& a) -> tl::expected<Blocking, std::string> {
            constexpr std::string_view name = "network_key_generate";
            RAVELNET_ARG(overwrite, bool, "overwrite");
            return Blocking(
                [s, o = *overwrite] { return to_outcome(network_key_generate(s.app->paths, o)); });
        };
        t.emplace("network_key_generate", std::move(c));
    }
    {
        Command c;
        c.sync = true;
        c.blocking = [](const AppState& s, const Json& a) -> tl::expected<Blocking, std::string> {
            constexpr std::string_view name = "network_key_import";
            RAVELNET_ARG(hex, std::string, "hexKey");
            RAVELNET_ARG(overwrite, bool, "overwrite");
            return Blocking([s, h = *hex, o = *overwrite] {
                return to_outcome(network_key_import(s.app->paths, h, o));
            });
        };
        t.emplace("network_key_import", std::move(c));
    }
    t.emplace("network_key_export", sync_command([](const AppState& s, const Json&) -> Outcome {
                  return to_outcome(network_key_export(s.app->paths));
              }));
    t.emplace("network_key_delete", sync_command([](const AppState& s, const Json&) -> Outcome {
                  return to_outcome(network_key_delete(s.app->paths));
              }));
    return t;
}

#undef RAVELNET_ARG

const Table& table() {
    static const Table t = build_table();
    return t;
}

class Runtime {
  public:
    Runtime(std::size_t threads, std::size_t request_threads)
        : work_(asio::make_work_guard(io_)), requests_(std::max<std::size_t>(request_threads, 1)) {
        for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
            threads_.emplace_back([this] { io_.run(); });
        }
    }
    ~Runtime() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) {
            t.join();
        }
        // The request threads go first (a request under way ends within its own time limit):
        // the work they drop may hold timers of io_.
        requests_.stop();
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

class RuntimeCommandTable final : public CommandTable {
  public:
    RuntimeCommandTable(std::shared_ptr<EventSink> events, ShellPaths paths,
                        DesktopSettings settings)
        : runtime_(settings.runtime_threads, settings.request_threads) {
        auto app = std::make_shared<AppContext>();
        app->events = std::move(events);
        app->paths = std::move(paths);
        app->settings = std::move(settings);
        app->executor = runtime_.executor();
        app->requests = runtime_.requests();
        state_ = AppState::create(std::move(app));
    }

    ~RuntimeCommandTable() override {
        // Nothing more from the loops once the table is gone.
        state_.poller->stop();
    }

    bool dispatch(std::string_view name, const Json& args, CommandReply reply) override;

    const AppState& state() const { return state_; }

  private:
    Runtime runtime_;
    AppState state_;
};

}  // namespace

bool RuntimeCommandTable::dispatch(std::string_view name, const Json& args, CommandReply reply) {
    const auto& t = table();
    const auto it = t.find(name);
    if (it == t.end()) {
        return false;
    }
    const Command& command = it->second;
    const auto executor = state_.app->executor;
    if (command.coroutine) {
        auto work = command.coroutine(state_, args);
        if (!work) {
            asio::post(executor, [reply = std::move(reply), e = std::move(work.error())] {
                reply(tl::unexpected(e));
            });
            return true;
        }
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
    auto work = command.blocking(state_, args);
    // A body that throws (no thread or memory left) still answers, and never takes a runtime
    // thread down with it.
    auto run = [](tl::expected<Blocking, std::string>& w) -> Outcome {
        if (!w) {
            return tl::unexpected(std::move(w.error()));
        }
        try {
            return (*w)();
        } catch (const std::exception& e) {
            return tl::unexpected(AppError::other(e.what()).to_string());
        }
    };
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
    const auto* t = dynamic_cast<const RuntimeCommandTable*>(&table);
    RAVELNET_EXPECT(t != nullptr, "every command table is made by CommandTable::create; qed");
    return t->state();
}

std::vector<std::string_view> command_names() {
    std::vector<std::string_view> out;
    for (const auto& [name, command] : table()) {
        out.push_back(name);
    }
    return out;
}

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
    return std::make_unique<RuntimeCommandTable>(std::move(events), std::move(paths),
                                                 std::move(settings));
}

}  // namespace ravelnet::desktop

// The start sequence, the output readers, the exit watcher and the stop of a daemon run.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ravelnet/desktop/keys.hpp"
#include "ravelnet/desktop/ownership.hpp"
#include "ravelnet/desktop/poller.hpp"
#include "ravelnet/desktop/sidecar.hpp"
#include "ravelnet/log.hpp"
#include "util/offload.hpp"
#include "util/unicode.hpp"

namespace ravelnet::desktop {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr log::Logger kLog{"ravelnet_desktop::sidecar"};
// How long an ended child's last output may take to arrive through the readers.
constexpr std::chrono::milliseconds kDrainLimit{500};

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Reads one pipe line by line into the log ring with `prefix`. Ends at the end of the stream,
// at a read error, or at a line that is not UTF-8.
asio::awaitable<void> read_lines(std::shared_ptr<SidecarHandle> sidecar, int fd,
                                 std::string prefix) {
    struct Open {
        SidecarHandle& s;
        ~Open() { s.reader_closed(); }
    } open{*sidecar};
    asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, fd);
    std::array<char, 8192> buf;
    std::string pending;
    auto deliver = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (!detail::is_valid_utf8(line)) {
            return false;
        }
        sidecar->push_log(prefix + std::string(line));
        return true;
    };
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = co_await stream.async_read_some(
            asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec || n == 0) {
            if (!pending.empty()) {
                deliver(pending);
            }
            co_return;
        }
        pending.append(buf.data(), n);
        std::size_t start = 0;
        for (;;) {
            const auto lf = pending.find('\n', start);
            if (lf == std::string::npos) {
                break;
            }
            if (!deliver(std::string_view(pending).substr(start, lf - start))) {
                co_return;
            }
            start = lf + 1;
        }
        pending.erase(0, start);
    }
}

// The readers of a child's two pipes, on the runtime. A one-prefix call is a helper's output.
void spawn_readers(const asio::any_io_executor& executor,
                   const std::shared_ptr<SidecarHandle>& sidecar, int out_fd, int err_fd,
                   std::optional<std::string> prefix = std::nullopt) {
    for (const auto& [fd, name] :
         {std::pair{out_fd, "[stdout] "}, std::pair{err_fd, "[stderr] "}}) {
        if (fd < 0) {
            continue;
        }
        sidecar->reader_opened();
        asio::co_spawn(executor, read_lines(sidecar, fd, prefix.value_or(name)), asio::detached);
    }
}

asio::awaitable<void> watch_exit(std::shared_ptr<SidecarHandle> sidecar, AppHandle app) {
    for (;;) {
        co_await pause(app->settings.timings.exit_watch_interval);
        if (!sidecar->api_url()) {
            co_return;
        }
        // A start watches its own child until it is ready, and a stop must be the only one to
        // reap the child it is signalling (a reaped pid may be reused).
        if (sidecar->busy()) {
            continue;
        }
        const auto [exited, code] = sidecar->child_exit_status();
        if (exited) {
            co_await sidecar->drain_output(kDrainLimit);
            sidecar->handle_exit(app, code);
            co_return;
        }
    }
}

AppResult<std::string> checked_network_name(const std::optional<std::string>& given) {
    const auto name = std::string(trim_unicode(given.value_or("")));
    if (name.empty()) {
        return app_fail(AppError::invalid_argument(
            "private network name is required (Settings → Private network)"));
    }
    if (name.size() < 2 || name.size() > 64) {
        return app_fail(
            AppError::invalid_argument("private network name must be 2..=64 UTF-8 bytes"));
    }
    return name;
}

// Holds the handle's claim for one start or stop, released when the coroutine ends.
class ClaimGuard {
  public:
    explicit ClaimGuard(std::function<void()> release) : release_(std::move(release)) {}
    ClaimGuard(const ClaimGuard&) = delete;
    ClaimGuard& operator=(const ClaimGuard&) = delete;
    ~ClaimGuard() { release_(); }

  private:
    std::function<void()> release_;
};

// The trust check once more, and the same file as the first time (a swap between the two
// checks would leave the path trusted but the file another).
AppResult<void> same_trusted_file(const fs::path& resolved, const struct stat& before) {
    auto again = trusted_for_root(resolved, ::getuid());
    if (!again) {
        return app_fail(std::move(again.error()));
    }
    struct stat after {};
    if (*again != resolved || ::stat(again->c_str(), &after) != 0 ||
        after.st_ino != before.st_ino || after.st_dev != before.st_dev) {
        return app_fail(AppError::other("refusing to run " + display_path(resolved) +
                                        " with administrator rights: it changed while checked"));
    }
    return {};
}

const char* signal_name(int signal) {
    return signal == SIGKILL ? "KILL" : "TERM";
}

}  // namespace

asio::awaitable<AppResult<DaemonStatus>> SidecarHandle::start(AppHandle app,
                                                              std::shared_ptr<Poller> poller,
                                                              SidecarConfig config) {
    auto self = shared_from_this();
    // One start or stop at a time: two starts that both passed the running check would start
    // two daemons, and a start during a stop would collide with the daemon still ending.
    if (!try_claim()) {
        co_return app_fail(AppError::daemon_already_running());
    }
    const ClaimGuard claim([this] { release_claim(); });
    cancel_start_.store(false);
    starting_.store(true);
    const ClaimGuard starting([this] {
        starting_.store(false);
        cancel_start_.store(false);
    });
    if (api_url() || child_alive()) {
        co_return app_fail(AppError::daemon_already_running());
    }
    auto network_name = checked_network_name(config.network_name);
    if (!network_name) {
        co_return app_fail(std::move(network_name.error()));
    }
    // The peers follow "--peers", which takes several values, on the command line of a daemon
    // that runs with administrator rights: an entry that looks like an option would be read as
    // one. No endpoint begins with "-".
    for (const auto& peer : config.peers) {
        if (!peer.empty() && peer.front() == '-') {
            co_return app_fail(
                AppError::invalid_argument("peer endpoint must not begin with \"-\": " + peer));
        }
    }
    auto bin = locate_sidecar(*app);
    if (!bin) {
        co_return app_fail(std::move(bin.error()));
    }
    // The elevator runs the resolved file, and only one that no other user can change.
    auto target = trusted_for_root(bootstrap_path(app->settings).value_or(*bin), ::getuid());
    struct stat checked {};
    if (!target) {
        co_return app_fail(std::move(target.error()));
    }
    if (::stat(target->c_str(), &checked) != 0) {
        co_return app_fail(AppError::io_errno(errno));
    }
    auto elevator = system_program(app->settings.elevator);
    if (!elevator) {
        co_return app_fail(std::move(elevator.error()));
    }

    const auto api_port = free_local_port();
    if (!api_port) {
        co_return app_fail(AppError::other("no free port available"));
    }
    std::uint16_t tcp_port = config.tcp_listen_port.value_or(0);
    if (tcp_port == 0) {
        const std::uint16_t avoid[] = {*api_port};
        auto p = pick_port_skip(avoid);
        if (!p) {
            co_return app_fail(std::move(p.error()));
        }
        tcp_port = *p;
    }
    std::uint16_t quic_port = config.quic_listen_port.value_or(0);
    if (quic_port == 0) {
        const std::uint16_t avoid[] = {*api_port, tcp_port};
        auto p = pick_port_skip(avoid);
        if (!p) {
            co_return app_fail(std::move(p.error()));
        }
        quic_port = *p;
    }
    std::uint16_t metrics_port = 0;
    {
        const std::uint16_t avoid[] = {*api_port, tcp_port, quic_port};
        auto p = pick_port_skip(avoid);
        if (!p) {
            co_return app_fail(std::move(p.error()));
        }
        metrics_port = *p;
    }

    auto dir = app_data_dir(app->paths);
    if (!dir) {
        co_return app_fail(std::move(dir.error()));
    }
    const fs::path key_file = *dir / "priv_key.bin";
    const fs::path config_file = *dir / "ravelnet.toml";
    const fs::path network_key_file = *dir / "network_key.bin";
    {
        std::error_code ec;
        if (!fs::exists(fs::status(network_key_file, ec))) {
            co_return app_fail(AppError::invalid_argument(
                "network key file is missing at " + display_path(network_key_file) +
                " — generate or import one in Settings → Private network"));
        }
    }
    const auto args = daemon_arguments(*api_port, tcp_port, quic_port, metrics_port, key_file,
                                       *network_name, network_key_file, config_file, config);

    const auto bin_text = display_path(*bin);
    const auto target_text = display_path(*target);
    kLog.info({{"bin", bin_text},
               {"elevation_target", target_text},
               {"elevator", display_path(*elevator)},
               {"api_port", *api_port},
               {"tcp_port", tcp_port},
               {"quic_port", quic_port},
               {"metrics_port", metrics_port}},
              "spawning ravelnet sidecar via pkexec");
    // Checked again right before the spawn: the key and port steps above took time in which the
    // file or a folder above it could have changed. The elevator takes only a path, so this is
    // as close to its exec as the check can come.
    if (auto again = same_trusted_file(*target, checked); !again) {
        co_return app_fail(std::move(again.error()));
    }
    const auto command = elevated(*elevator, *target, args);
    auto child = ChildProcess::spawn(command.program, command.args);
    if (!child) {
        co_return app_fail(AppError::io(child.error()));
    }
    const int out_fd = child->take_stdout();
    const int err_fd = child->take_stderr();
    const std::string api_url = "http://127.0.0.1:" + std::to_string(*api_port);
    const pid_t pid = child->id();
    store_run(std::move(*child), api_url, config_file, key_file);

    // The record names the process for a later client: the elevator runs the daemon in its
    // place, so its pid is the daemon's.
    if (auto started = process_start_time(pid)) {
        record_run(*dir, {pid, *started, *api_port, std::nullopt});
    }
    spawn_readers(app->executor, self, out_fd, err_fd);
    asio::co_spawn(app->executor, watch_exit(self, app), asio::detached);

    co_return co_await await_ready(app, std::move(poller), *api_port, pid);
}

asio::awaitable<AppResult<DaemonStatus>> SidecarHandle::await_ready(AppHandle app,
                                                                    std::shared_ptr<Poller> poller,
                                                                    std::uint16_t api_port,
                                                                    pid_t pid) {
    auto self = shared_from_this();
    const std::string api_url = "http://127.0.0.1:" + std::to_string(api_port);
    const RavelnetClient client(api_url);
    const auto& timings = app->settings.timings;
    const auto began = std::chrono::steady_clock::now();
    auto ended = [this](int code) {
        if (code == 126 || code == 127) {
            return AppError::pkexec_cancelled();
        }
        const auto reason = exit_reason(logs_snapshot());
        return AppError::unexpected_exit("exit code " + std::to_string(code) +
                                         (reason ? ": " + *reason : ""));
    };
    // Another local user can read the port from the elevator's arguments and bind it first; a
    // listener that is not the daemon's gets no request at all, and the daemon is stopped.
    auto refuse = [&](std::string reason) -> asio::awaitable<AppResult<DaemonStatus>> {
        kLog.warn({{"api_url", api_url}, {"reason", reason}}, "refusing the daemon's API");
        if (auto stopped = co_await end_child(app); !stopped) {
            co_return app_fail(std::move(stopped.error()));
        }
        co_return app_fail(AppError::other("refused the API at " + api_url + ": " + reason +
                                           "; the daemon was stopped"));
    };
    auto timed_out = [&]() -> asio::awaitable<AppResult<DaemonStatus>> {
        // A child that cannot be ended stays held (and the run running), so that no new
        // start collides with it.
        if (auto stopped = co_await end_child(app); !stopped) {
            co_return app_fail(std::move(stopped.error()));
        }
        co_return app_fail(AppError::health_check_timeout(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(timings.health_limit).count())));
    };
    auto cancelled = [&]() -> asio::awaitable<AppResult<DaemonStatus>> {
        kLog.info({{"api_url", api_url}}, "the start was cancelled");
        if (auto stopped = co_await end_child(app); !stopped) {
            co_return app_fail(std::move(stopped.error()));
        }
        co_return app_fail(AppError::other("the start was cancelled"));
    };
    for (;;) {
        if (cancel_start_.load()) {
            co_return co_await cancelled();
        }
        const auto [exited, code] = child_exit_status();
        if (exited) {
            co_await drain_output(kDrainLimit);
            cleanup();
            co_return app_fail(ended(code));
        }
        // The exit watcher may have seen the end first and cleaned up; report that end now
        // rather than after the whole time limit.
        if (auto handled = handled_exit_code(); handled && !this->api_url()) {
            co_return app_fail(ended(*handled));
        }
        const auto listener = check_listener(api_port, pid);
        if (listener.state == ListenerCheck::State::Foreign) {
            co_return co_await refuse(listener.reason);
        }
        if (listener.state == ListenerCheck::State::Own) {
            auto health = [&client] { return client.health(); };
            if (co_await detail::off_runtime(*app, health)) {
                break;
            }
        }
        if (std::chrono::steady_clock::now() - began > timings.health_limit) {
            co_return co_await timed_out();
        }
        co_await pause(timings.health_interval);
    }
    // The key the API shows must be the one the daemon printed at start-up; the line may still
    // be on its way through the output reader.
    for (;;) {
        if (cancel_start_.load()) {
            co_return co_await cancelled();
        }
        if (auto own = daemon_key()) {
            auto info =
                co_await detail::off_runtime(*app, [&client] { return client.node_info(); });
            if (!info) {
                co_return co_await refuse("its key cannot be read (" + info.error().to_string() +
                                          ")");
            }
            if (info->node_pubkey != *own) {
                co_return co_await refuse("its key " + info->node_pubkey.to_string() +
                                          " is not the daemon's own " + own->to_string());
            }
            record_key(*own);
            break;
        }
        if (std::chrono::steady_clock::now() - began > timings.health_limit) {
            co_return co_await refuse("the daemon did not print its public key");
        }
        co_await pause(timings.health_interval);
    }

    kLog.info({{"api_url", api_url}}, "ravelnet sidecar healthy");
    app->emit("sidecar://ready", Json(api_url));
    poller->start(app, self);
    co_return snapshot(*this);
}

asio::awaitable<void> SidecarHandle::drain_output(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (open_readers_.load() > 0 && std::chrono::steady_clock::now() < deadline) {
        co_await pause(std::chrono::milliseconds(10));
    }
}

asio::awaitable<void> SidecarHandle::adopt_recorded(AppHandle app, std::shared_ptr<Poller> poller) {
    // Read where it is, without making the folder: a first launch writes nothing here.
    const std::optional<fs::path> dir =
        app->paths.app_data_dir.empty() ? std::nullopt : std::optional(app->paths.app_data_dir);
    if (!dir) {
        co_return;
    }
    const auto record = read_run_record(*dir);
    if (!record) {
        co_return;
    }
    if (!try_claim()) {
        co_return;
    }
    const ClaimGuard claim([this] { release_claim(); });
    cancel_start_.store(false);
    starting_.store(true);
    const ClaimGuard starting([this] {
        starting_.store(false);
        cancel_start_.store(false);
    });
    const Json pid = record->pid;
    if (!process_alive(record->pid, record->start_time)) {
        kLog.info({{"pid", pid}}, "the daemon recorded by an earlier client has ended");
        remove_run_record(*dir);
        co_return;
    }
    kLog.info({{"pid", pid}, {"api_port", record->api_port}},
              "taking over the daemon an earlier client left running");
    store_run(ChildProcess::adopt(record->pid, record->start_time),
              "http://127.0.0.1:" + std::to_string(record->api_port), *dir / "ravelnet.toml",
              *dir / "priv_key.bin");
    record_run(*dir, *record);
    if (record->key) {
        if (auto key = PublicKey::parse(*record->key)) {
            std::lock_guard lock(daemon_key_mutex_);
            daemon_key_ = *key;
        }
    }
    asio::co_spawn(app->executor, watch_exit(shared_from_this(), app), asio::detached);
    // The same checks as a start's: its own socket, its own key; else it is stopped.
    auto ready = co_await await_ready(app, std::move(poller), record->api_port, record->pid);
    if (!ready) {
        kLog.warn({{"pid", pid}, {"error", ready.error().to_string()}},
                  "the daemon an earlier client left running was not taken over");
    }
    app->emit("sidecar://adopted",
              Json{{"pid", pid},
                   {"adopted", ready.has_value()},
                   {"error", ready ? Json(nullptr) : Json(ready.error().to_string())}});
}

AppError SidecarHandle::busy_error() {
    return AppError::other("a start or stop of the daemon is under way");
}

asio::awaitable<AppResult<void>> SidecarHandle::stop(AppHandle app) {
    co_return co_await stop_then(std::move(app), [] { return AppResult<void>(); });
}

asio::awaitable<AppResult<void>> SidecarHandle::stop_then(AppHandle app,
                                                          std::function<AppResult<void>()> after) {
    if (!try_claim()) {
        if (!starting_.load()) {
            co_return app_fail(busy_error());
        }
        // A start is under way: it ends what it began once it sees this, then the stop runs.
        cancel_start_.store(true);
        const auto& t = app->settings.timings;
        const auto deadline = std::chrono::steady_clock::now() + t.health_limit + t.stop_grace +
                              t.stop_wait_limit + t.elevated_signal_limit;
        while (!try_claim()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                co_return app_fail(busy_error());
            }
            co_await pause(std::chrono::milliseconds(20));
        }
    }
    const ClaimGuard claim([this] { release_claim(); });
    if (auto stopped = co_await end_child(app); !stopped) {
        co_return app_fail(std::move(stopped.error()));
    }
    co_return after();
}

asio::awaitable<AppResult<void>> SidecarHandle::end_child(AppHandle app) {
    const auto pid = child_pid();
    if (!pid) {
        cleanup();
        co_return AppResult<void>();
    }
    const auto& timings = app->settings.timings;
    struct Step {
        int signal;
        std::chrono::milliseconds wait;
    };
    // The terminate signal lets the daemon take its interface and routes down; the kill signal
    // follows for one that does not end.
    const Step steps[] = {{SIGTERM, timings.stop_grace}, {SIGKILL, timings.stop_wait_limit}};
    std::optional<AppError> failure;
    for (const auto& step : steps) {
        if (!child_alive()) {
            break;
        }
        if (auto sent = co_await signal_child(app, *pid, step.signal); !sent) {
            failure = std::move(sent.error());
            break;
        }
        if (co_await wait_child_end(step.wait)) {
            break;
        }
    }
    if (!child_alive()) {
        cleanup();
        co_return AppResult<void>();
    }
    // Still there: the page must not be told it stopped. The child stays held and the run
    // stays as it was, so that neither a new start nor an identity reset can touch it.
    const std::string reason =
        failure ? failure->to_string() : "it is still running after the kill signal";
    kLog.warn({{"pid", static_cast<long>(*pid)}, {"reason", reason}},
              "ravelnet sidecar did not end");
    co_return app_fail(
        AppError::other("could not stop the daemon (pid " + std::to_string(*pid) + "): " + reason));
}

asio::awaitable<AppResult<void>> SidecarHandle::signal_child(const AppHandle& app, pid_t pid,
                                                             int signal) {
    {
        std::lock_guard lock(child_mutex_);
        if (!child_) {
            co_return AppResult<void>();
        }
        const auto ec = child_->signal(signal);
        if (!ec) {
            co_return AppResult<void>();
        }
        if (ec != std::errc::operation_not_permitted) {
            co_return app_fail(AppError::io(ec));
        }
    }
    // The child runs with other rights and refused the client's signal: the elevator sends it.
    // The pid cannot have been reused, as the child is not reaped before this signal is sent
    // (the exit watcher stands aside while a stop is under way).
    auto elevator = system_program(app->settings.elevator);
    if (!elevator) {
        co_return app_fail(std::move(elevator.error()));
    }
    auto kill_program = system_program("kill");
    if (kill_program) {
        kill_program = trusted_for_root(*kill_program, ::getuid());
    }
    if (!kill_program) {
        co_return app_fail(std::move(kill_program.error()));
    }
    kLog.info({{"pid", static_cast<long>(pid)},
               {"signal", signal_name(signal)},
               {"elevator", display_path(*elevator)}},
              "the daemon refused the client's signal; sending it through the elevator");
    const auto command =
        elevated(*elevator, *kill_program, {"-s", signal_name(signal), std::to_string(pid)});
    auto helper = ChildProcess::spawn(command.program, command.args);
    if (!helper) {
        co_return app_fail(AppError::io(helper.error()));
    }
    spawn_readers(app->executor, shared_from_this(), helper->take_stdout(), helper->take_stderr(),
                  "[stop] ");
    const auto deadline =
        std::chrono::steady_clock::now() + app->settings.timings.elevated_signal_limit;
    for (;;) {
        auto r = helper->try_wait();
        if (!r) {
            co_return app_fail(AppError::io(r.error()));
        }
        if (r->has_value()) {
            const int code = **r;
            if (code == 0) {
                co_return AppResult<void>();
            }
            if (code == 126 || code == 127) {
                co_return app_fail(AppError::pkexec_cancelled());
            }
            co_return app_fail(
                AppError::other("the elevated kill ended with exit code " + std::to_string(code)));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            co_return app_fail(AppError::other("the elevated kill did not end"));
        }
        co_await pause(std::chrono::milliseconds(20));
    }
}

asio::awaitable<bool> SidecarHandle::wait_child_end(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (!child_alive()) {
            co_return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            co_return false;
        }
        co_await pause(std::chrono::milliseconds(20));
    }
}

}  // namespace ravelnet::desktop

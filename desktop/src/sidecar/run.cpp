// The start sequence, the output readers, the exit watcher and the stop of a daemon run.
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
#include "ravelnet/desktop/poller.hpp"
#include "ravelnet/desktop/sidecar.hpp"
#include "ravelnet/log.hpp"
#include "util/unicode.hpp"

namespace ravelnet::desktop {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr log::Logger kLog{"ravelnet_desktop::sidecar"};

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Reads one pipe line by line into the log ring with `prefix`. Ends at the end of the stream,
// at a read error, or at a line that is not UTF-8.
asio::awaitable<void> read_lines(std::shared_ptr<SidecarHandle> sidecar, int fd,
                                 std::string prefix) {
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

asio::awaitable<void> watch_exit(std::shared_ptr<SidecarHandle> sidecar, AppHandle app) {
    for (;;) {
        co_await pause(app->settings.timings.exit_watch_interval);
        if (!sidecar->api_url()) {
            co_return;
        }
        const auto [exited, code] = sidecar->child_exit_status();
        if (exited) {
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

}  // namespace

asio::awaitable<AppResult<DaemonStatus>> SidecarHandle::start(AppHandle app,
                                                              std::shared_ptr<Poller> poller,
                                                              SidecarConfig config) {
    auto self = shared_from_this();
    if (api_url()) {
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
    const fs::path target = bootstrap_path(app->settings).value_or(*bin);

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
    const auto target_text = display_path(target);
    kLog.info({{"bin", bin_text},
               {"elevation_target", target_text},
               {"api_port", *api_port},
               {"tcp_port", tcp_port},
               {"quic_port", quic_port},
               {"metrics_port", metrics_port}},
              "spawning ravelnet sidecar via pkexec");
    const auto command = elevated(app->settings.elevator, target, args);
    auto child = ChildProcess::spawn(command.program, command.args);
    if (!child) {
        co_return app_fail(AppError::io(child.error()));
    }
    const int out_fd = child->take_stdout();
    const int err_fd = child->take_stderr();
    const std::string api_url = "http://127.0.0.1:" + std::to_string(*api_port);
    store_run(std::move(*child), api_url, config_file, key_file);

    const auto executor = app->executor;
    asio::co_spawn(executor, read_lines(self, out_fd, "[stdout] "), asio::detached);
    asio::co_spawn(executor, read_lines(self, err_fd, "[stderr] "), asio::detached);
    asio::co_spawn(executor, watch_exit(self, app), asio::detached);

    const RavelnetClient client(api_url);
    const auto& timings = app->settings.timings;
    const auto began = std::chrono::steady_clock::now();
    auto ended = [](int code) {
        if (code == 126 || code == 127) {
            return AppError::pkexec_cancelled();
        }
        return AppError::unexpected_exit("exit code " + std::to_string(code));
    };
    for (;;) {
        const auto [exited, code] = child_exit_status();
        if (exited) {
            cleanup();
            co_return app_fail(ended(code));
        }
        // The exit watcher may have seen the end first and cleaned up; report that end now
        // rather than after the whole time limit.
        if (auto handled = handled_exit_code(); handled && !this->api_url()) {
            co_return app_fail(ended(*handled));
        }
        if (client.health()) {
            break;
        }
        if (std::chrono::steady_clock::now() - began > timings.health_limit) {
            co_await stop(app);
            co_return app_fail(AppError::health_check_timeout(static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(timings.health_limit).count())));
        }
        co_await pause(timings.health_interval);
    }

    kLog.info({{"api_url", api_url}}, "ravelnet sidecar healthy");
    app->emit("sidecar://ready", Json(api_url));
    poller->start(app, self);
    co_return snapshot(*this);
}

asio::awaitable<void> SidecarHandle::stop(AppHandle app) {
    std::optional<ChildProcess> child;
    {
        std::lock_guard lock(child_mutex_);
        child.swap(child_);
    }
    if (!child) {
        cleanup();
        co_return;
    }
    (void)child->kill();
    // The wait is bounded: an elevated child may refuse the signal of an unprivileged client,
    // and the page must not hang on its stop. A child still there is left to the reaper.
    const auto deadline = std::chrono::steady_clock::now() + app->settings.timings.stop_wait_limit;
    for (;;) {
        auto r = child->try_wait();
        if (!r || r->has_value()) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            const auto pid = static_cast<long>(child->id());
            kLog.warn({{"pid", pid}}, "ravelnet sidecar did not end after the kill signal");
            break;
        }
        co_await pause(std::chrono::milliseconds(20));
    }
    child.reset();
    cleanup();
}

}  // namespace ravelnet::desktop

#pragma once
// The supervisor of the daemon child process: its REST address, the paths of the last start,
// the overlay address it printed, the child itself and the last 500 lines of its output.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ravelnet/desktop/app.hpp"
#include "ravelnet/desktop/child_process.hpp"
#include "ravelnet/desktop/error.hpp"
#include "ravelnet/desktop/rest_client.hpp"

namespace ravelnet::desktop {

class Poller;

inline constexpr std::size_t kLogCapacity = 500;

struct DaemonStatus {
    bool running = false;
    std::optional<std::string> api_url;
    std::optional<std::string> key_path;
    std::optional<std::string> config_path;
    std::optional<std::string> overlay_ip;
    friend bool operator==(const DaemonStatus&, const DaemonStatus&) = default;
};
void to_json(Json& j, const DaemonStatus& s);

// The start settings sent by the page.
struct SidecarConfig {
    std::vector<std::string> peers;
    std::optional<std::string> tun_name;
    bool no_tun = false;
    std::optional<std::string> network_name;
    std::optional<std::uint16_t> tcp_listen_port;
    std::optional<std::uint16_t> quic_listen_port;
};

class SidecarHandle : public std::enable_shared_from_this<SidecarHandle> {
  public:
    static std::shared_ptr<SidecarHandle> create();

    // A new client for the stored REST address, or none when no daemon is supervised.
    std::optional<RavelnetClient> client() const;
    std::optional<std::string> api_url() const;
    std::optional<std::filesystem::path> key_path() const;
    std::optional<std::filesystem::path> config_path() const;
    std::optional<std::string> overlay_ip() const;
    std::vector<std::string> logs_snapshot() const;

    // Captures the overlay address when the line announces it, then keeps the line.
    void push_log(std::string line);
    // (exited, code); code -1 for a child ended by a signal. Never blocks.
    std::pair<bool, int> child_exit_status();
    // Clears the address and the overlay address and drops the child (kill on drop).
    void cleanup();
    // Ends a run whose child ended by itself: log, cleanup, "sidecar://exited".
    void handle_exit(const AppHandle& app, int code);

    // The start sequence; on success the daemon answers and the pollers run.
    boost::asio::awaitable<AppResult<DaemonStatus>> start(AppHandle app,
                                                          std::shared_ptr<Poller> poller,
                                                          SidecarConfig config);
    // Ends the child (if any) and cleans up. Never fails.
    boost::asio::awaitable<void> stop(AppHandle app);

    // Records a spawned child as the current run (the start sequence's store step).
    void store_run(ChildProcess child, std::string api_url, std::filesystem::path config_path,
                   std::filesystem::path key_path);
    // The exit code of the current run once handle_exit has seen it end.
    std::optional<int> handled_exit_code() const;

  private:
    SidecarHandle() = default;

    mutable std::mutex api_url_mutex_;
    std::optional<std::string> api_url_;
    mutable std::mutex config_path_mutex_;
    std::optional<std::filesystem::path> config_path_;
    mutable std::mutex key_path_mutex_;
    std::optional<std::filesystem::path> key_path_;
    mutable std::mutex overlay_ip_mutex_;
    std::optional<std::string> overlay_ip_;
    mutable std::mutex child_mutex_;
    std::optional<ChildProcess> child_;
    mutable std::mutex logs_mutex_;
    std::deque<std::string> logs_;
    // The exit code handle_exit saw for the current run, so that a start still in its health
    // check reports the end at once instead of waiting for its time-out.
    mutable std::mutex exit_code_mutex_;
    std::optional<int> exit_code_;
};

DaemonStatus snapshot(const SidecarHandle& sidecar);

// The overlay address a daemon line announces ("Node overlay IP: <addr>"), terminal colour
// sequences ignored; none when the line holds no usable address.
std::optional<std::string> overlay_ip_in_line(std::string_view line);

// The daemon executable: next to the client, in the resource directory, in the development
// tree's "binaries" folder, then in PATH; SidecarNotFound lists the paths tried outside PATH.
AppResult<std::filesystem::path> locate_sidecar(const AppContext& app);
// The outside elevation program when something exists at its path.
std::optional<std::filesystem::path> bootstrap_path(const DesktopSettings& settings);

// A local port free at the time of the call, or none.
std::optional<std::uint16_t> free_local_port();
using PortFinder = std::function<std::optional<std::uint16_t>()>;
// A free port not in `avoid` (16 tries).
AppResult<std::uint16_t> pick_port_skip(std::span<const std::uint16_t> avoid,
                                        const PortFinder& finder = free_local_port);

// The elevated command: the elevator, then the program, then `args`.
struct ElevatedCommand {
    std::string program;
    std::vector<std::string> args;
};
ElevatedCommand elevated(const std::string& elevator, const std::filesystem::path& program,
                         const std::vector<std::string>& args);

// The daemon's option list for one start (everything after the program).
std::vector<std::string> daemon_arguments(std::uint16_t api_port, std::uint16_t tcp_port,
                                          std::uint16_t quic_port, std::uint16_t metrics_port,
                                          const std::filesystem::path& key_path,
                                          const std::string& network_name,
                                          const std::filesystem::path& network_key_path,
                                          const std::filesystem::path& config_path,
                                          const SidecarConfig& config);

}  // namespace ravelnet::desktop

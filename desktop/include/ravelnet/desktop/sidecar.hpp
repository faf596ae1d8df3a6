#pragma once
// The supervisor of the daemon child process: its REST address, the paths of the last start,
// the overlay address it printed, the child itself and the last 500 lines of its output.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ravelnet/crypto/keys.hpp"
#include "ravelnet/desktop/app.hpp"
#include "ravelnet/desktop/child_process.hpp"
#include "ravelnet/desktop/error.hpp"
#include "ravelnet/desktop/rest_client.hpp"
#include "ravelnet/desktop/run_record.hpp"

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
    // The public key the daemon of this run printed at start-up ("Router created. Pubkey:").
    std::optional<PublicKey> daemon_key() const;
    std::vector<std::string> logs_snapshot() const;

    // Captures the overlay address when the line announces it, then keeps the line.
    void push_log(std::string line);
    // (exited, code); code -1 for a child ended by a signal. Never blocks.
    std::pair<bool, int> child_exit_status();
    // Whether a child of this client is held and has not been seen to end.
    bool child_alive();
    // Whether a start or a stop is under way (the exit watcher then stands aside).
    bool busy() const noexcept { return busy_.load(); }
    // Clears the address and the overlay address and drops the child (kill on drop).
    void cleanup();
    // Ends a run whose child ended by itself: log, cleanup, "sidecar://exited" with the code
    // and the reason its last output lines give.
    void handle_exit(const AppHandle& app, int code);
    // Waits (briefly) until the output readers have read all the ended child wrote, so that
    // its last lines can say why it ended.
    boost::asio::awaitable<void> drain_output(std::chrono::milliseconds limit);
    // An output reader begins or ends.
    void reader_opened() noexcept { ++open_readers_; }
    void reader_closed() noexcept { --open_readers_; }

    // The start sequence; on success the daemon answers and the pollers run. Refused while a
    // daemon of this client is alive or another start or stop is under way.
    boost::asio::awaitable<AppResult<DaemonStatus>> start(AppHandle app,
                                                          std::shared_ptr<Poller> poller,
                                                          SidecarConfig config);
    // Ends the child (if any) and cleans up. The end is the child's exit: the terminate signal,
    // after `stop_grace` the kill signal, each sent through the elevator when the child refuses
    // the client's own. A child still there after `stop_wait_limit` is an error, and the run
    // stays as it was (running, child held).
    boost::asio::awaitable<AppResult<void>> stop(AppHandle app);
    // A stop during a start (or a take-over) cancels it: the start ends what it began and
    // fails with "the start was cancelled", then the stop runs.
    // stop, then `after` before any start can begin; `after` runs only when the stop ended the
    // daemon, and its failure is the result.
    boost::asio::awaitable<AppResult<void>> stop_then(AppHandle app,
                                                      std::function<AppResult<void>()> after);
    // At the client's start: the daemon a former client of this data folder recorded, when
    // it still runs, is taken over (shown running, Stop ends it) once its API proves to be
    // its own, and stopped otherwise. Says which in "sidecar://adopted".
    boost::asio::awaitable<void> adopt_recorded(AppHandle app, std::shared_ptr<Poller> poller);
    // The refusal of a stop while another start or stop is under way.
    static AppError busy_error();

    // Records a spawned child as the current run (the start sequence's store step).
    void store_run(ChildProcess child, std::string api_url, std::filesystem::path config_path,
                   std::filesystem::path key_path);
    // The exit code of the current run once handle_exit has seen it end.
    std::optional<int> handled_exit_code() const;

  private:
    SidecarHandle() = default;

    // Waits for the run's API to answer, then trusts it only when the socket on `api_port` is
    // held by the process `pid` and the key it shows is the one the daemon printed; on
    // success the pollers run.
    boost::asio::awaitable<AppResult<DaemonStatus>> await_ready(AppHandle app,
                                                                std::shared_ptr<Poller> poller,
                                                                std::uint16_t api_port, pid_t pid);
    // Claims the handle for one start or stop; false when another holds it.
    bool try_claim() noexcept;
    void release_claim() noexcept;
    // The stop without the claim (the start's own clean-up after a failed health check).
    boost::asio::awaitable<AppResult<void>> end_child(AppHandle app);
    // Sends `signal` to the held child, through the elevator when the child refuses the
    // client's own signal.
    boost::asio::awaitable<AppResult<void>> signal_child(const AppHandle& app, pid_t pid,
                                                         int signal);
    // Waits up to `limit` for the held child to end; true when it has ended.
    boost::asio::awaitable<bool> wait_child_end(std::chrono::milliseconds limit);
    std::optional<pid_t> child_pid() const;

    // Records the run in its data folder (replacing the record) and keeps the folder, so that
    // the run's end removes the record.
    void record_run(const std::filesystem::path& dir, RunRecord record);
    // Adds the key the run proved to be its own to the record.
    void record_key(const PublicKey& key);

    std::atomic<bool> busy_{false};
    // A start or take-over holds the claim, and a stop asked it to give up.
    std::atomic<bool> starting_{false};
    std::atomic<bool> cancel_start_{false};
    std::atomic<int> open_readers_{0};

    mutable std::mutex api_url_mutex_;
    std::optional<std::string> api_url_;
    mutable std::mutex config_path_mutex_;
    std::optional<std::filesystem::path> config_path_;
    mutable std::mutex key_path_mutex_;
    std::optional<std::filesystem::path> key_path_;
    mutable std::mutex overlay_ip_mutex_;
    std::optional<std::string> overlay_ip_;
    mutable std::mutex record_mutex_;
    std::optional<std::filesystem::path> record_dir_;
    std::optional<RunRecord> record_;
    mutable std::mutex daemon_key_mutex_;
    std::optional<PublicKey> daemon_key_;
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
// The public key a daemon start-up line announces ("Router created. Pubkey: <hex>"), colour
// sequences ignored; none when the line holds no valid key.
std::optional<PublicKey> public_key_in_line(std::string_view line);

// Why a daemon ended, from its last output lines: the last of them (of at most the last 20)
// that reports an error, prefix and colour sequences removed; none when none does.
std::optional<std::string> exit_reason(const std::vector<std::string>& lines);

// Whether `path` is absolute and names (links followed) a regular file that this process may
// execute.
bool is_executable_file(const std::filesystem::path& path);

// The daemon executable, as a resolved absolute path: next to the client, in the resource
// directory, in the development tree's "binaries" folder, then in the absolute entries of PATH
// (empty and relative entries are skipped). Only an executable regular file is taken; a
// directory or a file without the execute bit is passed over. SidecarNotFound lists the paths
// tried outside PATH.
AppResult<std::filesystem::path> locate_sidecar(const AppContext& app);
// The outside elevation program when an executable regular file is at its path.
std::optional<std::filesystem::path> bootstrap_path(const DesktopSettings& settings);

// The directories a bare program name (the elevator, "kill") is looked up in. PATH is never
// used: the program runs with administrator rights.
inline constexpr std::string_view kSystemProgramDirs[] = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};
// A program to run with administrator rights as an absolute path: a bare name is looked up in
// kSystemProgramDirs, an absolute path is taken as it is; either must be an executable regular
// file. Anything else (a relative path included) is Io "No such file or directory".
AppResult<std::filesystem::path> system_program(std::string_view program);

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
ElevatedCommand elevated(const std::filesystem::path& elevator,
                         const std::filesystem::path& program,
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

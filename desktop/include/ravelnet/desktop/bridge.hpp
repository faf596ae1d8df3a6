#pragma once
// The seam between the desktop shell (window, web view, main loop) and the client's core: the
// shell hands every call of the page to a CommandTable and shows the events it receives.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace ravelnet::desktop {

using Json = nlohmann::ordered_json;

// The application identifier: the name of the application data directory under the user's data
// directory ($XDG_DATA_HOME or ~/.local/share), which the shell resolves for ShellPaths.
inline constexpr std::string_view kAppIdentifier = "net.ravelnet.ui.private";

// Events for the page ("sidecar://ready", "peers://updated", ...). emit() may be called from any
// thread; the shell marshals to its UI thread.
class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view event, Json payload) = 0;
};

// The answer of one command: its JSON result, or the rejection text (an AppError display text,
// or the bridge's own text for a bad argument).
using CommandReply = std::function<void(tl::expected<Json, std::string>)>;

struct ShellPaths {
    // The application data directory (key files, ravelnet.toml); empty when it cannot be
    // resolved.
    std::filesystem::path app_data_dir;
    // The application's resource directory; empty when unknown.
    std::filesystem::path resource_dir;
    // The directory holding the running client executable; empty when unknown.
    std::filesystem::path executable_dir;
};

// Periods and limits of the supervisor and the pollers, with their normal values; tests scale
// them down.
struct DesktopTimings {
    std::chrono::milliseconds health_interval{400};
    std::chrono::milliseconds health_limit{20'000};
    std::chrono::milliseconds exit_watch_interval{2'000};
    std::chrono::milliseconds peers_pause{3'000};
    std::chrono::milliseconds routes_pause{5'000};
    std::chrono::milliseconds inbox_pause{2'000};
    // How long a stop waits for the child after the terminate signal before it sends the kill
    // signal.
    std::chrono::milliseconds stop_grace{5'000};
    // How long a stop waits for the child after the kill signal. A child still there then is
    // reported as still running, and the run stays as it was.
    std::chrono::milliseconds stop_wait_limit{10'000};
    // How long a stop waits for the elevator that signals a child running with other rights
    // (the user may first have to authenticate).
    std::chrono::milliseconds elevated_signal_limit{120'000};
};

// Construction options beyond the shell's paths. The defaults are those of a real installation.
struct DesktopSettings {
    // The program that runs the daemon with administrator rights; the daemon's program and
    // arguments follow it on its command line. A bare name is looked up only in the system's
    // program directories, never in PATH; anything else must be an absolute path.
    std::string elevator = "pkexec";
    // The outside elevation program, used in place of the daemon executable when it exists.
    std::filesystem::path bootstrap_program = "/usr/bin/ravelnet-bootstrap-private";
    // The "binaries" folder of the development tree, searched for the daemon executable; empty
    // means the folder of the source tree the client was built from.
    std::filesystem::path dev_binaries_dir;
    DesktopTimings timings;
    // Threads of the asynchronous runtime (commands, poll loops, child supervision).
    std::size_t runtime_threads = 8;
    // Threads for the blocking REST requests, kept apart so that a daemon that never answers
    // cannot hold the runtime's threads.
    std::size_t request_threads = 8;
};

class CommandTable {
  public:
    virtual ~CommandTable() = default;
    // The setup step: creates the supervisor and the poller (AppState) and the async runtime.
    static std::unique_ptr<CommandTable> create(std::shared_ptr<EventSink> events,
                                                ShellPaths paths);
    static std::unique_ptr<CommandTable> create(std::shared_ptr<EventSink> events, ShellPaths paths,
                                                DesktopSettings settings);
    // false when `name` is not a command (exact, case-sensitive); else `reply` is called exactly
    // once: sync commands before dispatch returns, async ones later from a runtime thread.
    virtual bool dispatch(std::string_view name, const Json& args, CommandReply reply) = 0;
};

}  // namespace ravelnet::desktop

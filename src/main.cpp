// ravelnet-private: the overlay daemon and its command-line client.
#include <csignal>
#include <cstdio>
#include <exception>

#include "daemon/cli.hpp"
#include "daemon/main_body.hpp"
#include "daemon/regular_file.hpp"
#include "daemon/runtime.hpp"

namespace {

int run_main(int argc, char** argv) {
    using namespace ravelnet::daemon;
    auto runtime = Runtime::create();
    if (!runtime) {
        fatal_exit("Failed building the Runtime: " + runtime.error().message);
    }
    const auto cli = Cli::parse(argc, argv);
    auto result = run(cli, **runtime);
    runtime->reset();
    if (!result) {
        std::fflush(stdout);
        std::fprintf(stderr, "Error: %s\n", result.error().message.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Some supervisors start us with descriptors 0-2 closed: the first file or socket we open
    // would take their place, and the log would be written into it.
    ravelnet::daemon::open_null_on_closed_std_fds();
    // A reader of our output that goes away (`| head -1`, a supervisor that exits) must not end
    // the daemon: a failed write returns EPIPE instead, and the log drops that line.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return run_main(argc, argv);
    } catch (const std::exception& e) {
        ravelnet::daemon::fatal_exit(e.what());
    }
}

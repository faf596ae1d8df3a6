// The daemon run proper: node assembly, REST and JSON-RPC servers, metrics exporter and the
// shutdown-signal wait. The node itself is not part of the build yet, so a daemon run stops
// here with an error (exit status 1) after the keys and configuration are settled.
#include "daemon/main_body.hpp"

namespace ravelnet::daemon {

Result<void, Error> run_node(DaemonSetup setup, Runtime& runtime) {
    (void)setup;
    (void)runtime;
    return fail("the overlay node is not available in this build yet; nothing was started");
}

}  // namespace ravelnet::daemon

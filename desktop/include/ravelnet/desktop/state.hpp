#pragma once
// The shared state of the application: the daemon supervisor and the poller, created once by
// the setup step and never replaced.
#include <memory>
#include <string_view>
#include <vector>

#include "ravelnet/desktop/app.hpp"

namespace ravelnet::desktop {

class SidecarHandle;
class Poller;

struct AppState {
    AppHandle app;
    std::shared_ptr<SidecarHandle> sidecar_handle;
    std::shared_ptr<Poller> poller;

    // The setup step: a new supervisor, then a new poller.
    static AppState create(AppHandle app);
};

// The state behind a table made by CommandTable::create (for tests and the shell's own use).
const AppState& app_state(const CommandTable& table);

// The names of the command table, in no particular order, and whether one runs in the handler.
std::vector<std::string_view> command_names();
bool is_sync_command(std::string_view name);

}  // namespace ravelnet::desktop

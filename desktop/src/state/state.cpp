#include "ravelnet/desktop/state.hpp"

#include "ravelnet/desktop/poller.hpp"
#include "ravelnet/desktop/sidecar.hpp"

namespace ravelnet::desktop {

AppState AppState::create(AppHandle app) {
    AppState s;
    s.app = std::move(app);
    s.sidecar_handle = SidecarHandle::create();
    s.poller = Poller::create();
    return s;
}

}  // namespace ravelnet::desktop

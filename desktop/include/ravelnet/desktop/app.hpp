#pragma once
// What the supervisor, the pollers and the commands know of the running application: where to
// send events, the shell's paths, the construction settings, the asynchronous runtime and the
// threads for blocking requests.
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "ravelnet/desktop/bridge.hpp"

namespace ravelnet::desktop {

struct AppContext {
    std::shared_ptr<EventSink> events;
    ShellPaths paths;
    DesktopSettings settings;
    boost::asio::any_io_executor executor;
    // Where blocking REST requests run; when unset they run in place.
    boost::asio::any_io_executor requests;

    // A failure to emit is ignored.
    void emit(std::string_view event, Json payload) const noexcept;
};

using AppHandle = std::shared_ptr<const AppContext>;

}  // namespace ravelnet::desktop

#include "ravelnet/desktop/bridge.hpp"

namespace ravelnet::desktop {
namespace {

class EmptyTable final : public CommandTable {
  public:
    bool dispatch(std::string_view, const Json&, CommandReply) override { return false; }
};

}  // namespace

std::unique_ptr<CommandTable> CommandTable::create(std::shared_ptr<EventSink> events,
                                                   ShellPaths paths) {
    return create(std::move(events), std::move(paths), DesktopSettings{});
}

std::unique_ptr<CommandTable> CommandTable::create(std::shared_ptr<EventSink>, ShellPaths,
                                                   DesktopSettings) {
    return std::make_unique<EmptyTable>();
}

}  // namespace ravelnet::desktop

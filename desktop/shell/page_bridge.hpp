#pragma once
// The page's side of the command bridge, free of GTK so that it can be tested on its own.
//
// The page posts one text message per call:
//   {"id": <number>, "cmd": <command name>, "args": <object>}
// and receives exactly one answer per id through `Settle` (ok + result, or not ok + the error
// text). Commands of the command table go to `CommandTable::dispatch`; the names
// "plugin:store|<op>" and "plugin:dialog|message" / "plugin:dialog|confirm" are the shell's own
// key-value store and dialog plugins. The child-process plugin grants the page nothing, so
// it has no names here.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kv_store.hpp"
#include "ravelnet/desktop/bridge.hpp"

namespace ravelnet::desktop::shell {

// Native dialogs for the page. `done` is called once, on the main thread, when the user has
// answered.
class DialogPresenter {
  public:
    virtual ~DialogPresenter() = default;
    virtual void message(std::string title, std::string text, std::function<void()> done) = 0;
    virtual void confirm(std::string title, std::string text, std::function<void(bool)> done) = 0;
};

class PageBridge {
  public:
    // Runs a task on the main thread (from any thread).
    using Post = std::function<void(std::function<void()>)>;
    // Delivers an answer to the page; called on the main thread only.
    using Settle = std::function<void(const Json& id, bool ok, const Json& value)>;

    PageBridge(std::shared_ptr<CommandTable> commands, KeyValueStore& store,
               DialogPresenter& dialogs, Post post, Settle settle);

    // One message from the page (main thread).
    void handle(std::string_view message);

    // The shell's rejection of a name that is neither a command nor a plugin operation.
    static std::string unknown_command_text(std::string_view name);

  private:
    void answer(const Json& id, tl::expected<Json, std::string> result);

    std::shared_ptr<CommandTable> commands_;
    KeyValueStore& store_;
    DialogPresenter& dialogs_;
    Post post_;
    Settle settle_;
};

}  // namespace ravelnet::desktop::shell

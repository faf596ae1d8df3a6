#include "page_bridge.hpp"

#include "ravelnet/log.hpp"

namespace ravelnet::desktop::shell {
namespace {

constexpr std::string_view kStorePrefix = "plugin:store|";
constexpr std::string_view kDialogPrefix = "plugin:dialog|";

std::string text_arg(const Json& args, const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

PageBridge::PageBridge(std::shared_ptr<CommandTable> commands, KeyValueStore& store,
                       DialogPresenter& dialogs, Post post, Settle settle)
    : commands_(std::move(commands)),
      store_(store),
      dialogs_(dialogs),
      post_(std::move(post)),
      settle_(std::move(settle)) {}

std::string PageBridge::unknown_command_text(std::string_view name) {
    return "command " + std::string(name) + " not found";
}

void PageBridge::answer(const Json& id, tl::expected<Json, std::string> result) {
    if (result) {
        settle_(id, true, *result);
    } else {
        settle_(id, false, Json(result.error()));
    }
}

void PageBridge::handle(std::string_view message) {
    auto call = Json::parse(message, nullptr, false);
    // Without a numeric id there is nobody to answer; such a message is not from our page.
    if (call.is_discarded() || !call.is_object() || !call.contains("id") ||
        !call["id"].is_number_integer()) {
        log::warn("Ignoring a malformed message from the page");
        return;
    }
    const Json id = call["id"];
    auto cmd_it = call.find("cmd");
    if (cmd_it == call.end() || !cmd_it->is_string()) {
        answer(id, tl::make_unexpected(std::string("a command name is required")));
        return;
    }
    const std::string cmd = cmd_it->get<std::string>();
    Json args = call.value("args", Json::object());
    if (args.is_null()) {
        args = Json::object();
    }
    if (!args.is_object()) {
        answer(id, tl::make_unexpected("command " + cmd + ": the arguments must be an object"));
        return;
    }

    if (cmd.starts_with(kStorePrefix)) {
        auto result = store_.call(std::string_view(cmd).substr(kStorePrefix.size()), args);
        if (result) {
            answer(id, std::move(*result));
        } else {
            answer(id, tl::make_unexpected(result.error().message));
        }
        return;
    }
    if (cmd.starts_with(kDialogPrefix)) {
        auto op = std::string_view(cmd).substr(kDialogPrefix.size());
        auto title = text_arg(args, "title");
        auto text = text_arg(args, "message");
        // The dialogs answer on the main thread; the settle function is copied so that an
        // answer after this bridge is gone is still safe.
        auto settle = settle_;
        if (op == "message") {
            dialogs_.message(std::move(title), std::move(text),
                             [settle, id] { settle(id, true, Json(nullptr)); });
            return;
        }
        if (op == "confirm") {
            dialogs_.confirm(std::move(title), std::move(text),
                             [settle, id](bool yes) { settle(id, true, Json(yes)); });
            return;
        }
        answer(id, tl::make_unexpected(unknown_command_text(cmd)));
        return;
    }

    // Sync commands answer before dispatch returns, async ones later from another thread; both
    // go through the main loop so that the page always hears its answers on the main thread.
    auto post = post_;
    auto settle = settle_;
    CommandReply reply = [post, settle, id](tl::expected<Json, std::string> result) {
        post([settle, id, result = std::move(result)]() {
            if (result) {
                settle(id, true, *result);
            } else {
                settle(id, false, Json(result.error()));
            }
        });
    };
    if (!commands_ || !commands_->dispatch(cmd, args, reply)) {
        answer(id, tl::make_unexpected(unknown_command_text(cmd)));
    }
}

}  // namespace ravelnet::desktop::shell

#pragma once
// The desktop shell of ravelnet-ui-private: one GTK window holding a WebKit web view that shows
// the embedded front-end from the app:// scheme, the command bridge between the page and the
// command table, events to the page, and the page's key-value store and dialog plugins.
#include <filesystem>
#include <memory>
#include <string_view>

#include <webkit2/webkit2.h>

#include "kv_store.hpp"
#include "page_bridge.hpp"
#include "ravelnet/desktop/bridge.hpp"
#include "ravelnet/log.hpp"

namespace ravelnet::desktop::shell {

// Fixed when the program is built.
struct AppSettings {
    std::string_view product_name = "Ravelnet UI Private";
    std::string_view version = "0.1.1";
    std::string_view identifier = "net.ravelnet.ui.private";
    std::string_view window_label = "main";
    std::string_view window_title = "Ravelnet Private";
    int width = 1100;
    int height = 720;
    int min_width = 800;
    int min_height = 600;
    std::string_view entry = "index.html";
    std::string_view daemon_binary = "binaries/ravelnet-private";
};
inline constexpr AppSettings kAppSettings{};

// The page is loaded from this origin.
inline constexpr std::string_view kScheme = "app";
inline constexpr std::string_view kOrigin = "app://localhost";

// The directories the shell's path resolver gives: the application data directory
// ($XDG_DATA_HOME/<identifier>), the resource directory and the executable's directory.
ShellPaths resolve_paths();

// Installs the process-wide log subscriber: compact one-line text on standard output with
// time and level but no target, filtered by RUST_LOG (default "info"). A failure is ignored.
void install_logging() noexcept;

// One line of that subscriber: "<time> <LEVEL> <message> <field>=<value>...".
std::string format_log_line(const log::Record& record);

// Runs a task on the GTK main thread; callable from any thread.
void post_to_main(std::function<void()> task);

// Events from the command table, delivered to whichever page is attached.
class PageEventSink final : public EventSink {
  public:
    PageEventSink();
    void emit(std::string_view event, Json payload) override;

    // Main thread only.
    void attach(WebKitWebView* view);
    void detach();

  private:
    struct ViewRef {
        WebKitWebView* view = nullptr;
    };
    std::shared_ptr<ViewRef> ref_;
};

// Message and confirmation dialogs as GTK message dialogs over `parent`; they do not block
// the main loop.
class GtkDialogs final : public DialogPresenter {
  public:
    explicit GtkDialogs(GtkWindow* parent) : parent_(parent) {}
    void message(std::string title, std::string text, std::function<void()> done) override;
    void confirm(std::string title, std::string text, std::function<void(bool)> done) override;

  private:
    GtkWindow* parent_;
};

// The window "main" and its web view. Main thread only.
class ShellWindow {
  public:
    struct Options {
        std::filesystem::path store_dir;
        // Null: GTK dialogs over the window.
        DialogPresenter* dialogs = nullptr;
    };

    ShellWindow(std::shared_ptr<CommandTable> commands, std::shared_ptr<PageEventSink> events,
                Options options);
    ~ShellWindow();
    ShellWindow(const ShellWindow&) = delete;
    ShellWindow& operator=(const ShellWindow&) = delete;

    GtkWindow* window() const noexcept { return window_; }
    // Null once the window is destroyed.
    WebKitWebView* view() const noexcept { return view_ref_->view; }
    // Loads app://localhost/<entry>.
    void load();

  private:
    struct ViewRef {
        WebKitWebView* view = nullptr;
    };
    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                  gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);

    std::shared_ptr<PageEventSink> events_;
    KeyValueStore store_;
    std::unique_ptr<GtkDialogs> gtk_dialogs_;
    std::unique_ptr<PageBridge> bridge_;
    std::shared_ptr<ViewRef> view_ref_ = std::make_shared<ViewRef>();
    GtkWindow* window_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
};

// The program: logging, context, window, event loop. Returns the exit status (0 when the
// window is closed, 101 on a fatal start-up failure).
int run(int argc, char** argv);

}  // namespace ravelnet::desktop::shell

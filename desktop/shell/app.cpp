/*
 * Starts the client and connects its embedded page with the command table. run() builds the
 * context, opens GTK, takes the lock on the data folder, creates the table and then a ShellWindow,
 * whose view gets its documents from serve_asset. A call from the page comes in at
 * on_script_message, passes through PageBridge and is answered by a script that calls settle;
 * events go out through PageEventSink. Window and sink hold the view pointer in shared ViewRef
 * objects that are nulled when the window goes, so queued work finds no view rather than a dead
 * one. Other threads reach the view through post_to_main.
 */
#include "app.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "assets.hpp"
#include "ravelnet/desktop/keys.hpp"
#include "ravelnet/desktop/run_record.hpp"
#include "ravelnet/log.hpp"

namespace ravelnet::desktop::shell {
namespace {

// The page's JSON as a JavaScript expression. ASCII-only output keeps U+2028 and U+2029 (line
// terminators in older engines) and invalid UTF-8 from ending up raw in the script.
std::string js_literal(const Json& value) {
    // An indent of -1 keeps the text on one line, and the replace handler writes U+FFFD for a
    // broken byte where the default handler would throw.
    return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// Fire and forget: with no callback given, the script's result and its errors are dropped. The
// length goes along, so the text is not measured up to a zero byte.
void run_script(WebKitWebView* view, const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Writes the compact form without the target (the emitting module's path).
class CompactSink final : public log::Sink {
  public:
    void write(const log::Record& record) override {
        // The line is formatted before the lock is taken, so threads wait for one another just for
        // the write. The flush brings the line out at once even when standard output is a pipe.
        auto line = format_log_line(record);
        line += '\n';
        std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }

  private:
    std::mutex mutex_;
};

struct AppContext {
    AppSettings settings;
    std::span<const Asset> assets;
};

// The application context: the settings and the embedded front-end, whose entry document
// must be present and readable.
AppContext build_context() {
    AppContext ctx{kAppSettings, embedded_assets()};
    // Appended rather than `"/" + std::string(...)`, which GCC 12 at -O3 reports as an
    // overlapping copy (-Wrestrict) inside libstdc++.
    std::string entry_path = "/";
    entry_path += ctx.settings.entry;
    const Asset* entry = find_asset(ctx.assets, entry_path);
    if (entry == nullptr) {
        throw std::runtime_error("the embedded front-end has no " +
                                 std::string(ctx.settings.entry));
    }
    // The bytes are dropped when the function returns; serve_asset inflates again per request.
    // Doing it here turns a damaged entry document into a start-up failure with a message instead
    // of an empty window.
    auto bytes = inflate(*entry);
    if (!bytes) {
        throw std::runtime_error(bytes.error().message);
    }
    return ctx;
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    const Asset* asset = find_asset(embedded_assets(), path ? path : "");
    if (asset == nullptr) {
        GError* error =
            g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto bytes = inflate(*asset);
    if (!bytes) {
        log::error("Cannot serve {}: {}", asset->path, bytes.error().message);
        GError* error =
            g_error_new(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s", bytes.error().message.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // GBytes does not copy the text but points into it, so the string lives on the heap until the
    // last reference to the bytes goes. The free function is given the string object, not its
    // character buffer.
    auto* copy = new std::string(std::move(*bytes));
    GBytes* data = g_bytes_new_with_free_func(
        copy->data(), copy->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, copy);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    std::string mime(mime_type_for(asset->path));
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(data)),
                                     mime.c_str());
    // These drop the function's own references. The request keeps the stream, and the stream keeps
    // the bytes, for as long as WebKit reads.
    g_object_unref(stream);
    g_bytes_unref(data);
}

// Keeps the view on the embedded front-end: a page from elsewhere would reach the command
// bridge, since a script message handler serves every page the view shows.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A new window is refused even for an address of the application, since the shell has just the
    // one view. TRUE tells WebKit that the decision is made; FALSE leaves it to the default, which
    // lets the navigation go on.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || uri == nullptr ||
        !is_app_uri(uri)) {
        log::warn("Refusing to open {}", uri ? uri : "");
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// Follows the kernel's link to the running program, so a client at /opt/rn/ui gives /opt/rn
// whatever the working directory is. An unreadable link gives an empty path.
std::filesystem::path executable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe.parent_path();
}

}  // namespace

std::string format_log_line(const log::Record& record) {
    log::Record copy = record;
    copy.target = {};
    // The compact line is "<time> <LEVEL> <target>: <message>..."; with the target empty the
    // ": " stays behind and goes here.
    auto line = log::format_compact(copy);
    // With the target empty a line reads "<time> INFO : started". The match is at the space before
    // the colon; erasing two characters after it leaves "<time> INFO started". The first match is
    // the one taken, so a " : " later in the message stays.
    auto pos = line.find(" : ");
    if (pos != std::string::npos) {
        line.erase(pos + 1, 2);
    }
    return line;
}

ShellPaths resolve_paths() {
    ShellPaths paths;
    // Without a user data directory app_data_dir stays empty, and callers have to expect that.
    const char* data = g_get_user_data_dir();
    if (data != nullptr && *data != '\0') {
        paths.app_data_dir = std::filesystem::path(data) / std::string(kAppSettings.identifier);
    }
    paths.executable_dir = executable_dir();
    // The daemon is delivered beside the client, so the resource directory is the executable's.
    paths.resource_dir = paths.executable_dir;
    return paths;
}

void install_logging() noexcept {
    try {
        auto filter = log::Filter::from_env(log::LevelFilter::info, "RUST_LOG");
        // When from_env yields no filter, the level info applies.
        log::install(filter ? std::move(*filter) : log::Filter(log::LevelFilter::info),
                     std::make_shared<CompactSink>());
    } catch (...) {
        // Runs without this subscriber.
    }
}

void post_to_main(std::function<void()> task) {
    // The task is boxed because GLib carries a plain pointer. The destroy notify frees the box
    // after the single run, and also if the source is removed before it ran. The default priority
    // puts the task ahead of GLib's ordinary idle work.
    auto* boxed = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

PageEventSink::PageEventSink() : ref_(std::make_shared<ViewRef>()) {}

void PageEventSink::emit(std::string_view event, Json payload) {
    // The script is built on the caller's thread, so no Json object crosses over. The test for
    // window.__ravelnet makes an event that comes before the page's own script has set it up a
    // no-op. The posted task holds the ViewRef itself and so does not need the sink to be alive.
    std::string script = "window.__ravelnet && window.__ravelnet.event(" +
                         js_literal(Json(std::string(event))) + "," + js_literal(payload) + ");";
    post_to_main([ref = ref_, script = std::move(script)] {
        if (ref->view != nullptr) {
            run_script(ref->view, script);
        }
    });
}

void PageEventSink::attach(WebKitWebView* view) {
    ref_->view = view;
}
void PageEventSink::detach() {
    // Tasks already posted share this ViewRef, so clearing it silences them too.
    ref_->view = nullptr;
}

namespace {

using Response = std::function<void(int)>;

void show_dialog(GtkWindow* parent, GtkMessageType type, GtkButtonsType buttons,
                 const std::string& title, const std::string& text, Response on_response) {
    // The text is passed as an argument of "%s", so a percent sign in it is shown and not read as
    // a format.
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, GtkDialogFlags(GTK_DIALOG_DESTROY_WITH_PARENT | GTK_DIALOG_MODAL), type, buttons,
        "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.empty()
                                                 ? std::string(kAppSettings.window_title).c_str()
                                                 : title.c_str());
    auto* boxed = new Response(std::move(on_response));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
            auto* fn = static_cast<Response*>(p);
            if (*fn) {
                // The callback is moved out and the box emptied before the call, so a second
                // response signal finds nothing to run. It is set to null by hand because a
                // moved-from std::function has no defined content.
                auto once = std::move(*fn);
                *fn = nullptr;
                once(response);
            }
            gtk_widget_destroy(GTK_WIDGET(d));
        }),
        boxed, [](gpointer p, GClosure*) { delete static_cast<Response*>(p); }, GConnectFlags(0));
    gtk_widget_show(dialog);
}

}  // namespace

void GtkDialogs::message(std::string title, std::string text, std::function<void()> done) {
    show_dialog(parent_, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, title, text,
                [done = std::move(done)](int) { done(); });
}

void GtkDialogs::confirm(std::string title, std::string text, std::function<void(bool)> done) {
    // Just the OK button gives true; Cancel, Escape and closing the dialog arrive as other
    // response codes and count as a refusal.
    show_dialog(parent_, GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, title, text,
                [done = std::move(done)](int response) { done(response == GTK_RESPONSE_OK); });
}

ShellWindow::ShellWindow(std::shared_ptr<CommandTable> commands,
                         std::shared_ptr<PageEventSink> events, Options options)
    : events_(std::move(events)), store_(std::move(options.store_dir)) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, std::string(kAppSettings.window_title).c_str());
    gtk_window_set_role(window_, std::string(kAppSettings.window_label).c_str());
    gtk_window_set_default_size(window_, kAppSettings.width, kAppSettings.height);
    GdkGeometry hints{};
    hints.min_width = kAppSettings.min_width;
    hints.min_height = kAppSettings.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);

    // The scheme and its security flags are registered on a context of the window's own before the
    // view is created, so the first load already finds them.
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, std::string(kScheme).c_str(), serve_asset,
                                           nullptr, nullptr);
    // Module scripts need an origin that may fetch from itself: a secure, CORS-enabled scheme.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                std::string(kScheme).c_str());

    content_ = webkit_user_content_manager_new();
    // Connected before the handler is registered, so no message can arrive unheard. The detail
    // after "::" has to be the registered name.
    g_signal_connect(content_, "script-message-received::ravelnet",
                     G_CALLBACK(&ShellWindow::on_script_message), this);
    webkit_user_content_manager_register_script_message_handler(content_, "ravelnet");

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content_, nullptr));
    // The view keeps the context alive from here on. The reference to content_ is kept instead,
    // because the destructor needs the object even when the view is already gone.
    g_object_unref(context);
    view_ref_->view = view;
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view));
    g_signal_connect(window_, "destroy", G_CALLBACK(&ShellWindow::on_destroy), this);

    DialogPresenter* dialogs = options.dialogs;
    if (dialogs == nullptr) {
        gtk_dialogs_ = std::make_unique<GtkDialogs>(window_);
        dialogs = gtk_dialogs_.get();
    }
    // Answers can come after the window has been closed or deleted. A weak reference covers the
    // deleted ShellWindow, the null check a window that GTK destroyed while the object still
    // exists.
    std::weak_ptr<ViewRef> weak = view_ref_;
    bridge_ = std::make_unique<PageBridge>(
        std::move(commands), store_, *dialogs, post_to_main,
        [weak](const Json& id, bool ok, const Json& value) {
            auto ref = weak.lock();
            if (!ref || ref->view == nullptr) {
                return;  // the window is gone; nobody is waiting
            }
            run_script(ref->view, "window.__ravelnet && window.__ravelnet.settle(" +
                                      js_literal(id) + "," + (ok ? "true" : "false") + "," +
                                      js_literal(value) + ");");
        });
    events_->attach(view);
}

// Two cases. If the window still stands, its handlers are cut first, so that destroying it does
// not call on_destroy on an object being torn down. If the user closed it, view is null and
// window_ no longer points to a live widget, so it is left alone.
ShellWindow::~ShellWindow() {
    g_signal_handlers_disconnect_by_data(content_, this);
    if (view_ref_->view != nullptr) {
        g_signal_handlers_disconnect_by_data(window_, this);
        events_->detach();
        view_ref_->view = nullptr;
        gtk_widget_destroy(GTK_WIDGET(window_));
    }
    g_object_unref(content_);
}

void ShellWindow::load() {
    if (view_ref_->view != nullptr) {
        auto uri = std::string(kOrigin) + "/" + std::string(kAppSettings.entry);
        webkit_web_view_load_uri(view_ref_->view, uri.c_str());
    }
}

void ShellWindow::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                    gpointer self) {
    auto* me = static_cast<ShellWindow*>(self);
    // The address is read from the view at the time of the message, and the check comes before the
    // message is looked at.
    const char* page = me->view_ref_->view ? webkit_web_view_get_uri(me->view_ref_->view) : nullptr;
    if (page == nullptr || !is_app_uri(page)) {
        log::warn("Ignoring a message from a page outside the application");
        return;
    }
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) {
        log::warn("Ignoring a non-text message from the page");
        return;
    }
    char* text = jsc_value_to_string(value);
    // The text is freed right after the call, so the bridge must not keep a pointer into it.
    me->bridge_->handle(text);
    g_free(text);
}

void ShellWindow::on_destroy(GtkWidget*, gpointer self) {
    auto* me = static_cast<ShellWindow*>(self);
    me->events_->detach();
    me->view_ref_->view = nullptr;
}

// Besides 0 and 101 the status can be 1, when the lock of the data folder is not obtained.
int run(int argc, char** argv) {
    install_logging();

    // The context is built on a thread of its own with a generous stack, as the generated
    // context of a large front-end needs one.
    struct Job {
        std::optional<AppContext> context;
        std::string failure;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, std::size_t{8} << 20);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            // An exception that left a thread's entry function would end the process, so each one
            // is turned into a text for the caller.
            try {
                j->context = build_context();
            } catch (const std::exception& e) {
                j->failure = e.what();
            } catch (...) {
                j->failure = "unknown failure";
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
        return 101;
    }
    // The job lies on this function's stack; joining before reading it makes the access ordered
    // and keeps the object alive for the thread.
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::fprintf(stderr, "the generated application context panicked during creation: %s\n",
                     job.failure.c_str());
        return 101;
    }

    // gtk_init_check reports a missing display, where gtk_init would end the program itself and
    // the status 101 would be lost.
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "error while running the application: cannot open the display\n");
        return 101;
    }
    g_set_prgname("ravelnet-ui-private");
    g_set_application_name(std::string(kAppSettings.product_name).c_str());

    // Plugins in their order: the key-value store (the window's store), child processes
    // (nothing is granted to the page; the command table starts the daemon itself) and dialogs.
    // The setup step is the command table's creation: its shared state exists before the page
    // can send its first call.
    ShellPaths paths = resolve_paths();
    // One client per data folder: a second would start a second daemon with the same identity
    // and the same record. It says so and ends; the first keeps its window.
    std::optional<ClientLock> lock;
    // Without a data folder no lock is taken. The lock is declared before the sink, the table and
    // the window, so it is released after them.
    if (auto dir = app_data_dir(paths)) {
        auto held = ClientLock::acquire(*dir);
        if (!held) {
            const auto text = held.error().to_string();
            std::fprintf(stderr, "%s\n", text.c_str());
            GtkWidget* dialog =
                gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                       GTK_BUTTONS_CLOSE, "%s", "Ravelnet is already open");
            gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                                     text.c_str());
            gtk_dialog_run(GTK_DIALOG(dialog));
            gtk_widget_destroy(dialog);
            return 1;
        }
        lock.emplace(std::move(*held));
    }
    auto events = std::make_shared<PageEventSink>();
    std::shared_ptr<CommandTable> commands;
    try {
        commands = CommandTable::create(events, paths);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error while running the application: %s\n", e.what());
        return 101;
    }
    {
        ShellWindow window(commands, events, {.store_dir = paths.app_data_dir});
        // The constructor's own destroy handler was connected earlier and runs first, so the view
        // pointer is already null when the loop is told to quit.
        g_signal_connect(window.window(), "destroy", G_CALLBACK(gtk_main_quit), nullptr);
        window.load();
        gtk_widget_show_all(GTK_WIDGET(window.window()));
        gtk_main();
    }
    return 0;
}

}  // namespace ravelnet::desktop::shell

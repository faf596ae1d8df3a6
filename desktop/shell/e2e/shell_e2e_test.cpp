// The shell end to end: the real window and web view on a virtual display (run under
// xvfb-run), the embedded page served from app://, the command bridge, events, the key-value
// store and the dialogs. The command table is the client's real one, wrapped so that a few
// test commands can answer from another thread or emit an event.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app.hpp"
#include "ravelnet/desktop/keys.hpp"
#include "ravelnet/desktop/run_record.hpp"

namespace ravelnet::desktop::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stands in front of the client's table. dispatch() looks at the canned answers first, then at its
// three test commands, and passes the rest on, so a test replaces just the commands it names. The
// lists and maps have no lock: dispatch() and the tests use them on the main thread, and the
// worker threads touch copies of the answers and the event sink.
class ScriptedTable final : public CommandTable {
  public:
    ScriptedTable(std::shared_ptr<EventSink> events, std::unique_ptr<CommandTable> real)
        : events_(std::move(events)), real_(std::move(real)) {}
    ~ScriptedTable() override {
        // A std::thread destroyed while joinable ends the process. Joining in the body, before the
        // members go, also keeps events_ alive for a thread that is still about to emit. The wait
        // is short, as the longest sleep is 400 ms.
        for (auto& t : threads_) {
            t.join();
        }
    }

    bool dispatch(std::string_view name, const Json& args, CommandReply reply) override {
        // Recorded before the answer is chosen, so called() and last_args() also see commands with
        // a canned answer and commands that fail.
        calls.emplace_back(name);
        call_args.emplace_back(std::string(name), args);
        if (auto it = canned.find(std::string(name)); it != canned.end()) {
            if (slow.count(std::string(name)) != 0) {
                // The thread takes copies of the reply and the answer, because the next test's
                // SetUp may clear `canned` while it sleeps. The 400 ms leave the page long enough
                // in its waiting state for a script to look at it.
                threads_.emplace_back([reply, answer = it->second] {
                    std::this_thread::sleep_for(400ms);
                    reply(answer);
                });
            } else {
                // Answers inside the call, before dispatch() returns, so the page gets no waiting
                // state worth testing; commands named in `slow` exist for that.
                reply(it->second);
            }
            return true;
        }
        if (name == "test_echo") {
            // Answered later, from another thread, like the client's async commands.
            threads_.emplace_back([reply, args] {
                std::this_thread::sleep_for(20ms);
                reply(args);
            });
            return true;
        }
        if (name == "test_fail") {
            // The unexpected side of the reply is the text with which the page's promise is
            // rejected.
            reply(tl::make_unexpected(std::string("daemon not running")));
            return true;
        }
        if (name == "test_emit") {
            // A missing field gives an empty event name or a null payload instead of an exception.
            auto event = args.value("event", std::string());
            auto payload = args.value("payload", Json());
            // The event leaves from another thread while the reply goes out at once. A script that
            // awaited test_emit therefore still has to wait for the effect of the event.
            threads_.emplace_back([this, event, payload] { events_->emit(event, payload); });
            reply(Json(nullptr));
            return true;
        }
        // The reply can be moved here because the branches above have returned.
        return real_->dispatch(name, args, std::move(reply));
    }

    bool called(std::string_view name) const {
        return std::find(calls.begin(), calls.end(), name) != calls.end();
    }

    // The arguments of the last call of `name` (null when there was none).
    Json last_args(std::string_view name) const {
        // Searches from the back, so an earlier call with the same name does not hide the newest
        // one.
        for (auto it = call_args.rbegin(); it != call_args.rend(); ++it) {
            if (it->first == name) {
                return it->second;
            }
        }
        return Json();
    }

    std::vector<std::string> calls;
    std::vector<std::pair<std::string, Json>> call_args;
    // Answers given in place of the client's table (main thread only).
    std::map<std::string, tl::expected<Json, std::string>> canned;
    // Canned answers given late, from another thread.
    std::set<std::string> slow;

  private:
    std::shared_ptr<EventSink> events_;
    std::unique_ptr<CommandTable> real_;
    std::vector<std::thread> threads_;
};

// Answers inside the call and opens no GTK dialog, so no test hangs on a modal window. The texts
// are kept in the order shown, titles are dropped, and questions and plain messages share the one
// list.
class ScriptedDialogs final : public DialogPresenter {
  public:
    void message(std::string, std::string text, std::function<void()> done) override {
        shown.push_back(text);
        done();
    }
    void confirm(std::string, std::string text, std::function<void(bool)> done) override {
        shown.push_back(text);
        done(answer);
    }
    // False declines, and SetUp puts it back to false: a test that wants a question accepted has
    // to say so.
    bool answer = false;
    std::vector<std::string> shown;
};

fs::path g_data_home;

// One window and one page serve the whole suite. What a test leaves in the page's stores, the
// settings file or the outbox is there for the next one, and several tests build on that, so their
// order in the file matters. SetUp resets the scripted table and the dialogs, not the page.
class ShellE2E : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        events_ = std::make_shared<PageEventSink>();
        paths_ = resolve_paths();
        // The real table, the wrapper and the window get the same sink, so an event from test_emit
        // takes the same way to the page as one from the client.
        auto real = CommandTable::create(events_, paths_);
        table_ = std::make_shared<ScriptedTable>(events_, std::move(real));
        window_ = new ShellWindow(table_, events_,
                                  {.store_dir = paths_.app_data_dir, .dialogs = &dialogs_});
        gtk_widget_show_all(GTK_WIDGET(window_->window()));
        window_->load();
    }
    static void TearDownTestSuite() {
        // The window goes first: its destructor detaches the sink and clears the view pointer. The
        // loop then works off what is queued, and dropping the table comes last, as its destructor
        // joins the threads.
        delete window_;
        window_ = nullptr;
        // Async answers may still be queued for the main loop; let them find no page.
        spin_for(100ms);
        table_.reset();
    }

    void SetUp() override {
        table_->canned.clear();
        table_->slow.clear();
        table_->calls.clear();
        table_->call_args.clear();
        dialogs_.shown.clear();
        dialogs_.answer = false;
        // Waits for the bridge object, the rendered sidebar and the status screen. The hash is
        // part of the condition, so a test that changes the screen has to return to #/status or
        // the next one fails here. The 30 seconds allow for the first start of the web process.
        ASSERT_TRUE(
            wait_until("return !!window.__ravelnet && !!document.querySelector('.sidebar') && "
                       "location.hash === '#/status';",
                       30s))
            << "the page did not come up";
    }

    static void spin_for(std::chrono::milliseconds d) {
        auto end = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < end) {
            // FALSE keeps the iteration from blocking, so the end time is checked even when
            // nothing happens. The short sleep keeps the loop from taking a whole processor.
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(2ms);
        }
    }

    // Filled by the callback and read by the waiting loop. Both run on the main thread, so no lock
    // is needed.
    struct EvalState {
        bool done = false;
        std::string json;
        std::string error;
    };

    // Runs `body` as an async function in the page and returns what it returns, through
    // JSON.stringify.
    static Json eval(const std::string& body, std::chrono::seconds limit = 20s) {
        EvalState state;
        // The outer text awaits the body, so a body may use await and may return a promise.
        // JSON.stringify(undefined) gives no text, hence the null: "return 1 + 1;" comes back as
        // the number 2, and a body without a return as null.
        std::string wrapped = "const __r = await (async () => {" + body +
                              "})(); return JSON.stringify(__r === undefined ? null : __r);";
        webkit_web_view_call_async_javascript_function(
            window_->view(), wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer p) {
                auto* s = static_cast<EvalState*>(p);
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view),
                                                                             result, &error);
                // No value means that the script threw or could not be run. The error's text is
                // copied before the error is freed.
                if (value == nullptr) {
                    s->error = error ? error->message : "no result";
                    if (error) {
                        g_error_free(error);
                    }
                } else {
                    // The text returned is a copy owned by the caller and goes back with g_free;
                    // the value is a counted object and is released apart from it.
                    char* text = jsc_value_to_string(value);
                    s->json = text;
                    g_free(text);
                    g_object_unref(value);
                }
                s->done = true;
            },
            &state);
        auto end = std::chrono::steady_clock::now() + limit;
        // Page answers, bridge messages and posted tasks come through this same main loop, so the
        // wait has to turn it. A blocking wait would stop what it is waiting for.
        while (!state.done && std::chrono::steady_clock::now() < end) {
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(1ms);
        }
        if (!state.done) {
            ADD_FAILURE() << "script timed out: " << body;
            // The callback still refers to `state`; keep the loop turning until it runs.
            while (!state.done) {
                g_main_context_iteration(nullptr, TRUE);
            }
            return Json();
        }
        // A failed script marks the test as failed without ending it, and the caller gets null.
        // Indexing a non-const null Json by name makes an object of it, so the checks that follow
        // fail one by one instead of crashing.
        if (!state.error.empty()) {
            ADD_FAILURE() << "script failed: " << state.error << "\n" << body;
            return Json();
        }
        // Parsing without exceptions gives a discarded value for a broken text.
        return Json::parse(state.json, nullptr, false);
    }

    // A key pressed and released on the web view the way the display server delivers it, so
    // that the page's own handling (focus moves, typing) runs, not a script's imitation.
    static void press_key(guint keyval, GdkModifierType state = GdkModifierType(0)) {
        GtkWidget* view = GTK_WIDGET(window_->view());
        // GTK hands key events to the focused widget of the window; without this the keys would
        // not reach the page.
        gtk_widget_grab_focus(view);
        GdkWindow* win = gtk_widget_get_window(view);
        GdkDisplay* display = gdk_window_get_display(win);
        GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
        GdkKeymapKey* keys = nullptr;
        gint n = 0;
        // Looks up which physical key produces the symbol in the current layout. The first entry
        // is used; with none found, key code and group stay 0 and the symbol alone identifies the
        // key.
        gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n);
        for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
            GdkEvent* ev = gdk_event_new(type);
            // gdk_event_free releases the window of the event, so the event needs a reference of
            // its own.
            ev->key.window = GDK_WINDOW(g_object_ref(win));
            ev->key.send_event = TRUE;
            ev->key.time = GDK_CURRENT_TIME;
            ev->key.state = state;
            ev->key.keyval = keyval;
            ev->key.hardware_keycode = n > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
            ev->key.group = n > 0 ? static_cast<guint8>(keys[0].group) : 0;
            // GTK expects an input event to name the device it came from.
            gdk_event_set_device(ev, keyboard);
            gtk_main_do_event(ev);
            gdk_event_free(ev);
        }
        // The array belongs to the caller. It stays null when no entry was found, which g_free
        // accepts.
        g_free(keys);
    }

    // Polls a boolean expression of the page.
    static bool wait_until(const std::string& body, std::chrono::seconds limit = 10s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            EvalState probe;
            // An exception counts as "not yet", so a condition may touch an element that does not
            // exist so far. The body is a function body and needs its own return.
            Json v = eval("try { return (() => {" + body + "})(); } catch (e) { return false; }");
            // Compares with the boolean true; a text or an element does not pass, which is why
            // conditions turn their last part into a boolean with !! or a comparison.
            if (v == true) {
                return true;
            }
            // Turns the loop between two probes, so the page can go on rendering and receiving
            // answers.
            spin_for(50ms);
        }
        return false;
    }

    // Helpers for the page scripts below.
    static Json run(const std::string& body) {
        // Puts shared helpers in front of the body, and both form one async function. waitFor
        // tries 500 times with 10 ms between, about five seconds, and returns null instead of
        // throwing, so a missed condition shows in the values a test compares. type sets the value
        // and sends the input event that the page listens for. The imports give the page's own
        // module instances, so m.node and m.config are the stores the screen is drawn from.
        return eval(R"(
            const tick = (ms = 30) => new Promise(r => setTimeout(r, ms));
            const type = (el, text) => { el.value = text; el.dispatchEvent(new Event('input')); };
            const waitFor = async (pred) => {
                for (let i = 0; i < 500; i++) {
                    const v = pred();
                    if (v) return v;
                    await tick(10);
                }
                return null;
            };
            const $ = (sel) => document.querySelector(sel);
            const $$ = (sel) => [...document.querySelectorAll(sel)];
            const button = (text) => $$('button').find(b => b.textContent.trim() === text);
            // The page's modules that the scripts call into, as one namespace.
            const m = {...(await import('./bridge.js')), ...(await import('./native.js')),
                       ...(await import('./app-stores.js'))};
            const emit = (event, payload) => m.invoke('test_emit', {event, payload});
            const show = async (hash, pred) => { location.hash = hash; return waitFor(pred); };
            )" + body);
    }

    static void answer_running() {
        table_->canned["daemon_status"] = Json::parse(R"({"running":true,
            "apiUrl":"http://127.0.0.1:18080","keyPath":"/var/lib/rn/priv_key.bin",
            "configPath":"/var/lib/rn/ravelnet.toml","overlayIp":"5a9:1c3e::1"})");
        table_->canned["node_info"] =
            Json::parse(R"({"nodeSubnet":"5a9:1c3e::/64","nodePubkey":"ab12cd"})");
    }

    static std::string read_file(const fs::path& p) {
        // A missing file reads as an empty text. Parsed without exceptions, that is not an object,
        // which the callers check.
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    static inline std::shared_ptr<PageEventSink> events_;
    static inline ShellPaths paths_;
    static inline std::shared_ptr<ScriptedTable> table_;
    static inline ScriptedDialogs dialogs_;
    // A plain pointer, so that TearDownTestSuite decides when the window goes and it is not left
    // to the end of the program, after the tests' main loop.
    static inline ShellWindow* window_ = nullptr;
};

// Kept first: later tests write the settings.
TEST_F(ShellE2E, FirstLaunchShowsTheFrameWithDefaultSettingsAndWritesNothing) {
    // Importing main.js again runs nothing twice: the module is already loaded, and the import
    // resolves once it has finished. The 100 ms give the stores time to load and the page time to
    // draw. All values are collected in one script, so they belong to one moment.
    Json page = eval(R"(
        await import('./main.js');
        const m = await import('./app-stores.js');
        await new Promise(r => setTimeout(r, 100));
        return {
            href: location.href,
            title: document.title,
            dark: document.documentElement.classList.contains('dark'),
            lang: document.documentElement.lang,
            nav: [...document.querySelectorAll('.nav-item')].map(a => [a.textContent, a.getAttribute('href')]),
            active: document.querySelector('.nav-item.active').textContent,
            header: document.querySelector('.header h1').textContent,
            foot: document.querySelector('.sidebar-foot').textContent,
            light: document.querySelector('.status-light').title,
            screen: document.querySelector('.screen').textContent,
            config: m.config.config,
            loaded: m.config.loaded,
        };)");
    EXPECT_EQ(page["href"], "app://localhost/index.html#/status");
    EXPECT_EQ(page["title"], "Ravelnet Private");
    EXPECT_EQ(page["dark"], true);
    EXPECT_EQ(page["lang"], "en");
    // Pins the order of the entries as well as their targets.
    EXPECT_EQ(page["nav"], Json::parse(R"([["Status","#/status"],["Peers","#/peers"],
        ["Routes","#/routes"],["Messages","#/messages"],["Topics","#/topics"],
        ["Settings","#/settings"]])"));
    EXPECT_EQ(page["active"], "Status");
    EXPECT_EQ(page["header"], "Status");
    EXPECT_EQ(page["foot"], "Start daemon");
    EXPECT_EQ(page["light"], "idle");
    EXPECT_EQ(page["screen"], "The daemon is not running. Start it from the sidebar.");
    // The defaults the page uses when nothing is stored. SettingsAreSavedNormalisedAndLoadedBack
    // returns to them with reset().
    EXPECT_EQ(page["config"], Json::parse(R"({"peers":[],"tunName":null,"noTun":false,
        "networkName":null,"tcpListenPort":9651,"quicListenPort":9652})"));
    EXPECT_EQ(page["loaded"], true);
    // Loading must not write: a file here would mean that the defaults were saved without the user
    // having asked for it.
    EXPECT_FALSE(fs::exists(paths_.app_data_dir / "config.json"));
}

TEST_F(ShellE2E, CallsResolveOrRejectWithTheirTexts) {
    // Four calls are under way at once and two of them fail. Each promise is turned into {ok} or
    // {err}, so that one rejection does not end Promise.all and the answers can be matched to
    // their calls.
    Json r = eval(R"(
        const m = await import('./bridge.js');
        const settle = (p) => p.then(v => ({ok: v}), e => ({err: e}));
        return Promise.all([
            settle(m.invoke('test_echo', {a: 1, s: 'é\u2028'})),
            settle(m.invoke('test_fail')),
            settle(m.invoke('Daemon_Status')),
            settle(m.invoke('daemon_statu')),
        ]);)");
    ASSERT_TRUE(r.is_array());
    // The echo crosses the bridge both ways and is answered from another thread. The text holds
    // U+2028, which js_literal has to escape for the answering script.
    EXPECT_EQ(r[0], Json::parse(R"({"ok":{"a":1,"s":"é\u2028"}})"));
    EXPECT_EQ(r[1], Json::parse(R"({"err":"daemon not running"})"));
    // Names are compared exactly: neither another case nor a missing last letter finds
    // daemon_status. The expected text is taken from the bridge itself.
    EXPECT_EQ(r[2], (Json{{"err", PageBridge::unknown_command_text("Daemon_Status")}}));
    EXPECT_EQ(r[3], (Json{{"err", PageBridge::unknown_command_text("daemon_statu")}}));
}

TEST_F(ShellE2E, ClientCommandsThroughTheRealTable) {
    // No command is canned here, so the calls reach the client's real table and a real key file in
    // the data folder of this run. The key is made, exported and deleted again within the test,
    // and later tests count on it being absent.
    Json r = eval(R"(
        const m = await import('./bridge.js');
        const status = await m.commandApi.daemonStatus();
        const key = await m.commandApi.networkKeyStatus();
        const reason = (p) => p.then(() => 'resolved', e => e);
        const missingArgument = await reason(m.invoke('network_key_generate', {}));
        const generated = await m.commandApi.networkKeyGenerate(false);
        const hex = await m.commandApi.networkKeyExport();
        await m.commandApi.networkKeyDelete();
        const deleted = await m.commandApi.networkKeyStatus();
        // An async command, answered from the client's runtime thread.
        const nodeInfo = await reason(m.commandApi.nodeInfo());
        return {status, keys: Object.keys(status), key, missingArgument, generated, hex, deleted,
                nodeInfo};)");
    if (r.is_null()) {
        return;  // eval already failed the test
    }
    EXPECT_EQ(r["status"]["running"], false);
    EXPECT_EQ(r["keys"], Json::parse(R"(["running","apiUrl","keyPath","configPath","overlayIp"])"));
    EXPECT_EQ(r["key"]["path"], (paths_.app_data_dir / "network_key.bin").string());
    EXPECT_EQ(r["key"]["exists"], false);
    ASSERT_TRUE(r["missingArgument"].is_string());
    // The exact wording is left open; the text has to name the argument that is missing.
    EXPECT_NE(r["missingArgument"].get<std::string>().find("overwrite"), std::string::npos)
        << r["missingArgument"];
    EXPECT_EQ(r["generated"], (Json{{"path", r["key"]["path"]}, {"exists", true}}));
    ASSERT_TRUE(r["hex"].is_string());
    // 32 bytes written as two hex digits each.
    EXPECT_EQ(r["hex"].get<std::string>().size(), 64u);
    EXPECT_EQ(r["deleted"]["exists"], false);
    // An async command without a daemon is rejected with a plain text, the same one that test_fail
    // imitates.
    EXPECT_EQ(r["nodeInfo"], "daemon not running");
}

TEST_F(ShellE2E, DaemonExitEventPutsThePageIntoTheErrorPhase) {
    // The event is posted from a thread, so the script polls for the error phase, up to 200 times
    // 10 ms or two seconds. The 50 ms after that let the page draw the new state before the
    // elements are read.
    Json r = eval(R"(
        const m = {...(await import('./bridge.js')), ...(await import('./app-stores.js'))};
        await m.invoke('test_emit', {event: 'sidecar://exited', payload: 1});
        for (let i = 0; i < 200 && m.node.phase !== 'error'; i++) {
            await new Promise(r => setTimeout(r, 10));
        }
        await new Promise(r => setTimeout(r, 50));
        return {
            phase: m.node.phase,
            status: m.node.status,
            banner: document.querySelector('.banner-text')?.textContent ?? null,
            settingsButton: !!document.querySelector('.banner button'),
            foot: document.querySelector('.sidebar-foot').textContent,
            light: document.querySelector('.status-light').title,
        };)");
    EXPECT_EQ(r["phase"], "error");
    // The store's whole status is reset, not just the running flag, so no address of a dead daemon
    // stays behind.
    EXPECT_EQ(r["status"], Json::parse(R"({"running":false,"apiUrl":null,"keyPath":null,
        "configPath":null,"overlayIp":null})"));
    EXPECT_EQ(r["banner"], "Daemon failed to start — daemon exited (code 1)");
    // An exit code gives no reason to visit the settings, so the banner has no button. The second
    // half shows the other case.
    EXPECT_EQ(r["settingsButton"], false);
    EXPECT_EQ(r["foot"], "Start daemon");
    EXPECT_EQ(r["light"], "error");

    // An error text naming the network offers the way to the settings.
    Json s = eval(R"(
        const m = await import('./app-stores.js');
        m.node.error = 'Network key file is missing';
        await new Promise(r => setTimeout(r, 20));
        document.querySelector('.banner button').click();
        for (let i = 0; i < 100 && location.hash !== '#/settings'; i++) {
            await new Promise(r => setTimeout(r, 10));
        }
        const hash = location.hash;
        location.hash = '#/status';
        return hash;)");
    EXPECT_EQ(s, "#/settings");
}

TEST_F(ShellE2E, SharedFunctions) {
    // Plain functions, called with values at and just beyond their limits. The results come back
    // in arrays, so the expectations below match the inputs by position. A fixed `now` keeps the
    // expiry cases independent of the clock.
    Json r = eval(R"(
        const l = await import('./lib.js');
        const now = Date.parse('2026-01-01T00:00:00Z');
        const at = (s) => new Date(now + s * 1000).toISOString();
        return {
            bytes: [0, 1023, 1024, 1536, 1048576, 5 * 1024 ** 4, 1024 ** 5].map(l.formatBytes),
            ports: ['0', '65536', '', 0, '443', 8.5, null, undefined, 65535, '12ab', ' 80 '].map(l.normalisePort),
            b64: [l.utf8ToBase64('héllo ✓'), l.utf8ToBase64(''), l.base64ToUtf8('aMOpbGxvIOKckw=='),
                  l.base64ToUtf8('not base64!'), l.base64ToUtf8('/w==')],
            printable: ['', 'AA==', 'CQoN', 'aGk=', 'gA==', 'Hw==', 'abc', 'aGk'].map(l.isPrintableBase64),
            // The daemon's form: whole seconds left as text, counted on from the receipt.
            expiry: [['4', 0], ['0', 0], ['4', 1500], ['4', 4999], ['4', 5000], ['0', 1000],
                     ['4', -3000], ['61', 0], ['3599', 0], ['3600', 0], ['7322', 0], ['soon', 0],
                     ['-1', 0], ['2.5', 0], [at(60), 0]]
                .map(([text, later]) => l.formatExpiresIn(text, now + later, now)),
            expiryNow: l.formatExpiresIn('3', now),
            shorten: [l.shortenMiddle('a'.repeat(28)), l.shortenMiddle('0123456789ab' + 'x'.repeat(7) + '0123456789')],
            endpoints: ['tcp://192.0.2.1:9651', 'QUIC://[2001:db8::1]:9652', 'TCP://h:1', 'tcp://host',
                        'tls://h:1', '', 'tcp://:9651', 'udp://h:1', 'tcp://h:12x'].map(l.isPeerEndpoint),
            endpoint: l.formatEndpoint({proto: 'tcp', socketAddr: '192.0.2.1:9651'}),
            lines: l.splitLines(' tcp://a:1 \r\n\n  \nquic://b:2\n'),
            hex: [l.isHexKey('ab'.repeat(32)), l.isHexKey('AB'.repeat(32)), l.isHexKey('ab'.repeat(31)),
                  l.isHexKey('zz'.repeat(32)), l.isHexKey('ab'.repeat(32) + 'a')],
        };)");
    // 1023 is still given in bytes and 1024 turns into KiB; 1536 / 1024 gives 1.50. TiB is the
    // last unit, so 1024 TiB are not carried further.
    EXPECT_EQ(r["bytes"], Json::parse(R"(["0 B","1023 B","1.00 KiB","1.50 KiB","1.00 MiB",
        "5.00 TiB","1024.00 TiB"])"));
    // Accepts whole numbers from 1 to 65535, as a number or as text with blanks around it.
    // Anything else becomes null: 0, 65536, 8.5, an empty text and "12ab".
    EXPECT_EQ(r["ports"], Json::parse("[null,null,null,null,443,null,null,null,65535,null,80]"));
    // A text that is not base64 comes back unchanged, and bytes that are not UTF-8 come back as
    // the replacement character, so neither case throws in the page.
    EXPECT_EQ(r["b64"], Json::parse(R"(["aMOpbGxvIOKckw==","","héllo ✓","not base64!","\ufffd"])"));
    EXPECT_EQ(r["printable"], Json::parse("[true,false,true,true,true,false,false,false]"));
    // Whole elapsed seconds are taken off the count: "4" after 1500 ms is 4 - 1 = 3, after 4999 ms
    // 4 - 4 = 0, and after 5000 ms it is below zero and so expired. A clock that went back 3
    // seconds counts as no time elapsed. From an hour on the seconds are left out, so 7322 reads
    // "2h 2m". Texts that are not whole seconds are passed through.
    EXPECT_EQ(r["expiry"], Json::parse(R"(["4s","0s","3s","0s","expired","expired","4s",
        "1m 1s","59m 59s","1h 0m","2h 2m","soon","-1","2.5","2026-01-01T00:01:00.000Z"])"));
    EXPECT_EQ(r["expiryNow"], "3s");
    // 28 characters are kept whole. The second text has 12 + 7 + 10 = 29 and is cut to its first
    // 12 and last 10 around the ellipsis.
    EXPECT_EQ(r["shorten"][0], std::string(28, 'a'));
    EXPECT_EQ(r["shorten"][1], "0123456789ab…0123456789");
    // The scheme may be in either case, and an IPv6 address stands in brackets. A missing host, a
    // missing port, a port with letters and other schemes are refused.
    EXPECT_EQ(r["endpoints"], Json::parse("[true,true,true,false,false,false,false,false,false]"));
    EXPECT_EQ(r["endpoint"], "tcp://192.0.2.1:9651");
    EXPECT_EQ(r["lines"], Json::parse(R"(["tcp://a:1","quic://b:2"])"));
    // Exactly 64 hex digits in either case; 62, 65 and a letter outside the range fail.
    EXPECT_EQ(r["hex"], Json::parse("[true,true,false,false,false]"));
}

TEST_F(ShellE2E, SettingsAreSavedNormalisedAndLoadedBack) {
    // Each field is given in a form that has to be cleaned: blanks around a peer, empty lines, a
    // name of blanks, 1 for true, a port beyond 65535 and a port as text. The store is read back
    // after the save, so the page goes on with the cleaned values.
    Json r = eval(R"(
        const m = await import('./app-stores.js');
        await m.config.save({peers: [' tcp://192.0.2.1:9651 ', '', '  '], tunName: '  ',
                             networkName: ' home ', noTun: 1, tcpListenPort: 70000,
                             quicListenPort: '9700'});
        return m.config.config;)");
    const Json saved = Json::parse(R"({"peers":["tcp://192.0.2.1:9651"],"tunName":null,
        "noTun":true,"networkName":"home","tcpListenPort":null,"quicListenPort":9700})");
    EXPECT_EQ(r, saved);
    // The file is read from disk, which shows that the save went through the bridge and the store
    // and did not stay in the page.
    auto file = Json::parse(read_file(paths_.app_data_dir / "config.json"), nullptr, false);
    ASSERT_TRUE(file.is_object());
    EXPECT_EQ(file["sidecar"], saved);

    // A stored value without a port loads as a null port, not the default.
    Json loaded = eval(R"(
        const m = {...(await import('./bridge.js')), ...(await import('./app-stores.js'))};
        await m.invoke('plugin:store|set', {path: 'config.json', key: 'sidecar',
            value: {peers: 'x', noTun: 0, quicListenPort: 0, tunName: 'rn0'}});
        await m.config.load();
        return m.config.config;)");
    EXPECT_EQ(loaded, Json::parse(R"({"peers":[],"tunName":"rn0","noTun":false,
        "networkName":null,"tcpListenPort":null,"quicListenPort":null})"));

    // Puts the defaults back both in the page and in the file, which is where the later tests
    // start from.
    Json reset = eval(R"(
        const m = await import('./app-stores.js');
        await m.config.reset();
        return m.config.config;)");
    EXPECT_EQ(reset["tcpListenPort"], 9651);
    EXPECT_EQ(Json::parse(read_file(paths_.app_data_dir / "config.json"))["sidecar"], reset);
}

TEST_F(ShellE2E, FormsRefuseBadInputWithoutCallingCommands) {
    // Goes through the forms as a user would: type, submit, read the error. The three peer texts
    // have a wrong scheme, no port and nothing but blanks. The dialog stays open after a refusal,
    // so the next text goes into the same field. Tests without the helpers of run() define their
    // own.
    Json r = eval(R"(
        const tick = () => new Promise(r => setTimeout(r, 30));
        const type = (el, text) => { el.value = text; el.dispatchEvent(new Event('input')); };
        const waitFor = async (sel) => {
            for (let i = 0; i < 300 && !document.querySelector(sel); i++) await tick();
            return document.querySelector(sel);
        };
        const out = {};
        location.hash = '#/peers';
        (await waitFor('.tiles .btn-primary')).click();
        await tick();
        out.dialogTitle = document.querySelector('.dialog h2').textContent;
        out.peerErrors = [];
        for (const text of ['tls://192.0.2.1:9651', 'tcp://192.0.2.1', '   ']) {
            type(document.querySelector('.dialog input'), text);
            await tick();
            document.querySelector('.dialog button[type=submit]').click();
            await tick();
            out.peerErrors.push(document.querySelector('.dialog .error-text')?.textContent ?? null);
        }
        document.querySelector('.dialog-actions .btn-outline').click();
        await tick();
        out.dialogClosed = !document.querySelector('.dialog');
        out.offline = document.querySelector('.table td.empty').textContent;

        location.hash = '#/settings';
        const section = await waitFor('.settings-section');
        const importInput = [...document.querySelectorAll('.field')]
            .find(f => f.textContent.startsWith('Import a key')).querySelector('input');
        type(importInput, ' abc ');
        await tick();
        [...document.querySelectorAll('button')].find(b => b.textContent === 'Import').click();
        await tick();
        out.keyError = document.querySelector('.settings-section .error-text')?.textContent ?? null;
        out.keyLine = [...document.querySelectorAll('.settings-section .row')]
            .find(r => r.textContent.includes('Network key file')).textContent;
        out.about = document.querySelector('.about').textContent;

        location.hash = '#/topics';
        await tick(); await tick();
        out.topics = document.querySelector('.screen').textContent;
        location.hash = '#/nowhere';
        await tick();
        out.unknownHeader = document.querySelector('.header h1').textContent;
        location.hash = '#/status';
        await tick();
        return out;)");
    EXPECT_EQ(r["dialogTitle"], "Add a peer");
    const std::string format = "Format: tcp://host:port or quic://host:port";
    // The blank text gets the same message as the malformed ones and is not taken as a cancel.
    EXPECT_EQ(r["peerErrors"], (Json{format, format, format}));
    EXPECT_EQ(r["dialogClosed"], true);
    EXPECT_EQ(r["offline"], "Daemon offline.");
    EXPECT_EQ(r["keyError"], "Network key must be exactly 64 hex characters (32 bytes).");
    // textContent joins the label, the state and the path without gaps. The state is "missing"
    // because the test of the real table deleted its key.
    EXPECT_EQ(r["keyLine"],
              "Network key filemissing" + (paths_.app_data_dir / "network_key.bin").string());
    EXPECT_EQ(r["about"],
              "Appravelnet-ui 0.1.0Ravelnet daemonv0.6.1 (delivered with this "
              "client)API endpoint—");
    EXPECT_EQ(r["topics"], "Daemon offline.");
    // An unknown hash falls back to the window's title instead of leaving the header empty.
    EXPECT_EQ(r["unknownHeader"], "Ravelnet Private");
    // The refusal has to come from the page itself: had a command been sent, it would be in the
    // table's list even if it failed.
    EXPECT_FALSE(table_->called("peer_add"));
    EXPECT_FALSE(table_->called("network_key_import"));
}

// The page re-renders from its stores after every change; the field being typed in must stay the
// same element, keep the focus and its text.
TEST_F(ShellE2E, TypingKeepsTheFieldAcrossRenders) {
    // The field is looked up afresh for each text and the first and last finds are compared. Were
    // the element replaced by a render, a real user's cursor would be lost after one letter,
    // though the text might look right.
    Json r = run(R"(
        await show('#/settings', () => button('Import'));
        const find = () => [...document.querySelectorAll('.field')]
            .find(f => f.textContent.startsWith('Import a key')).querySelector('input');
        const before = find();
        before.focus();
        for (const text of ['a', 'ab', 'abc']) {
            type(find(), text);
            await tick();
        }
        const after = find();
        const out = {same: before === after, focused: document.activeElement === after,
                     value: after.value, importEnabled: !button('Import').disabled};
        location.hash = '#/status';
        return out;)");
    EXPECT_EQ(r, Json::parse(R"({"same":true,"focused":true,"value":"abc","importEnabled":true})"));
}

TEST_F(ShellE2E, ConfirmationGuardsTheAction) {
    dialogs_.shown.clear();
    dialogs_.answer = false;
    // The page's promise carries the answer of the presenter through the bridge: declined first,
    // then accepted with the same call.
    Json r = eval(R"(
        const m = await import('./native.js');
        const first = await m.confirmDialog('Restore default daemon configuration?');
        return first;)");
    EXPECT_EQ(r, false);
    dialogs_.answer = true;
    EXPECT_EQ(eval("const m = await import('./native.js'); return await m.confirmDialog('Sure?');"),
              true);
    // alertDialog is not awaited, as the page does not wait for it either. The pause lets the
    // message reach the presenter before the list is compared.
    eval(
        "const m = await import('./native.js'); m.alertDialog('Could not remove: x'); "
        "await new Promise(r => setTimeout(r, 50));");
    EXPECT_EQ(dialogs_.shown, (std::vector<std::string>{"Restore default daemon configuration?",
                                                        "Sure?", "Could not remove: x"}));
}

TEST_F(ShellE2E, TheViewStaysOnTheApplication) {
    // The script outlives its own change of location because the navigation is refused and the
    // document is not replaced. Were it let through, the result would be lost along with the page.
    // window.open gives null when the new window is denied.
    Json r = run(R"(
        location.href = 'http://127.0.0.1:9/';
        await tick(300);
        const opened = window.open('http://127.0.0.1:9/other');
        await tick(100);
        return {href: location.href, bridge: !!window.__ravelnet, opened: opened === null};)");
    EXPECT_EQ(r["href"], "app://localhost/index.html#/status");
    // The bridge object is still there, so the page was not reloaded in the meantime.
    EXPECT_EQ(r["bridge"], true);
    EXPECT_EQ(r["opened"], true);
}

// From here on the page sees a running daemon (the status commands are answered by the test).
TEST_F(ShellE2E, ReadyEventShowsTheRunningNode) {
    // Canned before the event is sent, because the page asks for the status and the node as soon
    // as it hears that the daemon is ready.
    answer_running();
    Json r = run(R"(
        await emit('sidecar://ready', 'http://127.0.0.1:18080');
        await waitFor(() => m.node.phase === 'ready' && m.node.info && $('.value'));
        await tick();
        return {
            labels: $$('.card-label').map(e => e.textContent),
            values: $$('.value').map(e => e.textContent),
            foot: $('.sidebar-foot').textContent,
            banner: !!$('.banner'),
            light: $('.status-light').title,
        };)");
    // Five cards in a fixed order. Their values come from answer_running: the overlay address from
    // the status, the subnet and the public key from node_info.
    EXPECT_EQ(r["labels"], Json::parse(R"(["Overlay IP — use this when sending messages",
        "Overlay subnet","Public key","API endpoint","Identity file"])"));
    EXPECT_EQ(r["values"], Json::parse(R"(["5a9:1c3e::1","5a9:1c3e::/64","ab12cd",
        "http://127.0.0.1:18080","/var/lib/rn/priv_key.bin"])"));
    // One string for the whole foot of the sidebar: label, subnet and button run together in
    // textContent.
    EXPECT_EQ(r["foot"], "Overlay subnet5a9:1c3e::/64Stop daemon");
    EXPECT_EQ(r["banner"], false);
    EXPECT_EQ(r["light"], "ready");
}

TEST_F(ShellE2E, CopyMarksTheCardForAWhile) {
    // Goes on with the running node that the test before has left in the page. The buttons are
    // looked up anew at each step, as a render may replace them. The clipboard is read along the
    // way but not compared, since access to it may be denied on a virtual display.
    Json r = run(R"(
        const buttons = () => $$('.value-card button');
        buttons()[1].click();
        const marked = await waitFor(() => buttons()[1].title === 'Copied');
        const out = {marked: !!marked, others: buttons().filter(b => b.title === 'Copied').length,
                     clip: await navigator.clipboard.readText().catch(() => null)};
        // A later copy of another card takes the mark over.
        buttons()[2].click();
        await waitFor(() => buttons()[2].title === 'Copied');
        out.moved = buttons().map(b => b.title);
        await waitFor(() => buttons().every(b => b.title === 'Copy'));
        out.after = buttons().map(b => b.title);
        return out;)");
    EXPECT_EQ(r["marked"], true);
    // One mark at a time; the copy of the third card below takes it over from the second.
    EXPECT_EQ(r["others"], 1);
    EXPECT_EQ(r["moved"], Json::parse(R"(["Copy","Copy","Copied","Copy","Copy"])"));
    // The mark wears off by itself, within the five seconds that waitFor allows.
    EXPECT_EQ(r["after"], Json::parse(R"(["Copy","Copy","Copy","Copy","Copy"])"));
}

TEST_F(ShellE2E, PeersScreenListsRemovesAndAdds) {
    // One peer of each kind, with byte counts around the limit of a KiB. The second is handshaking
    // and has sent nothing.
    table_->canned["peers_list"] = Json::parse(R"([
        {"endpoint":{"proto":"tcp","socketAddr":"192.0.2.1:9651"},"type":"static",
         "connectionState":"alive","txBytes":1536,"rxBytes":1024},
        {"endpoint":{"proto":"quic","socketAddr":"[2001:db8::2]:9652"},"type":"inbound",
         "connectionState":"handshaking","txBytes":0,"rxBytes":1023}])");
    // The tiles and the totals are drawn from this answer and not counted from the rows: it says 0
    // connecting although a row is handshaking.
    table_->canned["peers_stats"] = Json::parse(R"({"peersTotal":2,"peersAlive":1,
        "peersConnecting":0,"peersDead":1,"txBytes":1536,"rxBytes":2047})");
    table_->canned["peer_add"] = Json(nullptr);
    // The scripted dialogs decline, so the click on the row's button must end at the question. The
    // address is typed with blanks and capitals to show what the form changes. The event at the
    // end carries an empty list, which replaces the rows without another request.
    Json r = run(R"(
        await show('#/peers', () => $$('.table tbody tr').length === 2 && $('.table td.mono') &&
                                   $('.tile-value').textContent === '2');
        const out = {
            rows: $$('.table tbody tr').map(tr => [...tr.children].slice(0, 5).map(td => td.textContent)),
            badges: $$('.table .badge').map(b => b.className),
            tiles: $$('.tile').map(t => t.textContent),
            totals: $('.totals').textContent,
        };
        // Declined: nothing is removed.
        $$('.table tbody tr')[0].querySelector('button').click();
        await tick(60);
        button('Add peer').click();
        await tick();
        type($('.dialog input'), '  TCP://192.0.2.9:9651 ');
        $('.dialog button[type=submit]').click();
        out.closed = !!(await waitFor(() => !$('.dialog')));
        await emit('peers://updated', []);
        out.empty = (await waitFor(() => $('.table td.empty')))?.textContent;
        location.hash = '#/status';
        return out;)");
    // The received bytes stand before the sent ones, so 1024 comes first for the peer with 1536
    // sent.
    EXPECT_EQ(r["rows"], Json::parse(R"([
        ["tcp://192.0.2.1:9651","static","alive","1.00 KiB","1.50 KiB"],
        ["quic://[2001:db8::2]:9652","inbound","handshaking","1023 B","0 B"]])"));
    EXPECT_EQ(r["badges"], Json::parse(R"(["badge badge-green","badge badge-grey"])"));
    EXPECT_EQ(r["tiles"], Json::parse(R"(["2Peers","1Alive","0Connecting","1Dead"])"));
    // 2047 / 1024 is 1.999, shown as 2.00 KiB.
    EXPECT_EQ(r["totals"], "Received 2.00 KiB · Sent 1.50 KiB");
    EXPECT_EQ(r["closed"], true);
    EXPECT_EQ(r["empty"], "No peers yet — add one to get started.");
    EXPECT_EQ(dialogs_.shown, (std::vector<std::string>{"Remove tcp://192.0.2.1:9651?"}));
    EXPECT_FALSE(table_->called("peer_remove"));
    // The blanks are cut off, and the capitals of the scheme are sent as typed.
    EXPECT_EQ(table_->last_args("peer_add"), (Json{{"endpoint", "TCP://192.0.2.9:9651"}}));
}

TEST_F(ShellE2E, PeerRemovalAcceptedAndFailed) {
    table_->canned["peers_list"] = Json::parse(R"([
        {"endpoint":{"proto":"tcp","socketAddr":"192.0.2.1:9651"},"type":"static",
         "connectionState":"dead","txBytes":0,"rxBytes":0}])");
    table_->canned["peers_stats"] = Json::parse(R"({"peersTotal":1,"peersAlive":0,
        "peersConnecting":0,"peersDead":1,"txBytes":0,"rxBytes":0})");
    // The question is accepted this time, and the command itself fails.
    table_->canned["peer_remove"] = tl::expected<Json, std::string>(tl::unexpect, "peer not found");
    dialogs_.answer = true;
    Json r = run(R"(
        await show('#/peers', () => $$('.table tbody tr td.mono').length === 1);
        $('.table tbody tr button').click();
        await tick(100);
        const badge = $('.table .badge').className;
        location.hash = '#/status';
        return badge;)");
    EXPECT_EQ(r, "badge badge-red");
    EXPECT_EQ(table_->last_args("peer_remove"), (Json{{"endpoint", "tcp://192.0.2.1:9651"}}));
    // First the question, then the failure as a message of its own: an error of the daemon must
    // not pass in silence.
    EXPECT_EQ(dialogs_.shown, (std::vector<std::string>{"Remove tcp://192.0.2.1:9651?",
                                                        "Could not remove peer: peer not found"}));
}

// The queried subnets come in the daemon's own form: the seconds left as text ("0" to "4").
TEST_F(ShellE2E, RoutesScreenColoursMetricsAndCountsDown) {
    // One route for each colour of the metric: none used for 5, and the text "infinite" beside the
    // numbers. The queried entry has two seconds left.
    table_->canned["routes_snapshot"] = Json::parse(R"({"selected":[
        {"subnet":"5a9:2::/64","nextHop":"tcp://192.0.2.1:9651","metric":0,"seqno":3},
        {"subnet":"5a9:3::/64","nextHop":"tcp://192.0.2.1:9651","metric":5,"seqno":4},
        {"subnet":"5a9:4::/64","nextHop":"tcp://192.0.2.1:9651","metric":12,"seqno":5},
        {"subnet":"5a9:5::/64","nextHop":"tcp://192.0.2.1:9651","metric":"infinite","seqno":6}],
        "fallback":[],"queried":[{"subnet":"5a9:8::/64","expiration":"2"}]})");
    // Walks the three tabs, then replaces the snapshot by an event. The entries of the event are
    // chosen so that one counts on, one runs out and one is no number. The wait for "3s" catches
    // the moment after the first whole second.
    Json r = run(R"(
        await show('#/routes', () => $$('.table tbody tr').length === 4);
        const out = {
            tabs: $$('.tab').map(t => t.textContent),
            metrics: $$('.table tbody tr').map(tr => [tr.children[2].textContent, tr.children[2].className]),
        };
        button('Fallback0').click();
        out.fallback = (await waitFor(() => $('.table td.empty')))?.textContent;
        $$('.tab')[2].click();
        await waitFor(() => $$('.table tbody tr').length === 1);
        out.fromCommand = $$('.table tbody tr').map(tr => tr.children[1].textContent);
        await emit('routes://updated', {selected: [], fallback: [], queried: [
            {subnet: '5a9:9::/64', expiration: '4'},
            {subnet: '5a9:a::/64', expiration: '0'},
            {subnet: '5a9:b::/64', expiration: 'whenever'}]});
        await waitFor(() => $$('.tab')[2].textContent === 'Queried3');
        const cells = () => $$('.table tbody tr').map(tr => tr.children[1].textContent);
        await waitFor(() => $$('.table tbody tr').length === 3);
        out.queried = cells();
        // A second later the count has gone on, and the last second is over.
        out.later = await waitFor(() => cells()[0] === '3s' && cells());
        out.stale = !!$('.stale-note');
        location.hash = '#/status';
        return out;)");
    EXPECT_EQ(r["tabs"], Json::parse(R"(["Selected4","Fallback0","Queried1"])"));
    // 0 is green, 5 has no colour, 12 is yellow and infinite is red.
    EXPECT_EQ(r["metrics"], Json::parse(R"([["0","text-green"],["5",""],["12","text-yellow"],
        ["infinite","text-red"]])"));
    EXPECT_EQ(r["fallback"], "No routes.");
    // Read within the first second after the answer, while the count still stands at its start.
    EXPECT_EQ(r["fromCommand"], Json::parse(R"(["2s"])"));
    EXPECT_EQ(r["queried"], Json::parse(R"(["4s","0s","whenever"])"));
    // One second on: 4 - 1 = 3, 0 - 1 is below zero and expired, and the text that is no number
    // stays.
    EXPECT_EQ(r["later"], Json::parse(R"(["3s","expired","whenever"])"));
    EXPECT_EQ(r["stale"], false);
}

TEST_F(ShellE2E, MessagesScreenShowsTheInboxAndKeepsTheOutbox) {
    // The command gives the older message first, and the page lists the newest on top. The two
    // sources have 29 and 28 characters, one more than is shown whole and just the limit.
    table_->canned["inbox_messages"] = Json::array(
        {{{"id", "old"}, {"srcIp", std::string(29, 'b')}, {"topic", nullptr}, {"payload", "AAEC"}},
         {{"id", "new"},
          {"srcIp", std::string(28, 'a')},
          {"topic", "aGk="},
          {"payload", "CQoNaGk="}}});
    table_->canned["send_message"] = Json{{"id", "m-1"}};
    // The live message has to be put above those fetched by the command. Sending then shows which
    // fields are cleared and which stay, and a copy of what was sent appears in the outbox.
    Json r = run(R"(
        await show('#/messages', () => $$('.inbox .message').length === 2);
        const out = {};
        out.inbox = $$('.inbox .message').map(li => li.textContent);
        out.payloads = $$('.inbox .payload').map(p => p.textContent);
        await emit('messages://incoming', {id: 'live', srcIp: 'c', topic: 'AAE=', payload: 'aGk='});
        await waitFor(() => $$('.inbox .message').length === 3);
        out.first = $('.inbox .message').textContent;
        out.count = $('.inbox h2').textContent;
        const inputs = $$('.compose input');
        type(inputs[0], ' 5a9:1c3e::2 ');
        type($('.compose textarea'), 'héllo');
        await tick();
        button('Send').click();
        out.result = (await waitFor(() => $('.compose .text-green')))?.textContent;
        out.payloadAfter = $('.compose textarea').value;
        out.destinationAfter = $$('.compose input')[0].value;
        out.outbox = $('.outbox .message')?.textContent;
        location.hash = '#/status';
        return out;)");
    // The source of 29 characters is cut, the one of 28 is whole. A message without a topic shows
    // a dash, and a payload that is not printable gives just its length.
    EXPECT_EQ(r["inbox"], Json::parse(R"json([
        "from aaaaaaaaaaaaaaaaaaaaaaaaaaaatopic hinew\t\n\rhi",
        "from bbbbbbbbbbbb…bbbbbbbbbbtopic —old(3 bytes binary)"])json"));
    EXPECT_EQ(r["payloads"], Json::parse(R"json(["\t\n\rhi","(3 bytes binary)"])json"));
    EXPECT_EQ(r["first"], "from ctopic b64:AAE=livehi");
    EXPECT_EQ(r["count"], "Inbox 3 messages");
    EXPECT_EQ(r["result"], "Sent — id m-1");
    // The payload is cleared after sending while the destination stays, ready for the next message
    // to the same node.
    EXPECT_EQ(r["payloadAfter"], "");
    EXPECT_EQ(r["destinationAfter"], " 5a9:1c3e::2 ");
    EXPECT_EQ(r["outbox"], "m-1to 5a9:1c3e::2topic —status:pending");
    // An empty topic goes as the empty text; nothing is trimmed but the destination.
    EXPECT_EQ(table_->last_args("send_message"), Json::parse(R"({"destination":{"ip":"5a9:1c3e::2"},
        "topicB64":"","payloadB64":"aMOpbGxv"})"));
    // The page's own file, apart from config.json. The entry is saved as pending;
    // OutboxStatusRefreshSavesOnlyReadStatuses covers later changes.
    auto outbox = Json::parse(read_file(paths_.app_data_dir / "outbox.json"), nullptr, false);
    ASSERT_TRUE(outbox.is_object());
    ASSERT_EQ(outbox["outbox"].size(), 1u);
    EXPECT_EQ(outbox["outbox"][0]["id"], "m-1");
    EXPECT_EQ(outbox["outbox"][0]["status"], "pending");
    EXPECT_TRUE(outbox["outbox"][0]["sentAt"].is_number());

    // The saved outbox keeps the last hundred entries.
    run(R"(
        const mm = await import('./messages.js');
        for (let i = 0; i < 101; i++) {
            await mm.messages.recordSent({id: 'n' + i, destination: {pk: 'ab'}, topicB64: '',
                                          payloadB64: 'aGk=', sentAt: i, status: 'pending'});
        })");
    // m-1 and n0 to n100 make 102 entries. Keeping the last hundred drops m-1 and n0, so the file
    // runs from n1 to n100.
    outbox = Json::parse(read_file(paths_.app_data_dir / "outbox.json"), nullptr, false);
    ASSERT_EQ(outbox["outbox"].size(), 100u);
    EXPECT_EQ(outbox["outbox"][0]["id"], "n1");
    EXPECT_EQ(outbox["outbox"][99]["id"], "n100");
}

TEST_F(ShellE2E, OutboxStatusRefreshSavesOnlyReadStatuses) {
    // Builds on the hundred entries left by the test before. The extra field shows that just the
    // state is taken from the answer.
    table_->canned["message_status"] = Json{{"state", "delivered"}, {"extra", 1}};
    const std::string refresh = R"(
        await show('#/messages', () => $('.outbox .message'));
        $('.outbox .message button').click();
        await waitFor(() => !$('.outbox .message').textContent.endsWith('pending'));
        await tick(60);
        const text = $('.outbox .message').textContent;
        location.hash = '#/status';
        return text;)";
    // The page saves the outbox after it shows the new status: wait for the file (bounded).
    const auto saved_status = [&](const Json& expected) {
        // Reads the last entry of the file, number 99 counted from 0, which is the newest. It
        // tries 100 times with 50 ms between, about five seconds, and returns what it read last,
        // so a failed comparison shows the value that was there.
        Json status;
        for (int i = 0; i < 100; ++i) {
            auto saved =
                Json::parse(read_file(paths_.app_data_dir / "outbox.json"), nullptr, false);
            status = saved.is_object() ? saved["outbox"][99]["status"] : Json();
            if (status == expected) {
                break;
            }
            // The save goes through the bridge, which the main loop serves.
            spin_for(50ms);
        }
        return status;
    };
    // The script waits until the entry no longer ends in "pending". On the later runs this holds
    // from the start, and the 60 ms after it are the time the new answer has to arrive.
    Json r = run(refresh);
    // The newest entry is listed first.
    EXPECT_EQ(r, "n100to abtopic —status:delivered");
    EXPECT_EQ(saved_status("delivered"), "delivered");
    EXPECT_EQ(table_->last_args("message_status"), (Json{{"id", "n100"}}));

    // An answer without a text state is kept as JSON text.
    table_->canned["message_status"] = Json{{"state", 3}};
    // The whole answer is kept as text, not just the number, so nothing of an unexpected form is
    // lost.
    EXPECT_EQ(run(refresh), "n100to abtopic —status:{\"state\":3}");
    EXPECT_EQ(saved_status("{\"state\":3}"), "{\"state\":3}");

    // A failure shows on the entry but is not saved.
    table_->canned["message_status"] =
        tl::expected<Json, std::string>(tl::unexpect, "daemon not running");
    EXPECT_EQ(run(refresh), "n100to abtopic —status:error: daemon not running");
    // Gives a mistaken save the time to happen. The file must then still hold the status of the
    // run before.
    spin_for(200ms);
    EXPECT_EQ(saved_status("{\"state\":3}"), "{\"state\":3}");
}

TEST_F(ShellE2E, SettingsFormSavesWhatWasTyped) {
    // No key and no log lines, so the screen shows its empty forms.
    table_->canned["network_key_status"] = Json{{"path", "/k"}, {"exists", false}};
    table_->canned["sidecar_logs"] = Json::array();
    // Finds the fields by their labels and fills them with text that needs cleaning, with both
    // kinds of line ends in the peers. Save is read before and after typing. The wait for the
    // button to be disabled again marks the end of the save, when the form and the stored settings
    // agree.
    Json r = run(R"(
        await show('#/settings', () => button('Save') && button('Generate 32-byte key'));
        const field = (label) => [...document.querySelectorAll('.field')]
            .find(f => f.firstChild.textContent === label).querySelector('input, textarea');
        const out = {savedDisabledBefore: button('Save').disabled,
                     logs: $$('.settings-section p').map(p => p.textContent)
                         .filter(t => t.startsWith('No log entries'))};
        type(field('Bootstrap peers (one per line)'), ' tcp://192.0.2.1:9651 \r\n\n  quic://192.0.2.2:9652\n');
        type(field('TCP listen port'), '70000');
        type(field('QUIC listen port'), ' 9800 ');
        type(field('Network name (UTF-8, 2–64 bytes — public)'), ' office ');
        const check = $('.check input');
        check.checked = true;
        check.dispatchEvent(new Event('change'));
        await tick();
        out.tunDisabled = field('TUN interface name (optional)').disabled;
        out.savedEnabled = !button('Save').disabled;
        button('Save').click();
        await waitFor(() => m.config.config.quicListenPort === 9800 && button('Save').disabled);
        out.config = m.config.config;
        out.portField = field('TCP listen port').value;
        out.peersField = field('Bootstrap peers (one per line)').value;
        // Declining the question keeps the settings.
        button('Defaults').click();
        await tick(60);
        out.afterDecline = m.config.config.networkName;
        location.hash = '#/status';
        return out;)");
    EXPECT_EQ(r["savedDisabledBefore"], true);
    EXPECT_EQ(r["logs"],
              Json::parse(R"(["No log entries — start the daemon to begin capturing."])"));
    // Without a TUN interface its name has no meaning, so the checkbox locks that field.
    EXPECT_EQ(r["tunDisabled"], true);
    EXPECT_EQ(r["savedEnabled"], true);
    // 70000 is no port and becomes null. The blanks are cut off, and the empty line between the
    // peers is dropped.
    const Json expected = Json::parse(R"({"peers":["tcp://192.0.2.1:9651","quic://192.0.2.2:9652"],
        "tunName":null,"noTun":true,"networkName":"office","tcpListenPort":null,
        "quicListenPort":9800})");
    EXPECT_EQ(r["config"], expected);
    // The form is filled again from the saved settings: the refused port leaves an empty field,
    // and the peers stand cleaned, one per line.
    EXPECT_EQ(r["portField"], "");
    EXPECT_EQ(r["peersField"], "tcp://192.0.2.1:9651\nquic://192.0.2.2:9652");
    // The scripted answer is no, so "Defaults" ends at its question and the settings stay. Later
    // tests find them as saved here.
    EXPECT_EQ(r["afterDecline"], "office");
    EXPECT_EQ(dialogs_.shown, (std::vector<std::string>{"Restore default daemon configuration?"}));
    EXPECT_EQ(Json::parse(read_file(paths_.app_data_dir / "config.json"))["sidecar"], expected);
}

TEST_F(ShellE2E, TopicsScreenSelectsAddsAndTogglesTheDefault) {
    // Two topics, the first printable and the second not. topics_list goes on answering with these
    // two, so a third row after adding comes from the page itself.
    table_->canned["topics_default_get"] = Json{{"accept", false}};
    table_->canned["topics_list"] = Json::array({"aGk=", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX"});
    table_->canned["topic_sources_list"] = Json::array({"5a9:2::/64"});
    table_->canned["topic_forward_get"] = Json("/run/app.sock");
    table_->canned["topic_add"] = Json(nullptr);
    table_->canned["topics_default_set"] = Json(nullptr);
    // The first topic is selected without a click, so its details are there to read at once. Each
    // change is awaited by its visible effect.
    Json r = run(R"(
        await show('#/topics', () => $('.topic-details .mono.small') && $$('.selectable li').length === 2);
        await tick(60);
        const out = {
            defaultButton: $('.btn-red, .btn-green').textContent,
            labels: $$('.selectable li').map(li => li.textContent),
            details: $('.topic-details').textContent,
        };
        const topicInput = $$('input').find(i => i.placeholder === 'topic name');
        type(topicInput, '  chat ');
        button('Add').click();
        await waitFor(() => $$('.selectable li').length === 3);
        out.added = $$('.selectable li')[2].textContent;
        out.fieldAfter = topicInput.value;
        button('Reject by default').click();
        out.toggled = (await waitFor(() => button('Accept by default'))) !== null;
        location.hash = '#/status';
        return out;)");
    // The button names the state in force and not what a click does: with accept false it reads
    // "Reject by default", and the click sends accept true.
    EXPECT_EQ(r["defaultButton"], "Reject by default");
    // A printable topic is shown as text; the other keeps its base64, marked as such and cut.
    EXPECT_EQ(r["labels"], Json::parse(R"(["hi","b64:AAECAwQFBgcICQoLDA…"])"));
    EXPECT_EQ(r["details"],
              "Selected topichibase64: aGk=Allowed source subnets5a9:2::/64Allow"
              "Forward socket/run/app.sockClearSet");
    EXPECT_EQ(r["added"], "chat");
    EXPECT_EQ(r["fieldAfter"], "");
    EXPECT_EQ(r["toggled"], true);
    // The blanks around the name are cut off before it is encoded.
    EXPECT_EQ(table_->last_args("topic_add"), (Json{{"topicB64", "Y2hhdA=="}}));
    EXPECT_EQ(table_->last_args("topics_default_set"), (Json{{"accept", true}}));
    EXPECT_EQ(table_->last_args("topic_sources_list"), (Json{{"topicB64", "aGk="}}));
}

TEST_F(ShellE2E, TopicDetailsSourcesForwardAndRemoval) {
    // No sources and no forward, so the details show their empty texts. topic_add fails here, the
    // other changes succeed.
    table_->canned["topics_default_get"] = Json{{"accept", true}};
    table_->canned["topics_list"] = Json::array({"aGk=", "Y2hhdA=="});
    table_->canned["topic_sources_list"] = Json::array();
    table_->canned["topic_forward_get"] = Json(nullptr);
    table_->canned["topic_source_add"] = Json(nullptr);
    table_->canned["topic_forward_set"] = Json(nullptr);
    table_->canned["topic_remove"] = Json(nullptr);
    table_->canned["topic_add"] =
        tl::expected<Json, std::string>(tl::unexpect, "daemon not running");
    dialogs_.answer = true;
    // A field that empties itself is the sign that its command went through, so the script waits
    // for that. The failed topic comes before the removal and must not appear in the list, as one
    // row is expected to be left.
    Json r = run(R"(
        await show('#/topics', () => $('.topic-details') && $$('.selectable li').length === 2);
        await tick(60);
        const out = {empty: $$('.topic-details p.muted').map(p => p.textContent)};
        const input = (ph) => $$('input').find(i => i.placeholder === ph);
        type(input('5a9:1c3e:7b20:4d11::/64'), ' 5a9:7::/64 ');
        button('Allow').click();
        await waitFor(() => input('5a9:1c3e:7b20:4d11::/64').value === '');
        type(input('/var/run/myapp.sock'), ' /run/chat.sock ');
        button('Set').click();
        await waitFor(() => input('/var/run/myapp.sock').value === '');
        type(input('topic name'), 'x');
        button('Add').click();
        await tick(60);
        // Removing the selected topic moves the selection to the first one left.
        $$('.selectable li')[0].querySelector('button').click();
        await waitFor(() => $$('.selectable li').length === 1);
        await tick(60);
        out.left = $$('.selectable li').map(li => [li.textContent, li.className]);
        out.selected = $('.topic-details h2').textContent;
        location.hash = '#/status';
        return out;)");
    EXPECT_EQ(r["empty"], Json::parse(R"(["No sources — all subnets allowed for this topic.",
        "No forward configured."])"));
    // Both changes apply to the topic selected at the time, the first in the list, and their texts
    // are sent without the blanks.
    EXPECT_EQ(table_->last_args("topic_source_add"),
              (Json{{"topicB64", "aGk="}, {"subnet", "5a9:7::/64"}}));
    EXPECT_EQ(table_->last_args("topic_forward_set"),
              (Json{{"topicB64", "aGk="}, {"socketPath", "/run/chat.sock"}}));
    EXPECT_EQ(table_->last_args("topic_remove"), (Json{{"topicB64", "aGk="}}));
    // The selection moves on to the topic that is left, so the details do not go on showing a
    // removed one.
    EXPECT_EQ(r["left"], Json::parse(R"([["chat","row selected"]])"));
    EXPECT_EQ(r["selected"], "chat");
    // The failure of the added topic comes first, then the question before the removal, with the
    // topic's readable name.
    EXPECT_EQ(dialogs_.shown, (std::vector<std::string>{"Could not add topic: daemon not running",
                                                        "Remove topic \"hi\"?"}));
}

TEST_F(ShellE2E, SettingsKeyGenerateRevealAndDelete) {
    const Json missing = Json::parse(R"({"path":"/var/lib/rn/network_key.bin","exists":false})");
    const Json present = Json::parse(R"({"path":"/var/lib/rn/network_key.bin","exists":true})");
    // The status goes on saying "missing" after the key is generated, so the buttons that come
    // alive must have taken the new state from the answer of network_key_generate.
    table_->canned["network_key_status"] = missing;
    table_->canned["network_key_generate"] = present;
    table_->canned["network_key_export"] = Json(std::string(64, 'e'));
    table_->canned["network_key_delete"] = Json(nullptr);
    table_->canned["sidecar_logs"] = Json::array();
    // Generates a key, reveals it and asks to delete it, with the question declined. The script
    // stays on the settings screen, as the second one goes on from there.
    Json r = run(R"(
        await show('#/settings', () => button('Generate 32-byte key'));
        const out = {revealDisabled: button('Reveal hex').disabled, deleteDisabled: button('Delete').disabled};
        button('Generate 32-byte key').click();
        await waitFor(() => button('Re-generate') && !button('Reveal hex').disabled);
        button('Reveal hex').click();
        const field = await waitFor(() => $$('.field').find(f => f.textContent.startsWith('Hex export')));
        out.revealed = field.querySelector('input').value;
        out.readOnly = field.querySelector('input').readOnly;
        // Declined: the key stays.
        button('Delete').click();
        await tick(60);
        out.stillRevealed = !!$$('.field').find(f => f.textContent.startsWith('Hex export'));
        return out;)");
    EXPECT_EQ(r["revealDisabled"], true);
    EXPECT_EQ(r["deleteDisabled"], true);
    // The export is shown as it came, in a field that cannot be edited.
    EXPECT_EQ(r["revealed"], std::string(64, 'e'));
    EXPECT_EQ(r["readOnly"], true);
    EXPECT_EQ(r["stillRevealed"], true);
    // No question before the first key; "overwrite" follows whether one existed.
    EXPECT_EQ(table_->last_args("network_key_generate"), (Json{{"overwrite", false}}));
    EXPECT_FALSE(table_->called("network_key_delete"));
    EXPECT_EQ(dialogs_.shown,
              (std::vector<std::string>{"Delete the network key? You won't be able to start the "
                                        "daemon until you generate or import a new one."}));

    // The same button again, this time accepted. The return of "Generate 32-byte key" shows that
    // the page knows the key is gone; the revealed text has to go with it.
    dialogs_.answer = true;
    Json after = run(R"(
        button('Delete').click();
        await waitFor(() => button('Generate 32-byte key'));
        const out = {revealed: !!$$('.field').find(f => f.textContent.startsWith('Hex export')),
                     status: $$('.settings-section .row').find(r => r.textContent.includes('Network key file')).textContent};
        location.hash = '#/status';
        return out;)");
    EXPECT_EQ(after["revealed"], false);
    EXPECT_EQ(after["status"], "Network key filemissing/var/lib/rn/network_key.bin");
    EXPECT_TRUE(table_->called("network_key_delete"));
}

TEST_F(ShellE2E, SettingsImportReplacesAnExistingKeyOnlyWhenAccepted) {
    // A key exists, so an import would replace it and has to be confirmed.
    const Json status = Json::parse(R"({"path":"/var/lib/rn/network_key.bin","exists":true})");
    table_->canned["network_key_status"] = status;
    table_->canned["network_key_import"] = status;
    table_->canned["sidecar_logs"] = Json::array({"line one", "line two"});
    const std::string key(64, 'c');
    // The key is spliced into the script as a quoted text, which works because it holds nothing
    // but letters. The question is declined, and the pasted text must stay in its field for
    // another try.
    Json r = run(R"(
        await show('#/settings', () => $('.logs') && button('Re-generate'));
        const field = [...document.querySelectorAll('.field')]
            .find(f => f.textContent.startsWith('Import a key')).querySelector('input');
        type(field, ')" +
                 key + R"(');
        await tick();
        button('Import').click();
        await tick(60);
        return {logs: $('.logs').textContent, field: field.value};)");
    EXPECT_EQ(r["logs"], "line one\nline two");
    EXPECT_EQ(r["field"], key);
    EXPECT_FALSE(table_->called("network_key_import"));
    EXPECT_EQ(
        dialogs_.shown,
        (std::vector<std::string>{"Replace the existing network key with the one you pasted?"}));

    dialogs_.answer = true;
    // Needs no typing: the key is still in the field from the script above. The field is emptied
    // after a successful import.
    Json after = run(R"(
        button('Import').click();
        const field = [...document.querySelectorAll('.field')]
            .find(f => f.textContent.startsWith('Import a key')).querySelector('input');
        await waitFor(() => field.value === '');
        location.hash = '#/status';
        return field.value;)");
    EXPECT_EQ(after, "");
    // The flag is set because a key was there, matching the question the user has accepted.
    EXPECT_EQ(table_->last_args("network_key_import"),
              (Json{{"hexKey", key}, {"overwrite", true}}));
}

TEST_F(ShellE2E, StopThenAFailedStartShowsTheBanner) {
    // The page still counts the daemon as running from the earlier tests, so the stop comes first.
    table_->canned["stop_daemon"] = Json::parse(R"({"running":false,"apiUrl":null,
        "keyPath":null,"configPath":null,"overlayIp":null})");
    table_->canned["start_daemon"] =
        tl::expected<Json, std::string>(tl::unexpect, "network key file missing");
    // The late answer leaves about 400 ms in which the page is starting, and the overlay can be
    // read in that time.
    table_->slow.insert("start_daemon");
    // Reads the page in three states: stopped, starting and failed. The start button's place in
    // the sidebar is read while the overlay is up, to see that no second start can be given there.
    Json r = run(R"(
        button('Stop daemon').click();
        await waitFor(() => m.node.phase === 'idle' && button('Start daemon'));
        const out = {phase: m.node.phase, info: m.node.info, screen: $('.screen').textContent};
        button('Start daemon').click();
        out.overlay = (await waitFor(() => $('.startup-overlay')))?.textContent ?? null;
        out.footWhileStarting = $('.sidebar-foot');
        out.lightWhileStarting = $('.status-light').className;
        await waitFor(() => m.node.phase === 'error' && $('.banner-text'));
        out.overlayAfter = !!$('.startup-overlay');
        out.banner = $('.banner-text').textContent;
        out.settings = !!button('Go to Settings');
        out.foot = $('.sidebar-foot').textContent;
        out.config = m.config.config;
        return out;)");
    EXPECT_EQ(r["phase"], "idle");
    // The node's data is dropped with the daemon and not kept for display.
    EXPECT_EQ(r["info"], nullptr);
    EXPECT_EQ(r["screen"], "The daemon is not running. Start it from the sidebar.");
    EXPECT_EQ(r["overlay"],
              "Starting Ravelnet daemon…Authenticate in the polkit dialog to allow "
              "the daemon to create the TUN interface.Cancel");
    EXPECT_EQ(r["footWhileStarting"], nullptr);
    EXPECT_EQ(r["lightWhileStarting"], "status-light light-yellow pulse");
    EXPECT_EQ(r["overlayAfter"], false);
    EXPECT_EQ(r["banner"], "Daemon failed to start — network key file missing");
    // The error text names the network key, so the banner offers the way to the settings, unlike
    // after a plain exit code.
    EXPECT_EQ(r["settings"], true);
    EXPECT_EQ(r["foot"], "Start daemon");
    // The start sends the settings of store "config".
    EXPECT_EQ(table_->last_args("start_daemon"), (Json{{"config", r["config"]}}));
}

// The page sees a running node again (after the failed start above).
static const char* kBackToReady = R"(
        await emit('sidecar://ready', 'http://127.0.0.1:18080');
        await waitFor(() => m.node.phase === 'ready' && m.node.info && button('Stop daemon'));
)";

TEST_F(ShellE2E, AStopThatCannotEndTheDaemonKeepsItRunningAndSaysSo) {
    // The status commands have to be canned before kBackToReady sends its event, as the page then
    // asks for them.
    answer_running();
    const std::string text =
        "could not stop the daemon (pid 4242): pkexec authentication was cancelled or failed";
    table_->canned["stop_daemon"] = tl::expected<Json, std::string>(tl::unexpect, text);
    // Late, so that the button can be seen disabled while the stop is under way; the script looks
    // 20 ms after the click.
    table_->slow.insert("stop_daemon");
    Json r = run(std::string(kBackToReady) + R"(
        button('Stop daemon').click();
        await tick(20);
        const out = {disabledWhileStopping: button('Stop daemon').disabled};
        await waitFor(() => $('.banner-text'));
        out.banner = $('.banner-text').textContent;
        out.phase = m.node.phase;
        out.stopEnabled = !button('Stop daemon').disabled;
        out.values = $$('.value').map(e => e.textContent);
        return out;)");
    EXPECT_EQ(r["disabledWhileStopping"], true);
    // The banner has a wording of its own for a failed stop, since "failed to start" would be
    // untrue here.
    EXPECT_EQ(r["banner"], "Daemon still running — " + text);
    // The daemon still runs, so the page stays ready, with its five cards and a button for another
    // try.
    EXPECT_EQ(r["phase"], "ready");
    EXPECT_EQ(r["stopEnabled"], true);
    EXPECT_EQ(r["values"].size(), 5u) << r["values"];

    // A stop that works clears the banner.
    table_->canned["stop_daemon"] = Json::parse(R"({"running":false,"apiUrl":null,
        "keyPath":"/var/lib/rn/priv_key.bin","configPath":null,"overlayIp":null})");
    table_->slow.clear();
    Json after = run(R"(
        button('Stop daemon').click();
        await waitFor(() => m.node.phase === 'idle');
        await tick();
        return {banner: !!$('.banner'), screen: $('.screen').textContent};)");
    EXPECT_EQ(after["banner"], false);
    EXPECT_EQ(after["screen"], "The daemon is not running. Start it from the sidebar.");
}

// A start whose daemon never became ready and could not be ended leaves it running: the page
// says so and offers the stop.
TEST_F(ShellE2E, AStartThatLeavesItsDaemonRunningOffersTheStop) {
    // The start fails and yet the status says that a daemon runs. The page has to ask for the
    // status after the failure, or it would offer a second start.
    const std::string text =
        "could not stop the daemon (pid 77): it is still running after the kill signal";
    table_->canned["start_daemon"] = tl::expected<Json, std::string>(tl::unexpect, text);
    table_->canned["daemon_status"] = Json::parse(R"({"running":true,
        "apiUrl":"http://127.0.0.1:18080","keyPath":null,"configPath":null,"overlayIp":null})");
    // Waits for the error phase together with the stop button: the phase alone would also fit a
    // start that left nothing running.
    Json r = run(R"(
        await waitFor(() => m.node.phase === 'idle' && button('Start daemon'));
        button('Start daemon').click();
        await waitFor(() => m.node.phase === 'error' && button('Stop daemon'));
        return {banner: $('.banner-text').textContent, foot: $('.sidebar-foot').textContent};)");
    EXPECT_EQ(r["banner"], "Daemon failed to start — " + text);
    EXPECT_EQ(r["foot"], "Stop daemon");

    // The stop offered has to work from the error phase as well, and it clears the banner of the
    // failed start.
    table_->canned["stop_daemon"] = Json::parse(R"({"running":false,"apiUrl":null,
        "keyPath":null,"configPath":null,"overlayIp":null})");
    Json after = run(R"(
        button('Stop daemon').click();
        await waitFor(() => m.node.phase === 'idle' && button('Start daemon'));
        return {banner: !!$('.banner'), foot: $('.sidebar-foot').textContent};)");
    EXPECT_EQ(after, Json::parse(R"({"banner":false,"foot":"Start daemon"})"));
}

// After a stop the peers and routes of the last run are not shown as live.
TEST_F(ShellE2E, AfterStopTheScreensSayTheirDataIsFromTheLastRun) {
    // Three commands with live data, so that both screens have something that can grow old.
    answer_running();
    table_->canned["peers_list"] = Json::parse(R"([
        {"endpoint":{"proto":"tcp","socketAddr":"192.0.2.1:9651"},"type":"static",
         "connectionState":"alive","txBytes":10,"rxBytes":20}])");
    table_->canned["peers_stats"] = Json::parse(R"({"peersTotal":1,"peersAlive":1,
        "peersConnecting":0,"peersDead":0,"txBytes":10,"rxBytes":20})");
    table_->canned["routes_snapshot"] = Json::parse(R"({"selected":[
        {"subnet":"5a9:2::/64","nextHop":"tcp://192.0.2.1:9651","metric":1,"seqno":3}],
        "fallback":[],"queried":[{"subnet":"5a9:8::/64","expiration":"3"}]})");
    table_->canned["stop_daemon"] = Json::parse(R"({"running":false,"apiUrl":null,
        "keyPath":null,"configPath":null,"overlayIp":null})");
    // Visits both screens while the daemon runs, so their stores are filled, and stops it on the
    // peers screen. The event after the stop imitates an answer that was still on its way: its
    // data is shown, and the note stays.
    Json r = run(std::string(kBackToReady) + R"(
        const out = {};
        await show('#/routes', () => $('.routes-screen') && !$('.stale-note') &&
                                     $$('.table tbody tr td.mono').length === 1);
        await show('#/peers', () => $('.peers-screen .table .badge') && !$('.stale-note'));
        out.live = {badge: $('.table .badge').className, note: !!$('.stale-note'),
                    remove: $('.table tbody button').disabled};
        button('Stop daemon').click();
        await waitFor(() => m.node.phase === 'idle' && $('.peers-screen .stale-note'));
        out.peers = {note: $('.stale-note').textContent, badge: $('.table .badge').className,
                     state: $('.table .badge').textContent,
                     remove: $('.table tbody button').disabled,
                     stale: $('.peers-screen').classList.contains('stale')};
        await show('#/routes', () => $('.routes-screen .stale-note'));
        out.routes = {note: $('.stale-note').textContent,
                      rows: $$('.table tbody tr').map(tr => tr.children[0].textContent)};
        // A late answer of the stopped daemon is still data of the last run.
        await emit('routes://updated', {selected: [], fallback: [], queried: [
            {subnet: '5a9:9::/64', expiration: '4'}]});
        out.lateStale = !!(await waitFor(() => $$('.tab')[2].textContent === 'Queried1' &&
                                          $('.stale-note')));
        location.hash = '#/status';
        await tick();
        out.status = $('.screen').textContent;
        return out;)");
    EXPECT_EQ(r["live"],
              Json::parse(R"({"badge":"badge badge-green","note":false,"remove":false})"));
    EXPECT_EQ(r["peers"]["note"], "Daemon stopped — these peers are from its last run, not live.");
    // The badge turns grey while its text keeps the last known state, and the row's button is
    // locked, as no daemon could carry out the removal.
    EXPECT_EQ(r["peers"]["badge"], "badge badge-grey");
    EXPECT_EQ(r["peers"]["state"], "alive");
    EXPECT_EQ(r["peers"]["remove"], true);
    EXPECT_EQ(r["peers"]["stale"], true);
    EXPECT_EQ(r["routes"]["note"],
              "Daemon stopped — these routes are from its last run, not live.");
    EXPECT_EQ(r["routes"]["rows"], Json::parse(R"(["5a9:2::/64"])"));
    EXPECT_EQ(r["lateStale"], true);
    EXPECT_EQ(r["status"], "The daemon is not running. Start it from the sidebar.");

    // The next run's data is live again.
    answer_running();
    // A new ready event is enough to take the note away and bring the colour back.
    Json again = run(std::string(kBackToReady) + R"(
        await show('#/peers', () => $('.peers-screen .table .badge') && !$('.stale-note'));
        const out = {badge: $('.table .badge').className, note: !!$('.stale-note')};
        location.hash = '#/status';
        return out;)");
    EXPECT_EQ(again, Json::parse(R"({"badge":"badge badge-green","note":false})"));
}

TEST_F(ShellE2E, DialogsFocusTheirFirstField) {
    // Opens the dialog twice, because the second opening must focus the new field just as the
    // first did. In between a key press causes a render, after which the focus must still be in
    // the field.
    Json r = run(R"(
        await show('#/peers', () => button('Add peer'));
        const out = {};
        for (let i = 0; i < 2; i++) {
            button('Add peer').click();
            await waitFor(() => $('.dialog input') && document.activeElement === $('.dialog input'));
            out['focused' + i] = document.activeElement === $('.dialog input');
            // A re-render keeps the focus where it is.
            type($('.dialog input'), 'tcp://');
            await tick();
            out['kept' + i] = document.activeElement === $('.dialog input');
            $('.dialog-actions .btn-outline').click();
            await waitFor(() => !$('.dialog'));
        }
        location.hash = '#/status';
        return out;)");
    EXPECT_EQ(r, Json::parse(R"({"focused0":true,"kept0":true,"focused1":true,"kept1":true})"));
}

TEST_F(ShellE2E, DisabledFieldsLookDisabled) {
    // Keeps the settings screen independent of the real key file.
    table_->canned["network_key_status"] = Json{{"path", "/k"}, {"exists", false}};
    // Reads the computed style and not the class names, so the test sees what the user sees. The
    // checkbox drives the lock of the field and is put back to its first state at the end.
    Json r = run(R"(
        await show('#/settings', () => $('.check input'));
        const field = (label) => [...document.querySelectorAll('.field')]
            .find(f => f.firstChild.textContent === label);
        const look = (label) => {
            const f = field(label);
            const input = getComputedStyle(f.querySelector('input'));
            return {disabled: f.querySelector('input').disabled, opacity: input.opacity,
                    border: input.borderTopStyle, cursor: input.cursor,
                    label: getComputedStyle(f.firstChild).color};
        };
        const check = $('.check input');
        const set = async (on) => {
            check.checked = on;
            check.dispatchEvent(new Event('change'));
            await tick();
        };
        const before = check.checked;
        await set(false);
        const enabled = look('TUN interface name (optional)');
        await set(true);
        const disabled = look('TUN interface name (optional)');
        const other = look('TCP listen port');
        await set(before);
        location.hash = '#/status';
        return {enabled, disabled, other};)");
    EXPECT_EQ(r["enabled"]["disabled"], false);
    EXPECT_EQ(r["disabled"]["disabled"], true);
    // Compares the whole look at once, with a field that the checkbox does not touch.
    EXPECT_EQ(r["enabled"], r["other"]) << "an enabled field looks like the others";
    // At least opacity, border, cursor and label must tell the two states apart.
    EXPECT_NE(r["disabled"]["opacity"], r["enabled"]["opacity"]);
    EXPECT_NE(r["disabled"]["border"], r["enabled"]["border"]);
    EXPECT_EQ(r["disabled"]["cursor"], "not-allowed");
    EXPECT_NE(r["disabled"]["label"], r["enabled"]["label"]);
}

// Long keys and addresses stay inside their cards and columns; a shortened one keeps its whole
// text on hover and copy.
TEST_F(ShellE2E, LongKeysAndAddressesFitAndCopyWhole) {
    // A key of 64 characters without a break and an IPv6 address of 38 are the long cases for the
    // layout.
    const std::string pk(64, 'f');
    const std::string ip = "5a9:1c3e:7b20:4d11:aaaa:bbbb:cccc:dddd";
    table_->canned["inbox_messages"] = Json::array(
        {{{"id", "0011223344556677"}, {"srcIp", ip}, {"topic", nullptr}, {"payload", "aGk="}}});
    table_->canned["peers_list"] =
        Json::array({{{"endpoint", {{"proto", "quic"}, {"socketAddr", "[" + ip + "]:9652"}}},
                      {"type", "static"},
                      {"connectionState", "alive"},
                      {"txBytes", 0},
                      {"rxBytes", 0}}});
    // The outbox entry is put straight into the store, as no send is needed to draw it, and taken
    // out at the end. Widths are compared as the engine has laid them out. The copy is imitated by
    // a selection and a copy event with its own data object, so the test reads what the page would
    // put on the clipboard.
    Json r = run(R"(
        const mm = await import('./messages.js');
        await show('#/messages', () => $('.inbox .message') && mm.messages.outboxLoaded);
        mm.messages.outbox = [{id: 'ffeeddccbbaa9988', destination: {pk: ')" +
                 pk + R"('}, topicB64: 'AAECAwQFBgcICQoLDA0ODw==', payloadB64: 'aGk=',
                               sentAt: 1, status: 'pending'}];
        await waitFor(() => $('.outbox .message'));
        await tick();
        const box = (el) => el.getBoundingClientRect();
        const out = {};
        const outbox = $('.outbox');
        out.outboxFits = outbox.scrollWidth <= outbox.clientWidth &&
                         box(outbox).right <= box($('.inbox')).left;
        out.destination = $$('.outbox .message .mono').map(e => e.textContent)[1];
        const src = $('.inbox .message .short-text');
        out.srcShown = src.textContent;
        out.srcTitle = src.title;
        // Copying a selection that takes in the shortened text copies the whole of it.
        const copyOf = (node) => {
            const range = document.createRange();
            range.selectNodeContents(node);
            getSelection().removeAllRanges();
            getSelection().addRange(range);
            const data = new DataTransfer();
            document.dispatchEvent(new ClipboardEvent('copy', {clipboardData: data, bubbles: true,
                                                              cancelable: true}));
            getSelection().removeAllRanges();
            return data.getData('text/plain');
        };
        out.copiedInside = copyOf(src.firstChild);
        out.copiedAround = copyOf(src.parentElement);
        const topic = $$('.outbox .message .short-text')[0];
        out.topicTitle = topic.title;
        mm.messages.outbox = [];
        await show('#/peers', () => $('.table td.mono'));
        const table = $('.table');
        out.peersFit = box(table).right <= box($('.screen')).right;
        location.hash = '#/status';
        return out;)");
    EXPECT_EQ(r["outboxFits"], true);
    // The key is shown whole and has to wrap inside its card; the check of the widths above covers
    // that.
    EXPECT_EQ(r["destination"], pk);
    // The first 12 and the last 10 of the 38 characters.
    EXPECT_EQ(r["srcShown"], "5a9:1c3e:7b2…:cccc:dddd");
    EXPECT_EQ(r["srcTitle"], ip);
    // Selecting just the shortened text gives the full address, and a selection around it gives
    // the full address in its place with the words beside it.
    EXPECT_EQ(r["copiedInside"], ip);
    EXPECT_EQ(r["copiedAround"], "from " + ip);
    EXPECT_EQ(r["topicTitle"], "b64:AAECAwQFBgcICQoLDA0ODw==");
    EXPECT_EQ(r["peersFit"], true);
}

// The inbox at its limit of 200 messages of 10 kB: a backlog of 100 shows quickly, and typing
// in the compose form keeps up and stays in its field. The times are printed for the record;
// the limits are far above them, for a loaded machine.
TEST_F(ShellE2E, AFullInboxOfLongMessagesStaysQuick) {
    table_->canned["inbox_messages"] = Json::array();
    // Empties the inbox in the store first, so the counts start at zero. A payload has 40 lines of
    // 249 letters and a line end, 10000 characters. The ids are filled up to 16 digits and differ.
    // The clock runs from the first event sent to the hundredth message shown.
    Json shown = run(R"(
        await show('#/messages', () => $('.inbox'));
        (await import('./messages.js')).messages.inbox = [];
        await waitFor(() => $$('.inbox .message').length === 0);
        // 10 kB of text in 40 lines, as base64.
        const line = 'x'.repeat(249) + '\n';
        const payload = btoa(line.repeat(40));
        const send = (from, count) => {
            const all = [];
            for (let i = from; i < from + count; i++) {
                all.push(emit('messages://incoming', {id: ('000000000000000' + i).slice(-16),
                    srcIp: '5a9:1c3e::' + i.toString(16), topic: null, payload}));
            }
            return Promise.all(all);
        };
        const t0 = performance.now();
        await send(0, 100);
        await waitFor(() => $$('.inbox .message').length === 100);
        const backlog = performance.now() - t0;
        await send(100, 100);
        await waitFor(() => $$('.inbox .message').length === 200);
        return {backlog, count: $$('.inbox .message').length,
                firstPayload: $('.inbox .payload').textContent.length,
                showAll: $$('.inbox .show-all').length};)");
    // Fatal, because the timings below would mean nothing with another number of messages.
    ASSERT_EQ(shown["count"], 200);
    std::printf("inbox: a backlog of 100 messages of 10 kB shown in %.0f ms\n",
                shown["backlog"].get<double>());
    EXPECT_LT(shown["backlog"].get<double>(), 10000.0);
    // Long payloads are collapsed to their first lines, with "show all".
    EXPECT_LT(shown["firstPayload"].get<int>(), 1600);
    EXPECT_EQ(shown["showAll"], 200);

    const std::string typed(64, 'k');
    // Types the 64 keys into the compose form's payload field; the time from the last key until
    // the field holds them all.
    auto type_keys = [&typed] {
        // Clears the field, so both rounds start alike, and keeps the values of the other inputs
        // in a global, since the scripts are separate functions and share nothing else.
        Json focused = run(R"(
            const area = $('.compose textarea');
            area.value = ''; area.dispatchEvent(new Event('input'));
            await tick();
            window.__fieldsBefore = $$('.compose input').map(i => i.value);
            area.focus();
            return document.activeElement === area;)");
        EXPECT_EQ(focused, true);
        for (char c : typed) {
            // The keys are sent without turning the loop between them, as when someone types
            // faster than the page draws.
            press_key(static_cast<guint>(c));
        }
        const auto last_key = std::chrono::steady_clock::now();
        // wait_until looks about every 50 ms, so the time measured is that coarse.
        const bool settled = wait_until(
            "return document.querySelector('.compose textarea').value.length === 64;", 30s);
        EXPECT_TRUE(settled) << "the typed keys did not all arrive";
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - last_key);
    };
    // First with the inbox empty: what the key path itself takes on this machine.
    Json emptied = run(R"(
        const msgs = (await import('./messages.js')).messages;
        window.__kept = msgs.inbox;
        msgs.inbox = [];
        return !!(await waitFor(() => $$('.inbox .message').length === 0));)");
    ASSERT_EQ(emptied, true);
    const auto base = type_keys();
    Json refilled = run(R"(
        (await import('./messages.js')).messages.inbox = window.__kept;
        return !!(await waitFor(() => $$('.inbox .message').length === 200));)");
    ASSERT_EQ(refilled, true);
    // The same keys with the full inbox. The limit applies to this round; the one with the empty
    // inbox is printed for comparison.
    const auto lag = type_keys();
    std::printf(
        "inbox: 64 keys typed settled %lld ms after the last with 200 messages, %lld ms "
        "with none\n",
        static_cast<long long>(lag.count()), static_cast<long long>(base.count()));
    EXPECT_LT(lag, 5s);
    // Checks that the text arrived whole and in the right field, then opens one message. 40 lines
    // of 250 make the 10000 characters expected.
    Json after = run(R"(
        const area = $('.compose textarea');
        const out = {value: area.value, focused: document.activeElement === area,
                     othersKept: JSON.stringify($$('.compose input').map(i => i.value)) ===
                                 JSON.stringify(window.__fieldsBefore)};
        // "show all" opens one message whole.
        $('.inbox .show-all').click();
        await tick();
        out.expanded = $('.inbox .payload').textContent.length;
        area.value = ''; area.dispatchEvent(new Event('input'));
        location.hash = '#/status';
        return out;)");
    EXPECT_EQ(after["value"], typed);
    EXPECT_EQ(after["focused"], true);
    EXPECT_EQ(after["othersKept"], true) << "no key went into another field";
    EXPECT_EQ(after["expanded"], 10000);
}

// Format and bidirectional control characters of a remote text are shown, not obeyed.
TEST_F(ShellE2E, InvisibleCharactersOfRemoteTextAreShown) {
    // Nothing is fetched; the test brings its own message.
    table_->canned["inbox_messages"] = Json::array();
    // Clears the inbox before and after, as the test before left 200 messages in it. The texts are
    // encoded as UTF-8 before base64, because btoa accepts no character above U+00FF.
    Json r = run(R"(
        await show('#/messages', () => $('.inbox'));
        (await import('./messages.js')).messages.inbox = [];
        const b64 = (s) => btoa(String.fromCharCode(...new TextEncoder().encode(s)));
        await emit('messages://incoming', {id: 'bidi', srcIp: '5a9::1',
            topic: b64('t\u2066op\u2069'), payload: b64('RTL override: \u202Eexe.txt\u200B')});
        await waitFor(() => $('.inbox .payload'));
        const out = {payload: $('.inbox .payload').textContent,
                     topic: $('.inbox .message').children[1].textContent};
        (await import('./messages.js')).messages.inbox = [];
        location.hash = '#/status';
        return out;)");
    // The character that turns the direction of writing would otherwise make a name ending in
    // "exe.txt" read differently from what it is. Its code is shown in its place, and so is that
    // of the one without width.
    EXPECT_EQ(r["payload"], "RTL override: <U+202E>exe.txt<U+200B>");
    EXPECT_EQ(r["topic"], "topic t<U+2066>op<U+2069>");
}

// The in-page dialog holds the focus: Tab and Shift+Tab stay inside, focus moved outside comes
// back, and closing gives it back to the button that opened it.
TEST_F(ShellE2E, TheDialogHoldsTheFocusAndGivesItBack) {
    // The button is given the focus before it is clicked, because a scripted click does not move
    // it, and the focus has to have a place to go back to.
    Json opened = run(R"(
        await show('#/peers', () => button('Add peer'));
        button('Add peer').focus();
        button('Add peer').click();
        await waitFor(() => $('.dialog input') && document.activeElement === $('.dialog input'));
        return !!$('.dialog');)");
    ASSERT_EQ(opened, true);
    const std::string inside =
        "const a = document.activeElement; return !!a && !!a.closest('.dialog');";
    // Collects what had the focus at each step. Staying inside would also hold if Tab did nothing,
    // so at least two different elements are asked for.
    std::set<std::string> visited;
    for (int i = 0; i < 12; ++i) {
        press_key(GDK_KEY_Tab);
        // Lets the page handle the key before it is asked where the focus is.
        spin_for(30ms);
        EXPECT_EQ(eval(inside), true) << "Tab " << i << " left the dialog";
        visited.insert(eval("return document.activeElement.outerHTML.slice(0, 60);").dump());
    }
    EXPECT_GE(visited.size(), 2u) << "Tab moved the focus within the dialog";
    for (int i = 0; i < 12; ++i) {
        // With Shift held, the display server reports the Tab key under this other name, so both
        // the symbol and the modifier are given.
        press_key(GDK_KEY_ISO_Left_Tab, GDK_SHIFT_MASK);
        spin_for(30ms);
        EXPECT_EQ(eval(inside), true) << "Shift+Tab " << i << " left the dialog";
    }
    // Moves the focus by script to an entry behind the dialog, a way that no Tab handling sees,
    // and then closes the dialog.
    Json r = run(R"(
        const out = {};
        // Focus put behind the modal comes back.
        $('.nav-item').focus();
        await tick();
        out.pulledBack = !!document.activeElement.closest('.dialog');
        $('.dialog-actions .btn-outline').click();
        await waitFor(() => !$('.dialog'));
        await tick();
        out.backToOpener = document.activeElement === button('Add peer');
        location.hash = '#/status';
        return out;)");
    EXPECT_EQ(r, Json::parse(R"({"pulledBack":true,"backToOpener":true})"));
}

// The start overlay holds the focus too (Settings' buttons behind it are out of reach), and
// offers Cancel.
TEST_F(ShellE2E, TheStartOverlayHoldsTheFocus) {
    // Sets the phase by hand, so the overlay stands as long as the test needs it and no command
    // has to be held back. The opener is kept in a global for the last script.
    Json opened = run(R"(
        await show('#/settings', () => button('Import'));
        const opener = $('.sidebar-foot button');
        opener.focus();
        window.__opener = opener;
        m.node.phase = 'starting';
        await waitFor(() => $('.startup-overlay'));
        await tick();
        return {cancel: !!button('Cancel'), focused: !!document.activeElement.closest('.startup-overlay')};)");
    EXPECT_EQ(opened, Json::parse(R"({"cancel":true,"focused":true})"));
    // Tab on the even steps and Shift+Tab on the odd ones, so both edges of the overlay are tried.
    for (int i = 0; i < 8; ++i) {
        press_key(i % 2 == 0 ? GDK_KEY_Tab : GDK_KEY_ISO_Left_Tab,
                  i % 2 == 0 ? GdkModifierType(0) : GDK_SHIFT_MASK);
        spin_for(30ms);
        EXPECT_EQ(eval("return !!document.activeElement.closest('.startup-overlay');"), true)
            << "key " << i << " left the overlay";
    }
    // Ends the start by hand too; the overlay goes, and the focus has to be on the button that had
    // it before.
    Json r = run(R"(
        m.node.phase = 'idle';
        await waitFor(() => !$('.startup-overlay'));
        await tick();
        const out = {back: document.activeElement === window.__opener};
        location.hash = '#/status';
        return out;)");
    EXPECT_EQ(r["back"], true);
}

// Without a display the program cannot build its window: status 101, a line on stderr.
TEST(ShellProcess, NoDisplayIsAFatalStartUpFailure) {
    // Carries the child's stderr. The child puts the write end in place of its descriptor 2; the
    // parent closes its own copy, or the read below would not see the end.
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child does nothing but prepare and exec. If exec fails it leaves with _exit(127), so it
    // cannot run on into the tests or flush the parent's buffers a second time.
    if (pid == 0) {
        ::dup2(err[1], 2);
        ::close(err[0]);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("GDK_BACKEND", "x11", 1);
        ::execl(RAVELNET_UI_EXE, RAVELNET_UI_EXE, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(err[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    // Reads up to the end before waiting for the child, which could otherwise block on a full pipe
    // while the parent waits for it.
    while ((n = ::read(err[0], buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(err[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Tells a normal end from one by a signal, for which there would be no exit status to compare.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 101);
    EXPECT_NE(text.find("error while running the application"), std::string::npos) << text;
}

// Closing the window ends the event loop and the program with status 0. The program is this
// test binary re-run in a mode that calls the shell's run() and closes the window the way the
// window manager would (by destroying it) once the page had time to load.
TEST(ShellProcess, ClosingTheWindowEndsWithStatusZero) {
    // The child runs the same binary with the argument that main() looks for, and takes over the
    // environment with this run's data folder.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execl("/proc/self/exe", "shell_e2e", "--run-shell-then-close",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    pid_t done = 0;
    // Looks 600 times with 100 ms between, about a minute. WNOHANG gives 0 while the child still
    // runs, so a program that hangs fails the test instead of stopping the suite.
    for (int i = 0; i < 600 && done == 0; ++i) {
        done = ::waitpid(pid, &status, WNOHANG);
        if (done == 0) {
            std::this_thread::sleep_for(100ms);
        }
    }
    // The child is ended and collected before the test fails, so that it does not live on with its
    // window.
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "the program did not end after its window was closed";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A second client of the same data folder says that another client runs, and ends; the first
// keeps the folder.
TEST(ShellProcess, ASecondClientOfTheDataFolderSaysSoAndEnds) {
    const auto dir = app_data_dir(resolve_paths());
    ASSERT_TRUE(dir);
    // The test process itself plays the first client. The lock is held until the end of the test
    // and so for the child's whole run.
    auto first = ClientLock::acquire(*dir);
    ASSERT_TRUE(first) << first.error().to_string();
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(err[1], 2);
        ::close(err[0]);
        ::execl("/proc/self/exe", "shell_e2e", "--run-shell-then-close",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(err[1]);
    // The child writes its line before it opens the dialog, but the pipe ends when the child does,
    // so this loop also waits for the dialog to be closed.
    std::string text;
    char buf[512];
    ssize_t n;
    // The close timer of that mode ends the program's dialog after 3 s.
    while ((n = ::read(err[0], buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(err[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // 1 sets this case apart from a fatal start-up failure, which gives 101.
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // The message names the folder and the process that holds it, which is this test.
    EXPECT_NE(text.find("another client runs with the data folder " + dir->string() + " (pid " +
                        std::to_string(::getpid()) + ")"),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace ravelnet::desktop::shell

// Two programs in one: with the argument given by the process tests it is the client with a timer
// that closes it, otherwise it runs the tests.
int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--run-shell-then-close") {
        // Added before run() sets up GTK. The timer belongs to the default main context, so it
        // fires in the window's loop and just as well in the loop of the dialog for a second
        // client.
        g_timeout_add_seconds(
            3,
            [](gpointer) -> gboolean {
                // The list belongs to the caller and is freed below; the windows in it do not.
                GList* windows = gtk_window_list_toplevels();
                for (GList* w = windows; w != nullptr; w = w->next) {
                    gtk_widget_destroy(GTK_WIDGET(w->data));
                }
                g_list_free(windows);
                return G_SOURCE_REMOVE;
            },
            nullptr);
        // Passes a count of 1, so GTK does not see the mode argument.
        return ravelnet::desktop::shell::run(1, argv);
    }
    ::testing::InitGoogleTest(&argc, argv);
    // The application data directory comes from XDG_DATA_HOME; a fresh one per run.
    char tmpl[] = "/tmp/ravelnet-ui-e2e-XXXXXX";
    // mkdtemp writes the final name into tmpl, and dir points to that array. The variable has to
    // be set before GLib is first asked for the user data directory, because GLib keeps its first
    // answer.
    const char* dir = ::mkdtemp(tmpl);
    if (dir == nullptr) {
        return 1;
    }
    ravelnet::desktop::shell::g_data_home = dir;
    ::setenv("XDG_DATA_HOME", dir, 1);
    // Checked here, so that a missing display gives one clear line and not a failure in each
    // window test.
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no display: run this test under xvfb-run\n");
        return 1;
    }
    int rc = RUN_ALL_TESTS();
    // The folder holds the settings, outbox and key files of this run. It goes after the last
    // test, and the result is kept so that the removal does not change it.
    std::filesystem::remove_all(dir);
    return rc;
}

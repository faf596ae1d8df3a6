// The shell end to end: the real window and web view on a virtual display (run under
// xvfb-run), the embedded page served from app://, the command bridge, events, the key-value
// store and the dialogs. The command table is the client's real one, wrapped so that a few
// test commands can answer from another thread or emit an event.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app.hpp"

namespace ravelnet::desktop::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ScriptedTable final : public CommandTable {
  public:
    ScriptedTable(std::shared_ptr<EventSink> events, std::unique_ptr<CommandTable> real)
        : events_(std::move(events)), real_(std::move(real)) {}
    ~ScriptedTable() override {
        for (auto& t : threads_) {
            t.join();
        }
    }

    bool dispatch(std::string_view name, const Json& args, CommandReply reply) override {
        calls.emplace_back(name);
        if (name == "test_echo") {
            // Answered later, from another thread, like the client's async commands.
            threads_.emplace_back([reply, args] {
                std::this_thread::sleep_for(20ms);
                reply(args);
            });
            return true;
        }
        if (name == "test_fail") {
            reply(tl::make_unexpected(std::string("daemon not running")));
            return true;
        }
        if (name == "test_emit") {
            auto event = args.value("event", std::string());
            auto payload = args.value("payload", Json());
            threads_.emplace_back([this, event, payload] { events_->emit(event, payload); });
            reply(Json(nullptr));
            return true;
        }
        return real_->dispatch(name, args, std::move(reply));
    }

    bool called(std::string_view name) const {
        return std::find(calls.begin(), calls.end(), name) != calls.end();
    }

    std::vector<std::string> calls;

  private:
    std::shared_ptr<EventSink> events_;
    std::unique_ptr<CommandTable> real_;
    std::vector<std::thread> threads_;
};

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
    bool answer = false;
    std::vector<std::string> shown;
};

fs::path g_data_home;

class ShellE2E : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        events_ = std::make_shared<PageEventSink>();
        paths_ = resolve_paths();
        auto real = CommandTable::create(events_, paths_);
        // The read-only status commands tell whether the client's table is in place.
        real_commands_ = real->dispatch("daemon_status", Json::object(), [](auto) {}) &&
                         real->dispatch("network_key_status", Json::object(), [](auto) {});
        table_ = std::make_shared<ScriptedTable>(events_, std::move(real));
        window_ = new ShellWindow(table_, events_,
                                  {.store_dir = paths_.app_data_dir, .dialogs = &dialogs_});
        gtk_widget_show_all(GTK_WIDGET(window_->window()));
        window_->load();
    }
    static void TearDownTestSuite() {
        delete window_;
        window_ = nullptr;
        // Async answers may still be queued for the main loop; let them find no page.
        spin_for(100ms);
        table_.reset();
    }

    void SetUp() override {
        ASSERT_TRUE(
            wait_until("return !!window.__ravelnet && !!document.querySelector('.sidebar') && "
                       "location.hash === '#/status';",
                       30s))
            << "the page did not come up";
    }

    static void spin_for(std::chrono::milliseconds d) {
        auto end = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < end) {
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(2ms);
        }
    }

    struct EvalState {
        bool done = false;
        std::string json;
        std::string error;
    };

    // Runs `body` as an async function in the page and returns what it returns, through
    // JSON.stringify.
    static Json eval(const std::string& body, std::chrono::seconds limit = 20s) {
        EvalState state;
        std::string wrapped = "const __r = await (async () => {" + body +
                              "})(); return JSON.stringify(__r === undefined ? null : __r);";
        webkit_web_view_call_async_javascript_function(
            window_->view(), wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer p) {
                auto* s = static_cast<EvalState*>(p);
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view),
                                                                             result, &error);
                if (value == nullptr) {
                    s->error = error ? error->message : "no result";
                    if (error) {
                        g_error_free(error);
                    }
                } else {
                    char* text = jsc_value_to_string(value);
                    s->json = text;
                    g_free(text);
                    g_object_unref(value);
                }
                s->done = true;
            },
            &state);
        auto end = std::chrono::steady_clock::now() + limit;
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
        if (!state.error.empty()) {
            ADD_FAILURE() << "script failed: " << state.error << "\n" << body;
            return Json();
        }
        return Json::parse(state.json, nullptr, false);
    }

    // Polls a boolean expression of the page.
    static bool wait_until(const std::string& body, std::chrono::seconds limit = 10s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            EvalState probe;
            Json v = eval("try { return (() => {" + body + "})(); } catch (e) { return false; }");
            if (v == true) {
                return true;
            }
            spin_for(50ms);
        }
        return false;
    }

    static std::string read_file(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    static inline std::shared_ptr<PageEventSink> events_;
    static inline ShellPaths paths_;
    static inline std::shared_ptr<ScriptedTable> table_;
    static inline ScriptedDialogs dialogs_;
    static inline ShellWindow* window_ = nullptr;
    static inline bool real_commands_ = false;
};

// Kept first: later tests write the settings.
TEST_F(ShellE2E, FirstLaunchShowsTheFrameWithDefaultSettingsAndWritesNothing) {
    Json page = eval(R"(
        const m = await import('./main.js');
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
    EXPECT_EQ(page["nav"], Json::parse(R"([["Status","#/status"],["Peers","#/peers"],
        ["Routes","#/routes"],["Messages","#/messages"],["Topics","#/topics"],
        ["Settings","#/settings"]])"));
    EXPECT_EQ(page["active"], "Status");
    EXPECT_EQ(page["header"], "Status");
    EXPECT_EQ(page["foot"], "Start daemon");
    EXPECT_EQ(page["light"], "idle");
    EXPECT_EQ(page["screen"], "The daemon is not running. Start it from the sidebar.");
    EXPECT_EQ(page["config"], Json::parse(R"({"peers":[],"tunName":null,"noTun":false,
        "networkName":null,"tcpListenPort":9651,"quicListenPort":9652})"));
    EXPECT_EQ(page["loaded"], true);
    EXPECT_FALSE(fs::exists(paths_.app_data_dir / "config.json"));
}

TEST_F(ShellE2E, CallsResolveOrRejectWithTheirTexts) {
    Json r = eval(R"(
        const m = await import('./main.js');
        const settle = (p) => p.then(v => ({ok: v}), e => ({err: e}));
        return Promise.all([
            settle(m.invoke('test_echo', {a: 1, s: 'é\u2028'})),
            settle(m.invoke('test_fail')),
            settle(m.invoke('Daemon_Status')),
            settle(m.invoke('daemon_statu')),
        ]);)");
    ASSERT_TRUE(r.is_array());
    EXPECT_EQ(r[0], Json::parse(R"({"ok":{"a":1,"s":"é\u2028"}})"));
    EXPECT_EQ(r[1], Json::parse(R"({"err":"daemon not running"})"));
    EXPECT_EQ(r[2], (Json{{"err", PageBridge::unknown_command_text("Daemon_Status")}}));
    EXPECT_EQ(r[3], (Json{{"err", PageBridge::unknown_command_text("daemon_statu")}}));
}

TEST_F(ShellE2E, ClientCommandsThroughTheRealTable) {
    if (!real_commands_) {
        GTEST_SKIP() << "the client's command table does not serve the status commands";
    }
    Json r = eval(R"(
        const m = await import('./main.js');
        const status = await m.commandApi.daemonStatus();
        return {status, keys: Object.keys(status), key: await m.commandApi.networkKeyStatus()};)");
    if (r.is_null()) {
        return;  // eval already failed the test
    }
    EXPECT_EQ(r["status"]["running"], false);
    EXPECT_EQ(r["keys"], Json::parse(R"(["running","apiUrl","keyPath","configPath","overlayIp"])"));
    EXPECT_EQ(r["key"]["path"], (paths_.app_data_dir / "network_key.bin").string());
    EXPECT_EQ(r["key"]["exists"], false);
}

TEST_F(ShellE2E, DaemonExitEventPutsThePageIntoTheErrorPhase) {
    Json r = eval(R"(
        const m = await import('./main.js');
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
    EXPECT_EQ(r["status"], Json::parse(R"({"running":false,"apiUrl":null,"keyPath":null,
        "configPath":null,"overlayIp":null})"));
    EXPECT_EQ(r["banner"], "Daemon failed to start — daemon exited (code 1)");
    EXPECT_EQ(r["settingsButton"], false);
    EXPECT_EQ(r["foot"], "Start daemon");
    EXPECT_EQ(r["light"], "error");

    // An error text naming the network offers the way to the settings.
    Json s = eval(R"(
        const m = await import('./main.js');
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
            expiry: [-1, 0, 0.4, 1, 59.4, 59.6, 61, 3599, 3600, 7322].map(s => l.formatExpiresIn(at(s), now))
                .concat([l.formatExpiresIn('soon', now)]),
            shorten: [l.shortenMiddle('a'.repeat(28)), l.shortenMiddle('0123456789ab' + 'x'.repeat(7) + '0123456789')],
            endpoints: ['tcp://192.0.2.1:9651', 'QUIC://[2001:db8::1]:9652', 'TCP://h:1', 'tcp://host',
                        'tls://h:1', '', 'tcp://:9651', 'udp://h:1', 'tcp://h:12x'].map(l.isPeerEndpoint),
            endpoint: l.formatEndpoint({proto: 'tcp', socketAddr: '192.0.2.1:9651'}),
            lines: l.splitLines(' tcp://a:1 \r\n\n  \nquic://b:2\n'),
            hex: [l.isHexKey('ab'.repeat(32)), l.isHexKey('AB'.repeat(32)), l.isHexKey('ab'.repeat(31)),
                  l.isHexKey('zz'.repeat(32)), l.isHexKey('ab'.repeat(32) + 'a')],
        };)");
    EXPECT_EQ(r["bytes"], Json::parse(R"(["0 B","1023 B","1.00 KiB","1.50 KiB","1.00 MiB",
        "5.00 TiB","1024.00 TiB"])"));
    EXPECT_EQ(r["ports"], Json::parse("[null,null,null,null,443,null,null,null,65535,null,80]"));
    EXPECT_EQ(r["b64"], Json::parse(R"(["aMOpbGxvIOKckw==","","héllo ✓","not base64!","\ufffd"])"));
    EXPECT_EQ(r["printable"], Json::parse("[true,false,true,true,true,false,false,false]"));
    EXPECT_EQ(r["expiry"], Json::parse(R"(["expired","expired","expired","1s","59s","1m 0s",
        "1m 1s","59m 59s","1h 0m","2h 2m","soon"])"));
    EXPECT_EQ(r["shorten"][0], std::string(28, 'a'));
    EXPECT_EQ(r["shorten"][1], "0123456789ab…0123456789");
    EXPECT_EQ(r["endpoints"], Json::parse("[true,true,true,false,false,false,false,false,false]"));
    EXPECT_EQ(r["endpoint"], "tcp://192.0.2.1:9651");
    EXPECT_EQ(r["lines"], Json::parse(R"(["tcp://a:1","quic://b:2"])"));
    EXPECT_EQ(r["hex"], Json::parse("[true,true,false,false,false]"));
}

TEST_F(ShellE2E, SettingsAreSavedNormalisedAndLoadedBack) {
    Json r = eval(R"(
        const m = await import('./main.js');
        await m.config.save({peers: [' tcp://192.0.2.1:9651 ', '', '  '], tunName: '  ',
                             networkName: ' home ', noTun: 1, tcpListenPort: 70000,
                             quicListenPort: '9700'});
        return m.config.config;)");
    const Json saved = Json::parse(R"({"peers":["tcp://192.0.2.1:9651"],"tunName":null,
        "noTun":true,"networkName":"home","tcpListenPort":null,"quicListenPort":9700})");
    EXPECT_EQ(r, saved);
    auto file = Json::parse(read_file(paths_.app_data_dir / "config.json"), nullptr, false);
    ASSERT_TRUE(file.is_object());
    EXPECT_EQ(file["sidecar"], saved);

    // A stored value without a port loads as a null port, not the default.
    Json loaded = eval(R"(
        const m = await import('./main.js');
        await m.invoke('plugin:store|set', {path: 'config.json', key: 'sidecar',
            value: {peers: 'x', noTun: 0, quicListenPort: 0, tunName: 'rn0'}});
        await m.config.load();
        return m.config.config;)");
    EXPECT_EQ(loaded, Json::parse(R"({"peers":[],"tunName":"rn0","noTun":false,
        "networkName":null,"tcpListenPort":null,"quicListenPort":null})"));

    Json reset = eval(R"(
        const m = await import('./main.js');
        await m.config.reset();
        return m.config.config;)");
    EXPECT_EQ(reset["tcpListenPort"], 9651);
    EXPECT_EQ(Json::parse(read_file(paths_.app_data_dir / "config.json"))["sidecar"], reset);
}

TEST_F(ShellE2E, FormsRefuseBadInputWithoutCallingCommands) {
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
    EXPECT_EQ(r["peerErrors"], (Json{format, format, format}));
    EXPECT_EQ(r["dialogClosed"], true);
    EXPECT_EQ(r["offline"], "Daemon offline.");
    EXPECT_EQ(r["keyError"], "Network key must be exactly 64 hex characters (32 bytes).");
    EXPECT_EQ(r["keyLine"], "Network key filemissing" +
                                (real_commands_ ? (paths_.app_data_dir / "network_key.bin").string()
                                                : std::string("(unknown)")));
    EXPECT_EQ(r["about"],
              "Appravelnet-ui 0.1.0Ravelnet daemonv0.6.1 (delivered with this "
              "client)API endpoint—");
    EXPECT_EQ(r["topics"], "Daemon offline.");
    EXPECT_EQ(r["unknownHeader"], "Ravelnet Private");
    EXPECT_FALSE(table_->called("peer_add"));
    EXPECT_FALSE(table_->called("network_key_import"));
}

TEST_F(ShellE2E, ConfirmationGuardsTheAction) {
    dialogs_.shown.clear();
    dialogs_.answer = false;
    Json r = eval(R"(
        const m = await import('./main.js');
        const first = await m.confirmDialog('Restore default daemon configuration?');
        return first;)");
    EXPECT_EQ(r, false);
    dialogs_.answer = true;
    EXPECT_EQ(eval("const m = await import('./main.js'); return await m.confirmDialog('Sure?');"),
              true);
    eval(
        "const m = await import('./main.js'); m.alertDialog('Could not remove: x'); "
        "await new Promise(r => setTimeout(r, 50));");
    EXPECT_EQ(dialogs_.shown, (std::vector<std::string>{"Restore default daemon configuration?",
                                                        "Sure?", "Could not remove: x"}));
}

// Without a display the program cannot build its window: status 101, a line on stderr.
TEST(ShellProcess, NoDisplayIsAFatalStartUpFailure) {
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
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
    while ((n = ::read(err[0], buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(err[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 101);
    EXPECT_NE(text.find("error while running the application"), std::string::npos) << text;
}

}  // namespace
}  // namespace ravelnet::desktop::shell

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The application data directory comes from XDG_DATA_HOME; a fresh one per run.
    char tmpl[] = "/tmp/ravelnet-ui-e2e-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (dir == nullptr) {
        return 1;
    }
    ravelnet::desktop::shell::g_data_home = dir;
    ::setenv("XDG_DATA_HOME", dir, 1);
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no display: run this test under xvfb-run\n");
        return 1;
    }
    int rc = RUN_ALL_TESTS();
    std::filesystem::remove_all(dir);
    return rc;
}

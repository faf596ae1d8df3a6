#include "ravelnet/desktop/sidecar.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ravelnet/desktop/keys.hpp"
#include "ravelnet/log.hpp"
#include "util/unicode.hpp"

namespace ravelnet::desktop {

namespace fs = std::filesystem;

namespace {
constexpr log::Logger kLog{"ravelnet_desktop::sidecar"};
constexpr std::u32string_view kMarker = U"Node overlay IP:";
// The daemon's start-up line with its own public key.
constexpr std::u32string_view kKeyMarker = U"Router created. Pubkey:";
}  // namespace

void AppContext::emit(std::string_view event, Json payload) const noexcept {
    if (!events) {
        return;
    }
    try {
        events->emit(event, std::move(payload));
    } catch (...) {
        // The page may be gone; an event that cannot be delivered is dropped.
    }
}

void to_json(Json& j, const DaemonStatus& s) {
    auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    j = Json::object();
    j["running"] = s.running;
    j["apiUrl"] = opt(s.api_url);
    j["keyPath"] = opt(s.key_path);
    j["configPath"] = opt(s.config_path);
    j["overlayIp"] = opt(s.overlay_ip);
}

std::shared_ptr<SidecarHandle> SidecarHandle::create() {
    return std::shared_ptr<SidecarHandle>(new SidecarHandle());
}

std::optional<RavelnetClient> SidecarHandle::client() const {
    auto url = api_url();
    if (!url) {
        return std::nullopt;
    }
    return RavelnetClient(std::move(*url));
}

std::optional<std::string> SidecarHandle::api_url() const {
    std::lock_guard lock(api_url_mutex_);
    return api_url_;
}

std::optional<fs::path> SidecarHandle::key_path() const {
    std::lock_guard lock(key_path_mutex_);
    return key_path_;
}

std::optional<fs::path> SidecarHandle::config_path() const {
    std::lock_guard lock(config_path_mutex_);
    return config_path_;
}

std::optional<PublicKey> SidecarHandle::daemon_key() const {
    std::lock_guard lock(daemon_key_mutex_);
    return daemon_key_;
}

std::optional<std::string> SidecarHandle::overlay_ip() const {
    std::lock_guard lock(overlay_ip_mutex_);
    return overlay_ip_;
}

std::vector<std::string> SidecarHandle::logs_snapshot() const {
    std::lock_guard lock(logs_mutex_);
    return {logs_.begin(), logs_.end()};
}

namespace {

// The word after `marker` in `line`, terminal colour sequences ignored; none when the line
// holds no marker or nothing after it.
std::optional<std::u32string> word_after(std::string_view line, std::u32string_view marker) {
    // The search copy: colour sequences (ESC "[" ... letter) dropped, every other byte one
    // character of that number.
    std::u32string copy;
    copy.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto b = static_cast<unsigned char>(line[i]);
        if (b == 0x1B && i + 1 < line.size() && line[i + 1] == '[') {
            i += 2;
            while (i < line.size()) {
                const auto c = static_cast<unsigned char>(line[i]);
                if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
                    break;
                }
                ++i;
            }
            continue;
        }
        copy.push_back(static_cast<char32_t>(b));
    }
    const auto at = copy.find(marker);
    if (at == std::u32string::npos) {
        return std::nullopt;
    }
    std::size_t begin = at + marker.size();
    while (begin < copy.size() && detail::is_white_space(copy[begin])) {
        ++begin;
    }
    std::size_t end = begin;
    while (end < copy.size() && !detail::is_white_space(copy[end])) {
        ++end;
    }
    if (begin == end) {
        return std::nullopt;
    }
    return copy.substr(begin, end - begin);
}

}  // namespace

std::optional<std::string> overlay_ip_in_line(std::string_view line) {
    const auto word = word_after(line, kMarker);
    if (!word || word->find(U':') == std::u32string::npos ||
        word->find(U'/') != std::u32string::npos) {
        return std::nullopt;
    }
    std::string out;
    for (const char32_t c : *word) {
        detail::append_utf8(out, c);
    }
    return out;
}

std::optional<std::string> exit_reason(const std::vector<std::string>& lines) {
    static constexpr std::string_view kWords[] = {"error",  "fail",   "in use", "denied",
                                                  "cannot", "unable", "panic",  "refused"};
    constexpr std::size_t kScan = 20;
    constexpr std::size_t kMaxBytes = 300;
    const std::size_t first = lines.size() > kScan ? lines.size() - kScan : 0;
    for (std::size_t i = lines.size(); i-- > first;) {
        std::string_view line = lines[i];
        for (const std::string_view prefix : {"[stdout] ", "[stderr] "}) {
            if (line.starts_with(prefix)) {
                line.remove_prefix(prefix.size());
            }
        }
        std::string plain;
        for (std::size_t k = 0; k < line.size(); ++k) {
            if (line[k] == '\x1b' && k + 1 < line.size() && line[k + 1] == '[') {
                k += 2;
                while (k < line.size() && !std::isalpha(static_cast<unsigned char>(line[k]))) {
                    ++k;
                }
                continue;
            }
            plain.push_back(line[k]);
        }
        std::string lower = plain;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (std::none_of(std::begin(kWords), std::end(kWords),
                         [&](std::string_view w) { return lower.find(w) != std::string::npos; })) {
            continue;
        }
        auto text = std::string(trim_unicode(plain));
        if (text.size() > kMaxBytes) {
            std::size_t cut = kMaxBytes;
            while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
                --cut;
            }
            text.resize(cut);
            text += "…";
        }
        return text;
    }
    return std::nullopt;
}

std::optional<PublicKey> public_key_in_line(std::string_view line) {
    const auto word = word_after(line, kKeyMarker);
    if (!word) {
        return std::nullopt;
    }
    std::string text;
    for (const char32_t c : *word) {
        if (c > 0x7F) {
            return std::nullopt;
        }
        text.push_back(static_cast<char>(c));
    }
    auto key = PublicKey::parse(text);
    if (!key) {
        return std::nullopt;
    }
    return *key;
}

void SidecarHandle::push_log(std::string line) {
    bool have_ip;
    {
        std::lock_guard lock(overlay_ip_mutex_);
        have_ip = overlay_ip_.has_value();
    }
    if (!have_ip) {
        if (auto ip = overlay_ip_in_line(line)) {
            kLog.info({{"overlay_ip", *ip}}, "node overlay IP captured");
            std::lock_guard lock(overlay_ip_mutex_);
            overlay_ip_ = std::move(*ip);
        }
    }
    bool have_key;
    {
        std::lock_guard lock(daemon_key_mutex_);
        have_key = daemon_key_.has_value();
    }
    if (!have_key) {
        if (auto key = public_key_in_line(line)) {
            std::lock_guard lock(daemon_key_mutex_);
            daemon_key_ = *key;
        }
    }
    std::lock_guard lock(logs_mutex_);
    if (logs_.size() >= kLogCapacity) {
        logs_.pop_front();
    }
    logs_.push_back(std::move(line));
}

bool SidecarHandle::child_alive() {
    std::lock_guard lock(child_mutex_);
    if (!child_) {
        return false;
    }
    auto r = child_->try_wait();
    // A failed query means the child is no longer ours to wait for.
    return r && !r->has_value();
}

std::optional<pid_t> SidecarHandle::child_pid() const {
    std::lock_guard lock(child_mutex_);
    if (!child_) {
        return std::nullopt;
    }
    return child_->id();
}

bool SidecarHandle::try_claim() noexcept {
    bool expected = false;
    return busy_.compare_exchange_strong(expected, true);
}

void SidecarHandle::release_claim() noexcept {
    busy_.store(false);
}

std::pair<bool, int> SidecarHandle::child_exit_status() {
    std::lock_guard lock(child_mutex_);
    if (!child_) {
        return {false, 0};
    }
    auto r = child_->try_wait();
    if (!r || !r->has_value()) {
        return {false, 0};
    }
    return {true, **r};
}

void SidecarHandle::cleanup() {
    {
        std::lock_guard lock(api_url_mutex_);
        api_url_.reset();
    }
    {
        std::lock_guard lock(overlay_ip_mutex_);
        overlay_ip_.reset();
    }
    {
        std::lock_guard lock(daemon_key_mutex_);
        daemon_key_.reset();
    }
    {
        // The run is over: a later client has nothing to take over.
        std::lock_guard lock(record_mutex_);
        if (record_dir_) {
            remove_run_record(*record_dir_);
        }
        record_dir_.reset();
        record_.reset();
    }
    std::optional<ChildProcess> child;
    {
        std::lock_guard lock(child_mutex_);
        child.swap(child_);
    }
    // Dropped here, outside the lock: a child that still runs gets the kill signal.
}

void SidecarHandle::handle_exit(const AppHandle& app, int code) {
    const auto reason = exit_reason(logs_snapshot());
    kLog.warn({{"code", code}, {"reason", reason.value_or("")}}, "ravelnet sidecar exited");
    {
        std::lock_guard lock(exit_code_mutex_);
        exit_code_ = code;
    }
    cleanup();
    app->emit("sidecar://exited",
              Json{{"code", code}, {"reason", reason ? Json(*reason) : Json(nullptr)}});
}

void SidecarHandle::record_key(const PublicKey& key) {
    std::lock_guard lock(record_mutex_);
    if (!record_dir_ || !record_) {
        return;
    }
    record_->key = key.to_string();
    if (auto written = write_run_record(*record_dir_, *record_); !written) {
        kLog.warn({{"error", written.error().to_string()}}, "cannot record the daemon's key");
    }
}

void SidecarHandle::record_run(const fs::path& dir, RunRecord record) {
    if (auto written = write_run_record(dir, record); !written) {
        // The run goes on; a later client just cannot find it.
        kLog.warn({{"error", written.error().to_string()}}, "cannot record the daemon's run");
    }
    std::lock_guard lock(record_mutex_);
    record_dir_ = dir;
    record_ = std::move(record);
}

void SidecarHandle::store_run(ChildProcess child, std::string api_url, fs::path config_path,
                              fs::path key_path) {
    {
        std::lock_guard lock(exit_code_mutex_);
        exit_code_.reset();
    }
    std::optional<ChildProcess> previous;
    {
        std::lock_guard lock(child_mutex_);
        previous.swap(child_);
        child_.emplace(std::move(child));
    }
    previous.reset();
    {
        std::lock_guard lock(api_url_mutex_);
        api_url_ = std::move(api_url);
    }
    {
        std::lock_guard lock(config_path_mutex_);
        config_path_ = std::move(config_path);
    }
    std::lock_guard lock(key_path_mutex_);
    key_path_ = std::move(key_path);
}

std::optional<int> SidecarHandle::handled_exit_code() const {
    std::lock_guard lock(exit_code_mutex_);
    return exit_code_;
}

DaemonStatus snapshot(const SidecarHandle& sidecar) {
    DaemonStatus s;
    s.running = sidecar.api_url().has_value();
    if (auto c = sidecar.client()) {
        s.api_url = c->base_url();
    }
    if (auto p = sidecar.key_path()) {
        s.key_path = display_path(*p);
    }
    if (auto p = sidecar.config_path()) {
        s.config_path = display_path(*p);
    }
    s.overlay_ip = sidecar.overlay_ip();
    return s;
}

namespace {

bool exists_at(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

std::string target_triple() {
    if (const char* v = std::getenv("RAVELNET_TARGET_TRIPLE")) {
        if (detail::is_valid_utf8(v)) {
            return v;
        }
    }
    return "x86_64-unknown-linux-gnu";
}

// The candidate with its links and dot segments resolved, when it is an executable regular
// file; the elevator then runs exactly the file that was checked.
std::optional<fs::path> executable_at(const fs::path& candidate) {
    if (!is_executable_file(candidate)) {
        return std::nullopt;
    }
    std::error_code ec;
    auto resolved = fs::canonical(candidate, ec);
    if (ec || !is_executable_file(resolved)) {
        return std::nullopt;
    }
    return resolved;
}

}  // namespace

bool is_executable_file(const fs::path& path) {
    if (!path.is_absolute()) {
        return false;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

AppResult<fs::path> locate_sidecar(const AppContext& app) {
    const std::string base = "ravelnet-private";
    const std::string suffixed = base + "-" + target_triple();
    std::vector<fs::path> tried;
    auto chosen = [](const fs::path& candidate, const fs::path& resolved) {
        kLog.info({{"candidate", display_path(candidate)}, {"path", display_path(resolved)}},
                  "daemon executable chosen");
        return resolved;
    };
    struct Group {
        fs::path dir;
        bool suffixed_first;
    };
    const fs::path dev = app.settings.dev_binaries_dir.empty()
                             ? fs::path(RAVELNET_DESKTOP_DEV_DIR) / "binaries"
                             : app.settings.dev_binaries_dir;
    const Group groups[] = {
        {app.paths.executable_dir, false},
        {app.paths.resource_dir, false},
        {dev, true},
    };
    for (const auto& g : groups) {
        // A directory that is unknown or relative (it would depend on the working directory)
        // is skipped.
        if (g.dir.empty() || !g.dir.is_absolute()) {
            continue;
        }
        for (const auto& name :
             g.suffixed_first ? std::array{suffixed, base} : std::array{base, suffixed}) {
            const fs::path candidate = g.dir / name;
            if (auto found = executable_at(candidate)) {
                return chosen(candidate, *found);
            }
            tried.push_back(candidate);
        }
    }
    if (const char* path_var = std::getenv("PATH"); path_var && detail::is_valid_utf8(path_var)) {
        std::string_view rest(path_var);
        for (;;) {
            const auto colon = rest.find(':');
            const fs::path entry(std::string(rest.substr(0, colon)));
            // An empty or relative entry names the working directory or a place below it.
            if (entry.is_absolute()) {
                const fs::path candidate = entry / base;
                if (auto found = executable_at(candidate)) {
                    return chosen(candidate, *found);
                }
            }
            if (colon == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(colon + 1);
        }
    }
    return app_fail(AppError::sidecar_not_found(std::move(tried)));
}

std::optional<fs::path> bootstrap_path(const DesktopSettings& settings) {
    if (!settings.bootstrap_program.empty() && is_executable_file(settings.bootstrap_program)) {
        return settings.bootstrap_program;
    }
    return std::nullopt;
}

AppResult<fs::path> system_program(std::string_view program) {
    const fs::path given{std::string(program)};
    if (program.find('/') != std::string_view::npos) {
        if (is_executable_file(given)) {
            return given;
        }
        return app_fail(AppError::io_errno(ENOENT));
    }
    if (!program.empty()) {
        for (const auto dir : kSystemProgramDirs) {
            const fs::path candidate = fs::path(std::string(dir)) / given;
            if (is_executable_file(candidate)) {
                return candidate;
            }
        }
    }
    return app_fail(AppError::io_errno(ENOENT));
}

std::optional<std::uint16_t> free_local_port() {
    try {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor acceptor(io,
                                                {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
        return acceptor.local_endpoint().port();
    } catch (...) {
        return std::nullopt;
    }
}

AppResult<std::uint16_t> pick_port_skip(std::span<const std::uint16_t> avoid,
                                        const PortFinder& finder) {
    for (int i = 0; i < 16; ++i) {
        const auto port = finder();
        if (!port) {
            return app_fail(AppError::other("no free port available"));
        }
        if (std::find(avoid.begin(), avoid.end(), *port) == avoid.end()) {
            return *port;
        }
    }
    return app_fail(AppError::other("could not find a unique free port"));
}

ElevatedCommand elevated(const fs::path& elevator, const fs::path& program,
                         const std::vector<std::string>& args) {
    ElevatedCommand c{elevator.string(), {}};
    c.args.reserve(args.size() + 1);
    c.args.push_back(display_path(program));
    c.args.insert(c.args.end(), args.begin(), args.end());
    return c;
}

std::vector<std::string> daemon_arguments(std::uint16_t api_port, std::uint16_t tcp_port,
                                          std::uint16_t quic_port, std::uint16_t metrics_port,
                                          const fs::path& key_path, const std::string& network_name,
                                          const fs::path& network_key_path,
                                          const fs::path& config_path,
                                          const SidecarConfig& config) {
    std::vector<std::string> a = {
        "--api-addr",
        "127.0.0.1:" + std::to_string(api_port),
        "--tcp-listen-port",
        std::to_string(tcp_port),
        "--quic-listen-port",
        std::to_string(quic_port),
        "--metrics-api-address",
        "127.0.0.1:" + std::to_string(metrics_port),
        "--key-file",
        display_path(key_path),
        "--network-name",
        network_name,
        "--network-key-file",
        display_path(network_key_path),
    };
    if (exists_at(config_path)) {
        a.push_back("--config-file");
        a.push_back(display_path(config_path));
    }
    if (config.no_tun) {
        a.push_back("--no-tun");
    }
    if (config.tun_name) {
        a.push_back("--tun-name");
        a.push_back(*config.tun_name);
    }
    if (!config.peers.empty()) {
        a.push_back("--peers");
        a.insert(a.end(), config.peers.begin(), config.peers.end());
    }
    return a;
}

}  // namespace ravelnet::desktop

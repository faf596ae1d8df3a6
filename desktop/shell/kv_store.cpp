#include "kv_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace ravelnet::desktop::shell {
namespace {

Result<std::string, Error> string_arg(const StoreJson& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) {
        return fail(std::string("store: missing string argument \"") + key + "\"");
    }
    return it->get<std::string>();
}

std::string errno_text(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

}  // namespace

KeyValueStore::KeyValueStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

bool KeyValueStore::valid_name(std::string_view name) noexcept {
    if (name.empty() || name.size() > 255 || name.front() == '.') {
        return false;
    }
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

Result<StoreJson, Error> KeyValueStore::read(const std::string& name) const {
    auto path = dir_ / name;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) {
            return StoreJson::object();  // first use: nothing stored yet
        }
        return fail("store: cannot read " + path.string());
    }
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto parsed = StoreJson::parse(text, nullptr, false);
    // A damaged file is reported rather than treated as empty: the next save would otherwise
    // replace what the user had stored.
    if (parsed.is_discarded() || !parsed.is_object()) {
        return fail("store: " + path.string() + " does not hold a JSON object");
    }
    return parsed;
}

Result<void, Error> KeyValueStore::write(const std::string& name, const StoreJson& entries) const {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) {
        return fail("store: cannot create " + dir_.string() + ": " + ec.message());
    }
    auto target = dir_ / name;
    auto tmp = dir_ / ("." + name + ".tmp");
    auto text = entries.dump(2, ' ', false, StoreJson::error_handler_t::replace);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return fail(errno_text("store: cannot create " + tmp.string()));
    }
    std::size_t done = 0;
    while (done < text.size()) {
        auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            auto err = errno_text("store: cannot write " + tmp.string());
            ::close(fd);
            ::unlink(tmp.c_str());
            return fail(err);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        auto err = errno_text("store: cannot write " + tmp.string());
        ::unlink(tmp.c_str());
        return fail(err);
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        auto err = errno_text("store: cannot replace " + target.string());
        ::unlink(tmp.c_str());
        return fail(err);
    }
    return {};
}

Result<StoreJson*, Error> KeyValueStore::open(const StoreJson& args) {
    auto name = string_arg(args, "path");
    if (!name) {
        return unexpected(name.error());
    }
    if (!valid_name(*name)) {
        return fail("store: invalid store file name \"" + *name + "\"");
    }
    auto it = files_.find(*name);
    if (it == files_.end()) {
        auto loaded = read(*name);
        if (!loaded) {
            return unexpected(loaded.error());
        }
        it = files_.emplace(*name, std::move(*loaded)).first;
    }
    return &it->second;
}

Result<StoreJson, Error> KeyValueStore::call(std::string_view op, const StoreJson& args) {
    if (!args.is_object()) {
        return fail("store: arguments must be an object");
    }
    auto file = open(args);
    if (!file) {
        return unexpected(file.error());
    }
    StoreJson& entries = **file;
    const std::string name = args["path"].get<std::string>();

    if (op == "load") {
        return nullptr;
    }
    if (op == "save") {
        auto ok = write(name, entries);
        if (!ok) {
            return unexpected(ok.error());
        }
        return nullptr;
    }
    if (op == "reload") {
        auto loaded = read(name);
        if (!loaded) {
            return unexpected(loaded.error());
        }
        entries = std::move(*loaded);
        return nullptr;
    }
    if (op == "clear" || op == "reset") {
        entries = StoreJson::object();
        return nullptr;
    }
    if (op == "length") {
        return entries.size();
    }
    if (op == "keys" || op == "values" || op == "entries") {
        auto out = StoreJson::array();
        for (auto& [k, v] : entries.items()) {
            if (op == "keys") {
                out.push_back(k);
            } else if (op == "values") {
                out.push_back(v);
            } else {
                out.push_back(StoreJson::array({k, v}));
            }
        }
        return out;
    }
    if (op != "get" && op != "has" && op != "delete" && op != "set") {
        return fail("store: unknown operation \"" + std::string(op) + "\"");
    }
    auto key = string_arg(args, "key");
    if (!key) {
        return unexpected(key.error());
    }
    if (op == "get") {
        auto it = entries.find(*key);
        return it == entries.end() ? StoreJson(nullptr) : *it;
    }
    if (op == "has") {
        return entries.contains(*key);
    }
    if (op == "delete") {
        return entries.erase(*key) > 0;
    }
    // op == "set"
    auto it = args.find("value");
    entries[*key] = it == args.end() ? StoreJson(nullptr) : *it;
    return nullptr;
}

}  // namespace ravelnet::desktop::shell

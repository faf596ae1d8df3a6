#pragma once
// The REST tests answer the client from the API's stand-in REST server; the rest of the desktop
// tests' helpers follow.
#include "ravelnet/api/testing/stand_in.hpp"

namespace ravelnet::desktop::testing {

using api::testing::closed_port;
using api::testing::json;
using api::testing::messages_at;
using api::testing::StandIn;

}  // namespace ravelnet::desktop::testing

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <string_view>

#include <sys/stat.h>

#include "ravelnet/desktop/bridge.hpp"

namespace ravelnet::desktop::testing {

// Records every event; waits for one with a deadline.
class RecordingSink final : public EventSink {
  public:
    struct Event {
        std::string name;
        Json payload;
    };

    void emit(std::string_view event, Json payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), std::move(payload)});
        cv_.notify_all();
    }

    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    std::vector<Event> named(std::string_view name) const {
        std::vector<Event> out;
        for (auto& e : events()) {
            if (e.name == name) {
                out.push_back(e);
            }
        }
        return out;
    }

    // The first event of this name, waiting up to `limit` for it.
    std::optional<Event> wait_for(std::string_view name, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        std::optional<Event> found;
        cv_.wait_for(lock, limit, [&] {
            for (auto& e : events_) {
                if (e.name == name) {
                    found = e;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Waits until `count` events of this name have arrived.
    bool wait_count(std::string_view name, std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] {
            std::size_t n = 0;
            for (auto& e : events_) {
                n += e.name == name ? 1 : 0;
            }
            return n >= count;
        });
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

// A fresh directory under the temporary directory, removed at the end of the test.
class TempDir {
  public:
    TempDir() {
        auto tmpl = (std::filesystem::temp_directory_path() / "deskcore-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, std::string_view content,
                       unsigned mode = 0644) {
    std::ofstream(p, std::ios::binary) << content;
    ::chmod(p.c_str(), mode);
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline unsigned file_mode(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Sets an environment variable for the scope, restoring the former value.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace ravelnet::desktop::testing

#include <future>

namespace ravelnet::desktop::testing {

using Reply = tl::expected<Json, std::string>;

// Dispatches one command and waits for its reply (at most `limit`). A name the table does not
// handle gives none.
inline std::optional<Reply> call(CommandTable& table, std::string_view name,
                                 const Json& args = Json::object(),
                                 std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    auto calls = std::make_shared<std::atomic<int>>(0);
    if (!table.dispatch(name, args, [promise, calls](Reply r) {
            if (calls->fetch_add(1) == 0) {
                promise->set_value(std::move(r));
            } else {
                ADD_FAILURE() << "a command replied twice";
            }
        })) {
        return std::nullopt;
    }
    if (future.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "no reply from " << name;
        return Reply(tl::unexpected(std::string("no reply")));
    }
    return future.get();
}

// Writes an executable script.
inline std::filesystem::path write_script(const std::filesystem::path& p, std::string_view body) {
    write_file(p, body, 0755);
    return p;
}

}  // namespace ravelnet::desktop::testing

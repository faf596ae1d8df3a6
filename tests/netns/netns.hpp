#pragma once
// Network namespaces for tests that need real interfaces (label netns; root only).
//
//   if (!test::can_make_netns()) GTEST_SKIP();
//   test::Netns a("pm"), b("pm");                 // "rv-pm-<pid>-<n>", deleted on destruction
//   test::veth(a, "va", b, "vb");                 // a veth pair between them, both ends up
//   test::NetnsRuntime node_a(a);                 // an io_context on a thread inside `a`
//   co_spawn(node_a.executor(), ...);             // every socket it opens lives in `a`
//
// Each namespace is made with IPv6 duplicate address detection off, so link-local and static
// addresses are usable at once. Every wait is bounded.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace ravelnet::test {

// Runs `command` under sh; returns its standard output and exit status.
inline std::pair<std::string, int> netns_shell(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) {
        return {"", -1};
    }
    std::array<char, 512> buf;
    while (std::fgets(buf.data(), buf.size(), p) != nullptr) {
        out += buf.data();
    }
    return {out, ::pclose(p)};
}

inline bool can_make_netns() {
    return ::geteuid() == 0 && netns_shell("command -v ip >/dev/null 2>&1").second == 0;
}

class Netns {
  public:
    explicit Netns(const std::string& tag) {
        static std::atomic<int> counter{0};
        name_ = "rv-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        if (netns_shell("ip netns add " + name_ + " 2>&1").second != 0) {
            throw std::runtime_error("cannot create network namespace " + name_);
        }
        exec("sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0");
        exec("ip link set lo up");
    }
    Netns(const Netns&) = delete;
    Netns& operator=(const Netns&) = delete;
    ~Netns() { netns_shell("ip netns delete " + name_ + " 2>/dev/null"); }

    const std::string& name() const noexcept { return name_; }

    // Runs a shell command inside the namespace; returns its output and status.
    std::pair<std::string, int> exec(const std::string& command) const {
        return netns_shell("ip netns exec " + name_ + " sh -c '" + command + "' 2>&1");
    }

    // The interface index of `ifname` inside the namespace (0 when unknown).
    unsigned index_of(const std::string& ifname) const {
        auto [out, status] = exec("cat /sys/class/net/" + ifname + "/ifindex");
        return status == 0 ? static_cast<unsigned>(std::stoul(out)) : 0u;
    }

    // The fe80::/64 address of `ifname`, waiting (bounded) until the kernel has made it.
    std::string link_local_of(const std::string& ifname,
                              std::chrono::milliseconds bound = std::chrono::seconds(5)) const {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < until) {
            auto [out, status] = exec("ip -6 -o addr show dev " + ifname + " scope link");
            const auto at = out.find("inet6 fe80:");
            if (status == 0 && at != std::string::npos) {
                const auto start = at + 6;
                return out.substr(start, out.find('/', start) - start);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return {};
    }

  private:
    std::string name_;
};

// A veth pair: `if_a` in `a`, `if_b` in `b`, both up.
inline void veth(const Netns& a, const std::string& if_a, const Netns& b, const std::string& if_b) {
    auto [out, status] =
        netns_shell("ip -n " + a.name() + " link add " + if_a + " type veth peer name " + if_b +
                    " netns " + b.name() + " 2>&1");
    if (status != 0) {
        throw std::runtime_error("cannot create veth pair: " + out);
    }
    a.exec("ip link set " + if_a + " up");
    b.exec("ip link set " + if_b + " up");
}

// A single-threaded io_context whose thread lives in a namespace: every socket opened by work
// on it (and every interface listing it makes) belongs to that namespace.
class NetnsRuntime {
  public:
    explicit NetnsRuntime(const Netns& ns) : work_(io_.get_executor()) {
        const std::string path = "/var/run/netns/" + ns.name();
        std::atomic<int> entered{0};
        thread_ = std::thread([this, path, &entered] {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            const bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0) {
                ::close(fd);
            }
            entered = ok ? 1 : -1;
            entered.notify_all();
            if (ok) {
                io_.run();
            }
        });
        entered.wait(0);
        if (entered != 1) {
            thread_.join();
            throw std::runtime_error("cannot enter network namespace " + ns.name());
        }
    }
    NetnsRuntime(const NetnsRuntime&) = delete;
    NetnsRuntime& operator=(const NetnsRuntime&) = delete;
    ~NetnsRuntime() { stop(); }

    boost::asio::io_context::executor_type executor() { return io_.get_executor(); }
    boost::asio::io_context& context() { return io_; }

    // Stops the thread; work left on the context is destroyed with it.
    void stop() {
        work_.reset();
        io_.stop();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace ravelnet::test

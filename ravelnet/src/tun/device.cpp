/*
 * Creates a TUN interface through ioctls and looks up or configures links over rtnetlink.
 * create_tun_interface returns a TunDevice that owns the descriptor; link_index then turns a name
 * into the index that add_address needs. The two rtnetlink functions each open a socket of their
 * own and share transact, which sends one request and blocks until the kernel has answered it.
 */
#include "ravelnet/tun/device.hpp"

#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

namespace ravelnet::tun {
namespace {

// Call it right after the failing call, before anything else can overwrite errno.
std::error_code last_error() {
    return {errno, std::system_category()};
}

struct MnlSocket {
    mnl_socket* sock = nullptr;
    MnlSocket() = default;
    // Leaves the source null so that just one destructor closes the socket; open_rtnetlink relies
    // on this when it moves its result out.
    MnlSocket(MnlSocket&& o) noexcept : sock(std::exchange(o.sock, nullptr)) {}
    MnlSocket& operator=(MnlSocket&&) = delete;
    ~MnlSocket() {
        if (sock) {
            mnl_socket_close(sock);
        }
    }
};

Result<MnlSocket, Error> open_rtnetlink() {
    MnlSocket s;
    s.sock = mnl_socket_open(NETLINK_ROUTE);
    if (!s.sock) {
        return fail("could not open rtnetlink socket: " + last_error().message());
    }
    // The kernel picks the port id, which transact reads back to match answers to this socket.
    if (mnl_socket_bind(s.sock, 0, MNL_SOCKET_AUTOPID) < 0) {
        return fail("could not bind rtnetlink socket: " + last_error().message());
    }
    return s;
}

// Sends one request and runs `cb` over the answers until the kernel's ACK or DONE.
Result<void, Error> transact(MnlSocket& s, nlmsghdr* nlh, mnl_cb_t cb, void* data) {
    // Seconds are distinct enough, because callers here use a fresh socket per request and no
    // older answers can be waiting on it.
    unsigned seq = static_cast<unsigned>(std::time(nullptr));
    nlh->nlmsg_seq = seq;
    unsigned portid = mnl_socket_get_portid(s.sock);
    if (mnl_socket_sendto(s.sock, nlh, nlh->nlmsg_len) < 0) {
        return fail("rtnetlink send failed: " + last_error().message());
    }
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    // The loop ends on an ACK, a DONE or an error, so a request must carry NLM_F_ACK; without it a
    // successful request would leave the next receive waiting.
    for (;;) {
        ssize_t n = mnl_socket_recvfrom(s.sock, buf.data(), buf.size());
        if (n < 0) {
            return fail("rtnetlink receive failed: " + last_error().message());
        }
        // Checks sequence and port id, hands data messages to cb, and turns a kernel error into
        // errno. A null cb skips data messages.
        int r = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, portid, cb, data);
        if (r == MNL_CB_ERROR) {
            return fail(std::error_code(errno, std::system_category()).message());
        }
        if (r == MNL_CB_STOP) {
            return {};
        }
    }
}

int link_cb(const nlmsghdr* nlh, void* data) {
    auto* index = static_cast<int*>(data);
    auto* ifm = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
    // The caller starts with -1, so the first answer wins.
    if (*index < 0) {
        *index = ifm->ifi_index;
    }
    return MNL_CB_OK;
}

}  // namespace

TunDevice::TunDevice(TunDevice&& other) noexcept
    : fd_(other.release()), name_(std::move(other.name_)) {}

// The old descriptor is closed before the new one is taken. The self-move test keeps an object
// from closing the descriptor it is meant to keep.
TunDevice& TunDevice::operator=(TunDevice&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.release();
        name_ = std::move(other.name_);
    }
    return *this;
}

TunDevice::~TunDevice() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// Gives up ownership without closing; the -1 makes the destructor skip the descriptor.
int TunDevice::release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

Result<TunDevice, std::error_code> create_tun_interface(const std::string& name) {
    // IFNAMSIZ counts the terminating zero, so with its value of 16 the longest name is 15 bytes.
    if (name.empty() || name.size() >= IFNAMSIZ) {
        return unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return unexpected(last_error());
    }
    // dev owns fd from here, so the error returns below close it, which also removes an interface
    // that is not persistent.
    TunDevice dev(fd, name);
    ifreq ifr{};
    // Every packet comes and goes behind the kernel's virtio-net header, which carries the
    // segmentation and checksum offloads (see offload.hpp).
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    // TUNSETIFF attaches to an existing device of that name when we may; a name in use by
    // another process (or another kind of link) fails with EBUSY or EINVAL.
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
        return unexpected(last_error());
    }
    // The kernel may hand us TCP super-packets and packets whose checksum it left to us.
    if (::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned>(TUN_F_CSUM | TUN_F_TSO6)) < 0) {
        return unexpected(last_error());
    }
    // The MTU and flag ioctls address an interface by name through an ordinary socket, not through
    // the TUN descriptor.
    int ctl = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (ctl < 0) {
        return unexpected(last_error());
    }
    // Serves as a scope guard that closes ctl on each return below.
    auto close_ctl = std::unique_ptr<int, void (*)(int*)>(&ctl, [](int* p) { ::close(*p); });
    ifreq mtu{};
    std::strncpy(mtu.ifr_name, name.c_str(), IFNAMSIZ - 1);
    mtu.ifr_mtu = kMtu;
    if (::ioctl(ctl, SIOCSIFMTU, &mtu) < 0) {
        return unexpected(last_error());
    }
    ifreq flags{};
    std::strncpy(flags.ifr_name, name.c_str(), IFNAMSIZ - 1);
    // SIOCSIFFLAGS replaces the flags as a whole, so they are read first and only IFF_UP is added.
    if (::ioctl(ctl, SIOCGIFFLAGS, &flags) < 0) {
        return unexpected(last_error());
    }
    flags.ifr_flags |= IFF_UP;
    if (::ioctl(ctl, SIOCSIFFLAGS, &flags) < 0) {
        return unexpected(last_error());
    }
    return dev;
}

Result<int, Error> link_index(const std::string& name) {
    auto s = open_rtnetlink();
    if (!s) {
        return unexpected(s.error());
    }
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = RTM_GETLINK;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    // libmnl zeroes the extra header, so the index in it is 0 and the kernel looks the link up by
    // the name attribute.
    auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifm->ifi_family = AF_UNSPEC;
    mnl_attr_put_strz(nlh, IFLA_IFNAME, name.c_str());
    int index = -1;
    auto r = transact(*s, nlh, link_cb, &index);
    // A failed exchange, whatever its cause, is reported as a missing link.
    if (!r || index < 0) {
        return fail("link not found");
    }
    return index;
}

Result<void, Error> add_address(int link_index, const boost::asio::ip::address_v6& address,
                                std::uint8_t prefix_len) {
    auto s = open_rtnetlink();
    if (!s) {
        return unexpected(s.error());
    }
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = RTM_NEWADDR;
    // With CREATE and EXCL an address that is already on the link is an error, not a silent
    // success.
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;  // 0x605
    auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
    ifa->ifa_family = AF_INET6;
    ifa->ifa_prefixlen = prefix_len;
    ifa->ifa_scope = RT_SCOPE_UNIVERSE;
    ifa->ifa_index = static_cast<unsigned>(link_index);
    auto bytes = address.to_bytes();
    // Local and interface address are equal, which means that the address has no separate peer.
    mnl_attr_put(nlh, IFA_LOCAL, bytes.size(), bytes.data());
    mnl_attr_put(nlh, IFA_ADDRESS, bytes.size(), bytes.data());
    return transact(*s, nlh, nullptr, nullptr);
}

}  // namespace ravelnet::tun

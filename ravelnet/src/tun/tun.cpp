#include "ravelnet/tun/tun.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ravelnet/hop.hpp"
#include "ravelnet/log.hpp"
#include "ravelnet/tun/device.hpp"
#include "ravelnet/tun/offload.hpp"

namespace ravelnet::tun {

namespace asio = boost::asio;

namespace {

using Descriptor = asio::posix::stream_descriptor;

// Packets moved per turn of the read and the write loop.
constexpr std::size_t kReadBatch = 64;
constexpr std::size_t kWriteBatch = 64;

std::error_code last_error() {
    return {errno, std::system_category()};
}

// The device, shared by its two loops and by the threads that write to it directly.
struct Device {
    Device(Descriptor d, Sender<TunRead> to_stream)
        : descriptor(std::move(d)), tx(std::move(to_stream)) {}
    Descriptor descriptor;
    Sender<TunRead> tx;
    // Set while the read loop waits for the device to become readable.
    std::atomic<bool> reader_waits{false};
};

// One read from the device, cut into overlay packets appended to `packets` (none when the
// read is dropped as malformed). Returns the errno of a failed read, else 0.
int read_once(int fd, std::vector<std::uint8_t>& scratch, std::vector<PacketBuffer>& packets) {
    ssize_t n = ::read(fd, scratch.data(), scratch.size());
    if (n < 0) {
        return errno;
    }
    if (static_cast<std::size_t>(n) < kOffloadHeaderSize) {
        return 0;
    }
    OffloadHeader header;
    std::memcpy(&header, scratch.data(), kOffloadHeaderSize);
    auto split =
        split_offloaded(header,
                        std::span(scratch).subspan(
                            kOffloadHeaderSize, static_cast<std::size_t>(n) - kOffloadHeaderSize),
                        packets);
    if (!split) {
        log::debug("Dropping packet read from tun interface: {}", split.error().message);
    }
    return 0;
}

// Hands a packet read from the device on, directly when it came alone; false once the
// receiver is gone.
bool forward(Sender<TunRead>& tx, PacketBuffer packet, bool alone) {
    TunRead item(std::move(packet));
    return tx.hand_on(std::move(item), alone ? Handoff::direct : Handoff::queue).has_value();
}

asio::awaitable<void> read_loop(std::shared_ptr<Device> device) {
    // One read is one packet behind its offload header; a TCP super-packet becomes many.
    std::vector<std::uint8_t> scratch(kOffloadHeaderSize + kMaxSuperPacket);
    std::vector<PacketBuffer> packets;
    auto& descriptor = device->descriptor;
    auto& tx = device->tx;
    for (;;) {
        boost::system::error_code ec;
        device->reader_waits.store(true, std::memory_order_release);
        co_await descriptor.async_wait(Descriptor::wait_read,
                                       asio::redirect_error(asio::use_awaitable, ec));
        device->reader_waits.store(false, std::memory_order_release);
        if (ec) {
            if (ec == asio::error::operation_aborted) {
                break;
            }
            if (!tx.try_send(unexpected(std::error_code(ec.value(), std::system_category())))) {
                break;
            }
            continue;
        }
        // Drain what is readable. After a batch the loop lets the packets' consumers run
        // before it reads on (the device stays readable, so it goes on without waiting for
        // the reactor, which would not report it again). The first packet after a wait is held
        // until the next read: when the device had nothing more, it came alone, and its
        // consumer may take it on this thread.
        std::optional<PacketBuffer> held;
        bool gone = false;
        for (std::size_t batch = 0, reads = 0;; ++reads) {
            if (batch >= kReadBatch) {
                co_await asio::post(descriptor.get_executor(), asio::use_awaitable);
                batch = 0;
            }
            packets.clear();
            const int error = read_once(descriptor.native_handle(), scratch, packets);
            if (held) {
                PacketBuffer packet = std::move(*held);
                held.reset();
                if (!forward(tx, std::move(packet), error == EAGAIN)) {
                    gone = true;
                    break;
                }
            }
            if (error == EAGAIN || error == EWOULDBLOCK) {
                break;
            }
            if (error != 0) {
                if (!tx.try_send(unexpected(std::error_code(error, std::system_category())))) {
                    log::error("Could not forward data to tun stream, receiver is gone");
                    co_return;
                }
                break;
            }
            batch += packets.size();
            if (reads == 0 && packets.size() == 1) {
                held = std::move(packets.front());
                continue;
            }
            for (auto& packet : packets) {
                if (!forward(tx, std::move(packet), false)) {
                    gone = true;
                    break;
                }
            }
            if (gone) {
                break;
            }
        }
        if (gone) {
            log::error("Could not forward data to tun stream, receiver is gone");
            descriptor.cancel();
            log::info("Stop reading from / writing to tun interface");
            co_return;
        }
    }
    log::info("Stop reading from / writing to tun interface");
}

// Writes packets for the host to the device, runs of one flow as one super-packet (a write is
// one whole packet or super-packet, whoever makes it). The write loop gives what queued up
// meanwhile; a packet handed on alone while the loop idles is written on the thread that has
// it. The kernel often answers such a packet at once (an echo reply, an acknowledgement)
// within the write; while the read loop waits, the answer is read here and goes on from this
// thread too, instead of waking the loop for it. That read is not a stage of its own: it hands
// its packets to the device's stream through the same door as the read loop (forward), so the
// inject stage's rule holds for them, and it reads once, leaving the rest to the read loop.
void write_packets(Device& device, std::span<PacketBuffer> batch, Handoff handoff) {
    const int fd = device.descriptor.native_handle();
    thread_local SegmentCoalescer coalescer;
    bool written = true;
    coalescer.coalesce(batch, [fd, &written](const DeviceWrite& w) {
        if (::writev(fd, w.pieces.data(), static_cast<int>(w.pieces.size())) < 0) {
            log::error("Failed to send data to tun interface {}", last_error().message());
            written = false;
        }
    });
    if (handoff != Handoff::direct || !written ||
        !device.reader_waits.load(std::memory_order_acquire)) {
        return;
    }
    thread_local std::vector<std::uint8_t> scratch(kOffloadHeaderSize + kMaxSuperPacket);
    thread_local std::vector<PacketBuffer> packets;
    packets.clear();
    if (read_once(fd, scratch, packets) != 0) {
        return;
    }
    const bool alone = packets.size() == 1;
    for (auto& answer : packets) {
        (void)forward(device.tx, std::move(answer), alone);
    }
}

}  // namespace

Result<TunChannels, Error> start_tun(asio::any_io_executor executor, const TunConfig& config) {
    auto device = create_tun_interface(config.name);
    if (!device) {
        log::error(
            "Could not create tun device named \"{}\", make sure the name is not yet in use, and "
            "you have sufficient privileges to create a network device",
            config.name);
        // The name and the likely reason: "Invalid argument" alone does not say which device.
        const auto err = device.error();
        const char* hint = "";
        if (config.name.empty() || config.name.size() > 15) {
            hint = " (a device name has 1 to 15 characters)";
        } else if (err == std::errc::invalid_argument ||
                   err == std::errc::device_or_resource_busy) {
            hint = " (the name is taken by another network device or process)";
        } else if (err == std::errc::operation_not_permitted) {
            hint = " (creating a network device needs CAP_NET_ADMIN)";
        }
        return fail("TUN device \"" + config.name + "\": " + err.message() + hint);
    }
    auto index = link_index(config.name);
    if (!index) {
        return unexpected(index.error());
    }
    auto address = config.node_subnet.address().to_v6();
    auto added = add_address(*index, address, config.route_subnet.prefix_len());
    if (!added) {
        log::error("Failed to add address {}/{} to TUN interface: {}", address.to_string(),
                   config.route_subnet.prefix_len(), added.error().message);
        return unexpected(added.error());
    }
    auto strand = asio::make_strand(executor);
    auto [to_stream, stream] = Channel<TunRead>::unbounded();
    auto shared =
        std::make_shared<Device>(Descriptor(strand, device->release()), std::move(to_stream));
    auto [to_device, from_channel] = Channel<PacketBuffer>::bounded(1000);
    asio::co_spawn(strand, read_loop(shared), asio::detached);
    // A bounded batch per turn, so that the reader on the same strand gets its turn.
    asio::co_spawn(
        strand,
        serve_hop(std::move(from_channel), "tun.write", kWriteBatch,
                  [shared](std::span<PacketBuffer> batch, Handoff handoff, HopRest& /*rest*/) {
                      write_packets(*shared, batch, handoff);
                  }),
        asio::detached);
    return TunChannels{std::move(stream), std::move(to_device)};
}

}  // namespace ravelnet::tun

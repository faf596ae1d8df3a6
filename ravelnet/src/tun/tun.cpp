#include "ravelnet/tun/tun.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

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

asio::awaitable<void> read_loop(std::shared_ptr<Descriptor> device, Sender<TunRead> tx) {
    // One read is one packet behind its offload header; a TCP super-packet becomes many.
    std::vector<std::uint8_t> scratch(kOffloadHeaderSize + kMaxSuperPacket);
    std::vector<PacketBuffer> packets;
    for (;;) {
        boost::system::error_code ec;
        co_await device->async_wait(Descriptor::wait_read,
                                    asio::redirect_error(asio::use_awaitable, ec));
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
        // the reactor, which would not report it again).
        for (std::size_t batch = 0;;) {
            if (batch >= kReadBatch) {
                co_await asio::post(device->get_executor(), asio::use_awaitable);
                batch = 0;
            }
            ssize_t n = ::read(device->native_handle(), scratch.data(), scratch.size());
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    break;
                }
                if (!tx.try_send(unexpected(last_error()))) {
                    log::error("Could not forward data to tun stream, receiver is gone");
                    co_return;
                }
                break;
            }
            if (static_cast<std::size_t>(n) < kOffloadHeaderSize) {
                continue;
            }
            OffloadHeader header;
            std::memcpy(&header, scratch.data(), kOffloadHeaderSize);
            packets.clear();
            auto split = split_offloaded(
                header,
                std::span(scratch).subspan(kOffloadHeaderSize,
                                           static_cast<std::size_t>(n) - kOffloadHeaderSize),
                packets);
            if (!split) {
                log::debug("Dropping packet read from tun interface: {}", split.error().message);
                continue;
            }
            batch += packets.size();
            for (auto& packet : packets) {
                if (!tx.try_send(TunRead(std::move(packet)))) {
                    log::error("Could not forward data to tun stream, receiver is gone");
                    device->cancel();
                    log::info("Stop reading from / writing to tun interface");
                    co_return;
                }
            }
        }
    }
    log::info("Stop reading from / writing to tun interface");
}

asio::awaitable<void> write_loop(std::shared_ptr<Descriptor> device, Receiver<PacketBuffer> rx) {
    std::vector<PacketBuffer> batch;
    SegmentCoalescer coalescer;
    auto write = [fd = device->native_handle()](const DeviceWrite& w) {
        if (::writev(fd, w.pieces.data(), static_cast<int>(w.pieces.size())) < 0) {
            log::error("Failed to send data to tun interface {}", last_error().message());
        }
    };
    while (auto packet = co_await rx.async_receive()) {
        // Whatever queued up meanwhile goes in the same turn (a bounded batch, so the reader
        // on the same strand gets its turn), which lets runs of one flow go as one write.
        batch.clear();
        batch.push_back(std::move(*packet));
        while (batch.size() < kWriteBatch) {
            auto more = rx.try_receive();
            if (!more) {
                break;
            }
            batch.push_back(std::move(*more));
        }
        coalescer.coalesce(batch, write);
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
        return fail(device.error().message());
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
    auto descriptor = std::make_shared<Descriptor>(strand, device->release());
    auto [to_device, from_channel] = Channel<PacketBuffer>::bounded(1000);
    auto [to_stream, stream] = Channel<TunRead>::unbounded();
    asio::co_spawn(strand, read_loop(descriptor, std::move(to_stream)), asio::detached);
    asio::co_spawn(strand, write_loop(descriptor, std::move(from_channel)), asio::detached);
    return TunChannels{std::move(stream), std::move(to_device)};
}

}  // namespace ravelnet::tun

#pragma once
// The message stack's transport over the node's data plane and router:
//
//     auto transport = std::make_shared<DataPlaneTransport<DataPlane, Router>>(
//         executor, data_plane, router);
//
// `Plane` needs encrypt_and_route_packet(src, dst, hop_limit, PacketBuffer) returning an
// awaitable of an optional ICMPv6 answer (discarded: a message packet that cannot be routed is
// made good by retransmission); `Keys` needs get_pubkey(address). Both are cheap handles and
// are copied.
#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "ravelnet/message/message_stack.hpp"

namespace ravelnet {

template <class Plane, class Keys>
class DataPlaneTransport final : public MessageTransport {
  public:
    // Sends waiting for a route at once; beyond this many the packet is dropped.
    static constexpr std::size_t kMaxInFlight = 4096;

    DataPlaneTransport(boost::asio::any_io_executor executor, Plane plane, Keys keys)
        : executor_(std::move(executor)), plane_(std::move(plane)), keys_(std::move(keys)) {}

    // Each packet is routed on its own task, so that one destination still looking for a
    // route does not hold up the packets to others.
    void send(const boost::asio::ip::address_v6& src, const boost::asio::ip::address_v6& dst,
              std::uint8_t hop_limit, PacketBuffer packet) override {
        if (in_flight_->fetch_add(1) >= kMaxInFlight) {
            in_flight_->fetch_sub(1);
            return;
        }
        boost::asio::co_spawn(executor_,
                              route(plane_, in_flight_, src, dst, hop_limit, std::move(packet)),
                              boost::asio::detached);
    }

    std::optional<PublicKey> get_pubkey(const boost::asio::ip::address& address) const override {
        return keys_.get_pubkey(address);
    }

  private:
    static boost::asio::awaitable<void> route(Plane plane,
                                              std::shared_ptr<std::atomic<std::size_t>> in_flight,
                                              boost::asio::ip::address_v6 src,
                                              boost::asio::ip::address_v6 dst,
                                              std::uint8_t hop_limit, PacketBuffer packet) {
        struct Done {
            std::atomic<std::size_t>& count;
            ~Done() { count.fetch_sub(1); }
        } done{*in_flight};
        (void)co_await plane.encrypt_and_route_packet(src, dst, hop_limit, std::move(packet));
    }

    boost::asio::any_io_executor executor_;
    Plane plane_;
    Keys keys_;
    std::shared_ptr<std::atomic<std::size_t>> in_flight_ =
        std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace ravelnet

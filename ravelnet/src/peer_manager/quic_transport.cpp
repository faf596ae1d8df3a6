// The peer manager's QUIC transport over the node's one QUIC endpoint.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "ravelnet/connection/quic.hpp"
#include "ravelnet/event_loops.hpp"
#include "ravelnet/peer_manager/peer_manager.hpp"
#include "ravelnet/task.hpp"

namespace ravelnet {

namespace asio = boost::asio;

namespace {

// Presents a shared QUIC endpoint through the QuicTransport interface. Dialling and listening both
// go through endpoint_, so outgoing and incoming links use the same local port.
class EndpointQuicTransport final : public QuicTransport {
  public:
    EndpointQuicTransport(asio::any_io_executor executor, std::shared_ptr<QuicEndpoint> endpoint)
        : executor_(std::move(executor)), endpoint_(std::move(endpoint)) {}

    asio::awaitable<LinkStream> dial(SocketAddr remote) override {
        // Named first: GCC 12 mishandles temporaries with destructors inside a co_await.
        auto dial = dial_quic(endpoint_, remote);
        auto link = co_await std::move(dial);
        // The error in a failed dial is dropped here; the caller sees only a null stream.
        if (!link) {
            co_return nullptr;
        }
        co_return std::move(*link);
    }

    void start_listener(std::function<void(LinkStream, SocketAddr)> on_link) override {
        // The listener hands over a std::unique_ptr<Quic>, while on_link takes a LinkStream, so
        // this wrapper does the conversion.
        auto forward = [on_link = std::move(on_link)](std::unique_ptr<Quic> link,
                                                      SocketAddr remote) {
            on_link(std::move(link), remote);
        };
        spawn_task(asio::make_strand(executor_), "peer_manager.quic_listener",
                   quic_listener(endpoint_, std::move(forward)));
    }

    // Asks the endpoint for its port rather than keeping the requested one, so the two may differ,
    // as when port 0 leaves the choice to the system.
    std::uint16_t local_port() const override { return endpoint_->local_endpoint().port(); }

  private:
    asio::any_io_executor executor_;
    std::shared_ptr<QuicEndpoint> endpoint_;
};

}  // namespace

// The returned factory holds its own copies of the executor and settings, so it can be called
// after this function has returned. Each call makes a new endpoint, and a failure there is passed
// on before a transport exists.
QuicFactory endpoint_quic_factory(asio::any_io_executor executor, QuicSettings settings) {
    return
        [executor, settings](
            std::uint16_t port, const RouterId& router_id,
            std::optional<std::uint32_t> fw_mark) -> Result<std::shared_ptr<QuicTransport>, Error> {
            // All QUIC links share the endpoint's socket, on an event loop of its own.
            auto endpoint =
                make_quic_endpoint(next_event_loop(executor), router_id, port, fw_mark, settings);
            if (!endpoint) {
                return unexpected(endpoint.error());
            }
            return std::make_shared<EndpointQuicTransport>(executor, std::move(*endpoint));
        };
}

}  // namespace ravelnet

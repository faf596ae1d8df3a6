#pragma once
// Routers in one process, linked over loopback TCP or in-memory streams.
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "ravelnet/connection/memory.hpp"
#include "ravelnet/connection/tcp.hpp"
#include "ravelnet/connection/tracked.hpp"
#include "ravelnet/filters.hpp"
#include "ravelnet/peer.hpp"
#include "ravelnet/router/router.hpp"

namespace ravelnet::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct MeshNode {
    SecretKey secret;
    PublicKey public_key = secret.public_key();
    asio::ip::address_v6 address = public_key.address();
    Subnet subnet = *Subnet::create(Subnet::create(asio::ip::address(address), 64)->network(), 64);
    std::optional<Router> router;
    Receiver<DataPacket> local;
};

class Mesh {
  public:
    explicit Mesh(Timings timings, unsigned threads = 4) : timings_(timings) {
        for (unsigned i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { io_.run(); });
        }
    }
    ~Mesh() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) {
            t.join();
        }
    }

    MeshNode& add_node() {
        auto node = std::make_unique<MeshNode>();
        auto [tx, rx] = Channel<DataPacket>::unbounded();
        node->local = std::move(rx);
        RouterConfig config(node->subnet);
        config.static_routes = {node->subnet};
        config.secret_key = node->secret;
        config.filters.push_back(std::make_unique<AllowedSubnet>(*Subnet::parse("400::/7")));
        config.filters.push_back(std::make_unique<MaxSubnetSize<64>>());
        config.filters.push_back(std::make_unique<RouterIdOwnsSubnet>());
        config.metrics = std::make_shared<NoMetrics>();
        config.timings = timings_;
        node->router.emplace(Router::create(io_.get_executor(), std::move(config), std::move(tx)));
        nodes_.push_back(std::move(node));
        return *nodes_.back();
    }

    // Both ends of one link, as registered with their routers.
    struct Link {
        Peer a;
        Peer b;
    };

    Link link_memory(MeshNode& a, MeshNode& b) {
        auto [ea, eb] = make_memory_pair(io_.get_executor(), {"mem-a", 10}, {"mem-b", 10});
        return register_link(a, std::move(ea), b, std::move(eb));
    }

    Link link_tcp(MeshNode& a, MeshNode& b) {
        asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("::1"), 0});
        asio::ip::tcp::socket server(io_);
        asio::ip::tcp::socket client(io_);
        std::thread accept([&] { acceptor.accept(server); });
        client.connect(acceptor.local_endpoint());
        accept.join();
        return register_link(a, std::make_unique<TcpConnection>(std::move(client)), b,
                             std::make_unique<TcpConnection>(std::move(server)));
    }

    std::vector<std::unique_ptr<MeshNode>>& nodes() { return nodes_; }
    asio::io_context& io() { return io_; }

  private:
    Link register_link(MeshNode& a, std::unique_ptr<Connection> ca, MeshNode& b,
                       std::unique_ptr<Connection> cb) {
        auto make = [](MeshNode& n, std::unique_ptr<Connection> c) {
            Tracked t(std::move(c), make_byte_counter(), make_byte_counter());
            auto peer = Peer::create(n.router->data_sink(), n.router->control_sink(), std::move(t),
                                     n.router->dead_peer_sink());
            RAVELNET_EXPECT(peer.has_value(), "a fresh link has its addresses; qed");
            n.router->add_peer_interface(*peer);
            return *peer;
        };
        Peer pa = make(a, std::move(ca));
        Peer pb = make(b, std::move(cb));
        return Link{pa, pb};
    }

    Timings timings_;
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
        asio::make_work_guard(io_)};
    std::vector<std::thread> threads_;
    std::vector<std::unique_ptr<MeshNode>> nodes_;
};

// Polls `cond` until it holds or `limit` passes.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return cond();
}

}  // namespace ravelnet::testing

#pragma once
// The router as the peer manager sees it:
//
//   auto pm = PeerManager::create(executor, std::make_shared<RouterAdapter<Router>>(router),
//                                 config, metrics);
//
// A template so that the peer manager does not depend on the router's header; any type with
// the router's link operations fits.
#include <utility>
#include <vector>

#include "ravelnet/peer_manager/peer_manager.hpp"

namespace ravelnet {

template <class R>
class RouterAdapter final : public PeerRouter {
  public:
    explicit RouterAdapter(R router) : router_(std::move(router)) {}

    Sender<DataPacket> data_sink() const override { return router_.data_sink(); }
    Sender<PeerControlMessage> control_sink() const override { return router_.control_sink(); }
    Sender<Peer> dead_peer_sink() const override { return router_.dead_peer_sink(); }
    RouterId router_id() const override { return router_.router_id(); }
    void add_peer_interface(Peer peer) override { router_.add_peer_interface(std::move(peer)); }
    void handle_dead_peer(std::vector<Peer> dead) override {
        router_.handle_dead_peer(std::move(dead));
    }

    const R& router() const noexcept { return router_; }

  private:
    R router_;
};

}  // namespace ravelnet

#pragma once
// The neighbour a route or a request came over, as the tables hold it: a strong handle to the
// link's state that knows only the link's name and whether it is alive. Sending over it, or
// reading its cost, goes through the Peer the handle resolves to (Peer(neighbour)), so the
// tables need nothing of links and connections.
//
// Two handles are the same neighbour when they name the same link (not an equal-looking one);
// == and std::hash go by that identity, as they do for Peer.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace ravelnet {

class Peer;
class Neighbour;

namespace detail {

struct PeerInner;

// The part of a link's state that a neighbour handle reads. Only a link's state is one (the
// constructor is for PeerInner alone), so a handle always resolves to a real Peer.
struct NeighbourLink {
    // The connection's identifier, e.g. "tcp://[2001:db8::1]:9651".
    const std::string identifier;
    std::atomic<bool> alive{true};
    // Routes the routing table holds through this link, counted against the router's limit
    // per neighbour; and whether the link was cut off for passing it (once).
    std::atomic<std::size_t> routes{0};
    std::atomic<bool> over_route_limit{false};

  private:
    friend struct PeerInner;
    explicit NeighbourLink(std::string identifier) : identifier(std::move(identifier)) {}
};

}  // namespace detail

class Neighbour {
  public:
    const std::string& identifier() const noexcept { return link_->identifier; }
    bool alive() const noexcept { return link_->alive.load(std::memory_order_acquire); }

    // The count of routes held through this link (see NeighbourLink::routes).
    std::atomic<std::size_t>& route_count() const noexcept { return link_->routes; }
    // Marks the link as cut off for its routes: true only for the first call.
    bool mark_over_route_limit() const noexcept {
        return !link_->over_route_limit.exchange(true, std::memory_order_acq_rel);
    }

    friend bool operator==(const Neighbour& a, const Neighbour& b) noexcept {
        return a.link_ == b.link_;
    }

    // Identity of the link, for hashing and ordering (the same as Peer::id of its peer).
    const void* id() const noexcept { return link_.get(); }

  private:
    friend class Peer;
    explicit Neighbour(std::shared_ptr<detail::NeighbourLink> link) : link_(std::move(link)) {}

    std::shared_ptr<detail::NeighbourLink> link_;
};

}  // namespace ravelnet

template <>
struct std::hash<ravelnet::Neighbour> {
    std::size_t operator()(const ravelnet::Neighbour& neighbour) const noexcept {
        return std::hash<const void*>{}(neighbour.id());
    }
};

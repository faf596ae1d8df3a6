#pragma once
// The capability through which the router and the peer manager report events.
//
// Components hold it as std::shared_ptr<Metrics>; copying the pointer into a task shares the one
// implementation, so every clone reports into the same counters. Every operation does nothing by
// default, returns at once, never throws and may be called from any thread at any time. Two
// implementations exist: NoMetrics below, and the Prometheus exporter of ravelnet::metrics.
#include <chrono>
#include <cstddef>
#include <string_view>

namespace ravelnet {

class Metrics {
  public:
    // The kind of a TLV a handler has processed. A route request without a prefix (all routes)
    // is counted apart from one for a single prefix.
    enum class ProcessedTlv {
        Hello,
        Ihu,
        Update,
        RouteRequest,
        WildcardRouteRequest,
        SeqnoRequest
    };

    // The kind of TLV a processor task has finished handling (one processor per kind).
    enum class HandledTlv { Hello, Ihu, Update, RouteRequest, Seqno };

    // What the expiry of a route key did to the route: a selected route is retracted (metric set
    // to infinite), any other is removed.
    enum class RouteExpiry { Retracted, Removed };

    // How a peer came to the peer manager at run time.
    enum class PeerType { Static, LinkLocalDiscovery, Inbound };

    // The queue towards a link that a packet was dropped from.
    enum class PeerQueue { Data, Control };

    virtual ~Metrics() = 0;

    // A TLV handler has processed a TLV of this kind.
    virtual void router_processed_tlv(ProcessedTlv) noexcept {}
    // A peer was added to the router's peer list.
    virtual void router_peer_added() noexcept {}
    // Once for every handle removed from the peer list.
    virtual void router_peer_removed() noexcept {}
    // Once for every peer handed to dead-peer cleanup.
    virtual void router_peer_died() noexcept {}
    // Route selection ran for a subnet because a peer died.
    virtual void router_route_selection_ran() noexcept {}
    // A source key was removed on expiry.
    virtual void router_source_key_expired() noexcept {}
    // An expired route key was processed, with the action taken.
    virtual void router_route_key_expired(RouteExpiry) noexcept {}
    // The expired route was the selected one.
    virtual void router_selected_route_expired() noexcept {}
    // A triggered update was sent.
    virtual void router_triggered_update() noexcept {}

    // The verdict of routing one data packet.
    virtual void router_route_packet_ttl_expired() noexcept {}
    virtual void router_route_packet_local() noexcept {}
    virtual void router_route_packet_forward() noexcept {}
    virtual void router_route_packet_no_route() noexcept {}

    // The outcome of one received seqno request.
    virtual void router_seqno_request_reply_local() noexcept {}
    virtual void router_seqno_request_bump_seqno() noexcept {}
    virtual void router_seqno_request_forward_feasible() noexcept {}
    virtual void router_seqno_request_forward_unfeasible() noexcept {}
    virtual void router_seqno_request_unhandled() noexcept {}
    // The request could not be forwarded because its hop count ran out.
    virtual void router_seqno_request_dropped_ttl() noexcept {}
    // A route request a neighbour asked us to forward, or caused with a data packet, was
    // dropped: over the neighbour's rate limit, or the request cache was full.
    virtual void router_route_request_dropped() noexcept {}

    // A processor finished handling one TLV; `elapsed` is the whole handling time.
    virtual void router_time_spent_handling_tlv(std::chrono::nanoseconds /*elapsed*/,
                                                HandledTlv) noexcept {}
    // An update was to be sent to a peer that was found dead first.
    virtual void router_update_dead_peer() noexcept {}
    // The dispatcher took one TLV off the control channel.
    virtual void router_received_tlv() noexcept {}
    // A processor dropped a TLV because its peer is no longer alive.
    virtual void router_tlv_source_died() noexcept {}
    // A TLV was dropped because a processor queue was full or closed.
    virtual void router_tlv_discarded() noexcept {}
    // One run of the periodic propagation of selected routes took `elapsed`.
    virtual void router_time_spent_periodic_propagating_selected_routes(
        std::chrono::nanoseconds /*elapsed*/) noexcept {}
    // How the handling of an update ended.
    virtual void router_update_skipped_route_selection() noexcept {}
    virtual void router_update_denied_by_filter() noexcept {}
    virtual void router_update_not_interested() noexcept {}
    // An update for a new subnet was refused because the routing table is full.
    virtual void router_update_table_full() noexcept {}

    // The peer manager added a peer at run time (counted also when the add is then ignored).
    virtual void peer_manager_peer_added(PeerType) noexcept {}
    // The number of known peers (entries of the peer table) is now `count`.
    virtual void peer_manager_known_peers(std::size_t /*count*/) noexcept {}
    // An outbound connection attempt was queued, and its result was processed.
    virtual void peer_manager_connection_attempted() noexcept {}
    virtual void peer_manager_connection_finished() noexcept {}
    // A packet for a link was dropped because that link's queue was full.
    virtual void peer_manager_peer_queue_full(PeerQueue) noexcept {}
    // A link was closed because a write to it had been pending too long.
    virtual void peer_manager_stalled_link_closed() noexcept {}

    // The label values the exporter publishes for each enumerator.
    static constexpr std::string_view label(ProcessedTlv kind) noexcept {
        switch (kind) {
            case ProcessedTlv::Hello:
                return "hello";
            case ProcessedTlv::Ihu:
                return "ihu";
            case ProcessedTlv::Update:
                return "update";
            case ProcessedTlv::RouteRequest:
                return "route_request";
            case ProcessedTlv::WildcardRouteRequest:
                return "wildcard_route_request";
            case ProcessedTlv::SeqnoRequest:
                return "seqno_request";
        }
        return "unknown";
    }
    static constexpr std::string_view label(HandledTlv kind) noexcept {
        switch (kind) {
            case HandledTlv::Hello:
                return "hello";
            case HandledTlv::Ihu:
                return "ihu";
            case HandledTlv::Update:
                return "update";
            case HandledTlv::RouteRequest:
                return "route_request";
            case HandledTlv::Seqno:
                return "seqno";
        }
        return "unknown";
    }
    static constexpr std::string_view label(RouteExpiry action) noexcept {
        switch (action) {
            case RouteExpiry::Retracted:
                return "retracted";
            case RouteExpiry::Removed:
                return "removed";
        }
        return "unknown";
    }
    static constexpr std::string_view label(PeerQueue queue) noexcept {
        switch (queue) {
            case PeerQueue::Data:
                return "data";
            case PeerQueue::Control:
                return "control";
        }
        return "unknown";
    }
    static constexpr std::string_view label(PeerType type) noexcept {
        switch (type) {
            case PeerType::Static:
                return "static";
            case PeerType::LinkLocalDiscovery:
                return "link_local";
            case PeerType::Inbound:
                return "inbound";
        }
        return "unknown";
    }

  protected:
    Metrics() = default;
    Metrics(const Metrics&) = default;
    Metrics& operator=(const Metrics&) = default;
};

// Every operation does nothing: used when no metrics address is configured.
class NoMetrics final : public Metrics {
  public:
    NoMetrics() = default;
    ~NoMetrics() override;
};

}  // namespace ravelnet

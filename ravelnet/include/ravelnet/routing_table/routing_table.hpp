#pragma once
// What the node knows about reaching IPv6 subnets: their routes, a pending query, or that
// there is no route. Read on every forwarded packet, written by the router's update, expiry
// and dead-peer handling.
//
// Concurrency:
// - The table is an immutable snapshot (the subnets and their route lists) published through
//   an atomic pointer; every change publishes a new snapshot that shares all untouched parts
//   with the old one. Readers never wait for writers: each thread keeps the snapshot it last
//   used (under a lock of its own, contended only by a table going away) and reloads it only
//   when the table's version moved.
// - Edits of one subnet's routes are serialised by that subnet's lock; the edit runs on a
//   private copy of the list, which is then published under the table's writer mutex (held
//   only for that). A reader's list snapshot never changes under it.
// - Lock order: one walk (write()) at a time, then a subnet's lock, then the writer mutex. A
//   WriteGuard holds its subnet's lock: do not take another subnet's guard while holding one.
// - Timers (route expiry, query time-outs) run on the table's timer thread. They are started
//   only after the edit that made them is published, and dropping the last handle of the
//   table stops them all without a report.
//
// Only IPv6 subnets are stored; callers keep IPv4 out.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/ip/address_v6.hpp>

#include "ravelnet/expiry_queue.hpp"
#include "ravelnet/routing_table/prefix_map.hpp"
#include "ravelnet/routing_table/route_list.hpp"
#include "ravelnet/routing_table/small_mutex.hpp"
#include "ravelnet/subnet.hpp"
#include "ravelnet/timings.hpp"

namespace ravelnet {

namespace detail {
struct TableShared;
struct SubnetSlot;
// What a snapshot holds for one subnet: the route list (routes only; readers need nothing
// else) and the subnet's slot, shared by every version of the value: its kind, its time-outs
// and the lock of its writers.
struct SubnetValue {
    std::shared_ptr<const RouteList> list;
    std::shared_ptr<SubnetSlot> slot;
};
using TableSnapshot = PrefixMap<SubnetValue>;

// A non-owning reference to a callable, so that templates can hand edits to compiled code.
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
  public:
    template <class F>
    FunctionRef(F& f) noexcept  // NOLINT(google-explicit-constructor)
        : obj_(&f),
          call_([](void* o, A... a) -> R { return (*static_cast<F*>(o))(std::forward<A>(a)...); }) {
    }
    R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

  private:
    void* obj_;
    R (*call_)(void*, A...);
};
}  // namespace detail

// The edit given to update_routes: changes the private copy of the list (timers through the
// RouteTimers) and gives a result flag. It runs exactly once.
using RouteEdit = detail::FunctionRef<bool(RouteList&, RouteTimers&)>;

// What the table holds for a subnet or address.
class RouteLookup {
  public:
    enum class Kind : std::uint8_t { nothing, routes, queried, no_route };

    RouteLookup() = default;
    static RouteLookup of_routes(RouteListSnapshot list) {
        RouteLookup r;
        r.kind_ = Kind::routes;
        r.routes_ = std::move(list);
        return r;
    }
    static RouteLookup of_queried(Instant timeout) { return RouteLookup(Kind::queried, timeout); }
    static RouteLookup of_no_route(Instant expiry) { return RouteLookup(Kind::no_route, expiry); }

    Kind kind() const noexcept { return kind_; }
    bool is_nothing() const noexcept { return kind_ == Kind::nothing; }
    bool is_routes() const noexcept { return kind_ == Kind::routes; }
    bool is_queried() const noexcept { return kind_ == Kind::queried; }
    bool is_no_route() const noexcept { return kind_ == Kind::no_route; }
    // The route list (routes only).
    const RouteListSnapshot& routes() const noexcept { return routes_; }
    // The query time-out (queried) or the no-route expiry (no route).
    Instant instant() const noexcept { return instant_; }

  private:
    RouteLookup(Kind kind, Instant instant) : kind_(kind), instant_(instant) {}
    Kind kind_ = Kind::nothing;
    RouteListSnapshot routes_;
    Instant instant_{};
};

// What the table holds for an address, borrowed from the calling thread's snapshot: valid
// only inside the function given to RoutingTable::inspect_best_routes.
struct RouteLookupView {
    RouteLookup::Kind kind = RouteLookup::Kind::nothing;
    // The route list (routes only).
    const RouteList* routes = nullptr;
    // The query time-out (queried) or the no-route expiry (no route).
    Instant instant{};
};

class RoutingTable;
class RoutingTableWriteGuard;

// Exclusive editing handle for one subnet's route list. Dropping it adds the subnet to the
// table (from add_subnet, when the list is not empty) or removes it (when the list became
// empty).
class WriteGuard {
  public:
    WriteGuard(WriteGuard&&) noexcept;
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard();

    const Subnet& subnet() const noexcept { return subnet_; }
    // The list as it is now (including this guard's edits).
    RouteListSnapshot routes() const;

    // Runs edit once on a private copy of the list and publishes the copy; gives the edit's
    // flag. A subnet of the table whose list the edit empties leaves the table at once. On a
    // subnet that has left the table meanwhile, nothing runs and it gives false.
    template <class F>
    bool update_routes(F&& edit) {
        auto& f = edit;
        return update_routes_impl(RouteEdit(f));
    }
    // Selects neighbour's route (moves it first). Logs an error and changes nothing when no
    // entry has that neighbour.
    void set_selected(const Neighbour& neighbour);
    // Clears the selection.
    void unselect();

  private:
    friend class RoutingTable;
    WriteGuard(std::shared_ptr<detail::TableShared> table, std::shared_ptr<detail::SubnetSlot> slot,
               std::unique_lock<detail::SmallMutex> lock, std::shared_ptr<const RouteList> list,
               bool in_table);
    bool update_routes_impl(RouteEdit edit);
    // Publishes next as the subnet's list (in the table, or held until the subnet enters).
    void replace(std::shared_ptr<const RouteList> next);

    std::shared_ptr<detail::TableShared> table_;
    std::shared_ptr<detail::SubnetSlot> slot_;
    std::unique_lock<detail::SmallMutex> lock_;
    Subnet subnet_;
    std::shared_ptr<const RouteList> list_;
    bool in_table_;
    // Timers of a subnet not yet in the table start when it enters.
    std::optional<RouteTimers> pending_;
};

// Editing entry for one subnet yielded by RoutingTableWriteGuard::iter_mut: the same route
// operations as a WriteGuard. A list left empty is removed when the write guard is dropped.
class RouteListMut {
  public:
    const Subnet& subnet() const noexcept { return subnet_; }
    RouteListSnapshot routes() const;
    template <class F>
    bool update_routes(F&& edit) {
        auto& f = edit;
        return update_routes_impl(RouteEdit(f));
    }
    void set_selected(const Neighbour& neighbour);
    void unselect();

  private:
    friend class RoutingTableWriteGuard;
    RouteListMut(RoutingTableWriteGuard* guard, std::shared_ptr<detail::SubnetSlot> slot,
                 Subnet subnet)
        : guard_(guard), slot_(std::move(slot)), subnet_(std::move(subnet)) {}
    bool update_routes_impl(RouteEdit edit);

    RoutingTableWriteGuard* guard_;
    std::shared_ptr<detail::SubnetSlot> slot_;
    Subnet subnet_;
};

// A walk over every subnet with routes (dead-peer cleanup); one walk at a time. Each edit is
// published at once; subnets left empty leave the table when the guard is dropped.
class RoutingTableWriteGuard {
  public:
    RoutingTableWriteGuard(const RoutingTableWriteGuard&) = delete;
    RoutingTableWriteGuard& operator=(const RoutingTableWriteGuard&) = delete;
    ~RoutingTableWriteGuard();

    // Every subnet with routes, in table order.
    std::vector<RouteListMut> iter_mut();
    // The subnets with a route through one of these neighbours, in table order: what a dead
    // peer's cleanup has to touch, found without copying or publishing any other list.
    std::vector<RouteListMut> iter_mut_via(const std::vector<Neighbour>& neighbours);

  private:
    friend class RoutingTable;
    friend class RouteListMut;
    explicit RoutingTableWriteGuard(std::shared_ptr<detail::TableShared> table);

    std::shared_ptr<detail::TableShared> table_;
    std::unique_lock<std::mutex> walk_;
    std::vector<std::shared_ptr<detail::SubnetSlot>> emptied_;
};

// A consistent view of the set of subnets, taken at read(). Route lists are the newest.
class RoutingTableReadGuard {
  public:
    class Iter {
      public:
        // Each subnet with routes, with a snapshot of its list.
        std::vector<std::pair<Subnet, RouteListSnapshot>> routes() const;
        // Each queried subnet with its query time-out.
        std::vector<std::pair<Subnet, Instant>> queried() const;
        // Each no-route subnet with the expiry of that knowledge.
        std::vector<std::pair<Subnet, Instant>> no_route() const;

      private:
        friend class RoutingTableReadGuard;
        explicit Iter(const RoutingTableReadGuard* guard) : guard_(guard) {}
        const RoutingTableReadGuard* guard_;
    };

    // Walks every subnet in prefix order (network address, then prefix length).
    Iter iter() const { return Iter(this); }
    std::size_t size() const;

  private:
    friend class RoutingTable;
    explicit RoutingTableReadGuard(std::shared_ptr<const detail::TableSnapshot> snapshot)
        : snapshot_(std::move(snapshot)) {}
    std::vector<std::pair<Subnet, const detail::SubnetValue*>> sorted() const;
    std::shared_ptr<const detail::TableSnapshot> snapshot_;
};

class RoutingTable {
  public:
    // expired_routes receives the RouteKey of every route whose expiry passes (it should wait
    // for room in the router's expired-route-key channel, see ExpiredKeySink). Expiries and
    // queries run on clock.
    explicit RoutingTable(ExpiredKeySink<RouteKey> expired_routes,
                          const Timings& timings = default_timings(), TimeSource clock = {});

    // Exact match. An IPv4 subnet gives nothing.
    RouteLookup routes(const Subnet& subnet) const;
    // Longest-prefix match. An IPv4 address is fatal.
    RouteLookup best_routes(const Subnet::Address& address) const;
    RouteLookup best_routes(const boost::asio::ip::address_v6& address) const;
    // Longest-prefix match without taking a reference on the list: runs fn(const
    // RouteLookupView&) on what the thread's snapshot holds and gives what fn gives. For the
    // forwarding path; fn must not use any routing table.
    template <class F>
    auto inspect_best_routes(const boost::asio::ip::address_v6& address, F&& fn) const {
        using R = std::invoke_result_t<F&, const RouteLookupView&>;
        if constexpr (std::is_void_v<R>) {
            auto call = [&](const RouteLookupView& view) { fn(view); };
            inspect_impl(address, call);
        } else {
            std::optional<R> out;
            auto call = [&](const RouteLookupView& view) { out.emplace(fn(view)); };
            inspect_impl(address, call);
            return std::move(*out);
        }
    }
    // The selected route of the longest matching subnet, if it has one.
    std::optional<RouteEntry> selected_route(const Subnet::Address& address) const;
    std::optional<RouteEntry> selected_route(const boost::asio::ip::address_v6& address) const;

    // Editing handle of a subnet that has routes; nothing otherwise.
    std::optional<WriteGuard> routes_mut(const Subnet& subnet) const;
    // Editing handle over a new, empty list carrying shared_secret; the subnet enters the
    // table (replacing whatever was there) when the guard is dropped with routes in the list.
    WriteGuard add_subnet(const Subnet& subnet, SharedSecret shared_secret) const;
    // The same with a secret agreed when first needed.
    WriteGuard add_subnet(const Subnet& subnet, std::shared_ptr<const SubnetSecret> secret) const;
    // Records an outstanding route request until timeout (on an absent or no-route subnet):
    // queried until then, then no route for timings.no_route_expiry, then absent.
    void mark_queried(const Subnet& subnet, Instant timeout) const;
    // Drops every queried and no-route entry: what nobody could answer before may be answered
    // over a link that just came up. Returns how many went.
    std::size_t forget_unanswered() const;

    RoutingTableReadGuard read() const;
    RoutingTableWriteGuard write() const;

    const Timings& timings() const noexcept;
    // Route timers running (for tests and reports).
    std::size_t running_timers() const;
    // Takes this table's snapshots out of every thread's lookup cache; each thread loads the
    // current one at its next lookup. After a large release: a thread that last looked up
    // during a flood would otherwise keep the whole flooded table alive.
    void drop_cached_snapshots() const;

  private:
    void inspect_impl(const boost::asio::ip::address_v6& address,
                      detail::FunctionRef<void(const RouteLookupView&)> fn) const;

    std::shared_ptr<detail::TableShared> shared_;
};

}  // namespace ravelnet

#pragma once
// Routes of one subnet: one entry per neighbour, the selected one first, each with an expiry
// timer. A published list never changes: writers edit a private copy that replaces it, so a
// reader's snapshot stays as it was.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "ravelnet/crypto/keys.hpp"
#include "ravelnet/expiry_queue.hpp"
#include "ravelnet/metric.hpp"
#include "ravelnet/neighbour.hpp"
#include "ravelnet/routing_table/small_mutex.hpp"
#include "ravelnet/sequence_number.hpp"
#include "ravelnet/source_key.hpp"
#include "ravelnet/subnet.hpp"
#include "ravelnet/timings.hpp"

namespace ravelnet {

// One route: a subnet and the neighbour it was learned from. Equal when both are the same
// (the same link, not an equal-looking one).
struct RouteKey {
    Subnet subnet;
    Neighbour neighbour;

    friend bool operator==(const RouteKey&, const RouteKey&) = default;
};

struct RouteEntry {
    // The announced subnet and the router that originated it.
    SourceKey source;
    // The next hop.
    Neighbour neighbour;
    Metric metric;
    SeqNo seqno;
    // At most one entry of a list has it, and then it is the first.
    bool selected = false;
    Instant expires;

    RouteKey key() const { return RouteKey{source.subnet, neighbour}; }
};

namespace detail {

struct SubnetSlot;
// A query (or the no-route entry that follows it) of one subnet, named by the table's slot
// of that entry so that a late timer never touches a newer entry of the same subnet.
struct QueryTimer {
    std::shared_ptr<SubnetSlot> slot;
};
// A route's expiry: the subnet's slot (which holds the subnet, so the timer keeps no copy of
// it) and the neighbour.
struct RouteTimer {
    std::shared_ptr<SubnetSlot> slot;
    Neighbour neighbour;
};
using TableTimerKey = std::variant<QueryTimer, RouteTimer>;
using TableTimers = ExpiryQueue<TableTimerKey>;

}  // namespace detail

// The timer side of one route-list edit. Timers named during the edit are started, and the
// ones it replaced are stopped, only once the edited list is published; an edit that is
// thrown away starts nothing.
class RouteTimers {
  public:
    RouteTimers(detail::TableTimers* timers, std::shared_ptr<detail::SubnetSlot> slot)
        : timers_(timers), slot_(std::move(slot)) {}
    RouteTimers(const RouteTimers&) = delete;
    RouteTimers& operator=(const RouteTimers&) = delete;
    RouteTimers(RouteTimers&&) noexcept = default;
    RouteTimers& operator=(RouteTimers&&) noexcept = default;
    ~RouteTimers() { abandon(); }

    // A timer reporting the route through neighbour at expires.
    detail::TimerId start(const Neighbour& neighbour, Instant expires);
    void stop(detail::TimerId id);

    // Starts what was named and stops what was replaced (after the list is published).
    void commit();
    // Forgets the edit: timers named in it never run.
    void abandon();

  private:
    detail::TableTimers* timers_;
    std::shared_ptr<detail::SubnetSlot> slot_;
    std::vector<std::pair<detail::TimerId, Instant>> started_;
    std::vector<detail::TimerId> stopped_;
};

// The end-to-end key with the node that owns a subnet, agreed when it is first needed (the
// first data or message packet for the subnet). Announcing a subnet then costs a neighbour
// little: the agreement and the key schedule (some 2.5 KB and most of the time an update
// takes) are made only for subnets that carry traffic. Thread-safe; made once.
class SubnetSecret {
  public:
    // Agreed from the node's own key and the owner's public key on first use.
    SubnetSecret(std::shared_ptr<const SecretKey> own, const PublicKey& owner) : owner_(owner) {
        std::construct_at(&held_.own, std::move(own));
    }
    // Already known.
    explicit SubnetSecret(SharedSecret secret) : state_(State::agreed) {
        std::construct_at(&held_.secret, std::move(secret));
    }
    SubnetSecret(const SubnetSecret&) = delete;
    SubnetSecret& operator=(const SubnetSecret&) = delete;
    ~SubnetSecret();

    // The secret, agreed now if it was not yet; none when the owner's key gives none (a key
    // of low order), and then for good.
    std::optional<SharedSecret> get() const;
    // Whether it has been agreed (or found impossible).
    bool agreed() const noexcept {
        return state_.load(std::memory_order_acquire) != State::pending;
    }

  private:
    enum class State : std::uint8_t { pending, agreed, none };
    // The own key is needed only until the secret is agreed, and the secret only after: they
    // share their bytes (a hundred thousand learned subnets each hold one of the two).
    union Held {
        Held() {}
        ~Held() {}
        std::shared_ptr<const SecretKey> own;  // pending
        SharedSecret secret;                   // agreed
    };

    mutable std::atomic<State> state_{State::pending};
    mutable detail::SmallMutex mutex_;
    PublicKey owner_;
    mutable Held held_;
};

class RouteList;

// Editing handle to one entry of a list being edited: the fields are set through it; a new
// expiry goes through set_expires so that the entry's timer follows.
class RouteGuard {
  public:
    RouteEntry& operator*() const noexcept { return *entry_; }
    RouteEntry* operator->() const noexcept { return entry_; }

    // Stores the expiry and replaces the entry's timer with one for it.
    void set_expires(Instant expires, RouteTimers& timers);

  private:
    friend class RouteList;
    RouteGuard(RouteEntry* entry, detail::TimerId* timer) : entry_(entry), timer_(timer) {}
    RouteEntry* entry_;
    detail::TimerId* timer_;
};

class RouteList {
  private:
    struct Slot {
        detail::TimerId timer;
        RouteEntry entry;
    };

  public:
    class const_iterator {
      public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = RouteEntry;
        using difference_type = std::ptrdiff_t;
        using pointer = const RouteEntry*;
        using reference = const RouteEntry&;

        const_iterator() = default;
        reference operator*() const { return it_->entry; }
        pointer operator->() const { return &it_->entry; }
        const_iterator& operator++() {
            ++it_;
            return *this;
        }
        const_iterator operator++(int) {
            auto copy = *this;
            ++it_;
            return copy;
        }
        friend bool operator==(const const_iterator&, const const_iterator&) = default;

      private:
        friend class RouteList;
        using Base = boost::container::small_vector<Slot, 1>::const_iterator;
        explicit const_iterator(Base it) : it_(it) {}
        Base it_;
    };

    // An empty list for the node that owns the subnet.
    explicit RouteList(SharedSecret shared_secret)
        : secret_(std::make_shared<const SubnetSecret>(std::move(shared_secret))) {}
    explicit RouteList(std::shared_ptr<const SubnetSecret> secret) : secret_(std::move(secret)) {}

    // The key of end-to-end encryption with the subnet's owner, agreed on the first call
    // (every copy of the list shares it); none when the owner's key gives none.
    std::optional<SharedSecret> shared_secret() const { return secret_->get(); }
    const SubnetSecret& secret() const noexcept { return *secret_; }

    std::size_t size() const noexcept { return slots_.size(); }
    bool empty() const noexcept { return slots_.empty(); }
    // The i-th entry; past the end is fatal.
    const RouteEntry& operator[](std::size_t i) const;
    const_iterator begin() const { return const_iterator(slots_.begin()); }
    const_iterator end() const { return const_iterator(slots_.end()); }

    // The selected route: the first entry when its selected flag is set.
    const RouteEntry* selected() const {
        return !slots_.empty() && slots_.front().entry.selected ? &slots_.front().entry : nullptr;
    }
    const RouteEntry* find(const Neighbour& neighbour) const;

    // -- Editing (on a private copy, inside update_routes) --

    // Appends the entry with a timer for its expiry.
    void insert(RouteEntry entry, RouteTimers& timers);
    // Removes the entry of neighbour (the last entry takes its place) and stops its timer.
    void remove(const Neighbour& neighbour, RouteTimers& timers);
    RouteGuard at_mut(std::size_t i);
    std::optional<RouteGuard> find_mut(const Neighbour& neighbour);
    // Clears the first entry's flag, sets it on neighbour's entry and moves that one first.
    // False (and no change) when no entry has that neighbour.
    bool set_selected(const Neighbour& neighbour);
    // Clears the first entry's selected flag.
    void unselect();

    // Every timer of the list (to stop them when the list leaves the table).
    std::vector<detail::TimerId> timers() const;

  private:
    std::shared_ptr<const SubnetSecret> secret_;
    // Most subnets are reached through one neighbour: keep that entry in the list itself, so
    // that a lookup touches one allocation.
    boost::container::small_vector<Slot, 1> slots_;
};

// A reader's snapshot of a route list: it never changes under the reader.
using RouteListSnapshot = std::shared_ptr<const RouteList>;

}  // namespace ravelnet

template <>
struct std::hash<ravelnet::RouteKey> {
    std::size_t operator()(const ravelnet::RouteKey& k) const noexcept {
        return k.subnet.hash() * 31 ^ std::hash<ravelnet::Neighbour>{}(k.neighbour);
    }
};

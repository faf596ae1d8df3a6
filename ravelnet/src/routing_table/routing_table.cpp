#include "ravelnet/routing_table/routing_table.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "ravelnet/log.hpp"
#include "ravelnet/routing_table/atomic_shared_ptr.hpp"

namespace ravelnet {
namespace detail {

struct SubnetSlot {
    enum class Kind : std::uint8_t { routes, queried, no_route };

    SubnetSlot(Kind k, Subnet s, Instant at) : kind(k), subnet(std::move(s)), instant(at) {}

    // The small fields first: no padding between them (a slot per subnet adds up).
    const Kind kind;
    // Routes only. `edit` serialises writers of this subnet; `removed` (under `edit`) is set
    // when the subnet leaves the table (or is replaced), after which edits do nothing.
    bool removed = false;
    SmallMutex edit;
    // The subnet as it was given (host bits included).
    const Subnet subnet;
    // Query time-out (queried) or expiry (no route). A slot is named by its address: a query
    // timer holds its slot, so a newer entry of the subnet is another slot.
    const Instant instant;
};

namespace {

std::atomic<std::uint64_t> g_next_table_id{1};

PrefixKey key_of(const boost::asio::ip::address_v6& address, std::uint8_t len) {
    auto bytes = address.to_bytes();
    std::uint64_t hi = 0;
    std::uint64_t lo = 0;
    for (int i = 0; i < 8; ++i) {
        hi = hi << 8 | bytes[i];
        lo = lo << 8 | bytes[8 + i];
    }
    return PrefixKey::masked(hi, lo, len);
}

PrefixKey key_of(const Subnet& subnet) {
    return key_of(subnet.address().to_v6(), subnet.prefix_len());
}

// Each thread keeps the snapshots it used last, with the version they were loaded at, so that
// a lookup costs one shared atomic load when the table has not changed. The caches are known
// to a registry so that a table going away can take its snapshots out of every thread's
// cache: a snapshot holds route lists and so peer handles, which must not outlive the table
// in some idle thread. The cache's own lock is only ever contended by that.
struct CachedSnapshot {
    std::uint64_t table = 0;
    std::uint64_t version = 0;
    std::shared_ptr<const TableSnapshot> snapshot;
};
constexpr std::size_t kCachedTables = 4;

struct ThreadCache;
struct CacheRegistry {
    std::mutex mutex;
    std::vector<ThreadCache*> caches;
};
CacheRegistry& cache_registry() {
    static auto* registry = new CacheRegistry();  // outlives every thread's cache
    return *registry;
}

struct ThreadCache {
    ThreadCache() {
        std::lock_guard lock(cache_registry().mutex);
        cache_registry().caches.push_back(this);
    }
    ~ThreadCache() {
        {
            std::lock_guard lock(cache_registry().mutex);
            std::erase(cache_registry().caches, this);
        }
        std::array<CachedSnapshot, kCachedTables> dropped;
        std::lock_guard lock(mutex);
        dropped.swap(slots);
    }

    SmallMutex mutex;
    std::array<CachedSnapshot, kCachedTables> slots;
    std::size_t next = 0;
    // Owner thread only: a lookup of this thread holds the lock.
    bool inside = false;
};
thread_local ThreadCache t_cache;

// Takes a table's snapshots out of every thread's cache (a gone table's, or a live one's
// after a large release).
void forget_table(std::uint64_t table) {
    std::vector<std::shared_ptr<const TableSnapshot>> dropped;
    // Before the registry's lock: a thread's first use of its cache registers it.
    ThreadCache* const mine = &t_cache;
    {
        std::lock_guard registry(cache_registry().mutex);
        for (ThreadCache* cache : cache_registry().caches) {
            if (cache == mine && mine->inside) {
                continue;  // dropped from inside one of our own lookups: left for later
            }
            std::lock_guard lock(cache->mutex);
            for (auto& slot : cache->slots) {
                if (slot.table == table) {
                    dropped.push_back(std::move(slot.snapshot));
                    slot = CachedSnapshot{};
                }
            }
        }
    }
}

}  // namespace

struct TableShared {
    TableShared(ExpiredKeySink<RouteKey> expired_routes, const Timings& t, const TimeSource& c)
        : timings(t),
          clock(c),
          id(g_next_table_id.fetch_add(1)),
          current(TableSnapshot::empty()),
          published(current),
          sink(std::move(expired_routes)),
          timers([this](TableTimerKey& key, const TimerScope& scope) { fire(key, scope); }, c) {}

    // No timer fires once the last handle is gone, and no thread keeps its snapshots.
    ~TableShared() {
        timers.shutdown();
        forget_table(id);
    }

    // Runs fn on the published snapshot as this thread last saw it (reloaded when the table
    // changed). fn must not look anything up in a routing table itself.
    template <class F>
    decltype(auto) with_snapshot(F&& fn) const {
        ThreadCache& cache = t_cache;
        std::shared_ptr<const TableSnapshot> old;  // released after the lock
        std::lock_guard lock(cache.mutex);
        struct Inside {
            bool& flag;
            explicit Inside(bool& f) : flag(f) { flag = true; }
            ~Inside() { flag = false; }
        } inside(cache.inside);
        const std::uint64_t v = version.load(std::memory_order_acquire);
        CachedSnapshot* slot = nullptr;
        for (auto& c : cache.slots) {
            if (c.table == id) {
                slot = &c;
                break;
            }
        }
        if (slot == nullptr) {
            slot = &cache.slots[cache.next++ % kCachedTables];
            old = std::move(slot->snapshot);
            slot->table = id;
            slot->version = v;
            slot->snapshot = published.load();
        } else if (slot->version != v) {
            old = std::move(slot->snapshot);
            slot->version = v;
            slot->snapshot = published.load();
        }
        return fn(*slot->snapshot);
    }

    // Writer held. The snapshot is stored before the version moves, so a reader that sees a
    // version always loads a snapshot at least that new.
    void publish(std::shared_ptr<const TableSnapshot> next) {
        current = std::move(next);
        published.store(current);
        version.fetch_add(1, std::memory_order_release);
    }

    std::shared_ptr<SubnetSlot> new_slot(SubnetSlot::Kind kind, const Subnet& subnet, Instant at) {
        return std::make_shared<SubnetSlot>(kind, subnet, at);
    }

    // The subnet's published list; its lock held, so nobody else changes it meanwhile.
    std::shared_ptr<const RouteList> list_of(const SubnetSlot& slot) const {
        return with_snapshot([&](const TableSnapshot& snapshot) {
            const auto* value = snapshot.find(key_of(slot.subnet));
            RAVELNET_EXPECT(value != nullptr && value->slot.get() == &slot && value->list,
                            "A subnet with routes is in the table while its lock is held; qed");
            return value->list;
        });
    }

    // Subnet lock held: publishes the subnet's new list.
    void publish_list(const std::shared_ptr<SubnetSlot>& slot,
                      std::shared_ptr<const RouteList> list) {
        std::lock_guard lock(writer);
        publish(current->with(key_of(slot->subnet), SubnetValue{std::move(list), slot}));
    }

    // Subnet lock held: the subnet leaves the table.
    void remove(SubnetSlot& slot) {
        slot.removed = true;
        std::lock_guard lock(writer);
        publish(current->without(key_of(slot.subnet)));
    }

    // The new subnet's own lock held: it enters the table with list, replacing whatever is
    // there. A replaced route list leaves the table and its timers stop.
    void upsert(const std::shared_ptr<SubnetSlot>& slot, std::shared_ptr<const RouteList> list) {
        const PrefixKey key = key_of(slot->subnet);
        for (;;) {
            // The old subnet's lock comes before the writer: find it first, then check.
            std::shared_ptr<SubnetSlot> old = with_snapshot([&](const TableSnapshot& snapshot) {
                const auto* value = snapshot.find(key);
                return value != nullptr && value->list ? value->slot : nullptr;
            });
            std::unique_lock<SmallMutex> old_lock;
            if (old) {
                old_lock = std::unique_lock(old->edit);
            }
            std::unique_lock writer_lock(writer);
            const auto* value = current->find(key);
            std::shared_ptr<SubnetSlot> now;
            std::shared_ptr<const RouteList> old_list;
            if (value != nullptr && value->list) {
                now = value->slot;
                old_list = value->list;
            }
            if (now != old) {
                continue;  // changed while we were not looking
            }
            if (old) {
                old->removed = true;
            }
            publish(current->with(key, SubnetValue{std::move(list), slot}));
            writer_lock.unlock();
            if (old_list) {
                for (auto id : old_list->timers()) {
                    timers.disarm(id);
                }
            }
            return;
        }
    }

    void fire(TableTimerKey& key, const TimerScope& scope) {
        if (auto* route = std::get_if<RouteTimer>(&key)) {
            log::debug({{"route.subnet", route->slot->subnet}},
                       "Expired route entry for route key");
            if (!sink(RouteKey{route->slot->subnet, route->neighbour}, scope)) {
                log::error("Failed to send expired route key on cleanup channel");
            }
            return;
        }
        const auto& query = std::get<QueryTimer>(key);
        std::lock_guard lock(writer);
        const PrefixKey k = key_of(query.slot->subnet);
        const auto* cur = current->find(k);
        if (cur == nullptr || cur->slot != query.slot) {
            return;
        }
        if (cur->slot->kind == SubnetSlot::Kind::queried) {
            // The query timed out: there is no route, for a while.
            const Instant expiry = clock.now() + timings.no_route_expiry;
            auto next = new_slot(SubnetSlot::Kind::no_route, cur->slot->subnet, expiry);
            publish(current->with(k, SubnetValue{nullptr, next}));
            timers.arm(expiry, QueryTimer{std::move(next)});
        } else if (cur->slot->kind == SubnetSlot::Kind::no_route) {
            publish(current->without(k));
        }
    }

    const Timings timings;
    const TimeSource clock;
    const std::uint64_t id;

    // One walk over all subnets at a time.
    std::mutex walk;
    std::mutex writer;
    // Writer only: the snapshot last published.
    std::shared_ptr<const TableSnapshot> current;
    AtomicSharedPtr<const TableSnapshot> published;
    std::atomic<std::uint64_t> version{0};

    ExpiredKeySink<RouteKey> sink;
    // Last, so that its thread stops before anything it touches goes.
    TableTimers timers;
};

}  // namespace detail

namespace {

using detail::SubnetSlot;
using detail::SubnetValue;

RouteLookup lookup_of(const SubnetValue& value) {
    if (value.list) {
        return RouteLookup::of_routes(value.list);
    }
    if (value.slot->kind == SubnetSlot::Kind::queried) {
        return RouteLookup::of_queried(value.slot->instant);
    }
    return RouteLookup::of_no_route(value.slot->instant);
}

void require_v6(const Subnet& subnet) {
    RAVELNET_EXPECT(subnet.is_v6(), "IP v4 addresses are not supported");
}

std::vector<std::pair<Subnet, const SubnetValue*>> sorted_values(
    const detail::TableSnapshot& snapshot) {
    std::vector<std::pair<detail::PrefixKey, const SubnetValue*>> items;
    items.reserve(snapshot.size());
    snapshot.for_each([&](const detail::PrefixKey& k, const SubnetValue& v) {
        RAVELNET_EXPECT(k.len <= 128, "Routing table contains valid subnets");
        items.emplace_back(k, &v);
    });
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<Subnet, const SubnetValue*>> out;
    out.reserve(items.size());
    for (const auto& [k, v] : items) {
        out.emplace_back(v->slot->subnet, v);
    }
    return out;
}

}  // namespace

// -- WriteGuard --

WriteGuard::WriteGuard(std::shared_ptr<detail::TableShared> table,
                       std::shared_ptr<detail::SubnetSlot> slot,
                       std::unique_lock<detail::SmallMutex> lock,
                       std::shared_ptr<const RouteList> list, bool in_table)
    : table_(std::move(table)),
      slot_(std::move(slot)),
      lock_(std::move(lock)),
      subnet_(slot_->subnet),
      list_(std::move(list)),
      in_table_(in_table) {
    if (!in_table_) {
        pending_.emplace(&table_->timers, slot_);
    }
}

WriteGuard::WriteGuard(WriteGuard&& other) noexcept
    : table_(std::move(other.table_)),
      slot_(std::move(other.slot_)),
      lock_(std::move(other.lock_)),
      subnet_(other.subnet_),
      list_(std::move(other.list_)),
      in_table_(other.in_table_),
      pending_(std::move(other.pending_)) {
    other.pending_.reset();
}

WriteGuard::~WriteGuard() {
    if (!table_) {
        return;
    }
    if (in_table_) {
        if (list_->empty() && !slot_->removed) {
            table_->remove(*slot_);
        }
        return;
    }
    if (list_->empty()) {
        pending_->abandon();
        return;
    }
    table_->upsert(slot_, list_);
    lock_.unlock();
    pending_->commit();
}

RouteListSnapshot WriteGuard::routes() const {
    return list_;
}

void WriteGuard::replace(std::shared_ptr<const RouteList> next) {
    list_ = std::move(next);
    if (in_table_) {
        table_->publish_list(slot_, list_);
    }
}

bool WriteGuard::update_routes_impl(RouteEdit edit) {
    if (slot_->removed) {
        return false;
    }
    RouteList copy = *list_;
    if (!in_table_) {
        bool result = edit(copy, *pending_);
        list_ = std::make_shared<const RouteList>(std::move(copy));
        return result;
    }
    RouteTimers timers(&table_->timers, slot_);
    bool result = edit(copy, timers);
    replace(std::make_shared<const RouteList>(std::move(copy)));
    timers.commit();
    if (list_->empty()) {
        // No routes left: the subnet leaves the table at once.
        table_->remove(*slot_);
    }
    return result;
}

void WriteGuard::set_selected(const Neighbour& neighbour) {
    if (slot_->removed) {
        return;
    }
    RouteList copy = *list_;
    if (!copy.set_selected(neighbour)) {
        log::error("Failed to select route entry with given route key, no such entry");
        return;
    }
    replace(std::make_shared<const RouteList>(std::move(copy)));
}

void WriteGuard::unselect() {
    if (slot_->removed) {
        return;
    }
    RouteList copy = *list_;
    copy.unselect();
    replace(std::make_shared<const RouteList>(std::move(copy)));
}

// -- RouteListMut / RoutingTableWriteGuard --

RouteListSnapshot RouteListMut::routes() const {
    std::lock_guard lock(slot_->edit);
    if (slot_->removed) {
        return nullptr;
    }
    return guard_->table_->list_of(*slot_);
}

bool RouteListMut::update_routes_impl(RouteEdit edit) {
    std::lock_guard lock(slot_->edit);
    if (slot_->removed) {
        return false;
    }
    auto& table = *guard_->table_;
    RouteList copy = *table.list_of(*slot_);
    RouteTimers timers(&table.timers, slot_);
    bool result = edit(copy, timers);
    const bool empty = copy.empty();
    table.publish_list(slot_, std::make_shared<const RouteList>(std::move(copy)));
    timers.commit();
    if (empty) {
        guard_->emptied_.push_back(slot_);
    }
    return result;
}

void RouteListMut::set_selected(const Neighbour& neighbour) {
    std::lock_guard lock(slot_->edit);
    if (slot_->removed) {
        return;
    }
    RouteList copy = *guard_->table_->list_of(*slot_);
    if (!copy.set_selected(neighbour)) {
        log::error("Failed to select route entry with given route key, no such entry");
        return;
    }
    guard_->table_->publish_list(slot_, std::make_shared<const RouteList>(std::move(copy)));
}

void RouteListMut::unselect() {
    std::lock_guard lock(slot_->edit);
    if (slot_->removed) {
        return;
    }
    RouteList copy = *guard_->table_->list_of(*slot_);
    copy.unselect();
    guard_->table_->publish_list(slot_, std::make_shared<const RouteList>(std::move(copy)));
}

RoutingTableWriteGuard::RoutingTableWriteGuard(std::shared_ptr<detail::TableShared> table)
    : table_(std::move(table)), walk_(table_->walk) {}

RoutingTableWriteGuard::~RoutingTableWriteGuard() {
    for (const auto& slot : emptied_) {
        std::lock_guard lock(slot->edit);
        if (!slot->removed && table_->list_of(*slot)->empty()) {
            table_->remove(*slot);
        }
    }
}

std::vector<RouteListMut> RoutingTableWriteGuard::iter_mut() {
    std::vector<RouteListMut> out;
    auto snapshot = table_->published.load();
    for (const auto& [subnet, value] : sorted_values(*snapshot)) {
        if (value->list) {
            out.push_back(RouteListMut(this, value->slot, subnet));
        }
    }
    return out;
}

std::vector<RouteListMut> RoutingTableWriteGuard::iter_mut_via(
    const std::vector<Neighbour>& neighbours) {
    std::vector<RouteListMut> out;
    if (neighbours.empty()) {
        return out;
    }
    auto snapshot = table_->published.load();
    std::vector<std::pair<detail::PrefixKey, const SubnetValue*>> hits;
    snapshot->for_each([&](const detail::PrefixKey& k, const SubnetValue& v) {
        if (!v.list) {
            return;
        }
        for (const auto& peer : neighbours) {
            if (v.list->find(peer) != nullptr) {
                hits.emplace_back(k, &v);
                return;
            }
        }
    });
    std::sort(hits.begin(), hits.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    out.reserve(hits.size());
    for (const auto& [k, v] : hits) {
        out.push_back(RouteListMut(this, v->slot, v->slot->subnet));
    }
    return out;
}

// -- RoutingTableReadGuard --

std::vector<std::pair<Subnet, const detail::SubnetValue*>> RoutingTableReadGuard::sorted() const {
    return sorted_values(*snapshot_);
}

std::size_t RoutingTableReadGuard::size() const {
    return snapshot_->size();
}

std::vector<std::pair<Subnet, RouteListSnapshot>> RoutingTableReadGuard::Iter::routes() const {
    std::vector<std::pair<Subnet, RouteListSnapshot>> out;
    for (const auto& [subnet, value] : guard_->sorted()) {
        if (value->list) {
            out.emplace_back(subnet, value->list);
        }
    }
    return out;
}

std::vector<std::pair<Subnet, Instant>> RoutingTableReadGuard::Iter::queried() const {
    std::vector<std::pair<Subnet, Instant>> out;
    for (const auto& [subnet, value] : guard_->sorted()) {
        if (!value->list && value->slot->kind == SubnetSlot::Kind::queried) {
            out.emplace_back(subnet, value->slot->instant);
        }
    }
    return out;
}

std::vector<std::pair<Subnet, Instant>> RoutingTableReadGuard::Iter::no_route() const {
    std::vector<std::pair<Subnet, Instant>> out;
    for (const auto& [subnet, value] : guard_->sorted()) {
        if (!value->list && value->slot->kind == SubnetSlot::Kind::no_route) {
            out.emplace_back(subnet, value->slot->instant);
        }
    }
    return out;
}

// -- RoutingTable --

RoutingTable::RoutingTable(ExpiredKeySink<RouteKey> expired_routes, const Timings& timings,
                           TimeSource clock)
    : shared_(std::make_shared<detail::TableShared>(std::move(expired_routes), timings, clock)) {}

const Timings& RoutingTable::timings() const noexcept {
    return shared_->timings;
}

std::size_t RoutingTable::running_timers() const {
    return shared_->timers.armed_count();
}

void RoutingTable::drop_cached_snapshots() const {
    detail::forget_table(shared_->id);
}

RouteLookup RoutingTable::routes(const Subnet& subnet) const {
    if (!subnet.is_v6()) {
        return {};
    }
    return shared_->with_snapshot([&](const detail::TableSnapshot& snapshot) {
        const auto* entry = snapshot.find(detail::key_of(subnet));
        return entry != nullptr ? lookup_of(*entry) : RouteLookup{};
    });
}

RouteLookup RoutingTable::best_routes(const boost::asio::ip::address_v6& address) const {
    const auto k = detail::key_of(address, 128);
    return shared_->with_snapshot([&](const detail::TableSnapshot& snapshot) {
        auto entry = snapshot.longest_match_shared(k.hi, k.lo);
        if (entry == nullptr) {
            return RouteLookup{};
        }
        if (entry->list) {
            // The list lives as long as the map's leaf that holds it, so the handle counts on
            // the leaf: touching the list's own count cost a cache miss per lookup.
            const RouteList* list = entry->list.get();
            return RouteLookup::of_routes(RouteListSnapshot(std::move(entry), list));
        }
        return lookup_of(*entry);
    });
}

void RoutingTable::inspect_impl(const boost::asio::ip::address_v6& address,
                                detail::FunctionRef<void(const RouteLookupView&)> fn) const {
    const auto k = detail::key_of(address, 128);
    shared_->with_snapshot([&](const detail::TableSnapshot& snapshot) {
        const auto* value = snapshot.longest_match(k.hi, k.lo, nullptr);
        if (value == nullptr) {
            fn(RouteLookupView{});
        } else if (value->list) {
            fn(RouteLookupView{RouteLookup::Kind::routes, value->list.get(), {}});
        } else {
            fn(RouteLookupView{value->slot->kind == SubnetSlot::Kind::queried
                                   ? RouteLookup::Kind::queried
                                   : RouteLookup::Kind::no_route,
                               nullptr, value->slot->instant});
        }
    });
}

RouteLookup RoutingTable::best_routes(const Subnet::Address& address) const {
    RAVELNET_EXPECT(address.is_v6(), "Only IPv6 is supported currently");
    return best_routes(address.to_v6());
}

std::optional<RouteEntry> RoutingTable::selected_route(
    const boost::asio::ip::address_v6& address) const {
    auto found = best_routes(address);
    if (!found.is_routes()) {
        return std::nullopt;
    }
    if (const RouteEntry* selected = found.routes()->selected()) {
        return *selected;
    }
    return std::nullopt;
}

std::optional<RouteEntry> RoutingTable::selected_route(const Subnet::Address& address) const {
    RAVELNET_EXPECT(address.is_v6(), "Only IPv6 is supported currently");
    return selected_route(address.to_v6());
}

std::optional<WriteGuard> RoutingTable::routes_mut(const Subnet& subnet) const {
    require_v6(subnet);
    const auto key = detail::key_of(subnet);
    for (;;) {
        std::shared_ptr<SubnetSlot> slot;
        slot = shared_->with_snapshot([&](const detail::TableSnapshot& snapshot) {
            const auto* found = snapshot.find(key);
            return found != nullptr && found->list ? found->slot : nullptr;
        });
        if (!slot) {
            return std::nullopt;
        }
        std::unique_lock lock(slot->edit);
        if (!slot->removed) {
            auto list = shared_->list_of(*slot);
            return WriteGuard(shared_, std::move(slot), std::move(lock), std::move(list), true);
        }
        // It left the table after we found it; the snapshot without it is published already.
    }
}

WriteGuard RoutingTable::add_subnet(const Subnet& subnet, SharedSecret shared_secret) const {
    return add_subnet(subnet, std::make_shared<const SubnetSecret>(std::move(shared_secret)));
}

WriteGuard RoutingTable::add_subnet(const Subnet& subnet,
                                    std::shared_ptr<const SubnetSecret> secret) const {
    require_v6(subnet);
    auto slot = shared_->new_slot(SubnetSlot::Kind::routes, subnet, Instant{});
    auto list = std::make_shared<const RouteList>(std::move(secret));
    std::unique_lock lock(slot->edit);
    return WriteGuard(shared_, std::move(slot), std::move(lock), std::move(list), false);
}

void RoutingTable::mark_queried(const Subnet& subnet, Instant timeout) const {
    require_v6(subnet);
    const auto key = detail::key_of(subnet);
    std::lock_guard writer(shared_->writer);
    const auto* cur = shared_->current->find(key);
    if (cur != nullptr && (cur->list || cur->slot->kind != SubnetSlot::Kind::no_route)) {
        // Routes or an outstanding query: nothing to record.
        return;
    }
    auto slot = shared_->new_slot(SubnetSlot::Kind::queried, subnet, timeout);
    shared_->publish(shared_->current->with(key, SubnetValue{nullptr, slot}));
    shared_->timers.arm(timeout, detail::QueryTimer{std::move(slot)});
}

std::size_t RoutingTable::forget_unanswered() const {
    std::lock_guard writer(shared_->writer);
    std::vector<detail::PrefixKey> keys;
    shared_->current->for_each([&](const detail::PrefixKey& key, const SubnetValue& value) {
        if (!value.list) {
            keys.push_back(key);
        }
    });
    if (keys.empty()) {
        return 0;
    }
    auto next = shared_->current;
    for (const auto& key : keys) {
        next = next->without(key);
    }
    // Their timers find the serials gone and do nothing.
    shared_->publish(std::move(next));
    return keys.size();
}

RoutingTableReadGuard RoutingTable::read() const {
    return RoutingTableReadGuard(shared_->published.load());
}

RoutingTableWriteGuard RoutingTable::write() const {
    return RoutingTableWriteGuard(shared_);
}

}  // namespace ravelnet

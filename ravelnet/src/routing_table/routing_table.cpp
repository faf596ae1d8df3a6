#include "ravelnet/routing_table/routing_table.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "ravelnet/log.hpp"
#include "ravelnet/routing_table/atomic_shared_ptr.hpp"

namespace ravelnet {
namespace detail {

struct SubnetEntry {
    enum class Kind : std::uint8_t { routes, queried, no_route };

    SubnetEntry(Kind k, Subnet s, Instant at, std::uint64_t n)
        : kind(k), subnet(std::move(s)), instant(at), serial(n) {}

    // Routes only. What a lookup reads comes first, in the entry's first cache line.
    AtomicSharedPtr<const RouteList> list;
    const Kind kind;
    // `edit` serialises writers of this subnet; `removed` (under `edit`) is set when the entry
    // leaves the table, after which edits do nothing.
    bool removed = false;
    std::mutex edit;

    // The subnet as it was given (host bits included).
    const Subnet subnet;
    // Query time-out (queried) or expiry (no route).
    const Instant instant;
    // Names this entry among all entries the table ever held.
    const std::uint64_t serial;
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
// a lookup costs one shared atomic load when the table has not changed.
struct CachedSnapshot {
    std::uint64_t table = 0;
    std::uint64_t version = 0;
    std::shared_ptr<const TableSnapshot> snapshot;
};
constexpr std::size_t kCachedTables = 4;
thread_local std::array<CachedSnapshot, kCachedTables> t_cache;
thread_local std::size_t t_next_slot = 0;

}  // namespace

struct TableShared {
    TableShared(ExpiredKeySink<RouteKey> expired_routes, const Timings& t)
        : timings(t),
          id(g_next_table_id.fetch_add(1)),
          current(TableSnapshot::empty()),
          published(current),
          sink(std::move(expired_routes)),
          timers([this](TableTimerKey& key, const TimerScope& scope) { fire(key, scope); }) {}

    // No timer fires once the last handle is gone.
    ~TableShared() { timers.shutdown(); }

    // The published snapshot as this thread last saw it, reloaded when the table changed.
    // The reference stays valid until this thread asks again.
    const TableSnapshot& snapshot() const {
        const std::uint64_t v = version.load();
        for (auto& c : t_cache) {
            if (c.table == id) {
                if (c.version != v) {
                    c.snapshot = published.load();
                    c.version = v;
                }
                return *c.snapshot;
            }
        }
        auto& c = t_cache[t_next_slot++ % kCachedTables];
        c.table = id;
        c.version = v;
        c.snapshot = published.load();
        return *c.snapshot;
    }

    // Writer held. The snapshot is stored before the version moves, so a reader that sees a
    // version always loads a snapshot at least that new.
    void publish(std::shared_ptr<const TableSnapshot> next) {
        current = std::move(next);
        published.store(current);
        version.fetch_add(1, std::memory_order_release);
    }

    std::shared_ptr<SubnetEntry> new_entry(SubnetEntry::Kind kind, const Subnet& subnet,
                                           Instant at) {
        return std::make_shared<SubnetEntry>(kind, subnet, at, next_serial.fetch_add(1));
    }

    // Writer held: puts entry under its subnet, replacing whatever is there. A replaced route
    // list leaves the table, and its timers stop.
    void upsert(const std::shared_ptr<SubnetEntry>& entry) {
        PrefixKey key = key_of(entry->subnet);
        std::vector<TimerId> stop;
        std::unique_lock<std::mutex> old_lock;
        if (const auto* old = current->find(key);
            old != nullptr && *old != entry && (*old)->kind == SubnetEntry::Kind::routes) {
            old_lock = std::unique_lock((*old)->edit);
            (*old)->removed = true;
            stop = (*old)->list.load()->timers();
        }
        publish(current->with(key, entry));
        if (old_lock) {
            old_lock.unlock();
        }
        for (auto id : stop) {
            timers.disarm(id);
        }
    }

    // Writer held: removes a routes entry whose list is empty, unless it was replaced, removed
    // or given routes again meanwhile.
    void delete_if_empty(const std::shared_ptr<SubnetEntry>& entry) {
        PrefixKey key = key_of(entry->subnet);
        const auto* cur = current->find(key);
        if (cur == nullptr || *cur != entry) {
            return;
        }
        std::lock_guard lock(entry->edit);
        if (entry->removed || !entry->list.load()->empty()) {
            return;
        }
        entry->removed = true;
        publish(current->without(key));
    }

    void fire(TableTimerKey& key, const TimerScope& scope) {
        if (auto* route = std::get_if<RouteKey>(&key)) {
            log::debug({{"route.subnet", route->subnet}}, "Expired route entry for route key");
            if (!sink(*route, scope)) {
                log::error("Failed to send expired route key on cleanup channel");
            }
            return;
        }
        const auto& query = std::get<QueryTimer>(key);
        std::lock_guard lock(writer);
        PrefixKey k = key_of(query.subnet);
        const auto* cur = current->find(k);
        if (cur == nullptr || (*cur)->serial != query.serial) {
            return;
        }
        if ((*cur)->kind == SubnetEntry::Kind::queried) {
            // The query timed out: there is no route, for a while.
            Instant expiry = Clock::now() + timings.no_route_expiry;
            auto next = new_entry(SubnetEntry::Kind::no_route, (*cur)->subnet, expiry);
            std::uint64_t serial = next->serial;
            publish(current->with(k, std::move(next)));
            timers.arm(expiry, QueryTimer{query.subnet, serial});
        } else if ((*cur)->kind == SubnetEntry::Kind::no_route) {
            publish(current->without(k));
        }
    }

    const Timings timings;
    const std::uint64_t id;
    std::atomic<std::uint64_t> next_serial{1};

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

using detail::SubnetEntry;

RouteLookup lookup_of(const std::shared_ptr<SubnetEntry>& entry) {
    switch (entry->kind) {
        case SubnetEntry::Kind::routes:
            return RouteLookup::of_routes(entry->list.load());
        case SubnetEntry::Kind::queried:
            return RouteLookup::of_queried(entry->instant);
        case SubnetEntry::Kind::no_route:
            return RouteLookup::of_no_route(entry->instant);
    }
    return {};
}

void require_v6(const Subnet& subnet) {
    RAVELNET_EXPECT(subnet.is_v6(), "IP v4 addresses are not supported");
}

// Edits one list under its subnet's lock (held by the caller): a private copy, published.
bool edit_list(SubnetEntry& entry, RouteTimers& timers, RouteEdit edit) {
    if (entry.removed) {
        return false;
    }
    RouteList copy = *entry.list.load();
    bool result = edit(copy, timers);
    entry.list.store(std::make_shared<const RouteList>(std::move(copy)));
    return result;
}

void select_in(SubnetEntry& entry, const Peer& neighbour) {
    if (entry.removed) {
        return;
    }
    RouteList copy = *entry.list.load();
    if (!copy.set_selected(neighbour)) {
        log::error("Failed to select route entry with given route key, no such entry");
        return;
    }
    entry.list.store(std::make_shared<const RouteList>(std::move(copy)));
}

void unselect_in(SubnetEntry& entry) {
    if (entry.removed) {
        return;
    }
    RouteList copy = *entry.list.load();
    copy.unselect();
    entry.list.store(std::make_shared<const RouteList>(std::move(copy)));
}

std::vector<std::pair<Subnet, std::shared_ptr<SubnetEntry>>> sorted_entries(
    const detail::TableSnapshot& snapshot) {
    std::vector<std::pair<detail::PrefixKey, std::shared_ptr<SubnetEntry>>> items;
    items.reserve(snapshot.size());
    snapshot.for_each([&](const detail::PrefixKey& k, const std::shared_ptr<SubnetEntry>& e) {
        RAVELNET_EXPECT(k.len <= 128, "Routing table contains valid subnets");
        items.emplace_back(k, e);
    });
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<Subnet, std::shared_ptr<SubnetEntry>>> out;
    out.reserve(items.size());
    for (auto& [k, e] : items) {
        out.emplace_back(e->subnet, std::move(e));
    }
    return out;
}

}  // namespace

// -- WriteGuard --

WriteGuard::WriteGuard(std::shared_ptr<detail::TableShared> table,
                       std::shared_ptr<detail::SubnetEntry> entry,
                       std::unique_lock<std::mutex> lock, Subnet subnet, bool in_table)
    : table_(std::move(table)),
      entry_(std::move(entry)),
      lock_(std::move(lock)),
      subnet_(std::move(subnet)),
      in_table_(in_table) {
    if (!in_table_) {
        pending_.emplace(&table_->timers, subnet_);
    }
}

WriteGuard::WriteGuard(WriteGuard&& other) noexcept
    : table_(std::move(other.table_)),
      entry_(std::move(other.entry_)),
      lock_(std::move(other.lock_)),
      subnet_(other.subnet_),
      in_table_(other.in_table_),
      pending_(std::move(other.pending_)) {
    other.pending_.reset();
}

WriteGuard::~WriteGuard() {
    if (!table_) {
        return;
    }
    const bool empty = entry_->list.load()->empty();
    const bool removed = entry_->removed;
    // The writer comes before a subnet's lock: let go of ours first.
    lock_.unlock();
    if (in_table_) {
        if (empty && !removed) {
            std::lock_guard writer(table_->writer);
            table_->delete_if_empty(entry_);
        }
        return;
    }
    if (empty) {
        pending_->abandon();
        return;
    }
    {
        std::lock_guard writer(table_->writer);
        table_->upsert(entry_);
    }
    pending_->commit();
}

RouteListSnapshot WriteGuard::routes() const {
    return entry_->list.load();
}

bool WriteGuard::update_routes_impl(RouteEdit edit) {
    if (!in_table_) {
        return edit_list(*entry_, *pending_, edit);
    }
    RouteTimers timers(&table_->timers, subnet_);
    bool result = edit_list(*entry_, timers, edit);
    timers.commit();
    return result;
}

void WriteGuard::set_selected(const Peer& neighbour) {
    select_in(*entry_, neighbour);
}

void WriteGuard::unselect() {
    unselect_in(*entry_);
}

// -- RouteListMut / RoutingTableWriteGuard --

RouteListSnapshot RouteListMut::routes() const {
    return entry_->list.load();
}

bool RouteListMut::update_routes_impl(RouteEdit edit) {
    std::lock_guard lock(entry_->edit);
    RouteTimers timers(&guard_->table_->timers, subnet_);
    bool result = edit_list(*entry_, timers, edit);
    timers.commit();
    if (!entry_->removed && entry_->list.load()->empty()) {
        guard_->emptied_.push_back(entry_);
    }
    return result;
}

void RouteListMut::set_selected(const Peer& neighbour) {
    std::lock_guard lock(entry_->edit);
    select_in(*entry_, neighbour);
}

void RouteListMut::unselect() {
    std::lock_guard lock(entry_->edit);
    unselect_in(*entry_);
}

RoutingTableWriteGuard::RoutingTableWriteGuard(std::shared_ptr<detail::TableShared> table)
    : table_(std::move(table)), writer_(table_->writer) {}

RoutingTableWriteGuard::~RoutingTableWriteGuard() {
    for (const auto& entry : emptied_) {
        table_->delete_if_empty(entry);
    }
}

std::vector<RouteListMut> RoutingTableWriteGuard::iter_mut() {
    std::vector<RouteListMut> out;
    for (auto& [subnet, entry] : sorted_entries(*table_->current)) {
        if (entry->kind == SubnetEntry::Kind::routes) {
            out.push_back(RouteListMut(this, std::move(entry), subnet));
        }
    }
    return out;
}

// -- RoutingTableReadGuard --

std::vector<std::pair<Subnet, const detail::SubnetEntry*>> RoutingTableReadGuard::sorted() const {
    std::vector<std::pair<Subnet, const detail::SubnetEntry*>> out;
    for (auto& [subnet, entry] : sorted_entries(*snapshot_)) {
        out.emplace_back(subnet, entry.get());
    }
    return out;
}

std::size_t RoutingTableReadGuard::size() const {
    return snapshot_->size();
}

std::vector<std::pair<Subnet, RouteListSnapshot>> RoutingTableReadGuard::Iter::routes() const {
    std::vector<std::pair<Subnet, RouteListSnapshot>> out;
    for (const auto& [subnet, entry] : guard_->sorted()) {
        if (entry->kind == SubnetEntry::Kind::routes) {
            out.emplace_back(subnet, entry->list.load());
        }
    }
    return out;
}

std::vector<std::pair<Subnet, Instant>> RoutingTableReadGuard::Iter::queried() const {
    std::vector<std::pair<Subnet, Instant>> out;
    for (const auto& [subnet, entry] : guard_->sorted()) {
        if (entry->kind == SubnetEntry::Kind::queried) {
            out.emplace_back(subnet, entry->instant);
        }
    }
    return out;
}

std::vector<std::pair<Subnet, Instant>> RoutingTableReadGuard::Iter::no_route() const {
    std::vector<std::pair<Subnet, Instant>> out;
    for (const auto& [subnet, entry] : guard_->sorted()) {
        if (entry->kind == SubnetEntry::Kind::no_route) {
            out.emplace_back(subnet, entry->instant);
        }
    }
    return out;
}

// -- RoutingTable --

RoutingTable::RoutingTable(ExpiredKeySink<RouteKey> expired_routes, const Timings& timings)
    : shared_(std::make_shared<detail::TableShared>(std::move(expired_routes), timings)) {}

const Timings& RoutingTable::timings() const noexcept {
    return shared_->timings;
}

std::size_t RoutingTable::running_timers() const {
    return shared_->timers.armed_count();
}

RouteLookup RoutingTable::routes(const Subnet& subnet) const {
    if (!subnet.is_v6()) {
        return {};
    }
    const auto* entry = shared_->snapshot().find(detail::key_of(subnet));
    return entry != nullptr ? lookup_of(*entry) : RouteLookup{};
}

RouteLookup RoutingTable::best_routes(const boost::asio::ip::address_v6& address) const {
    const auto k = detail::key_of(address, 128);
    const auto* entry = shared_->snapshot().longest_match(k.hi, k.lo, nullptr);
    return entry != nullptr ? lookup_of(*entry) : RouteLookup{};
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
        std::shared_ptr<SubnetEntry> entry;
        {
            const auto* found = shared_->snapshot().find(key);
            if (found == nullptr || (*found)->kind != SubnetEntry::Kind::routes) {
                return std::nullopt;
            }
            entry = *found;
        }
        std::unique_lock lock(entry->edit);
        if (!entry->removed) {
            return WriteGuard(shared_, std::move(entry), std::move(lock), subnet, true);
        }
        // It left the table after we found it; the snapshot without it is published already.
    }
}

WriteGuard RoutingTable::add_subnet(const Subnet& subnet, SharedSecret shared_secret) const {
    require_v6(subnet);
    auto entry = shared_->new_entry(SubnetEntry::Kind::routes, subnet, Instant{});
    entry->list.store(std::make_shared<const RouteList>(std::move(shared_secret)));
    std::unique_lock lock(entry->edit);
    return WriteGuard(shared_, std::move(entry), std::move(lock), subnet, false);
}

void RoutingTable::mark_queried(const Subnet& subnet, Instant timeout) const {
    require_v6(subnet);
    const auto key = detail::key_of(subnet);
    std::lock_guard writer(shared_->writer);
    const auto* cur = shared_->current->find(key);
    if (cur != nullptr && (*cur)->kind != SubnetEntry::Kind::no_route) {
        // Routes or an outstanding query: nothing to record.
        return;
    }
    auto entry = shared_->new_entry(SubnetEntry::Kind::queried, subnet, timeout);
    std::uint64_t serial = entry->serial;
    shared_->publish(shared_->current->with(key, std::move(entry)));
    shared_->timers.arm(timeout, detail::QueryTimer{subnet, serial});
}

RoutingTableReadGuard RoutingTable::read() const {
    return RoutingTableReadGuard(shared_->published.load());
}

RoutingTableWriteGuard RoutingTable::write() const {
    return RoutingTableWriteGuard(shared_);
}

}  // namespace ravelnet

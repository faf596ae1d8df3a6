/*
 * Holds one subnet's routes as slots, each pairing an entry with the id of its expiry timer, and
 * the subnet's secret, which is worked out on first use. Edits run on a copy of the list and only
 * note timer changes in RouteTimers. Once the new list is published, commit carries those changes
 * out; abandon drops them if the list is never used. The selected entry, if there is one, sits in
 * the first slot.
 */
#include "ravelnet/routing_table/route_list.hpp"

#include <algorithm>
#include <memory>

namespace ravelnet {

SubnetSecret::~SubnetSecret() {
    switch (state_.load(std::memory_order_acquire)) {
        case State::pending:
            std::destroy_at(&held_.own);
            break;
        case State::agreed:
            std::destroy_at(&held_.secret);
            break;
        case State::none:
            break;
    }
}

// The first caller runs the key agreement under the mutex; later callers find the state settled
// and skip the lock.
std::optional<SharedSecret> SubnetSecret::get() const {
    State state = state_.load(std::memory_order_acquire);
    if (state == State::pending) {
        std::lock_guard lock(mutex_);
        state = state_.load(std::memory_order_relaxed);
        if (state == State::pending) {
            auto agreed = held_.own->shared_secret(owner_);
            // The key must go before the secret is built, as state_ allows for only one live
            // member of held_.
            std::destroy_at(&held_.own);
            if (agreed) {
                std::construct_at(&held_.secret, std::move(*agreed));
                state = State::agreed;
            } else {
                // A failed agreement is final: later calls return nullopt without trying again.
                state = State::none;
            }
            // Pairs with the acquire load above, so a thread that sees agreed also sees the
            // finished secret.
            state_.store(state, std::memory_order_release);
        }
    }
    if (state == State::agreed) {
        return held_.secret;
    }
    return std::nullopt;
}

detail::TimerId RouteTimers::start(const Neighbour& neighbour, Instant expires) {
    detail::TimerId id = timers_->reserve(detail::RouteTimer{slot_, neighbour});
    started_.emplace_back(id, expires);
    return id;
}

void RouteTimers::stop(detail::TimerId id) {
    if (id.valid()) {
        stopped_.push_back(id);
    }
}

void RouteTimers::commit() {
    // Starts come before stops: two set_expires calls in one edit put the first new id in both
    // lists, and it must end up disarmed.
    for (const auto& [id, expires] : started_) {
        timers_->start(id, expires);
    }
    for (const auto& id : stopped_) {
        timers_->disarm(id);
    }
    started_.clear();
    stopped_.clear();
}

// Ids noted by stop are left alone, so their timers keep running.
void RouteTimers::abandon() {
    for (const auto& [id, expires] : started_) {
        timers_->disarm(id);
    }
    started_.clear();
    stopped_.clear();
}

void RouteGuard::set_expires(Instant expires, RouteTimers& timers) {
    entry_->expires = expires;
    detail::TimerId next = timers.start(entry_->neighbour, expires);
    timers.stop(*timer_);
    *timer_ = next;
}

const RouteEntry& RouteList::operator[](std::size_t i) const {
    RAVELNET_EXPECT(i < slots_.size(), "Route list index is in bounds");
    return slots_[i].entry;
}

const RouteEntry* RouteList::find(const Neighbour& neighbour) const {
    for (const auto& slot : slots_) {
        if (slot.entry.neighbour == neighbour) {
            return &slot.entry;
        }
    }
    return nullptr;
}

// Does not check for an entry of the same neighbour; find would return only the first.
void RouteList::insert(RouteEntry entry, RouteTimers& timers) {
    detail::TimerId timer = timers.start(entry.neighbour, entry.expires);
    slots_.push_back(Slot{timer, std::move(entry)});
}

void RouteList::remove(const Neighbour& neighbour, RouteTimers& timers) {
    auto it = std::find_if(slots_.begin(), slots_.end(),
                           [&](const Slot& s) { return s.entry.neighbour == neighbour; });
    if (it == slots_.end()) {
        return;
    }
    timers.stop(it->timer);
    // The last entry takes the removed one's place (a removed first entry leaves the list
    // without a selection until the router selects again).
    if (it != slots_.end() - 1) {
        *it = std::move(slots_.back());
    }
    slots_.pop_back();
}

RouteGuard RouteList::at_mut(std::size_t i) {
    RAVELNET_EXPECT(i < slots_.size(), "Route list index is in bounds");
    return RouteGuard(&slots_[i].entry, &slots_[i].timer);
}

std::optional<RouteGuard> RouteList::find_mut(const Neighbour& neighbour) {
    for (auto& slot : slots_) {
        if (slot.entry.neighbour == neighbour) {
            return RouteGuard(&slot.entry, &slot.timer);
        }
    }
    return std::nullopt;
}

bool RouteList::set_selected(const Neighbour& neighbour) {
    auto it = std::find_if(slots_.begin(), slots_.end(),
                           [&](const Slot& s) { return s.entry.neighbour == neighbour; });
    if (it == slots_.end()) {
        return false;
    }
    // Clearing only the front is enough because no other slot is ever selected. It comes first so
    // that reselecting the front keeps it selected. Selecting C in A, B, C gives C, B, A.
    slots_.front().entry.selected = false;
    it->entry.selected = true;
    std::iter_swap(slots_.begin(), it);
    return true;
}

void RouteList::unselect() {
    if (!slots_.empty()) {
        slots_.front().entry.selected = false;
    }
}

std::vector<detail::TimerId> RouteList::timers() const {
    std::vector<detail::TimerId> ids;
    ids.reserve(slots_.size());
    for (const auto& slot : slots_) {
        ids.push_back(slot.timer);
    }
    return ids;
}

}  // namespace ravelnet

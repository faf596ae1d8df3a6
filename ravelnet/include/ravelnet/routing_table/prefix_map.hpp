#pragma once
// An immutable map from IPv6 prefixes to values with exact and longest-prefix match.
// Changes give a new map that shares all untouched parts with the old one, so publishing a
// change costs a few hundred pointer copies instead of a copy of the table.
//
// Layout: prefixes are hashed (length and network address); the top 6 bits of the hash pick
// one of 64 middle nodes, the next 6 bits one of its 64 leaves, and a leaf is a small hash
// table without free slots: its items grouped by bucket, with the start of every bucket. A
// change copies the root, one middle node and one leaf. Longest-prefix match probes once per
// prefix length present in the map, longest first.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace ravelnet::detail {

// A network prefix as two 64-bit halves (host bits cleared) and a length 0..128.
struct PrefixKey {
    std::uint64_t hi = 0;
    std::uint64_t lo = 0;
    std::uint8_t len = 0;

    // Clears the bits past len.
    static PrefixKey masked(std::uint64_t hi, std::uint64_t lo, std::uint8_t len) {
        PrefixKey k{hi, lo, len};
        if (len < 64) {
            k.hi = len == 0 ? 0 : hi & (~std::uint64_t{0} << (64 - len));
            k.lo = 0;
        } else if (len < 128) {
            k.lo = len == 64 ? 0 : lo & (~std::uint64_t{0} << (128 - len));
        }
        return k;
    }
    friend bool operator==(const PrefixKey&, const PrefixKey&) = default;
    friend bool operator<(const PrefixKey& a, const PrefixKey& b) {
        if (a.hi != b.hi) {
            return a.hi < b.hi;
        }
        if (a.lo != b.lo) {
            return a.lo < b.lo;
        }
        return a.len < b.len;
    }
    std::uint64_t hash() const noexcept {
        std::uint64_t h = hi * 0x9E3779B97F4A7C15ULL;
        h ^= std::rotl(lo * 0xC2B2AE3D27D4EB4FULL, 31);
        h ^= std::uint64_t{len} * 0x165667B19E3779F9ULL;
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 33;
        h *= 0xc4ceb9fe1a85ec53ULL;
        h ^= h >> 33;
        return h;
    }
};

template <class V>
class PrefixMap {
  public:
    using Ptr = std::shared_ptr<const PrefixMap>;

    static Ptr empty() { return std::make_shared<const PrefixMap>(Private{}); }

    struct Private {};
    explicit PrefixMap(Private) {}

    std::size_t size() const noexcept { return size_; }

    const V* find(const PrefixKey& key) const { return find_hashed(key, key.hash()); }

    // The value of the longest prefix containing the address, and that prefix.
    const V* longest_match(std::uint64_t hi, std::uint64_t lo, PrefixKey* matched) const {
        for (std::uint8_t len : lengths_) {
            PrefixKey k = PrefixKey::masked(hi, lo, len);
            if (const V* v = find_hashed(k, k.hash())) {
                if (matched != nullptr) {
                    *matched = k;
                }
                return v;
            }
        }
        return nullptr;
    }

    // As longest_match, but the value comes shared: the pointer keeps the part of the map that
    // holds it alive, so it outlives this map. Its count is the leaf's, one of a few thousand
    // that stay in cache, rather than one of the value's own in a cold line per entry.
    std::shared_ptr<const V> longest_match_shared(std::uint64_t hi, std::uint64_t lo) const {
        for (std::uint8_t len : lengths_) {
            PrefixKey k = PrefixKey::masked(hi, lo, len);
            const std::uint64_t h = k.hash();
            if (const Leaf* leaf = leaf_of(h)) {
                if (const V* v = find_in(*leaf, k, h)) {
                    return std::shared_ptr<const V>(leaf->items, v);
                }
            }
        }
        return nullptr;
    }

    // A map with key set to value (replacing any value it had).
    Ptr with(const PrefixKey& key, V value) const {
        auto next = std::make_shared<PrefixMap>(*this);
        std::uint64_t h = key.hash();
        Mid mid = mids_[h >> 58] ? *mids_[h >> 58] : Mid{};
        Leaf& leaf = mid.leaves[(h >> 52) & 63];
        bool added = leaf_with(leaf, key, h, std::move(value));
        next->mids_[h >> 58] = std::make_shared<const Mid>(std::move(mid));
        if (added) {
            ++next->size_;
            if (next->len_count_[key.len]++ == 0) {
                next->rebuild_lengths();
            }
        }
        return next;
    }

    // A map without key (the same contents when it is absent).
    Ptr without(const PrefixKey& key) const {
        std::uint64_t h = key.hash();
        if (find_hashed(key, h) == nullptr) {
            return std::make_shared<PrefixMap>(*this);
        }
        auto next = std::make_shared<PrefixMap>(*this);
        Mid mid = *mids_[h >> 58];
        Leaf& leaf = mid.leaves[(h >> 52) & 63];
        leaf_without(leaf, key);
        next->mids_[h >> 58] = std::make_shared<const Mid>(std::move(mid));
        --next->size_;
        if (--next->len_count_[key.len] == 0) {
            next->rebuild_lengths();
        }
        return next;
    }

    // fn(const PrefixKey&, const V&) for every entry, in hash order.
    template <class Fn>
    void for_each(Fn&& fn) const {
        for (const auto& mid : mids_) {
            if (!mid) {
                continue;
            }
            for (const Leaf& leaf : mid->leaves) {
                for (std::uint32_t i = 0; i < leaf.count; ++i) {
                    const Item& item = leaf.items[i];
                    fn(item.key, item.value);
                }
            }
        }
    }

    // Bytes this map holds that no other version shares at most (all nodes counted once).
    std::size_t memory_bytes() const {
        std::size_t n = sizeof(PrefixMap);
        for (const auto& mid : mids_) {
            if (mid) {
                n += sizeof(Mid) + 16;
                for (const Leaf& leaf : mid->leaves) {
                    if (leaf.count != 0) {
                        n += leaf.count * sizeof(Item) + (leaf.mask + 2) * sizeof(std::uint32_t) +
                             32;
                    }
                }
            }
        }
        return n;
    }

  private:
    struct Item {
        PrefixKey key;
        V value{};
    };
    // Every item is in use: bucket b (the hash's low bits) holds items [starts[b],
    // starts[b + 1]). A leaf is rebuilt on every change anyway, so it is built exactly to size:
    // no free slots, which were most of what a route cost the map.
    struct Leaf {
        std::shared_ptr<Item[]> items;
        std::shared_ptr<std::uint32_t[]> starts;
        std::uint32_t count = 0;
        std::uint32_t mask = 0;  // buckets - 1
    };
    struct Mid {
        std::array<Leaf, 64> leaves;
    };

    const Leaf* leaf_of(std::uint64_t h) const {
        const Mid* mid = mids_[h >> 58].get();
        if (mid == nullptr) {
            return nullptr;
        }
        const Leaf& leaf = mid->leaves[(h >> 52) & 63];
        return leaf.count == 0 ? nullptr : &leaf;
    }

    static const V* find_in(const Leaf& leaf, const PrefixKey& key, std::uint64_t h) {
        const std::uint32_t b = static_cast<std::uint32_t>(h) & leaf.mask;
        const Item* items = leaf.items.get();
        for (std::uint32_t i = leaf.starts[b], end = leaf.starts[b + 1]; i < end; ++i) {
            if (items[i].key == key) {
                return &items[i].value;
            }
        }
        return nullptr;
    }

    const V* find_hashed(const PrefixKey& key, std::uint64_t h) const {
        const Leaf* leaf = leaf_of(h);
        return leaf == nullptr ? nullptr : find_in(*leaf, key, h);
    }

    // The leaf with old's items other than key, and (key, *value) when value is given.
    static Leaf rebuild(const Leaf& old, const PrefixKey& key, V* value) {
        std::uint32_t count = value != nullptr ? 1 : 0;
        for (std::uint32_t i = 0; i < old.count; ++i) {
            if (!(old.items[i].key == key)) {
                ++count;
            }
        }
        Leaf leaf;
        if (count == 0) {
            return leaf;
        }
        const std::uint32_t buckets = std::bit_ceil(count);
        leaf.count = count;
        leaf.mask = buckets - 1;
        auto bucket = [&](const PrefixKey& k) {
            return static_cast<std::uint32_t>(k.hash()) & leaf.mask;
        };
        // Counts per bucket, then the end of each bucket; placing each item at its bucket's
        // end minus one leaves every entry at its bucket's start.
        auto starts = std::make_shared<std::uint32_t[]>(buckets + 1);
        for (std::uint32_t i = 0; i < old.count; ++i) {
            if (!(old.items[i].key == key)) {
                ++starts[bucket(old.items[i].key)];
            }
        }
        if (value != nullptr) {
            ++starts[bucket(key)];
        }
        for (std::uint32_t b = 1; b < buckets; ++b) {
            starts[b] += starts[b - 1];
        }
        starts[buckets] = count;
        auto items = std::make_shared<Item[]>(count);
        for (std::uint32_t i = 0; i < old.count; ++i) {
            const Item& item = old.items[i];
            if (!(item.key == key)) {
                items[--starts[bucket(item.key)]] = item;
            }
        }
        if (value != nullptr) {
            Item& item = items[--starts[bucket(key)]];
            item.key = key;
            item.value = std::move(*value);
        }
        leaf.items = std::move(items);
        leaf.starts = std::move(starts);
        return leaf;
    }

    // Rebuilds the leaf (copy-on-write) with key set; true when the key is new.
    static bool leaf_with(Leaf& leaf, const PrefixKey& key, std::uint64_t, V value) {
        bool present = false;
        for (std::uint32_t i = 0; i < leaf.count; ++i) {
            if (leaf.items[i].key == key) {
                present = true;
            }
        }
        leaf = rebuild(leaf, key, &value);
        return !present;
    }

    static void leaf_without(Leaf& leaf, const PrefixKey& key) {
        leaf = rebuild(leaf, key, nullptr);
    }

    void rebuild_lengths() {
        lengths_.clear();
        for (int len = 128; len >= 0; --len) {
            if (len_count_[len] != 0) {
                lengths_.push_back(static_cast<std::uint8_t>(len));
            }
        }
    }

    std::array<std::shared_ptr<const Mid>, 64> mids_{};
    std::array<std::uint32_t, 129> len_count_{};
    std::vector<std::uint8_t> lengths_;
    std::size_t size_ = 0;
};

}  // namespace ravelnet::detail

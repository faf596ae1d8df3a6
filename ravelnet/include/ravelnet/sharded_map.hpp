#pragma once
// A concurrent hash map split into shards, each with its own lock: a call locks only the
// shard of its key, so tasks working on different keys rarely meet. Sweeps lock one shard at
// a time.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace ravelnet {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class ShardedMap {
  public:
    using Map = std::unordered_map<K, V, Hash, Eq>;

    // Four shards per hardware thread, rounded up to a power of two.
    static std::size_t default_shard_count() {
        std::size_t n = std::max<std::size_t>(1, std::thread::hardware_concurrency()) * 4;
        std::size_t p = 1;
        while (p < n) {
            p <<= 1;
        }
        return p;
    }

    explicit ShardedMap(std::size_t shards = default_shard_count())
        : mask_(round_up(shards) - 1), shards_(std::make_unique<Shard[]>(mask_ + 1)) {}

    ShardedMap(const ShardedMap&) = delete;
    ShardedMap& operator=(const ShardedMap&) = delete;

    std::size_t shard_count() const noexcept { return mask_ + 1; }

    // Runs fn(V&) on the key's value, creating it with make() first when absent, under the
    // shard's write lock. Returns what fn returns.
    template <class Make, class Fn>
    decltype(auto) upsert_with(const K& key, Make&& make, Fn&& fn) {
        Shard& s = shard(key);
        std::unique_lock lock(s.mutex);
        auto it = s.map.find(key);
        if (it == s.map.end()) {
            it = s.map.emplace(key, make()).first;
        }
        return fn(it->second);
    }

    // Runs fn(V&) on the key's value under the shard's write lock; nothing when absent.
    template <class Fn>
    bool modify(const K& key, Fn&& fn) {
        Shard& s = shard(key);
        std::unique_lock lock(s.mutex);
        auto it = s.map.find(key);
        if (it == s.map.end()) {
            return false;
        }
        fn(it->second);
        return true;
    }

    // Stores value under key, replacing any previous value.
    void insert_or_assign(const K& key, V value) {
        Shard& s = shard(key);
        std::unique_lock lock(s.mutex);
        s.map.insert_or_assign(key, std::move(value));
    }

    // Runs fn(const V&) on the key's value under the shard's read lock; nothing when absent.
    template <class Fn>
    auto read(const K& key, Fn&& fn) const
        -> std::optional<std::decay_t<std::invoke_result_t<Fn, const V&>>> {
        const Shard& s = shard(key);
        std::shared_lock lock(s.mutex);
        auto it = s.map.find(key);
        if (it == s.map.end()) {
            return std::nullopt;
        }
        return fn(it->second);
    }

    std::optional<V> get(const K& key) const {
        return read(key, [](const V& v) { return v; });
    }

    bool erase(const K& key) {
        Shard& s = shard(key);
        std::unique_lock lock(s.mutex);
        return s.map.erase(key) > 0;
    }

    // Removes every entry for which pred(key, value) holds, one shard at a time. The values
    // are destroyed after the shard's lock is released.
    template <class Pred>
    std::size_t remove_if(Pred&& pred) {
        std::size_t removed = 0;
        for (std::size_t i = 0; i <= mask_; ++i) {
            Map dropped;
            {
                std::unique_lock lock(shards_[i].mutex);
                auto& map = shards_[i].map;
                for (auto it = map.begin(); it != map.end();) {
                    if (pred(it->first, it->second)) {
                        dropped.insert(map.extract(it++));
                    } else {
                        ++it;
                    }
                }
            }
            removed += dropped.size();
        }
        return removed;
    }

    // Gives each shard's storage back when it holds fewer entries than it has room for.
    void shrink_to_fit() {
        for (std::size_t i = 0; i <= mask_; ++i) {
            std::unique_lock lock(shards_[i].mutex);
            shards_[i].map.rehash(0);
        }
    }

    std::size_t size() const {
        std::size_t n = 0;
        for (std::size_t i = 0; i <= mask_; ++i) {
            std::shared_lock lock(shards_[i].mutex);
            n += shards_[i].map.size();
        }
        return n;
    }

    // Room for entries without growing: the sum of the shards' bucket counts.
    std::size_t capacity() const {
        std::size_t n = 0;
        for (std::size_t i = 0; i <= mask_; ++i) {
            std::shared_lock lock(shards_[i].mutex);
            n += shards_[i].map.bucket_count();
        }
        return n;
    }

  private:
    struct alignas(64) Shard {
        mutable std::shared_mutex mutex;
        Map map;
    };

    static std::size_t round_up(std::size_t n) {
        std::size_t p = 1;
        while (p < n) {
            p <<= 1;
        }
        return p;
    }

    // The low bits pick the bucket inside a shard; take the shard from the high bits so the
    // two choices stay independent.
    std::size_t index(const K& key) const {
        std::size_t h = Hash{}(key);
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 33;
        return h & mask_;
    }
    Shard& shard(const K& key) { return shards_[index(key)]; }
    const Shard& shard(const K& key) const { return shards_[index(key)]; }

    std::size_t mask_;
    std::unique_ptr<Shard[]> shards_;
};

}  // namespace ravelnet

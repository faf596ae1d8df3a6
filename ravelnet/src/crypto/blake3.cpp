// BLAKE3, written from the published algorithm (default hash mode only).
//
// Input is split into 1024-byte chunks of sixteen 64-byte blocks; each chunk is compressed into a
// chaining value, and chaining values are merged pairwise into a binary tree whose root is
// compressed once more (with the ROOT flag) for every 64 bytes of output. The hasher keeps the
// chaining values of completed subtrees on a stack; a completed chunk is only merged once more
// input follows it, because the last chunk (or parent) must be finalized as the root instead.
//
// Whole chunks are hashed straight from the caller's input in complete subtrees; on x86-64
// with AVX2 eight chunks or parents at a time, in the lanes of 256-bit vectors
// (blake3_avx2.cpp).
#include "ravelnet/crypto/blake3.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "crypto/blake3_impl.hpp"

namespace ravelnet {
namespace detail::blake3 {

namespace {

inline void g(std::uint32_t* s, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
    s[a] = s[a] + s[b] + x;
    s[d] = std::rotr(s[d] ^ s[a], 16);
    s[c] = s[c] + s[d];
    s[b] = std::rotr(s[b] ^ s[c], 12);
    s[a] = s[a] + s[b] + y;
    s[d] = std::rotr(s[d] ^ s[a], 8);
    s[c] = s[c] + s[d];
    s[b] = std::rotr(s[b] ^ s[c], 7);
}

template <std::size_t R>
inline void round_fn(std::uint32_t* s, const std::uint32_t* m) {
    constexpr auto& o = kSchedule[R];
    // Columns, then diagonals.
    g(s, 0, 4, 8, 12, m[o[0]], m[o[1]]);
    g(s, 1, 5, 9, 13, m[o[2]], m[o[3]]);
    g(s, 2, 6, 10, 14, m[o[4]], m[o[5]]);
    g(s, 3, 7, 11, 15, m[o[6]], m[o[7]]);
    g(s, 0, 5, 10, 15, m[o[8]], m[o[9]]);
    g(s, 1, 6, 11, 12, m[o[10]], m[o[11]]);
    g(s, 2, 7, 8, 13, m[o[12]], m[o[13]]);
    g(s, 3, 4, 9, 14, m[o[14]], m[o[15]]);
}

void compress_rounds(std::uint32_t* s, const Words& cv, const std::uint32_t* m,
                     std::uint64_t counter, std::uint32_t block_len, std::uint32_t flags) {
    for (int i = 0; i < 8; ++i) {
        s[i] = cv[i];
    }
    s[8] = kIv[0];
    s[9] = kIv[1];
    s[10] = kIv[2];
    s[11] = kIv[3];
    s[12] = static_cast<std::uint32_t>(counter);
    s[13] = static_cast<std::uint32_t>(counter >> 32);
    s[14] = block_len;
    s[15] = flags;
    round_fn<0>(s, m);
    round_fn<1>(s, m);
    round_fn<2>(s, m);
    round_fn<3>(s, m);
    round_fn<4>(s, m);
    round_fn<5>(s, m);
    round_fn<6>(s, m);
}

}  // namespace

void load_block(const std::uint8_t* bytes, std::uint32_t* m) noexcept {
    for (int i = 0; i < 16; ++i) {
        m[i] = load32(bytes + 4 * i);
    }
}

void compress_in_place(Words& cv, const std::uint32_t* m, std::uint64_t counter,
                       std::uint32_t block_len, std::uint32_t flags) noexcept {
    std::uint32_t s[16];
    compress_rounds(s, cv, m, counter, block_len, flags);
    for (int i = 0; i < 8; ++i) {
        cv[i] = s[i] ^ s[i + 8];
    }
}

void compress_xof(const Words& cv, const std::uint32_t* m, std::uint64_t counter,
                  std::uint32_t block_len, std::uint32_t flags, std::uint8_t* out) noexcept {
    std::uint32_t s[16];
    compress_rounds(s, cv, m, counter, block_len, flags);
    for (int i = 0; i < 8; ++i) {
        store32(out + 4 * i, s[i] ^ s[i + 8]);
        store32(out + 32 + 4 * i, s[i + 8] ^ cv[i]);
    }
}

void hash_many_portable(const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks,
                        std::uint64_t counter, bool increment, std::uint32_t flags,
                        std::uint32_t flags_start, std::uint32_t flags_end, Words* out) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        Words cv = kIv;
        std::uint32_t m[16];
        for (std::size_t b = 0; b < blocks; ++b) {
            std::uint32_t block_flags = flags;
            if (b == 0) {
                block_flags |= flags_start;
            }
            if (b + 1 == blocks) {
                block_flags |= flags_end;
            }
            load_block(inputs[i] + b * Blake3Hasher::kBlockLen, m);
            compress_in_place(cv, m, counter + (increment ? i : 0), Blake3Hasher::kBlockLen,
                              block_flags);
        }
        out[i] = cv;
    }
}

namespace {

using HashManyFn = void (*)(const std::uint8_t* const*, std::size_t, std::size_t, std::uint64_t,
                            bool, std::uint32_t, std::uint32_t, std::uint32_t, Words*) noexcept;

HashManyFn pick_hash_many() noexcept {
#if RAVELNET_BLAKE3_AVX2
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) {
        return hash_many_avx2;
    }
#endif
    return hash_many_portable;
}

HashManyFn hash_many() noexcept {
    static const HashManyFn fn = pick_hash_many();
    return fn;
}

// Whole chunks are hashed in complete subtrees of up to this many chunks: their chunks, and
// then each level of their parents, go through hash_many together.
constexpr unsigned kMaxSubtreeLevel = 6;
constexpr std::size_t kMaxSubtreeChunks = std::size_t{1} << kMaxSubtreeLevel;

// The chaining value of the complete subtree over `chunks` (a power of two) whole chunks at
// `input`, the first with chunk counter `counter`.
Words hash_subtree(const std::uint8_t* input, std::size_t chunks, std::uint64_t counter) noexcept {
    const HashManyFn fn = hash_many();
    const std::uint8_t* inputs[kMaxSubtreeChunks];
    Words cvs[kMaxSubtreeChunks];
    for (std::size_t i = 0; i < chunks; ++i) {
        inputs[i] = input + i * Blake3Hasher::kChunkLen;
    }
    fn(inputs, chunks, kBlocksPerChunk, counter, true, 0, kChunkStart, kChunkEnd, cvs);
    std::uint8_t parents[kMaxSubtreeChunks / 2][Blake3Hasher::kBlockLen];
    for (std::size_t n = chunks; n > 1; n /= 2) {
        for (std::size_t i = 0; i < n / 2; ++i) {
            for (std::size_t w = 0; w < 8; ++w) {
                store32(parents[i] + 4 * w, cvs[2 * i][w]);
                store32(parents[i] + 32 + 4 * w, cvs[2 * i + 1][w]);
            }
            inputs[i] = parents[i];
        }
        fn(inputs, n / 2, 1, 0, false, kParent, 0, 0, cvs);
    }
    return cvs[0];
}

// What the last block of a chunk or a parent node produces: compressed once more as a
// chaining value, or repeatedly with the ROOT flag for the output bytes.
struct Output {
    Words cv;
    std::uint32_t block[16];
    std::uint64_t counter;
    std::uint32_t block_len;
    std::uint32_t flags;

    Words chaining_value() const noexcept {
        Words out = cv;
        compress_in_place(out, block, counter, block_len, flags);
        return out;
    }

    void root_bytes(std::span<std::uint8_t> out) const noexcept {
        std::uint64_t block_counter = 0;
        std::uint8_t wide[64];
        while (!out.empty()) {
            compress_xof(cv, block, block_counter, block_len, flags | kRoot, wide);
            const std::size_t take = std::min(out.size(), sizeof wide);
            std::memcpy(out.data(), wide, take);
            out = out.subspan(take);
            ++block_counter;
        }
    }
};

Output parent_output(const Words& left, const Words& right) noexcept {
    Output o;
    o.cv = kIv;
    std::copy(left.begin(), left.end(), o.block);
    std::copy(right.begin(), right.end(), o.block + 8);
    o.counter = 0;
    o.block_len = Blake3Hasher::kBlockLen;
    o.flags = kParent;
    return o;
}

}  // namespace
}  // namespace detail::blake3

using namespace detail::blake3;

Blake3Hasher::Blake3Hasher() noexcept {
    reset();
}

void Blake3Hasher::reset() noexcept {
    chunk_.cv = kIv;
    chunk_.chunk_counter = 0;
    chunk_.buf.fill(0);
    chunk_.buf_len = 0;
    chunk_.blocks_compressed = 0;
    cv_stack_len_ = 0;
}

void Blake3Hasher::push_cv(const std::array<std::uint32_t, 8>& cv, std::uint64_t total_chunks,
                           unsigned level) noexcept {
    // The stack holds one subtree per set bit of the chunk count. Adding a subtree of 2^level
    // chunks at a count that is a multiple of it carries like binary addition: every further
    // trailing zero bit of the new count closes one larger subtree.
    Words new_cv = cv;
    std::uint64_t t = total_chunks >> level;
    while ((t & 1) == 0) {
        new_cv = parent_output(cv_stack_[--cv_stack_len_], new_cv).chaining_value();
        t >>= 1;
    }
    cv_stack_[cv_stack_len_++] = new_cv;
}

Blake3Hasher& Blake3Hasher::update(std::span<const std::uint8_t> input) noexcept {
    const std::uint8_t* in = input.data();
    std::size_t len = input.size();
    while (len > 0) {
        if (chunk_.len() == kChunkLen) {
            // More input follows, so the full chunk is not the root.
            Output o{chunk_.cv,
                     {},
                     chunk_.chunk_counter,
                     kBlockLen,
                     kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0u)};
            load_block(chunk_.buf.data(), o.block);
            const std::uint64_t total = chunk_.chunk_counter + 1;
            push_cv(o.chaining_value(), total, 0);
            chunk_.cv = kIv;
            chunk_.chunk_counter = total;
            chunk_.buf.fill(0);
            chunk_.buf_len = 0;
            chunk_.blocks_compressed = 0;
        }
        if (chunk_.len() == 0 && len > kChunkLen) {
            // Whole chunks straight from the input, as the largest complete subtree that starts
            // here; at least one byte stays for the chunk state, so none of it is the root.
            unsigned level = kMaxSubtreeLevel;
            std::size_t chunks = kMaxSubtreeChunks;
            while (chunks > 1 &&
                   (chunk_.chunk_counter % chunks != 0 || len <= chunks * kChunkLen)) {
                chunks /= 2;
                --level;
            }
            push_cv(hash_subtree(in, chunks, chunk_.chunk_counter), chunk_.chunk_counter + chunks,
                    level);
            chunk_.chunk_counter += chunks;
            in += chunks * kChunkLen;
            len -= chunks * kChunkLen;
            continue;
        }
        // Fill the current chunk block by block, keeping the last block buffered.
        std::size_t take = std::min(kChunkLen - chunk_.len(), len);
        len -= take;
        while (take > 0) {
            if (chunk_.buf_len == kBlockLen) {
                std::uint32_t m[16];
                load_block(chunk_.buf.data(), m);
                compress_in_place(chunk_.cv, m, chunk_.chunk_counter, kBlockLen,
                                  chunk_.blocks_compressed == 0 ? kChunkStart : 0u);
                ++chunk_.blocks_compressed;
                chunk_.buf.fill(0);
                chunk_.buf_len = 0;
            }
            if (chunk_.buf_len == 0 && take > kBlockLen) {
                std::uint32_t m[16];
                load_block(in, m);
                compress_in_place(chunk_.cv, m, chunk_.chunk_counter, kBlockLen,
                                  chunk_.blocks_compressed == 0 ? kChunkStart : 0u);
                ++chunk_.blocks_compressed;
                in += kBlockLen;
                take -= kBlockLen;
                continue;
            }
            const std::size_t n = std::min<std::size_t>(kBlockLen - chunk_.buf_len, take);
            std::memcpy(chunk_.buf.data() + chunk_.buf_len, in, n);
            chunk_.buf_len = static_cast<std::uint8_t>(chunk_.buf_len + n);
            in += n;
            take -= n;
        }
    }
    return *this;
}

void Blake3Hasher::finalize_xof(std::span<std::uint8_t> out) const noexcept {
    Output o{chunk_.cv,
             {},
             chunk_.chunk_counter,
             chunk_.buf_len,
             kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0u)};
    load_block(chunk_.buf.data(), o.block);
    for (std::size_t i = cv_stack_len_; i > 0; --i) {
        o = parent_output(cv_stack_[i - 1], o.chaining_value());
    }
    o.root_bytes(out);
}

Blake3Hasher::Hash Blake3Hasher::finalize() const noexcept {
    Hash h;
    finalize_xof(h);
    return h;
}

Blake3Hasher::Hash blake3_hash(std::span<const std::uint8_t> input) noexcept {
    return Blake3Hasher().update(input).finalize();
}

void blake3_xof(std::span<const std::uint8_t> input, std::span<std::uint8_t> out) noexcept {
    Blake3Hasher().update(input).finalize_xof(out);
}

}  // namespace ravelnet

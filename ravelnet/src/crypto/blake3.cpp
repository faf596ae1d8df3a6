// BLAKE3, written from the published algorithm (default hash mode only).
//
// Input is split into 1024-byte chunks of sixteen 64-byte blocks; each chunk is compressed into a
// chaining value, and chaining values are merged pairwise into a binary tree whose root is
// compressed once more (with the ROOT flag) for every 64 bytes of output. The hasher keeps the
// chaining values of completed subtrees on a stack; a completed chunk is only merged once more
// input follows it, because the last chunk (or parent) must be finalized as the root instead.
//
// Whole chunks are hashed straight from the caller's input; on x86-64 with AVX2, eight of them
// at a time in the lanes of 256-bit vectors (blake3_avx2.cpp).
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

void hash_chunks_portable(const std::uint8_t* input, std::size_t count, std::uint64_t counter,
                          Words* out) noexcept {
    for (std::size_t c = 0; c < count; ++c) {
        Words cv = kIv;
        const std::uint8_t* chunk = input + c * Blake3Hasher::kChunkLen;
        std::uint32_t m[16];
        for (std::size_t b = 0; b < kBlocksPerChunk; ++b) {
            std::uint32_t flags = 0;
            if (b == 0) {
                flags |= kChunkStart;
            }
            if (b == kBlocksPerChunk - 1) {
                flags |= kChunkEnd;
            }
            load_block(chunk + b * Blake3Hasher::kBlockLen, m);
            compress_in_place(cv, m, counter + c, Blake3Hasher::kBlockLen, flags);
        }
        out[c] = cv;
    }
}

namespace {

using HashChunksFn = void (*)(const std::uint8_t*, std::size_t, std::uint64_t, Words*) noexcept;

struct Engine {
    HashChunksFn hash_chunks;
    std::size_t degree;  // chunks hashed together
};

Engine pick_engine() noexcept {
#if RAVELNET_BLAKE3_AVX2
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) {
        return {hash_chunks_avx2, 8};
    }
#endif
    return {hash_chunks_portable, 1};
}

const Engine& engine() noexcept {
    static const Engine e = pick_engine();
    return e;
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

void Blake3Hasher::push_chunk_cv(const std::array<std::uint32_t, 8>& cv,
                                 std::uint64_t total_chunks) noexcept {
    // Every trailing zero bit of the chunk count closes one complete subtree.
    Words new_cv = cv;
    while ((total_chunks & 1) == 0) {
        new_cv = parent_output(cv_stack_[--cv_stack_len_], new_cv).chaining_value();
        total_chunks >>= 1;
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
            push_chunk_cv(o.chaining_value(), total);
            chunk_.cv = kIv;
            chunk_.chunk_counter = total;
            chunk_.buf.fill(0);
            chunk_.buf_len = 0;
            chunk_.blocks_compressed = 0;
        }
        if (chunk_.len() == 0 && len > kChunkLen) {
            // Whole chunks straight from the input; at least one byte stays for the chunk
            // state, so none of these is the last chunk.
            const Engine& e = engine();
            Words cvs[16];
            std::size_t count = std::min((len - 1) / kChunkLen, e.degree);
            e.hash_chunks(in, count, chunk_.chunk_counter, cvs);
            for (std::size_t i = 0; i < count; ++i) {
                push_chunk_cv(cvs[i], chunk_.chunk_counter + i + 1);
            }
            chunk_.chunk_counter += count;
            in += count * kChunkLen;
            len -= count * kChunkLen;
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

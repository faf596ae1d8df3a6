// Eight BLAKE3 inputs (chunks or parent nodes) at once: lane l of every 256-bit vector holds
// the state of input l.
// Compiled for AVX2 by function attribute; only called after a run-time CPU check.
#include "crypto/blake3_impl.hpp"

#if RAVELNET_BLAKE3_AVX2

#include <immintrin.h>

#include <algorithm>

#include "ravelnet/crypto/blake3.hpp"

// The target attribute lets a helper use AVX2 intrinsics while the rest of the build stays at its
// baseline. Forced inlining needs a caller with the same target, so these helpers may only be used
// from each other and from hash_eight.
#define RAVELNET_AVX2 __attribute__((target("avx2"), always_inline)) inline

namespace ravelnet::detail::blake3 {
namespace {

RAVELNET_AVX2 __m256i add(__m256i a, __m256i b) {
    return _mm256_add_epi32(a, b);
}
RAVELNET_AVX2 __m256i xor_(__m256i a, __m256i b) {
    return _mm256_xor_si256(a, b);
}

// Rotates each 32-bit word right by 16 with a byte shuffle. In little-endian order result byte 0
// comes from source byte 2, so 0x11223344 becomes 0x33441122. The indices start again at 0 halfway
// because the shuffle works within each 128-bit half.
RAVELNET_AVX2 __m256i rot16(__m256i x) {
    const __m256i k = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3,
                                       0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    return _mm256_shuffle_epi8(x, k);
}

// The same by 8 bits: 0x11223344 becomes 0x44112233.
RAVELNET_AVX2 __m256i rot8(__m256i x) {
    const __m256i k = _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2,
                                       3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12);
    return _mm256_shuffle_epi8(x, k);
}

// Twelve bits is no whole number of bytes, so a shuffle can't do it, and AVX2 has no 32-bit
// rotate. The two shift counts must add up to 32; rot7 works the same way.
RAVELNET_AVX2 __m256i rot12(__m256i x) {
    return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
}

RAVELNET_AVX2 __m256i rot7(__m256i x) {
    return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
}

// BLAKE3's mixing step on four state words of all eight lanes at once. Each line reads what the
// line before it wrote, so the order is fixed. The arguments a to d are indices into v, while x
// and y are message words.
RAVELNET_AVX2 void g(__m256i* v, int a, int b, int c, int d, __m256i x, __m256i y) {
    v[a] = add(add(v[a], v[b]), x);
    v[d] = rot16(xor_(v[d], v[a]));
    v[c] = add(v[c], v[d]);
    v[b] = rot12(xor_(v[b], v[c]));
    v[a] = add(add(v[a], v[b]), y);
    v[d] = rot8(xor_(v[d], v[a]));
    v[c] = add(v[c], v[d]);
    v[b] = rot7(xor_(v[b], v[c]));
}

template <std::size_t R>
RAVELNET_AVX2 void round_fn(__m256i* v, const __m256i* m) {
    // R is a template argument, so the word order is known at compile time. Round 0 reads words 0,
    // 1, 2 and so on; round 1 begins with words 2 and 6, the first two entries of kPermutation.
    constexpr auto& o = kSchedule[R];
    // These four calls mix the columns of the 4x4 state and touch disjoint words. The four after
    // them mix the diagonals and need the finished columns.
    g(v, 0, 4, 8, 12, m[o[0]], m[o[1]]);
    g(v, 1, 5, 9, 13, m[o[2]], m[o[3]]);
    g(v, 2, 6, 10, 14, m[o[4]], m[o[5]]);
    g(v, 3, 7, 11, 15, m[o[6]], m[o[7]]);
    g(v, 0, 5, 10, 15, m[o[8]], m[o[9]]);
    g(v, 1, 6, 11, 12, m[o[10]], m[o[11]]);
    g(v, 2, 7, 8, 13, m[o[12]], m[o[13]]);
    g(v, 3, 4, 9, 14, m[o[14]], m[o[15]]);
}

// Transposes an 8x8 matrix of 32-bit words held as eight rows.
RAVELNET_AVX2 void transpose(__m256i* v) {
    // With rows a to h, unpacking interleaves within each 128-bit half: ab0145 holds a0 b0 a1 b1
    // and then a4 b4 a5 b5. The digits in a name are the columns it carries.
    const __m256i ab0145 = _mm256_unpacklo_epi32(v[0], v[1]);
    const __m256i ab2367 = _mm256_unpackhi_epi32(v[0], v[1]);
    const __m256i cd0145 = _mm256_unpacklo_epi32(v[2], v[3]);
    const __m256i cd2367 = _mm256_unpackhi_epi32(v[2], v[3]);
    const __m256i ef0145 = _mm256_unpacklo_epi32(v[4], v[5]);
    const __m256i ef2367 = _mm256_unpackhi_epi32(v[4], v[5]);
    const __m256i gh0145 = _mm256_unpacklo_epi32(v[6], v[7]);
    const __m256i gh2367 = _mm256_unpackhi_epi32(v[6], v[7]);

    // Pairs of 64 bits now join four rows: abcd04 holds a0 b0 c0 d0 in its low half and a4 b4 c4
    // d4 in its high half.
    const __m256i abcd04 = _mm256_unpacklo_epi64(ab0145, cd0145);
    const __m256i abcd15 = _mm256_unpackhi_epi64(ab0145, cd0145);
    const __m256i abcd26 = _mm256_unpacklo_epi64(ab2367, cd2367);
    const __m256i abcd37 = _mm256_unpackhi_epi64(ab2367, cd2367);
    const __m256i efgh04 = _mm256_unpacklo_epi64(ef0145, gh0145);
    const __m256i efgh15 = _mm256_unpackhi_epi64(ef0145, gh0145);
    const __m256i efgh26 = _mm256_unpacklo_epi64(ef2367, gh2367);
    const __m256i efgh37 = _mm256_unpackhi_epi64(ef2367, gh2367);

    // Selector 0x20 joins the two low halves and 0x31 the two high ones, so v[0] becomes a0 to h0
    // and v[4] becomes a4 to h4.
    v[0] = _mm256_permute2x128_si256(abcd04, efgh04, 0x20);
    v[4] = _mm256_permute2x128_si256(abcd04, efgh04, 0x31);
    v[1] = _mm256_permute2x128_si256(abcd15, efgh15, 0x20);
    v[5] = _mm256_permute2x128_si256(abcd15, efgh15, 0x31);
    v[2] = _mm256_permute2x128_si256(abcd26, efgh26, 0x20);
    v[6] = _mm256_permute2x128_si256(abcd26, efgh26, 0x31);
    v[3] = _mm256_permute2x128_si256(abcd37, efgh37, 0x20);
    v[7] = _mm256_permute2x128_si256(abcd37, efgh37, 0x31);
}

// Message words of block `block` of the eight inputs, word w of every lane in m[w].
RAVELNET_AVX2 void load_message(const std::uint8_t* const* inputs, std::size_t block, __m256i* m) {
    // A block has sixteen words but transpose takes eight by eight, so each 32-byte half is loaded
    // and transposed on its own.
    for (int half = 0; half < 2; ++half) {
        for (int lane = 0; lane < 8; ++lane) {
            const std::uint8_t* p = inputs[lane] + block * Blake3Hasher::kBlockLen + half * 32;
            // Inputs need no alignment. The target is x86-64, so the little-endian message words
            // load without a byte swap.
            m[half * 8 + lane] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        }
        transpose(m + half * 8);
    }
}

// Needs eight readable input pointers and room for eight results, however many the caller wants to
// keep. It isn't force-inlined because its caller, hash_many_avx2, is compiled without the AVX2
// target.
__attribute__((target("avx2"))) void hash_eight(const std::uint8_t* const* inputs,
                                                std::size_t blocks, std::uint64_t counter,
                                                bool increment, std::uint32_t flags,
                                                std::uint32_t flags_start, std::uint32_t flags_end,
                                                Words* out) noexcept {
    __m256i h[8];
    for (int i = 0; i < 8; ++i) {
        h[i] = _mm256_set1_epi32(static_cast<int>(kIv[i]));
    }
    alignas(32) std::uint32_t lo[8];
    alignas(32) std::uint32_t hi[8];
    for (int l = 0; l < 8; ++l) {
        // The sum is taken in 64 bits before it is split, so a carry reaches the high word: from
        // counter 0xFFFFFFFF, lane 1 gets lo 0 and hi 1.
        const std::uint64_t c = counter + (increment ? static_cast<std::uint64_t>(l) : 0);
        lo[l] = static_cast<std::uint32_t>(c);
        hi[l] = static_cast<std::uint32_t>(c >> 32);
    }
    const __m256i counter_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
    const __m256i counter_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
    // Each block counts as full, so an input with a short last block can't be hashed here.
    const __m256i block_len = _mm256_set1_epi32(static_cast<int>(Blake3Hasher::kBlockLen));

    for (std::size_t b = 0; b < blocks; ++b) {
        __m256i m[16];
        load_message(inputs, b, m);
        std::uint32_t block_flags = flags;
        // Both tests hold when there is just one block, which then gets the start and the end
        // flags together.
        if (b == 0) {
            block_flags |= flags_start;
        }
        if (b + 1 == blocks) {
            block_flags |= flags_end;
        }
        __m256i v[16] = {h[0],
                         h[1],
                         h[2],
                         h[3],
                         h[4],
                         h[5],
                         h[6],
                         h[7],
                         _mm256_set1_epi32(static_cast<int>(kIv[0])),
                         _mm256_set1_epi32(static_cast<int>(kIv[1])),
                         _mm256_set1_epi32(static_cast<int>(kIv[2])),
                         _mm256_set1_epi32(static_cast<int>(kIv[3])),
                         counter_lo,
                         counter_hi,
                         block_len,
                         _mm256_set1_epi32(static_cast<int>(block_flags))};
        round_fn<0>(v, m);
        round_fn<1>(v, m);
        round_fn<2>(v, m);
        round_fn<3>(v, m);
        round_fn<4>(v, m);
        round_fn<5>(v, m);
        round_fn<6>(v, m);
        // Folding the two state halves gives the chaining value that the next block starts from.
        for (int i = 0; i < 8; ++i) {
            h[i] = xor_(v[i], v[i + 8]);
        }
    }
    // Until here h[i] holds word i of all inputs; afterwards h[l] holds the eight words of input
    // l, ready to store as one result.
    transpose(h);
    for (int l = 0; l < 8; ++l) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[l].data()), h[l]);
    }
}

}  // namespace

// Works in groups of up to eight: 19 inputs run as 8, 8 and 3, while 17 run as 8, 8 and a single
// one in the portable code. A count of zero writes nothing.
void hash_many_avx2(const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks,
                    std::uint64_t counter, bool increment, std::uint32_t flags,
                    std::uint32_t flags_start, std::uint32_t flags_end, Words* out) noexcept {
    while (count >= 2) {
        // A short group fills its idle lanes with the first input and drops their results.
        const std::size_t n = count < 8 ? count : 8;
        const std::uint8_t* lanes[8];
        Words results[8];
        for (std::size_t l = 0; l < 8; ++l) {
            // Entries of inputs past n may not exist, so they are never read.
            lanes[l] = inputs[l < n ? l : 0];
        }
        hash_eight(lanes, blocks, counter, increment, flags, flags_start, flags_end, results);
        // Only n results are copied, since out has no room for those of the idle lanes.
        std::copy(results, results + n, out);
        inputs += n;
        out += n;
        count -= n;
        // Keeps later groups in step with their position: a group of eight that starts at counter
        // 5 is followed by one that starts at 13.
        if (increment) {
            counter += n;
        }
    }
    if (count == 1) {
        // One input is cheaper with the one-lane code.
        hash_many_portable(inputs, 1, blocks, counter, increment, flags, flags_start, flags_end,
                           out);
    }
}

}  // namespace ravelnet::detail::blake3

#endif

#pragma once
// Internals of the BLAKE3 hasher shared by the portable and the vector code.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define RAVELNET_BLAKE3_AVX2 1
#else
#define RAVELNET_BLAKE3_AVX2 0
#endif

namespace ravelnet::detail::blake3 {

using Words = std::array<std::uint32_t, 8>;

inline constexpr Words kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

inline constexpr std::uint32_t kChunkStart = 1u << 0;
inline constexpr std::uint32_t kChunkEnd = 1u << 1;
inline constexpr std::uint32_t kParent = 1u << 2;
inline constexpr std::uint32_t kRoot = 1u << 3;

inline constexpr std::size_t kBlocksPerChunk = 16;

inline constexpr std::array<std::uint8_t, 16> kPermutation = {2, 6,  3,  10, 7, 0,  4,  13,
                                                              1, 11, 12, 5,  9, 14, 15, 8};

// The message word order of each of the seven rounds: round r+1 reads word kPermutation[i] of
// round r's order at position i.
constexpr std::array<std::array<std::uint8_t, 16>, 7> make_schedule() {
    std::array<std::array<std::uint8_t, 16>, 7> s{};
    for (std::uint8_t i = 0; i < 16; ++i) {
        s[0][i] = i;
    }
    for (std::size_t r = 1; r < 7; ++r) {
        for (std::size_t i = 0; i < 16; ++i) {
            s[r][i] = s[r - 1][kPermutation[i]];
        }
    }
    return s;
}

inline constexpr auto kSchedule = make_schedule();

inline std::uint32_t load32(const std::uint8_t* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap32(v);
    }
    return v;
}

inline void store32(std::uint8_t* p, std::uint32_t v) noexcept {
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap32(v);
    }
    std::memcpy(p, &v, 4);
}

void load_block(const std::uint8_t* bytes, std::uint32_t* m) noexcept;
void compress_in_place(Words& cv, const std::uint32_t* m, std::uint64_t counter,
                       std::uint32_t block_len, std::uint32_t flags) noexcept;
void compress_xof(const Words& cv, const std::uint32_t* m, std::uint64_t counter,
                  std::uint32_t block_len, std::uint32_t flags, std::uint8_t* out) noexcept;

// Chaining values of `count` inputs of `blocks` whole blocks each: chunks (16 blocks, counter
// incremented per input, CHUNK_START and CHUNK_END on the first and last block) or parent
// nodes (one block of two chaining values, counter 0, PARENT). out receives `count` values.
void hash_many_portable(const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks,
                        std::uint64_t counter, bool increment, std::uint32_t flags,
                        std::uint32_t flags_start, std::uint32_t flags_end, Words* out) noexcept;
#if RAVELNET_BLAKE3_AVX2
// The same eight inputs at a time; needs a CPU with AVX2.
void hash_many_avx2(const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks,
                    std::uint64_t counter, bool increment, std::uint32_t flags,
                    std::uint32_t flags_start, std::uint32_t flags_end, Words* out) noexcept;
#endif

}  // namespace ravelnet::detail::blake3

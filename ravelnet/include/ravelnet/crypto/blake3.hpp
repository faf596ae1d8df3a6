#pragma once
// BLAKE3 hashing (default mode): 32-byte hashes and extendable output of any length.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ravelnet {

// Incremental hasher. Feed input with update() in pieces of any size; finalize() and
// finalize_xof() do not change the state, so more input may follow and a hasher may be
// finalized more than once.
class Blake3Hasher {
  public:
    static constexpr std::size_t kOutLen = 32;
    static constexpr std::size_t kBlockLen = 64;
    static constexpr std::size_t kChunkLen = 1024;
    using Hash = std::array<std::uint8_t, kOutLen>;

    Blake3Hasher() noexcept;

    Blake3Hasher& update(std::span<const std::uint8_t> input) noexcept;
    Blake3Hasher& update(const void* data, std::size_t len) noexcept {
        return update(std::span(static_cast<const std::uint8_t*>(data), len));
    }

    // The 32-byte hash of everything fed so far.
    Hash finalize() const noexcept;
    // Fills out with the extendable output (its first 32 bytes are the hash).
    void finalize_xof(std::span<std::uint8_t> out) const noexcept;

    // Back to the state of a new hasher.
    void reset() noexcept;

  private:
    struct ChunkState {
        std::array<std::uint32_t, 8> cv;
        std::uint64_t chunk_counter;
        std::array<std::uint8_t, kBlockLen> buf;
        std::uint8_t buf_len;
        std::uint8_t blocks_compressed;

        std::size_t len() const noexcept { return kBlockLen * blocks_compressed + buf_len; }
    };

    // Adds the chaining value of a complete subtree of 2^level chunks that brings the chunk
    // count to total_chunks.
    void push_cv(const std::array<std::uint32_t, 8>& cv, std::uint64_t total_chunks,
                 unsigned level) noexcept;

    // Enough for 2^54 chunks, more than a 64-bit length can describe.
    static constexpr std::size_t kMaxDepth = 54;

    ChunkState chunk_;
    std::array<std::array<std::uint32_t, 8>, kMaxDepth> cv_stack_;
    std::uint8_t cv_stack_len_ = 0;
};

// One-shot helpers.
Blake3Hasher::Hash blake3_hash(std::span<const std::uint8_t> input) noexcept;
void blake3_xof(std::span<const std::uint8_t> input, std::span<std::uint8_t> out) noexcept;

}  // namespace ravelnet

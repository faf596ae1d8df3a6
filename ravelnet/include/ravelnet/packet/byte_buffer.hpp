#pragma once
// A growable byte queue for a link's input: bytes are appended at the back (directly by a
// socket read through prepare/commit, or by append) and consumed from the front by the
// decoders. Storage is reused; the unread bytes move to the front only when room is needed.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ravelnet {

class ByteBuffer {
  public:
    ByteBuffer() = default;
    explicit ByteBuffer(std::size_t capacity) { storage_.resize(capacity); }

    // The unread bytes.
    std::span<const std::uint8_t> data() const noexcept {
        return {storage_.data() + head_, tail_ - head_};
    }
    std::size_t size() const noexcept { return tail_ - head_; }
    bool empty() const noexcept { return head_ == tail_; }

    // Drops n unread bytes from the front; n must not exceed size().
    void consume(std::size_t n) noexcept;
    void clear() noexcept { head_ = tail_ = 0; }

    // Writable room of exactly n bytes behind the unread ones, valid until the next call of a
    // non-const member. Follow with commit(k), k <= n, once k bytes were written there.
    std::span<std::uint8_t> prepare(std::size_t n);
    void commit(std::size_t n) noexcept;

    void append(std::span<const std::uint8_t> bytes);

  private:
    std::vector<std::uint8_t> storage_;
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
};

}  // namespace ravelnet

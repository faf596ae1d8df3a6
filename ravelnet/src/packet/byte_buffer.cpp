/*
 * A byte queue over one growable vector, read at head_ and written at tail_, with head_ <= tail_
 * <= storage_.size(). Writers call prepare(), fill the span and commit() what they wrote.
 */
#include "ravelnet/packet/byte_buffer.hpp"

#include <cstring>

#include "ravelnet/result.hpp"

namespace ravelnet {

void ByteBuffer::consume(std::size_t n) noexcept {
    RAVELNET_EXPECT(n <= size(), "Consumed more bytes than are buffered; qed");
    head_ += n;
    if (head_ == tail_) {
        head_ = tail_ = 0;
    }
}

// May move or reallocate the bytes, so earlier spans become invalid. With 8 bytes of storage,
// head_ 6 and tail_ 8, asking for 4 moves 2 bytes to the front and needs no growth.
std::span<std::uint8_t> ByteBuffer::prepare(std::size_t n) {
    if (storage_.size() - tail_ < n) {
        // Move the unread bytes to the front first; grow only when that is not enough.
        std::size_t unread = size();
        if (head_ > 0) {
            std::memmove(storage_.data(), storage_.data() + head_, unread);
            head_ = 0;
            tail_ = unread;
        }
        if (storage_.size() - tail_ < n) {
            std::size_t want = tail_ + n;
            storage_.resize(want > 2 * storage_.size() ? want : 2 * storage_.size());
        }
    }
    return {storage_.data() + tail_, n};
}

void ByteBuffer::commit(std::size_t n) noexcept {
    RAVELNET_EXPECT(n <= storage_.size() - tail_, "Committed more bytes than were prepared; qed");
    tail_ += n;
}

void ByteBuffer::append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return;
    }
    auto room = prepare(bytes.size());
    std::memcpy(room.data(), bytes.data(), bytes.size());
    commit(bytes.size());
}

}  // namespace ravelnet

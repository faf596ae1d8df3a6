// End-to-end packet encryption: AES-256-GCM in place in the packet's one buffer.
//
// The AES key schedule (and GHASH table) is prepared once per shared secret in a template
// cipher context. Each thread works on its own copy of it (see State) and only sets the nonce
// per packet.
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "ravelnet/crypto/keys.hpp"

namespace ravelnet {
namespace {

constexpr std::size_t kTagSize = 16;
constexpr std::size_t kNonceSize = 12;
static_assert(kTagSize + kNonceSize == PacketBuffer::kTrailerSize);
// A ciphertext must at least hold the 4 header bytes.
constexpr std::size_t kMinCiphertext = PacketBuffer::kHeaderSize + PacketBuffer::kTrailerSize;

const EVP_CIPHER* aes_256_gcm() {
    // Fetched once: an implicit fetch per initialisation costs a lookup per packet.
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    RAVELNET_EXPECT(cipher != nullptr, "OpenSSL's default provider has AES-256-GCM; qed");
    return cipher;
}

// Nonces come from the secure random source in batches: asking it for 12 bytes costs more
// than encrypting a whole packet (a generator lookup, locks and a fork check per call). A forked
// child must not reuse its parent's batch under the same keys, so a fork starts new batches.
std::atomic<std::uint64_t> fork_generation{0};

void count_fork() noexcept {
    fork_generation.fetch_add(1, std::memory_order_relaxed);
}

class NonceSource {
  public:
    static constexpr std::size_t kBatch = 256;

    NonceSource() {
        static const int registered = ::pthread_atfork(nullptr, nullptr, count_fork);
        RAVELNET_EXPECT(registered == 0, "A fork handler can be registered; qed");
    }
    NonceSource(const NonceSource&) = delete;
    NonceSource& operator=(const NonceSource&) = delete;
    ~NonceSource() { OPENSSL_cleanse(batch_.data(), batch_.size()); }

    void next(std::uint8_t* out) {
        const std::uint64_t generation = fork_generation.load(std::memory_order_relaxed);
        if (pos_ == batch_.size() || generation != generation_) {
            RAVELNET_EXPECT(RAND_bytes(batch_.data(), static_cast<int>(batch_.size())) == 1,
                            "The operating system's random source is available; qed");
            pos_ = 0;
            generation_ = generation;
        }
        std::memcpy(out, batch_.data() + pos_, kNonceSize);
        // Each nonce is handed out once.
        OPENSSL_cleanse(batch_.data() + pos_, kNonceSize);
        pos_ += kNonceSize;
    }

  private:
    std::array<std::uint8_t, kBatch * kNonceSize> batch_{};
    std::size_t pos_ = batch_.size();
    std::uint64_t generation_ = 0;
};

void fresh_nonce(std::uint8_t* out) {
    thread_local NonceSource source;
    source.next(out);
}

// Contexts of one secret are striped by thread: each thread always takes the same slot, so a
// context stays in the cache of the core that uses it and threads meet on a lock only when
// they share a slot. Slots get their context on first use.
constexpr std::size_t kSlots = 16;

std::size_t thread_slot() noexcept {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot;
}

}  // namespace

struct SharedSecret::State {
    struct alignas(64) Slot {
        std::mutex mutex;
        EVP_CIPHER_CTX* ctx = nullptr;
    };

    Bytes key;
    // Never used for a packet: the copies of it are.
    EVP_CIPHER_CTX* prepared = nullptr;
    mutable std::array<Slot, kSlots> slots;

    explicit State(const Bytes& bytes) : key(bytes) {
        prepared = EVP_CIPHER_CTX_new();
        RAVELNET_EXPECT(prepared != nullptr, "A cipher context can be allocated; qed");
        RAVELNET_EXPECT(
            EVP_EncryptInit_ex2(prepared, aes_256_gcm(), key.data(), nullptr, nullptr) == 1,
            "AES-256-GCM accepts a 32-byte key; qed");
    }

    State(const State&) = delete;
    State& operator=(const State&) = delete;

    ~State() {
        // Freeing a context wipes its key schedule.
        for (Slot& s : slots) {
            EVP_CIPHER_CTX_free(s.ctx);
        }
        EVP_CIPHER_CTX_free(prepared);
        OPENSSL_cleanse(key.data(), key.size());
    }
};

namespace {

// The calling thread's context of a secret, locked while the lease lives.
template <class State>
class Lease {
  public:
    explicit Lease(const State& state) : slot_(state.slots[thread_slot()]), lock_(slot_.mutex) {
        if (slot_.ctx == nullptr) {
            // Copying the prepared context copies its key schedule instead of deriving it.
            EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
            RAVELNET_EXPECT(c != nullptr && EVP_CIPHER_CTX_copy(c, state.prepared) == 1,
                            "A prepared cipher context can be copied; qed");
            slot_.ctx = c;
        }
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    EVP_CIPHER_CTX* get() const noexcept { return slot_.ctx; }

  private:
    typename State::Slot& slot_;
    std::lock_guard<std::mutex> lock_;
};

}  // namespace

SharedSecret::SharedSecret(const Bytes& bytes) : state_(std::make_shared<const State>(bytes)) {}

SharedSecret::~SharedSecret() = default;

const SharedSecret::Bytes& SharedSecret::as_bytes() const noexcept {
    return state_->key;
}

bool operator==(const SharedSecret& a, const SharedSecret& b) noexcept {
    return CRYPTO_memcmp(a.as_bytes().data(), b.as_bytes().data(), SharedSecret::kSize) == 0;
}

std::vector<std::uint8_t> SharedSecret::encrypt(PacketBuffer buffer) const {
    std::vector<std::uint8_t> data = std::move(buffer.raw());
    const std::size_t size = buffer.size();
    RAVELNET_EXPECT(size + PacketBuffer::kTrailerSize <= data.size(),
                    "The payload room ends 28 bytes before the end of the buffer; qed");
    std::uint8_t* const p = data.data();
    std::uint8_t* const tag = p + size;
    std::uint8_t* const nonce = tag + kTagSize;
    fresh_nonce(nonce);

    const Lease lease(*state_);
    EVP_CIPHER_CTX* const ctx = lease.get();
    int len = 0;
    bool ok = EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr) == 1;
    if (size > 0) {
        ok = ok && EVP_EncryptUpdate(ctx, p, &len, p, static_cast<int>(size)) == 1 &&
             static_cast<std::size_t>(len) == size;
    }
    int final_len = 0;
    ok = ok && EVP_EncryptFinal_ex(ctx, p + size, &final_len) == 1 && final_len == 0 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, tag) == 1;
    RAVELNET_EXPECT(ok, "Encryption can't fail; qed.");

    data.resize(size + PacketBuffer::kTrailerSize);
    return data;
}

Result<PacketBuffer, Error> SharedSecret::decrypt(std::vector<std::uint8_t> data) const {
    const std::size_t n = data.size();
    // OpenSSL counts lengths in int; nothing that long is a packet.
    if (n < kMinCiphertext || n > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return fail(std::string(kDecryptionError));
    }
    const std::size_t size = n - PacketBuffer::kTrailerSize;
    std::uint8_t* const p = data.data();
    std::uint8_t* const tag = p + size;
    const std::uint8_t* const nonce = tag + kTagSize;

    bool ok;
    {
        const Lease lease(*state_);
        EVP_CIPHER_CTX* const ctx = lease.get();
        int len = 0;
        int final_len = 0;
        // The prepared context was set up for encryption; GCM runs AES forwards either way,
        // so switching direction keeps the schedule.
        ok = EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1 &&
             EVP_DecryptUpdate(ctx, p, &len, p, static_cast<int>(size)) == 1 &&
             static_cast<std::size_t>(len) == size &&
             EVP_DecryptFinal_ex(ctx, p + size, &final_len) == 1 && final_len == 0;
    }
    if (!ok) {
        ERR_clear_error();
        return fail(std::string(kDecryptionError));
    }
    return PacketBuffer(std::move(data), size);
}

Result<std::vector<std::uint8_t>, Error> SharedSecret::decrypt_cut(
    std::span<const std::uint8_t> data) const {
    const std::size_t n = data.size();
    if (n < kMinCiphertext || n > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return fail(std::string(kDecryptionError));
    }
    const std::size_t size = n - PacketBuffer::kTrailerSize;
    const std::uint8_t* const nonce = data.data() + size + kTagSize;
    std::vector<std::uint8_t> out(size);
    bool ok;
    {
        const Lease lease(*state_);
        EVP_CIPHER_CTX* const ctx = lease.get();
        int len = 0;
        // GCM is a counter mode underneath: any prefix of the ciphertext decrypts on its own.
        // The tag is not checked (it would fail: it covers bytes that were cut).
        ok = EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr) == 1 &&
             EVP_DecryptUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(size)) == 1 &&
             static_cast<std::size_t>(len) == size;
    }
    if (!ok) {
        ERR_clear_error();
        return fail(std::string(kDecryptionError));
    }
    return out;
}

// ---- PacketBuffer ---------------------------------------------------------------------------

PacketBuffer::PacketBuffer() : data_(kTotal, 0), size_(0) {}

PacketBuffer::PacketBuffer(std::vector<std::uint8_t> bytes, std::size_t size)
    : data_(std::move(bytes)), size_(size) {
    RAVELNET_EXPECT(data_.size() >= kMinCiphertext && size_ + kTrailerSize <= data_.size(),
                    "A packet buffer holds its header and the trailer room; qed");
}

std::span<std::uint8_t> PacketBuffer::buffer_mut() noexcept {
    return std::span(data_).subspan(kHeaderSize, data_.size() - kHeaderSize - kTrailerSize);
}

std::span<const std::uint8_t> PacketBuffer::buffer() const noexcept {
    return std::span(data_).subspan(kHeaderSize, data_.size() - kHeaderSize - kTrailerSize);
}

void PacketBuffer::set_size(std::size_t n) noexcept {
    RAVELNET_EXPECT(n <= data_.size() - kHeaderSize - kTrailerSize,
                    "A payload fits the payload room it was read into; qed");
    size_ = n + kHeaderSize;
}

std::span<std::uint8_t, 4> PacketBuffer::header_mut() noexcept {
    return std::span(data_).first<kHeaderSize>();
}

std::span<const std::uint8_t, 4> PacketBuffer::header() const noexcept {
    return std::span(data_).first<kHeaderSize>();
}

std::span<const std::uint8_t> PacketBuffer::payload() const noexcept {
    if (size_ <= kHeaderSize) {
        return {};
    }
    return std::span(data_).subspan(kHeaderSize, size_ - kHeaderSize);
}

}  // namespace ravelnet

// End-to-end packet encryption: AES-256-GCM in place in the packet's one buffer.
//
// The AES key schedule (and GHASH table) is prepared once per shared secret in a template
// cipher context. Threads borrow a prepared context from a small pool kept with the secret and
// only set the nonce per packet; an empty pool is refilled by copying the template, which
// copies the prepared schedule instead of deriving it again.
#include <algorithm>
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

// Contexts kept for reuse per secret; more than this many threads at once on one secret
// still work, their extra contexts are freed after use.
constexpr std::size_t kMaxPooled = 32;

const EVP_CIPHER* aes_256_gcm() {
    // Fetched once: an implicit fetch per initialisation costs a lookup per packet.
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    RAVELNET_EXPECT(cipher != nullptr, "OpenSSL's default provider has AES-256-GCM; qed");
    return cipher;
}

}  // namespace

struct SharedSecret::State {
    Bytes key;
    EVP_CIPHER_CTX* prepared = nullptr;
    mutable std::mutex mutex;
    mutable std::vector<EVP_CIPHER_CTX*> pool;

    explicit State(const Bytes& bytes) : key(bytes) {
        prepared = EVP_CIPHER_CTX_new();
        RAVELNET_EXPECT(prepared != nullptr, "A cipher context can be allocated; qed");
        RAVELNET_EXPECT(
            EVP_EncryptInit_ex2(prepared, aes_256_gcm(), key.data(), nullptr, nullptr) == 1,
            "AES-256-GCM accepts a 32-byte key; qed");
        pool.reserve(kMaxPooled);
    }

    State(const State&) = delete;
    State& operator=(const State&) = delete;

    ~State() {
        // Freeing a context wipes its key schedule.
        for (EVP_CIPHER_CTX* c : pool) {
            EVP_CIPHER_CTX_free(c);
        }
        EVP_CIPHER_CTX_free(prepared);
        OPENSSL_cleanse(key.data(), key.size());
    }

    EVP_CIPHER_CTX* acquire() const {
        std::lock_guard lock(mutex);
        if (!pool.empty()) {
            EVP_CIPHER_CTX* c = pool.back();
            pool.pop_back();
            return c;
        }
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        RAVELNET_EXPECT(c != nullptr && EVP_CIPHER_CTX_copy(c, prepared) == 1,
                        "A prepared cipher context can be copied; qed");
        return c;
    }

    void release(EVP_CIPHER_CTX* c) const {
        {
            std::lock_guard lock(mutex);
            if (pool.size() < kMaxPooled) {
                pool.push_back(c);
                return;
            }
        }
        EVP_CIPHER_CTX_free(c);
    }
};

namespace {

// A borrowed context, given back when it goes out of scope.
template <class State>
class Lease {
  public:
    explicit Lease(const State& s) : state_(s), ctx_(s.acquire()) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { state_.release(ctx_); }
    EVP_CIPHER_CTX* get() const noexcept { return ctx_; }

  private:
    const State& state_;
    EVP_CIPHER_CTX* ctx_;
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
    RAVELNET_EXPECT(RAND_bytes(nonce, kNonceSize) == 1,
                    "The operating system's random source is available; qed");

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
    if (n < kMinCiphertext) {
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

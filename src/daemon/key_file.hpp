#pragma once
// Key files: exactly 32 raw bytes, no header. The node key file holds the x25519 secret key,
// the network key file the pre-shared key of a private network.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "ravelnet/crypto/keys.hpp"
#include "ravelnet/result.hpp"

namespace ravelnet::daemon {

inline constexpr std::size_t kKeyFileSize = 32;

// 32 key bytes that wipe themselves when released.
class KeyBytes {
  public:
    using Bytes = std::array<std::uint8_t, kKeyFileSize>;

    KeyBytes() = default;
    explicit KeyBytes(const Bytes& bytes) : bytes_(bytes) {}
    KeyBytes(const KeyBytes&) = default;
    KeyBytes& operator=(const KeyBytes&) = default;
    ~KeyBytes();

    const Bytes& bytes() const noexcept { return bytes_; }
    Bytes& bytes() noexcept { return bytes_; }

  private:
    Bytes bytes_{};
};

struct NodeKeys {
    SecretKey secret;
    PublicKey public_key;
};

// Reads the first 32 bytes of a regular file; a shorter file is an error with both sizes.
// `what` names the file in errors and in the warning given when group or others may access it.
Result<KeyBytes, Error> load_key_file(const std::filesystem::path& path,
                                      std::string_view what = "key file");

// Creates the file with mode 0600 and writes the 32 bytes whole. An existing file (a symbolic
// link included) is never replaced or followed: the call fails and the file stays as it was.
// A failed write removes the file again, so there is either a complete key file or none.
Result<void, Error> save_key_file(const SecretKey& key, const std::filesystem::path& path);

// No key when the path does not exist; the pair when the file holds a key; an error when it
// exists but cannot be read, is short or is no regular file (a directory, a FIFO).
Result<std::optional<NodeKeys>, Error> get_node_keys(const std::filesystem::path& path);

}  // namespace ravelnet::daemon

#pragma once
// The QUIC server's throw-away credentials: made fresh at every start, kept only in memory.
#include <cstdint>
#include <string_view>
#include <vector>

#include "ravelnet/result.hpp"

namespace ravelnet::detail {

struct QuicCredentials {
    std::vector<std::uint8_t> certificate_der;  // self-signed X.509
    std::vector<std::uint8_t> private_key_der;  // PKCS#8
};

// A new ECDSA P-256 key pair and a certificate signed with it (SHA-256) whose only subject
// alternative name is `dns_name`.
Result<QuicCredentials, Error> make_self_signed_credentials(std::string_view dns_name);

}  // namespace ravelnet::detail

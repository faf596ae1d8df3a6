#pragma once
// The fixed identities of the control-path fuzz target, shared with its seed writer: the
// router under test and the hostile neighbour whose frames the input is. Fixed keys let a seed
// hold updates the filters accept and requests about the router's own subnet.
#include "ravelnet/crypto/keys.hpp"
#include "ravelnet/router_id.hpp"
#include "ravelnet/subnet.hpp"

namespace ravelnet::fuzz {

struct FixedIdentity {
    explicit FixedIdentity(std::uint8_t fill) : secret(filled(fill)) {}
    // A fresh random one.
    FixedIdentity() = default;

    SecretKey secret;
    PublicKey public_key = secret.public_key();
    boost::asio::ip::address_v6 address = public_key.address();
    Subnet subnet =
        *Subnet::create(Subnet::create(boost::asio::ip::address(address), 64)->network(), 64);
    RouterId router_id = RouterId(public_key);

  private:
    static SecretKey::Bytes filled(std::uint8_t fill) {
        SecretKey::Bytes b;
        b.fill(fill);
        return b;
    }
};

inline const FixedIdentity& router_identity() {
    static const FixedIdentity id(0x11);
    return id;
}

inline const FixedIdentity& hostile_identity() {
    static const FixedIdentity id(0x22);
    return id;
}

}  // namespace ravelnet::fuzz

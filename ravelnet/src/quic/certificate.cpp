/*
 * Creates a fresh P-256 key and a certificate signed with that same key, and hands both back as
 * DER bytes. The steps run in a fixed order: key, certificate fields, alternative name, signature,
 * encoding; the signature covers the fields, so a field set after it would make it invalid.
 * OpenSSL objects are held by unique_ptr with small deleters, apart from a few raw pointers that
 * are freed or handed over by hand. A failed step returns at once with the OpenSSL reason
 * attached, so a caller gets either both encodings or an error.
 */
#include "quic/certificate.hpp"

#include <memory>
#include <string>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace ravelnet::detail {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct NamesFree {
    void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};
struct P8Free {
    void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

// Reports the oldest entry of OpenSSL's error queue and then empties the queue, so that a later
// failure on this thread does not show a leftover reason. With an empty queue the text is `what`
// alone.
unexpected<Error> openssl_failure(std::string_view what) {
    std::string text(what);
    if (const auto code = ERR_get_error(); code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    ERR_clear_error();
    return fail(std::move(text));
}

// Calls the encoder twice: with a null output it returns the length, then it writes. The encoder
// advances the pointer it is given, hence the separate `p`. A second length that differs from the
// first counts as a failure.
template <class T, class Encode>
Result<std::vector<std::uint8_t>, Error> to_der(T* value, Encode encode, std::string_view what) {
    const int len = encode(value, nullptr);
    if (len <= 0) {
        return openssl_failure(what);
    }
    std::vector<std::uint8_t> out(static_cast<std::size_t>(len));
    unsigned char* p = out.data();
    if (encode(value, &p) != len) {
        return openssl_failure(what);
    }
    return out;
}

}  // namespace

Result<QuicCredentials, Error> make_self_signed_credentials(std::string_view dns_name) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
    if (!key) {
        return openssl_failure("failed to generate the certificate key");
    }
    std::unique_ptr<X509, X509Free> cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
        return openssl_failure("failed to create the certificate");
    }
    // A random positive serial; nobody looks at it, but two starts should not collide.
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) {
        return openssl_failure("failed to draw the certificate serial");
    }
    // With the top bit clear, the DER INTEGER needs no leading zero byte, so the serial stays
    // within 16 bytes.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    // The number is written into the serial object the certificate already owns; `bn` is only a
    // temporary and is freed on both outcomes.
    const bool serial_ok =
        bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
    BN_free(bn);
    if (!serial_ok) {
        return openssl_failure("failed to set the certificate serial");
    }
    // Valid from a day ago (clock skew) for a long time: the certificate changes at every
    // start and no peer checks its dates.
    if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600) == nullptr ||
        X509_time_adj_ex(X509_getm_notAfter(cert.get()), 3650, 0, nullptr) == nullptr) {
        return openssl_failure("failed to set the certificate validity");
    }
    // This pointer belongs to the certificate, so the entry is added in place. Copying the same
    // name to the issuer makes the certificate self-issued.
    X509_NAME* name = X509_get_subject_name(cert.get());
    const auto* cn = reinterpret_cast<const unsigned char*>("ravelnet");
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) != 1 ||
        X509_set_issuer_name(cert.get(), name) != 1) {
        return openssl_failure("failed to set the certificate name");
    }
    if (X509_set_pubkey(cert.get(), key.get()) != 1) {
        return openssl_failure("failed to set the certificate key");
    }

    // The subject alternative name is built by hand: the router id text is longer than a DNS
    // label may be, and the configuration-string parser is not needed for one name.
    std::unique_ptr<GENERAL_NAMES, NamesFree> names(GENERAL_NAMES_new());
    // `gn` and `ia5` have no owner yet, so the failure path frees both; the free functions accept
    // null.
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    if (!names || gn == nullptr || ia5 == nullptr ||
        ASN1_STRING_set(ia5, dns_name.data(), static_cast<int>(dns_name.size())) != 1) {
        GENERAL_NAME_free(gn);
        ASN1_IA5STRING_free(ia5);
        return openssl_failure("failed to build the subject alternative name");
    }
    // `gn` owns `ia5` from here on, so freeing `gn` alone is enough if the push fails. After a
    // successful push, `names` owns `gn`.
    GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
    if (sk_GENERAL_NAME_push(names.get(), gn) == 0) {
        GENERAL_NAME_free(gn);
        return openssl_failure("failed to build the subject alternative name");
    }
    if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) !=
        1) {
        return openssl_failure("failed to add the subject alternative name");
    }
    // Returns the signature's size on success, so the test is for a positive value, not for 1.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
        return openssl_failure("failed to sign the certificate");
    }

    QuicCredentials out;
    auto cert_der = to_der(cert.get(), i2d_X509, "failed to encode the certificate");
    if (!cert_der) {
        return unexpected(cert_der.error());
    }
    out.certificate_der = std::move(*cert_der);
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(EVP_PKEY2PKCS8(key.get()));
    if (!p8) {
        return openssl_failure("failed to encode the private key");
    }
    auto key_der = to_der(p8.get(), i2d_PKCS8_PRIV_KEY_INFO, "failed to encode the private key");
    if (!key_der) {
        return unexpected(key_der.error());
    }
    out.private_key_der = std::move(*key_der);
    return out;
}

}  // namespace ravelnet::detail

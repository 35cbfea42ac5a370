/*
 * Builds a throwaway key and a certificate signed by that same key, and returns both as DER bytes.
 * The GnuTLS objects and export buffers live in one Owned value, so an early return at any step
 * releases what was made so far. The setters run as a chain in which the first error code skips
 * the remaining ones and is reported once. The result holds copies, made before Owned wipes and
 * frees the exported key.
 */
#include "engine/src/net/cert.hpp"

#include <ctime>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <openssl/crypto.h>

namespace korvitane::net {

namespace {

inline constexpr unsigned SERIAL_LEN = 16;

struct Owned {
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    gnutls_datum_t cert_der{nullptr, 0};
    gnutls_datum_t key_der{nullptr, 0};
    // OPENSSL_cleanse is used because the compiler may drop a plain memset of memory that is about
    // to be freed.
    ~Owned() {
        if (key_der.data != nullptr) {
            OPENSSL_cleanse(key_der.data, key_der.size);
            gnutls_free(key_der.data);
        }
        if (cert_der.data != nullptr) gnutls_free(cert_der.data);
        if (crt != nullptr) gnutls_x509_crt_deinit(crt);
        if (key != nullptr) gnutls_x509_privkey_deinit(key);
    }
};

std::string failed(std::string_view step, int rc) { return fmt::format("{}: {}", step, gnutls_strerror(rc)); }

}  // namespace

std::expected<Credentials, std::string> generate_self_signed(const std::vector<std::string>& subject_alt_names) {
    if (subject_alt_names.empty()) return std::unexpected(std::string("a certificate needs at least one name"));
    Owned o;
    int rc = gnutls_x509_privkey_init(&o.key);
    if (rc < 0) return std::unexpected(failed("cannot make a key", rc));
    rc = gnutls_x509_privkey_generate2(o.key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0,
                                       nullptr, 0);
    if (rc < 0) return std::unexpected(failed("cannot generate an ECDSA P-256 key", rc));

    rc = gnutls_x509_crt_init(&o.crt);
    if (rc < 0) return std::unexpected(failed("cannot make a certificate", rc));
    unsigned char serial[SERIAL_LEN];
    rc = gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
    serial[0] &= 0x7f;  // a positive serial number
    if (rc == 0) rc = gnutls_x509_crt_set_serial(o.crt, serial, sizeof serial);
    if (rc == 0) rc = gnutls_x509_crt_set_version(o.crt, 3);
    if (rc == 0) rc = gnutls_x509_crt_set_key(o.crt, o.key);
    const std::time_t now = std::time(nullptr);
    // Starting a day back lets a peer whose clock runs slow still see a certificate that has
    // begun.
    if (rc == 0) rc = gnutls_x509_crt_set_activation_time(o.crt, now - 24 * 3600);
    // With 3650 days the product is 315,360,000 seconds, which fits a 32-bit long.
    if (rc == 0) rc = gnutls_x509_crt_set_expiration_time(o.crt, now + CERTIFICATE_VALIDITY_DAYS * 24 * 3600);
    const std::string& cn = subject_alt_names.front();
    if (rc == 0)
        rc = gnutls_x509_crt_set_dn_by_oid(o.crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                           static_cast<unsigned>(cn.size()));
    // The first name replaces the list and later ones are added to it; for two names the calls use
    // SET, then APPEND. The first name is also the common name.
    for (std::size_t i = 0; rc == 0 && i < subject_alt_names.size(); ++i) {
        const std::string& name = subject_alt_names[i];
        rc = gnutls_x509_crt_set_subject_alt_name(o.crt, GNUTLS_SAN_DNSNAME, name.data(),
                                                  static_cast<unsigned>(name.size()),
                                                  i == 0 ? GNUTLS_FSAN_SET : GNUTLS_FSAN_APPEND);
    }
    // Zero marks this as no certificate authority, and -1 leaves out the path length.
    if (rc == 0) rc = gnutls_x509_crt_set_basic_constraints(o.crt, 0, -1);
    if (rc == 0) rc = gnutls_x509_crt_set_key_usage(o.crt, GNUTLS_KEY_DIGITAL_SIGNATURE);
    if (rc < 0) return std::unexpected(failed("cannot fill in the certificate", rc));
    // Passing the certificate as its own issuer is what makes it self-signed.
    rc = gnutls_x509_crt_sign2(o.crt, o.crt, o.key, GNUTLS_DIG_SHA256, 0);
    if (rc < 0) return std::unexpected(failed("cannot sign the certificate", rc));

    rc = gnutls_x509_crt_export2(o.crt, GNUTLS_X509_FMT_DER, &o.cert_der);
    if (rc < 0) return std::unexpected(failed("cannot export the certificate", rc));
    rc = gnutls_x509_privkey_export2_pkcs8(o.key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &o.key_der);
    if (rc < 0) return std::unexpected(failed("cannot export the key", rc));

    return Credentials(Bytes(o.cert_der.data, o.cert_der.data + o.cert_der.size),
                       Bytes(o.key_der.data, o.key_der.data + o.key_der.size));
}

}  // namespace korvitane::net

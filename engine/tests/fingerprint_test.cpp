/*
 * Checks certificate fingerprints from their text form up to their use in TLS peer checks. The
 * fingerprint tests turn digests into hex and read varied texts back. The verifier tests share two
 * generated certificates: one is pinned or admitted and the other plays the stranger. The
 * signature test signs once with GnuTLS directly and then offers that one signature under changed
 * schemes, certificates and messages. The last test hands a freshly generated certificate and key
 * to GnuTLS to see that they are usable together.
 */
#include "engine/src/path/fingerprint.hpp"

#include <gmock/gmock.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include "engine/src/net/cert.hpp"

namespace korvitane {
namespace {

using transport::SignatureScheme;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// What of_bytes must give for the three bytes "abc", as 64 lowercase hex digits. ReadingTexts also
// uses it as the plain text from which its other spellings are built.
constexpr std::string_view ABC_DIGEST = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Fingerprint, DigestAndTextForm) {
    const auto f = Fingerprint::of_bytes(bytes_of("abc"));
    EXPECT_EQ(f.to_hex(), ABC_DIGEST);
    EXPECT_EQ(fmt::format("{}", f), ABC_DIGEST);

    // Bytes below 16 keep their leading zero digit.
    Fingerprint::Digest small{};
    // Only the first and last bytes are set. Byte 31 fills digits 62 and 63 of the text, which is
    // why the check below reads from position 62.
    small[0] = 0x01;
    small[31] = 0x0f;
    const auto hex = Fingerprint(small).to_hex();
    ASSERT_EQ(hex.size(), FINGERPRINT_HEX_LEN);
    EXPECT_EQ(hex.substr(0, 2), "01");
    EXPECT_EQ(hex.substr(62), "0f");
    EXPECT_EQ(Fingerprint::from_hex(hex), Fingerprint(small));

    EXPECT_THAT(Fingerprint(small).debug(), testing::StartsWith("Fingerprint([1, 0, 0,"));
    EXPECT_THAT(Fingerprint(small).debug(), testing::EndsWith(", 0, 15])"));
}

TEST(Fingerprint, RoundTripsEveryByteValue) {
    // Steps of 32 give eight digests starting at 0, 32, up to 224, so each of the 256 byte values
    // is written and read back once.
    for (int start = 0; start < 256; start += FINGERPRINT_LEN) {
        Fingerprint::Digest d{};
        // The largest value is 224 + 31 = 255, so the cast to a byte loses nothing.
        for (std::size_t i = 0; i < FINGERPRINT_LEN; ++i) d[i] = static_cast<std::uint8_t>(start + i);
        EXPECT_EQ(Fingerprint::from_hex(Fingerprint(d).to_hex()), Fingerprint(d)) << start;
    }
}

// Puts a colon between pairs of digits but not before the first, so "ba7816" becomes "ba:78:16".
std::string with_colons(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        if (i > 0) out += ':';
        out += hex.substr(i, 2);
    }
    return out;
}

std::string upper(std::string s) {
    // std::toupper is undefined for negative values other than EOF, and a plain char may be
    // signed, hence the cast to unsigned char first.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(Fingerprint, ReadingTexts) {
    const std::string plain(ABC_DIGEST);
    const auto expected = Fingerprint::from_hex(plain);
    ASSERT_TRUE(expected);
    // Swapping "ba" for "+b" keeps the text at 64 characters. The pair is read as the single digit
    // b, so the digest wanted differs from the plain one in byte 0 only.
    std::string plus_pair = plain;
    plus_pair.replace(0, 2, "+b");  // reads as 0x0b
    Fingerprint::Digest plus_digest = expected->bytes();
    plus_digest[0] = 0x0b;

    // An empty want means that from_hex must refuse the text.
    struct Case {
        std::string name;
        std::string text;
        std::optional<Fingerprint> want;
    };
    // White space and colons may stand between digits, and white space includes the Unicode kinds,
    // but U+200B is not one of them. Several refused texts are 64 bytes long, so a length check
    // alone would let them through: 62 digits plus a two-byte UTF-8 letter, 63 digits plus "g",
    // and 63 digits plus the byte 0xff.
    const std::vector<Case> cases = {
        {"plain", plain, expected},
        {"upper case", upper(plain), expected},
        {"colons", with_colons(plain), expected},
        {"upper with colons", upper(with_colons(plain)), expected},
        {"spaces tabs line breaks", " " + plain.substr(0, 10) + "\t" + plain.substr(10, 30) + "\r\n" +
                                        plain.substr(40) + "\n",
         expected},
        {"no-break space", plain.substr(0, 32) + "\u00a0" + plain.substr(32), expected},
        {"ideographic and thin spaces", "\u3000" + plain.substr(0, 2) + "\u2009" + plain.substr(2) + "\u0085",
         expected},
        {"plus and one digit", plus_pair, Fingerprint(plus_digest)},
        {"minus and one digit", "-b" + plain.substr(2), std::nullopt},
        {"empty", "", std::nullopt},
        {"62 digits", plain.substr(0, 62), std::nullopt},
        {"63 digits", plain.substr(0, 63), std::nullopt},
        {"65 digits", plain + "a", std::nullopt},
        {"letter outside a-f", plain.substr(0, 63) + "g", std::nullopt},
        {"only colons and spaces", ":: ::", std::nullopt},
        {"non-ASCII letter", plain.substr(0, 62) + "\u00e9", std::nullopt},
        {"zero-width space is not white space", plain.substr(0, 63) + "\u200b", std::nullopt},
        {"plus then non-digit", "+g" + plain.substr(2), std::nullopt},
        {"invalid UTF-8 byte", plain.substr(0, 63) + "\xff", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Fingerprint::from_hex(c.text), c.want) << c.name;
}

TEST(Fingerprint, HashesAsAKey) {
    // The second "a" is dropped only if equal fingerprints also hash alike, so two elements remain
    // after three inserts.
    std::unordered_set<Fingerprint> set;
    set.insert(Fingerprint::of_bytes(bytes_of("a")));
    set.insert(Fingerprint::of_bytes(bytes_of("a")));
    set.insert(Fingerprint::of_bytes(bytes_of("b")));
    EXPECT_EQ(set.size(), 2u);
}

// The certificates are made once for the suite and shared by its tests, so a test that wants a
// changed certificate must work on a copy. The provider and the time belong to the fixture object,
// which GoogleTest builds anew for each test.
class Verifiers : public testing::Test {
protected:
    static void SetUpTestSuite() {
        auto a = net::generate_self_signed({"unrelated.example"});
        auto b = net::generate_self_signed({"korvitane"});
        // Both results are checked before they are dereferenced below.
        ASSERT_TRUE(a && b);
        cert_a = new net::Credentials(std::move(*a));
        cert_b = new net::Credentials(std::move(*b));
    }
    // If generation failed, the pointers are still null, and deleting null does nothing.
    static void TearDownTestSuite() {
        delete cert_a;
        delete cert_b;
    }
    static inline net::Credentials* cert_a = nullptr;
    static inline net::Credentials* cert_b = nullptr;
    std::shared_ptr<const transport::CryptoProvider> provider = transport::CryptoProvider::default_provider();
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

TEST_F(Verifiers, ServerCheckPinsExactlyOneCertificate) {
    const path::PinnedServerVerifier v(provider, Fingerprint::of_certificate(cert_a->certificate));
    // The dialled name has nothing to do with the certificate's names.
    EXPECT_TRUE(v.verify_server_cert(cert_a->certificate, {}, "korvitane", {}, now));

    // One flipped bit in the middle of a copy is enough to change the digest, so a nearly
    // identical certificate must be refused just like an unrelated one.
    Bytes altered = cert_a->certificate;
    altered[altered.size() / 2] ^= 0x01;
    for (const Bytes* other : {&altered, &cert_b->certificate}) {
        auto r = v.verify_server_cert(*other, {}, "korvitane", {}, now);
        // The error may be read only once the result is known to be a failure, so this check has
        // to stop the test.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "peer certificate does not match the session contract");
    }
    EXPECT_THAT(v.debug(), testing::HasSubstr("PinnedServerVerifier { provider: "));
    EXPECT_THAT(v.debug(), testing::HasSubstr("expected: Fingerprint(["));
}

TEST_F(Verifiers, ClientCheckSeesMembersAdmittedLater) {
    // The test keeps its own handle on the set that it gives to the verifier. An insert made after
    // the verifier was built must count at the next check, without a new verifier.
    auto accepted = std::make_shared<path::FingerprintSet>();
    const path::PinnedClientVerifier v(provider, accepted);
    auto refused = v.verify_client_cert(cert_a->certificate, {}, now);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "client certificate is not a member of this session");

    accepted->insert(Fingerprint::of_certificate(cert_a->certificate));
    EXPECT_TRUE(v.verify_client_cert(cert_a->certificate, {}, now));
    // Admitting one member must not open the session to another certificate.
    EXPECT_FALSE(v.verify_client_cert(cert_b->certificate, {}, now));
    EXPECT_TRUE(v.client_auth_mandatory());
    EXPECT_TRUE(v.root_hint_subjects().empty());
    EXPECT_THAT(v.debug(), testing::HasSubstr("accepted: "));
}

TEST_F(Verifiers, SchemeListInOrderAndUsableAsPriority) {
    // Comparing whole vectors checks the order as well as the contents.
    const std::vector<SignatureScheme> want = {
        SignatureScheme::EcdsaSecp384r1Sha384, SignatureScheme::EcdsaSecp256r1Sha256, SignatureScheme::Ed25519,
        SignatureScheme::RsaPssRsaeSha512,     SignatureScheme::RsaPssRsaeSha384,     SignatureScheme::RsaPssRsaeSha256,
        SignatureScheme::RsaPkcs1Sha512,       SignatureScheme::RsaPkcs1Sha384,       SignatureScheme::RsaPkcs1Sha256,
    };
    EXPECT_EQ(transport::supported_verify_schemes(*provider), want);
    EXPECT_TRUE(transport::no_root_hints().empty());

    gnutls_priority_t prio = nullptr;
    const char* err = nullptr;
    // On failure GnuTLS points err into the string it was given, so the text needs a name that
    // lives until the message is printed.
    const std::string text = provider->gnutls_priority();
    ASSERT_EQ(gnutls_priority_init(&prio, text.c_str(), &err), 0) << text << " at " << (err ? err : "");
    gnutls_priority_deinit(prio);
}

TEST_F(Verifiers, HandshakeSignatures) {
    // Sign with the generated P-256 key the way a TLS 1.3 CertificateVerify does.
    gnutls_privkey_t key = nullptr;
    ASSERT_EQ(gnutls_privkey_init(&key), 0);
    // The datum only borrows the key bytes from the shared credentials; nothing here frees them.
    gnutls_datum_t key_der{cert_a->private_key.data(), static_cast<unsigned>(cert_a->private_key.size())};
    ASSERT_EQ(gnutls_privkey_import_x509_raw(key, &key_der, GNUTLS_X509_FMT_DER, nullptr, 0), 0);
    // A TLS 1.3 server signs 64 spaces, a context string, one zero byte and the transcript hash,
    // whose place "hash" takes here. The zero is appended as a char because a zero inside a string
    // literal would end the text there.
    const Bytes message = bytes_of(std::string(64, ' ') + "TLS 1.3, server CertificateVerify" + '\0' + "hash");
    // gnutls_datum_t has no const pointer, hence the cast; signing only reads the message.
    gnutls_datum_t data{const_cast<std::uint8_t*>(message.data()), static_cast<unsigned>(message.size())};
    gnutls_datum_t sig{nullptr, 0};
    ASSERT_EQ(gnutls_privkey_sign_data2(key, GNUTLS_SIGN_ECDSA_SECP256R1_SHA256, 0, &data, &sig), 0);
    // GnuTLS allocated the signature, so it is copied out before gnutls_free releases the buffer.
    const Bytes signature(sig.data, sig.data + sig.size);
    gnutls_free(sig.data);
    gnutls_privkey_deinit(key);

    // Each call offers the same signature and varies only what is claimed about it: the TLS rules,
    // the scheme, the certificate or the message.
    auto check = [&](bool tls13, SignatureScheme scheme, ByteView cert, ByteView msg) {
        transport::SignedMessage m{msg, cert, scheme, signature};
        return tls13 ? transport::verify_tls13_signature(*provider, m)
                     : transport::verify_tls12_signature(*provider, m);
    };
    Bytes tampered = message;
    // The last byte turns from "h" (0x68) into "i" (0x69), a one-bit change that the signature
    // must not survive.
    tampered.back() ^= 1;
    EXPECT_TRUE(check(true, SignatureScheme::EcdsaSecp256r1Sha256, cert_a->certificate, message));
    EXPECT_TRUE(check(false, SignatureScheme::EcdsaSecp256r1Sha256, cert_a->certificate, message));
    EXPECT_FALSE(check(true, SignatureScheme::EcdsaSecp256r1Sha256, cert_a->certificate, tampered));
    EXPECT_FALSE(check(true, SignatureScheme::EcdsaSecp256r1Sha256, cert_b->certificate, message));
    // A P-256 key cannot stand behind the P-384 scheme in TLS 1.3.
    EXPECT_FALSE(check(true, SignatureScheme::EcdsaSecp384r1Sha384, cert_a->certificate, message));
    // PKCS#1 v1.5 is not a TLS 1.3 handshake signature.
    auto pkcs1 = check(true, SignatureScheme::RsaPkcs1Sha256, cert_a->certificate, message);
    ASSERT_FALSE(pkcs1);
    // The text shows that the scheme itself was turned down, not merely that the signature failed
    // to match.
    EXPECT_THAT(pkcs1.error().text(), testing::HasSubstr("not allowed in TLS 1.3"));
    // Only the provider's algorithms are used.
    transport::CryptoProvider narrow = *provider;
    // narrow is a copy, so cutting its list leaves the shared provider as it was. The certificate,
    // message and signature are the set accepted above, which leaves the missing scheme as the
    // reason for refusal.
    narrow.signature_schemes = {SignatureScheme::Ed25519};
    transport::SignedMessage m{message, cert_a->certificate, SignatureScheme::EcdsaSecp256r1Sha256, signature};
    EXPECT_FALSE(transport::verify_tls13_signature(narrow, m));
    // A certificate that does not parse is refused, not trusted.
    EXPECT_FALSE(check(true, SignatureScheme::EcdsaSecp256r1Sha256, bytes_of("not a certificate"), message));
}

TEST(SelfSignedCertificate, IsP256WithTheNamesAndAUsableKey) {
    auto creds = net::generate_self_signed({"korvitane", "korvitane-relay"});
    ASSERT_TRUE(creds) << creds.error();
    gnutls_x509_crt_t crt = nullptr;
    ASSERT_EQ(gnutls_x509_crt_init(&crt), 0);
    gnutls_datum_t der{creds->certificate.data(), static_cast<unsigned>(creds->certificate.size())};
    ASSERT_EQ(gnutls_x509_crt_import(crt, &der, GNUTLS_X509_FMT_DER), 0);
    unsigned bits = 0;
    EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(crt, &bits), GNUTLS_PK_ECDSA);
    // Matching the second name shows that names after the first also reach the certificate.
    EXPECT_EQ(gnutls_x509_crt_check_hostname(crt, "korvitane-relay"), 1u);
    EXPECT_EQ(gnutls_x509_crt_check_hostname(crt, "other"), 0u);
    gnutls_x509_crt_deinit(crt);

    gnutls_certificate_credentials_t cred = nullptr;
    ASSERT_EQ(gnutls_certificate_allocate_credentials(&cred), 0);
    gnutls_datum_t key{creds->private_key.data(), static_cast<unsigned>(creds->private_key.size())};
    // By default GnuTLS also checks here that the key belongs to the certificate. Success is zero
    // or a positive index, so the test asks for at least 0.
    EXPECT_GE(gnutls_certificate_set_x509_key_mem2(cred, &der, &key, GNUTLS_X509_FMT_DER, nullptr, 0), 0);
    gnutls_certificate_free_credentials(cred);

    // Two generations never share a certificate.
    auto again = net::generate_self_signed({"korvitane"});
    ASSERT_TRUE(again);
    EXPECT_NE(Fingerprint::of_certificate(again->certificate), Fingerprint::of_certificate(creds->certificate));
    // A certificate without any name is refused.
    EXPECT_FALSE(net::generate_self_signed({}));
}

}  // namespace
}  // namespace korvitane

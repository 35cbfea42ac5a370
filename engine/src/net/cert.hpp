// Self-signed identities: members and the relay are known by a certificate's
// fingerprint, so a fresh ECDSA P-256 certificate signed by its own key is all
// an identity needs.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "engine/src/net/quic.hpp"

namespace korvitane::net {

// How long a generated certificate claims to be valid. Nobody checks the dates
// (pinning replaces them), but some tools refuse an expired certificate.
inline constexpr long CERTIFICATE_VALIDITY_DAYS = 3650;

// A new key pair and a self-signed certificate naming `subject_alt_names`
// (DNS names; at least one). Answers the certificate DER and the PKCS#8 DER
// key, or the TLS library's error text.
std::expected<Credentials, std::string> generate_self_signed(const std::vector<std::string>& subject_alt_names);

}  // namespace korvitane::net

#include "netcheck/src/relay_probe.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "engine/src/base/text.hpp"
#include "engine/src/net/quic.hpp"
#include "engine/src/os_error.hpp"
#include "netcheck/src/cli.hpp"
#include "netcheck/src/identity.hpp"
#include "netcheck/src/text_file.hpp"
#include "relay/src/client.hpp"
#include "relay/src/probe.hpp"
#include "relay/src/transport.hpp"

namespace korvitane::netcheck {

namespace {

constexpr std::string_view QUIC_SCHEME = "quic://";
constexpr std::string_view HTTPS_SCHEME = "https://";
constexpr std::string_view FINGERPRINT_PREFIX = "sha256:";
// What a resolver says of a text it cannot split into host and port.
constexpr std::string_view NOT_HOST_AND_PORT = "invalid socket address";

std::string_view drop_prefixes(std::string_view text, std::string_view prefix) {
    while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    return text;
}

struct HostPort {
    std::string host;
    std::string port;
};

// "host:port" or "[v6]:port"; the port must be a decimal number that fits.
std::optional<HostPort> split_host_port(std::string_view text) {
    // The last colon splits, so the colons of an IPv6 address stay with the host: "[::1]:443"
    // gives "::1" and "443". A text that starts with its last colon, such as ":443", has no host
    // and is refused.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // At most five digits keep the sum below at 99999 or less, so it cannot overflow before the
    // range check, which then refuses 70000. The port is returned as text, the form resolve_udp()
    // is given.
    if (host.empty() || port.empty() || port.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return HostPort{std::string(host), std::string(port)};
}

void print_lines(std::ostream& stream, std::initializer_list<std::string_view> lines) {
    for (auto line : lines) stream << line << '\n';
}

int probe_without_secret(Console& console, const SocketAddress& relay, const Fingerprint& pinned,
                         const net::Credentials& identity, std::uint64_t limit_seconds) {
    // Seconds beyond what a duration holds are a wait nobody sees end.
    constexpr std::uint64_t longest = std::uint64_t{1} << 32;
    // 2^32 seconds are about 4.3e18 nanoseconds, which still fits the 9.2e18 of a signed 64-bit
    // count.
    const Duration limit = std::chrono::seconds(std::min(limit_seconds, longest));
    auto report = relay::probe(relay, pinned, identity, limit);
    if (!report) {
        console.err << fmt::format("relay-probe failed: {}\n", report.error());
        print_lines(console.err,
                    {"A relay that is unreachable and a relay that presents another certificate look the same to a",
                     "window: the fallback is simply never used. Fix this before reading a room's path as 'direct'."});
        return EXIT_FAILED;
    }
    console.out << fmt::format("certificate    : {} - the relay presents the certificate this probe pinned\n",
                               report->presented);
    print_lines(console.out,
                {"reachable      : UDP reached the relay and the QUIC handshake completed",
                 "note           : no secret was given, so no token was signed and no session was registered;",
                 "                 that half needs the server's secret and answers with --secret-file"});
    return EXIT_OK;
}

// Two certificates are in play: the token carries the fingerprint of this machine's own, while
// `pinned` is the one expected from the relay. Signing happens locally, so its failure has its own
// message and no relay is involved yet.
int register_with_secret(Args args, Console& console, const SocketAddress& relay, const Fingerprint& pinned,
                         const net::Credentials& identity, const token::SharedSecret& secret) {
    const auto claims = claims_from_args(args, Fingerprint::of_certificate(identity.certificate), token::now_unix_ms());
    auto config = relay::RelayConfig::with_minted_token(relay, pinned, identity, claims, secret.view(), {});
    if (!config) {
        console.err << fmt::format("cannot sign a token with this secret: {}\n", config.error().text());
        return EXIT_FAILED;
    }
    // A client that spawns counts as an accepted registration. It has no further use here and is
    // closed once the result is printed.
    auto client = relay::RelayClient::spawn(std::move(*config));
    if (!client) {
        console.err << fmt::format("relay-probe failed: {}\n", client.error().text());
        print_lines(console.err,
                    {"Nothing else in this checkout can tell an unreachable relay from a certificate that does not match",
                     "or a secret the two sides do not share; the relay's own console names which of the three it "
                     "refused."});
        return EXIT_FAILED;
    }
    console.out << "registration   : accepted - UDP reached the relay, the certificate matches, the token was signed "
                   "by the shared secret\n";
    (*client)->close();
    return EXIT_OK;
}

}  // namespace

namespace {

std::optional<HostPort> endpoint_parts(std::string_view given) {
    std::string_view text = base::trim_ascii_space(given);
    text = drop_prefixes(text, QUIC_SCHEME);
    text = drop_prefixes(text, HTTPS_SCHEME);
    return split_host_port(text);
}

}  // namespace

bool is_host_and_port(std::string_view given) { return endpoint_parts(given).has_value(); }

std::expected<SocketAddress, std::string> resolve_endpoint(std::string_view given, std::string_view option) {
    const auto parts = endpoint_parts(given);
    if (!parts) return std::unexpected(fmt::format("{} {} cannot be resolved: {}", option, given, NOT_HOST_AND_PORT));

    auto found = resolve_udp(parts->host, parts->port);
    if (!found) return std::unexpected(fmt::format("{} {} cannot be resolved: {}", option, given, found.error()));
    if (!*found) return std::unexpected(fmt::format("{} {} resolves to no address", option, given));
    return **found;
}

int endpoint_failure_status(std::string_view given) {
    // A text that is no host and port cannot run as given; a name the
    // resolver does not know failed at run time.
    return is_host_and_port(given) ? EXIT_FAILED : EXIT_USAGE;
}

std::optional<Fingerprint> read_pinned_certificate(std::string_view text) {
    return Fingerprint::from_hex(drop_prefixes(base::trim_ascii_space(text), FINGERPRINT_PREFIX));
}

std::expected<std::optional<token::SharedSecret>, std::string> secret_from_args(Args args) {
    if (const auto path = option_value(args, "--secret-file")) {
        auto content = read_file(*path);
        if (!content) return std::unexpected(fmt::format("cannot read {}: {}", *path, os_error_text(content.error())));
        auto secret = token::parse_shared_secret(base::trim_ascii_space(*content));
        OPENSSL_cleanse(content->data(), content->size());
        if (!secret) return std::unexpected(fmt::format("{}: {}", *path, secret.error().text()));
        return std::optional<token::SharedSecret>(std::move(*secret));
    }
    if (const auto hex = option_value(args, "--secret")) {
        auto secret = token::parse_shared_secret(*hex);
        if (!secret) return std::unexpected(secret.error().text());
        return std::optional<token::SharedSecret>(std::move(*secret));
    }
    return std::optional<token::SharedSecret>();
}

// The current time comes in as an argument, so the claims follow from the inputs alone. With --ttl
// 60 and now_ms 1,000,000 the expiry is 1,060,000.
token::TokenClaims claims_from_args(Args args, const Fingerprint& certificate, std::uint64_t now_ms) {
    const std::uint64_t ttl = option_u64(args, "--ttl", RELAY_PROBE_TTL_SECONDS);
    token::TokenClaims claims;
    claims.certificate = certificate;
    claims.room_id = option_u64(args, "--room", RELAY_PROBE_ROOM);
    claims.session_id = option_u64(args, "--session", RELAY_PROBE_SESSION);
    claims.peer_id = option_u64(args, "--peer", RELAY_PROBE_PEER);
    claims.epoch = option_u32(args, "--epoch", RELAY_PROBE_EPOCH);
    // A lifetime past the end of the clock's range never expires.
    const std::uint64_t lifetime_ms = ttl > UINT64_MAX / 1000 ? UINT64_MAX : ttl * 1000;
    // Tests by subtraction, so the sum is made only when it fits. A lifetime already held at
    // UINT64_MAX leaves a limit of 0, and any later clock value gives UINT64_MAX.
    claims.expiry_unix_ms = now_ms > UINT64_MAX - lifetime_ms ? UINT64_MAX : now_ms + lifetime_ms;
    return claims;
}

int cmd_relay_probe(Args args, Console& console) {
    const auto endpoint = option_value(args, "--endpoint");
    if (!endpoint) {
        console.err << "relay-probe needs --endpoint HOST:PORT, the relay's QUIC address\n";
        return EXIT_USAGE;
    }
    const auto relay = resolve_endpoint(*endpoint);
    if (!relay) {
        console.err << relay.error() << '\n';
        return endpoint_failure_status(*endpoint);
    }
    const auto certificate = option_value(args, "--certificate");
    const auto pinned = certificate ? read_pinned_certificate(*certificate) : std::nullopt;
    if (!pinned) {
        print_lines(console.err, {"relay-probe needs --certificate HEX: the fingerprint the backend publishes for this relay",
                                  "(the relay answers it: korvitane-relay --print-certificate --identity-file PATH)"});
        return EXIT_USAGE;
    }
    auto secret = secret_from_args(args);
    if (!secret) {
        console.err << secret.error() << '\n';
        return EXIT_USAGE;
    }
    const std::uint64_t limit_seconds = option_u64(args, "--seconds", RELAY_PROBE_SECONDS);

    auto identity = identity::from_args(args);
    if (!identity) {
        console.err << identity.error().text() << '\n';
        return identity::exit_status(identity.error());
    }
    identity::print_notices(*identity, console);
    const net::Credentials credentials(identity->certificate, identity->private_key);
    const std::string relay_text = transport::address_text(*relay);
    console.out << fmt::format("relay probe    : {}\n", relay_text);
    console.out << fmt::format("pinned         : {}\n", *pinned);
    console.out << fmt::format("this machine   : {}\n", Fingerprint::of_certificate(credentials.certificate));

    if (!*secret) return probe_without_secret(console, *relay, *pinned, credentials, limit_seconds);
    return register_with_secret(args, console, *relay, *pinned, credentials, **secret);
}

}  // namespace korvitane::netcheck

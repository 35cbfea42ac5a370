// korvitane-test-relay: the tests' relay as a program of its own, so that a
// room of services on one machine has a relay to fall back on. It stands for
// the product's relay server, which is not part of this system: it keeps
// nothing, knows one shared secret, and serves until its standard input ends.
//
//   korvitane-test-relay serve --bind A.B.C.D --secret-file PATH
//       prints "endpoint A.B.C.D:PORT" and "certificate HEX", then serves;
//       at the end of its input prints what it forwarded
//   korvitane-test-relay token --secret-file PATH --certificate HEX
//       --room N --session N --peer N --epoch N [--ttl-s N]
//       prints an admission token for that member in hexadecimal
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/crypto.h>

#include "relay/tests/support/test_relay.hpp"

namespace {

using namespace korvitane;

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr std::uint64_t DEFAULT_TTL_S = 600;

constexpr std::string_view USAGE =
    "usage: korvitane-test-relay serve --bind A.B.C.D --secret-file PATH\n"
    "       korvitane-test-relay token --secret-file PATH --certificate HEX --room N --session N --peer N\n"
    "                                  --epoch N [--ttl-s N]\n";

std::optional<std::string> option(const std::vector<std::string>& args, std::string_view name) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == name) return args[i + 1];
    return std::nullopt;
}

std::optional<std::uint64_t> number(const std::vector<std::string>& args, std::string_view name) {
    const auto text = option(args, name);
    if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos || text->size() > 19)
        return std::nullopt;
    return std::stoull(*text);
}

std::expected<token::SharedSecret, std::string> read_secret(const std::vector<std::string>& args) {
    const auto path = option(args, "--secret-file");
    if (!path) return std::unexpected(std::string("--secret-file PATH is needed"));
    std::ifstream file(*path, std::ios::binary);
    if (!file) return std::unexpected(fmt::format("cannot read {}", *path));
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto secret = token::parse_shared_secret(text);
    OPENSSL_cleanse(text.data(), text.size());
    if (!secret) return std::unexpected(fmt::format("{}: {}", *path, secret.error().text()));
    return std::move(*secret);
}

int serve(const std::vector<std::string>& args) {
    const auto bind = option(args, "--bind");
    std::error_code bad;
    const auto address = bind ? asio::ip::make_address(*bind, bad) : asio::ip::address();
    if (!bind || bad) {
        std::cerr << "serve needs --bind with an IP address\n" << USAGE;
        return EXIT_USAGE;
    }
    auto secret = read_secret(args);
    if (!secret) {
        std::cerr << secret.error() << '\n';
        return EXIT_USAGE;
    }
    relay::testing::TestRelayOptions options;
    options.bind_address = address;
    options.secret.assign(secret->view().begin(), secret->view().end());
    auto relay = relay::testing::TestRelay::start(std::move(options));
    if (!relay) {
        std::cerr << fmt::format("the relay could not start on {}\n", *bind);
        return EXIT_FAILED;
    }
    std::cout << fmt::format("endpoint {}:{}\ncertificate {}\n", relay->address().address().to_string(),
                             relay->address().port(), relay->fingerprint().to_hex())
              << std::flush;
    for (std::string line; std::getline(std::cin, line);) {
    }
    std::cout << fmt::format("registrations {}, forwarded {}, dropped {}\n", relay->registrations(),
                             relay->forwarded(), relay->dropped());
    return EXIT_OK;
}

int mint(const std::vector<std::string>& args) {
    auto secret = read_secret(args);
    if (!secret) {
        std::cerr << secret.error() << '\n';
        return EXIT_USAGE;
    }
    const auto certificate = Fingerprint::from_hex(option(args, "--certificate").value_or(""));
    const auto room = number(args, "--room");
    const auto session = number(args, "--session");
    const auto peer = number(args, "--peer");
    const auto epoch = number(args, "--epoch");
    const auto ttl = option(args, "--ttl-s") ? number(args, "--ttl-s") : DEFAULT_TTL_S;
    if (!certificate || !room || !session || !peer || !epoch || !ttl || *epoch > UINT32_MAX ||
        *ttl > UINT64_MAX / 1000) {
        std::cerr << USAGE;
        return EXIT_USAGE;
    }
    token::TokenClaims claims;
    claims.certificate = *certificate;
    claims.room_id = *room;
    claims.session_id = *session;
    claims.peer_id = *peer;
    claims.epoch = static_cast<std::uint32_t>(*epoch);
    claims.expiry_unix_ms = token::now_unix_ms() + *ttl * 1000;
    auto minted = token::mint(claims, secret->view());
    if (!minted) {
        std::cerr << fmt::format("cannot sign a token: {}\n", minted.error().text());
        return EXIT_FAILED;
    }
    std::cout << fmt::format("{:02x}\n", fmt::join(*minted, ""));
    return EXIT_OK;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (!args.empty() && args.front() == "serve") return serve(args);
    if (!args.empty() && args.front() == "token") return mint(args);
    std::cerr << USAGE;
    return EXIT_USAGE;
}

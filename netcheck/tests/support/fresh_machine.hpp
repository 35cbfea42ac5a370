// A tap run's machine with a fresh identity of its own and a netsh that is
// not there: the adapters are the caller's namespace's own.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/src/command.hpp"
#include "engine/src/net/cert.hpp"
#include "engine/src/path/fingerprint.hpp"
#include "engine/src/session.hpp"
#include "netcheck/src/tap_command.hpp"

namespace korvitane::netcheck::testing {

class FreshMachine final : public SystemTapMachine, public CommandRunner {
public:
    FreshMachine() {
        auto credentials = net::generate_self_signed({"korvitane-netcheck"});
        auto keys = session::generate_static_keypair();
        expect_invariant(credentials.has_value() && keys.has_value(), "test identity");
        identity_.certificate = credentials->certificate;
        identity_.private_key = credentials->private_key;
        const auto secret = keys->private_key.bytes();
        identity_.noise_private.assign(secret.begin(), secret.end());
        identity_.noise_public.assign(keys->public_key.begin(), keys->public_key.end());
    }
    CommandRunner& runner() override { return *this; }
    std::expected<Identity, std::string> load_identity(Args) override { return identity_; }
    std::expected<CommandOutput, CommandError> run(const std::string& program, const std::vector<std::string>&) override {
        return std::unexpected(CommandError::not_configured(program));
    }
    std::string fingerprint() const { return Fingerprint::of_bytes(identity_.certificate).to_hex(); }
    std::string noise_key() const { return fmt::format("{:02x}", fmt::join(identity_.noise_public, "")); }

private:
    Identity identity_;
};

}  // namespace korvitane::netcheck::testing

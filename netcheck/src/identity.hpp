// This machine's identity for the check tool: the certificate a peer pins by
// its fingerprint and the Noise static key pair a peer names, kept in a small
// JSON file so the two values a tester copies stay the same from run to run.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "engine/src/common.hpp"
#include "netcheck/src/commands.hpp"

namespace korvitane::netcheck {

namespace identity {

inline constexpr std::string_view DIRECTORY_VARIABLE = "LOCALAPPDATA";
inline constexpr std::string_view FALLBACK_VARIABLE = "HOME";
inline constexpr std::string_view FOLDER = "Korvitane";
inline constexpr std::string_view DEFAULT_FILE = "netcheck-identity.json";
inline constexpr std::string_view FILE_SUFFIX = ".json";
inline constexpr std::string_view OPTION = "--identity";
inline constexpr std::string_view CERTIFICATE_NAME = "korvitane-netcheck";

}  // namespace identity

// The keys are wiped when the identity goes away.
struct Identity {
    std::filesystem::path path;
    Bytes certificate;  // DER
    Bytes private_key;  // PKCS #8 DER
    Bytes noise_private;
    Bytes noise_public;
    // What loading had to do to the file, one line each, for the caller to show.
    std::vector<std::string> notices;

    Identity() = default;
    Identity(const Identity&) = default;
    Identity(Identity&&) noexcept = default;
    Identity& operator=(const Identity&) = default;
    Identity& operator=(Identity&&) noexcept = default;
    ~Identity();
};

struct IdentityError {
    enum class Kind { NoHome, NeedsName, NotPlainName, Certificate, NoiseKey, Write };
    Kind kind;
    std::string detail;  // the name (NotPlainName), the generator's text, the system's text (Write)
    std::filesystem::path path;  // Write

    static IdentityError no_home() { return {Kind::NoHome, {}, {}}; }
    static IdentityError needs_name() { return {Kind::NeedsName, {}, {}}; }
    static IdentityError not_plain_name(std::string name) { return {Kind::NotPlainName, std::move(name), {}}; }
    static IdentityError certificate(std::string why) { return {Kind::Certificate, std::move(why), {}}; }
    static IdentityError noise_key(std::string why) { return {Kind::NoiseKey, std::move(why), {}}; }
    static IdentityError write(std::filesystem::path path, std::string why) {
        return {Kind::Write, std::move(why), std::move(path)};
    }

    std::string text() const;
};

// Two hexadecimal digits of either case per byte; an odd length or any other
// character gives nothing. The empty text is zero bytes.
std::optional<Bytes> decode_hex(std::string_view text);

namespace identity {

// LOCALAPPDATA (else HOME) joined with the product folder; nothing when
// neither names a directory.
std::optional<std::filesystem::path> directory();

std::expected<Identity, IdentityError> from_args(Args args);
// What is wrong with an --identity value: empty, or not a plain name.
std::optional<IdentityError> name_error(std::string_view value);
// 2 for a name the command line got wrong, 1 for a failure on the way.
int exit_status(const IdentityError& error);
std::expected<Identity, IdentityError> load_or_create_named(std::string_view name);
// The identity stored at the path, tightened to 0600 when others could read
// it; else a new one, after a damaged file was kept aside under a new name.
std::expected<Identity, IdentityError> load_or_create(const std::filesystem::path& path);

// The identity's notices on the error stream, one line each.
void print_notices(const Identity& identity, Console& console);

// The file's text: pretty JSON, members in their fixed order, no final newline.
std::string encode(const Identity& identity);
// The four decoded values, path left empty; nothing when the file is unusable.
std::optional<Identity> decode(std::string_view text);

}  // namespace identity

}  // namespace korvitane::netcheck

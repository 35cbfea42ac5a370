#include "netcheck/src/identity.hpp"

#include <array>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "engine/src/base/atomic_file.hpp"
#include "engine/src/base/text.hpp"
#include "engine/src/base/hex.hpp"
#include "engine/src/net/cert.hpp"
#include "engine/src/os_error.hpp"
#include "engine/src/path/fingerprint.hpp"
#include "engine/src/session.hpp"
#include "engine/src/utf8_path.hpp"
#include "netcheck/src/cli.hpp"
#include "netcheck/src/identity_file.hpp"
#include "networkd/src/plan.hpp"

namespace korvitane::netcheck {

namespace {

using Json = nlohmann::json;

// The order is part of the format: encode's values and decode's fields are matched to these names
// by index, and the array form of the file has no names at all. A change here must be made in both
// lists.
constexpr std::array<std::string_view, 4> MEMBERS = {"certificate", "private_key", "noise_private", "noise_public"};
constexpr std::string_view DAMAGED_SUFFIX = ".damaged";
// Names tried for a damaged file before the replacement is refused.
constexpr int DAMAGED_NAMES = 100;

// OPENSSL_cleanse is not optimised away as a plain memset before a free can be. The contents are
// overwritten, but the size stays.
void wipe(Bytes& bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// The name becomes a file name under the identity directory, so separators, a drive colon, ".."
// and a leading dot are refused. The ".." test looks anywhere in the name, so "a..b" is refused
// too.
bool is_plain_name(std::string_view name) {
    return name.find_first_of("/\\:") == std::string_view::npos && name.find("..") == std::string_view::npos &&
           !name.starts_with('.');
}

// An empty file gives an empty string, not nothing, so load_or_create treats it as damaged and
// keeps it aside.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) return std::nullopt;
    return std::move(text).str();
}

std::expected<Identity, IdentityError> create(const std::filesystem::path& path) {
    auto credentials = net::generate_self_signed({std::string(identity::CERTIFICATE_NAME)});
    if (!credentials) return std::unexpected(IdentityError::certificate(credentials.error()));
    auto keys = session::generate_static_keypair();
    if (!keys) return std::unexpected(IdentityError::noise_key(keys.error().text()));

    Identity made;
    made.path = path;
    made.certificate = credentials->certificate;
    made.private_key = credentials->private_key;
    const auto secret = keys->private_key.bytes();
    made.noise_private.assign(secret.begin(), secret.end());
    made.noise_public.assign(keys->public_key.begin(), keys->public_key.end());

    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    std::string text = identity::encode(made);
    // It holds private keys: only the current user may open it.
    auto written = atomic_file::write(path, text, atomic_file::Access::OwnerOnly);
    OPENSSL_cleanse(text.data(), text.size());
    if (!written) return std::unexpected(IdentityError::write(path, os_error_text(written.error())));
    return made;
}

}  // namespace

// Wipes the two secret members; the certificate and the noise public key are meant to be given
// out.
Identity::~Identity() {
    wipe(private_key);
    wipe(noise_private);
}

// `detail` holds the refused name for NotPlainName and the underlying error text for Certificate,
// NoiseKey and Write. The empty string at the end is for a value that matches no case.
std::string IdentityError::text() const {
    switch (kind) {
        case Kind::NoHome: return "cannot find a home directory for the identity file";
        case Kind::NeedsName: return "--identity needs a name";
        case Kind::NotPlainName:
            return fmt::format(
                "--identity '{}' must be a plain name without a path, because it names a file in the identity "
                "directory",
                detail);
        case Kind::Certificate: return fmt::format("cannot create a certificate: {}", detail);
        case Kind::NoiseKey: return fmt::format("cannot create a noise key: {}", detail);
        case Kind::Write: return fmt::format("cannot write {}: {}", utf8_from_path(path), detail);
    }
    return {};
}

std::optional<Bytes> decode_hex(std::string_view text) { return hex::decode(text); }

namespace identity {

// The fallback variable is asked only when the first gives nothing. This only builds the path;
// create makes the folder.
std::optional<std::filesystem::path> directory() {
    auto base = identity_file::variable(DIRECTORY_VARIABLE);
    if (!base) base = identity_file::variable(FALLBACK_VARIABLE);
    if (!base) return std::nullopt;
    return path_from_utf8(*base) / FOLDER;
}

std::expected<Identity, IdentityError> from_args(Args args) {
    auto value = option_value(args, OPTION);
    if (!value) {
        auto dir = directory();
        if (!dir) return std::unexpected(IdentityError::no_home());
        return load_or_create(*dir / DEFAULT_FILE);
    }
    if (auto wrong = name_error(*value)) return std::unexpected(std::move(*wrong));
    return load_or_create_named(base::trim_ascii_space(*value));
}

std::optional<IdentityError> name_error(std::string_view value) {
    const std::string_view name = base::trim_ascii_space(value);
    if (name.empty()) return IdentityError::needs_name();
    if (!is_plain_name(name)) return IdentityError::not_plain_name(std::string(name));
    return std::nullopt;
}

int exit_status(const IdentityError& error) {
    // A name the command line got wrong cannot run as given; the rest failed on the way.
    const bool usage = error.kind == IdentityError::Kind::NeedsName || error.kind == IdentityError::Kind::NotPlainName;
    return usage ? EXIT_USAGE : EXIT_FAILED;
}

// Puts the name into the path as it stands; from_args has checked it before calling.
std::expected<Identity, IdentityError> load_or_create_named(std::string_view name) {
    auto dir = directory();
    if (!dir) return std::unexpected(IdentityError::no_home());
    return load_or_create(*dir / path_from_utf8(fmt::format("{}{}", name, FILE_SUFFIX)));
}

// Ends in one of three ways: the stored identity, a new one where no file could be read, or a new
// one after the damaged file was kept aside. If keeping it aside fails, nothing is created and the
// file stays where it is.
std::expected<Identity, IdentityError> load_or_create(const std::filesystem::path& path) {
    auto text = read_whole(path);
    if (!text) return create(path);
    auto stored = decode(*text);
    // Wiped before the branch, so the text is gone on both the good and the damaged path.
    OPENSSL_cleanse(text->data(), text->size());
    if (stored) {
        // decode sees only text and leaves the path unset, while cmd_identity prints it.
        stored->path = path;
        if (auto notice = identity_file::keep_private(path)) stored->notices.push_back(std::move(*notice));
        return std::move(*stored);
    }
    // The old private key may still be recovered from the damaged file, and
    // every peer's pin names the old certificate: never drop it unseen.
    auto kept = identity_file::keep_aside(path, DAMAGED_SUFFIX, DAMAGED_NAMES);
    if (!kept)
        return std::unexpected(
            IdentityError::write(path, fmt::format("it is damaged and cannot be kept aside: {}", kept.error())));
    auto made = create(path);
    if (made)
        made->notices.push_back(fmt::format(
            "identity file {} could not be read (damaged or altered): kept as {}, a new identity replaces it, and "
            "every peer must be given the new values",
            utf8_from_path(path), utf8_from_path(*kept)));
    return made;
}

void print_notices(const Identity& identity, Console& console) {
    for (const std::string& notice : identity.notices) console.err << notice << '\n';
}

std::string encode(const Identity& identity) {
    const ByteView values[] = {identity.certificate, identity.private_key, identity.noise_private,
                               identity.noise_public};
    std::string text = "{\n";
    for (std::size_t i = 0; i < MEMBERS.size(); ++i) {
        text += fmt::format("  \"{}\": \"", MEMBERS[i]);
        hex::append(values[i], text);
        text += i + 1 < MEMBERS.size() ? "\",\n" : "\"\n";
    }
    text += "}";
    return text;
}

// Accepts an object with the four members, where other names are ignored, or an array of exactly
// four values in MEMBERS order. A missing or repeated member, a value that is not a string, or bad
// hex rejects the whole text.
std::optional<Identity> decode(std::string_view text) {
    std::array<bool, MEMBERS.size()> found{};
    bool repeated = false;
    // Sees the top-level keys as they come, so a repeated member is caught
    // although the parsed object keeps one of each.
    auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
        // Keys of the outermost object arrive at depth 1; the same names inside nested objects
        // come deeper and are not counted.
        if (depth == 1 && event == Json::parse_event_t::key) {
            for (std::size_t i = 0; i < MEMBERS.size(); ++i) {
                if (parsed.get_ref<const std::string&>() == MEMBERS[i]) {
                    if (found[i]) repeated = true;
                    found[i] = true;
                }
            }
        }
        return true;
    };
    Json root;
    try {
        root = Json::parse(text.begin(), text.end(), watch);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
    if (repeated) return std::nullopt;

    std::array<const Json*, MEMBERS.size()> values{};
    if (root.is_object()) {
        for (std::size_t i = 0; i < MEMBERS.size(); ++i) {
            auto it = root.find(std::string(MEMBERS[i]));
            if (it == root.end()) return std::nullopt;
            values[i] = &*it;
        }
    } else if (root.is_array() && root.size() == MEMBERS.size()) {
        for (std::size_t i = 0; i < MEMBERS.size(); ++i) values[i] = &root[i];
    } else {
        return std::nullopt;
    }

    Identity identity;
    Bytes* fields[] = {&identity.certificate, &identity.private_key, &identity.noise_private,
                       &identity.noise_public};
    for (std::size_t i = 0; i < MEMBERS.size(); ++i) {
        // Must come before get_ref, which throws on another type, and this loop is outside the try
        // block.
        if (!values[i]->is_string()) return std::nullopt;
        auto bytes = decode_hex(values[i]->get_ref<const std::string&>());
        if (!bytes) return std::nullopt;
        *fields[i] = std::move(*bytes);
    }
    return identity;
}

}  // namespace identity

int cmd_identity(Args args, Console& console) {
    auto loaded = identity::from_args(args);
    if (!loaded) {
        console.err << loaded.error().text() << "\n";
        return identity::exit_status(loaded.error());
    }
    identity::print_notices(*loaded, console);
    console.out << fmt::format("identity file     : {}\n", utf8_from_path(loaded->path));
    console.out << fmt::format("certificate sha256: {}\n", Fingerprint::of_certificate(loaded->certificate).to_hex());
    console.out << fmt::format("noise public key  : {}\n", plan::to_hex(loaded->noise_public));
    console.out << "\nGive both values to the other machine (--allow-* here, --* there).\n";
    return EXIT_OK;
}

}  // namespace korvitane::netcheck

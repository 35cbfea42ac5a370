#include "networkd/src/state.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "engine/src/base/hex.hpp"
#include "engine/src/base/text.hpp"
#include "engine/src/base/utf8.hpp"
#include "engine/src/ipv4_text.hpp"
#include "engine/src/os_error.hpp"
#include "networkd/src/record_file.hpp"

namespace korvitane::state {

using host::Host;
using host::HostAdapter;
using host::HostError;

namespace {

constexpr int PRETTY_INDENT = 2;
constexpr std::size_t STATE_FIELDS = 6;

constexpr std::string_view ADAPTER_GUID = "adapter_guid";
constexpr std::string_view PROVISIONED_ADAPTER = "provisioned_adapter";
constexpr std::string_view OVERLAY_ADDRESS = "overlay_address";
constexpr std::string_view PREFIX_LEN = "prefix_len";
constexpr std::string_view RULE_NAMES = "rule_names";
constexpr std::string_view ROOM_ID = "room_id";
// The position in this table is the field's index everywhere in the reader: in the switch of
// field(), in the `seen` flags, in the two required indexes of object(), and as the element order
// of the array form. A new or moved field has to be changed in all of them.
constexpr std::string_view FIELD_ORDER[STATE_FIELDS] = {ADAPTER_GUID, PROVISIONED_ADAPTER, OVERLAY_ADDRESS,
                                                        PREFIX_LEN,   RULE_NAMES,          ROOM_ID};

constexpr std::string_view CONFIGURED_NOT_CREATED = "Korvitane configured this adapter but did not create it";
constexpr std::string_view CARRIES_OUR_ADDRESS = "it carries the overlay address but is not the adapter Korvitane created";

// --- the record's reader -----------------------------------------------------
//
// Lenient about members (any order, unknown ones skipped) and strict about
// values; a failure is thrown inside the reader only and comes out of
// from_json as its text with the line and column.

struct ReadFailure {
    // Carries the finished message, position included, so from_json can hand it on unchanged.
    std::string text;
};

// What a value turned out to be, for "invalid type" texts.
struct Seen {
    // Integer and Float are told apart by how the number is written, not by its value: 24.0 is a
    // Float and is refused where a u8 is wanted.
    enum class Kind { Null, Bool, String, Integer, Float, Map, Seq };
    Kind kind;
    std::string text;  // the string, the number as written, "true"/"false"

    std::string describe() const {
        switch (kind) {
            case Kind::Null: return "null";
            case Kind::Bool: return fmt::format("boolean `{}`", text);
            case Kind::String: return fmt::format("string \"{}\"", text);
            case Kind::Integer: return fmt::format("integer `{}`", text);
            case Kind::Float: return fmt::format("floating point `{}`", text);
            case Kind::Map: return "map";
            case Kind::Seq: return "sequence";
        }
        return {};
    }
};

class StateReader {
public:
    explicit StateReader(std::string_view bytes) : s_(bytes) {}

    InstalledState document() {
        skip_white_space();
        if (at_end()) fail("EOF while parsing a value");
        InstalledState state;
        // The record may be an object with named members or an array of the fields in their fixed
        // order. Any other value is still read whole first, so the error can say what it was, and
        // broken syntax is reported as such.
        if (peek() == '{') {
            state = object();
        } else if (peek() == '[') {
            state = sequence();
        } else {
            Seen seen = scalar();
            fail(fmt::format("invalid type: {}, expected struct InstalledState", seen.describe()));
        }
        skip_white_space();
        if (!at_end()) fail_at_next("trailing characters");
        return state;
    }

private:
    // Two ways to place an error: fail counts the bytes already consumed, fail_at_next points at
    // the byte under the cursor. The latter is capped at the size, so it can also be used at the
    // end of the input.
    [[noreturn]] void fail(std::string what) const { fail_at(pos_, std::move(what)); }
    [[noreturn]] void fail_at_next(std::string what) const { fail_at(std::min(pos_ + 1, s_.size()), std::move(what)); }
    [[noreturn]] void fail_at(std::size_t end, std::string what) const {
        std::size_t line = 1, line_start = 0;
        for (std::size_t i = 0; i < end; ++i) {
            if (s_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        throw ReadFailure{fmt::format("{} at line {} column {}", what, line, end - line_start)};
    }

    bool at_end() const { return pos_ >= s_.size(); }
    char peek() const { return s_[pos_]; }

    void skip_white_space() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
    }

    // Reads exactly the word and does not look at what follows; in "nullx" the x is left for the
    // caller, which refuses it as a wrong separator or as trailing characters.
    void expect_word(std::string_view word) {
        for (char c : word) {
            if (at_end()) fail("EOF while parsing a value");
            if (peek() != c) fail_at_next("expected ident");
            ++pos_;
        }
    }

    void enter() {
        // skip_value calls itself for each nested level, so this limit is what keeps a deeply
        // nested unknown member from using up the stack. Every enter needs its leave on the normal
        // way out, or neighbouring values would add up as depth.
        if (++depth_ > STATE_NESTING_LIMIT) fail("recursion limit exceeded");
    }
    void leave() { --depth_; }

    std::uint32_t hex4() {
        std::uint32_t value = 0;
        for (int k = 0; k < 4; ++k) {
            if (at_end()) fail("EOF while parsing a string");
            const auto digit = hex::digit(s_[pos_++]);
            if (!digit) fail("invalid escape");
            value = value * 16 + *digit;
        }
        return value;
    }

    // At the opening quote.
    std::string string() {
        ++pos_;
        std::string out;
        for (;;) {
            if (at_end()) fail("EOF while parsing a string");
            char c = peek();
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (static_cast<unsigned char>(c) < 0x20) fail_at_next("control character (\\u0000-\\u001F) found while parsing a string");
            if (c != '\\') {
                const utf8::Step step = utf8::next(s_.substr(pos_));
                if (!step.valid) fail_at_next("invalid unicode code point");
                out.append(s_.substr(pos_, step.length));
                pos_ += step.length;
                continue;
            }
            ++pos_;
            if (at_end()) fail("EOF while parsing a string");
            char e = s_[pos_++];
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    // Escapes are UTF-16 units; only whole pairs are let through.
                    std::u16string units(1, static_cast<char16_t>(hex4()));
                    if (units[0] >= 0xdc00 && units[0] <= 0xdfff) fail("lone trailing surrogate in hex escape");
                    if (units[0] >= 0xd800 && units[0] <= 0xdbff) {
                        if (s_.substr(pos_, 2) != "\\u") fail("lone leading surrogate in hex escape");
                        pos_ += 2;
                        units.push_back(static_cast<char16_t>(hex4()));
                        if (units[1] < 0xdc00 || units[1] > 0xdfff) fail("lone leading surrogate in hex escape");
                    }
                    out += utf8::decode_utf16_lossy(units);
                    break;
                }
                default: fail("invalid escape");
            }
        }
    }

    // JSON number grammar; the text as written.
    Seen number() {
        std::size_t start = pos_;
        bool integer = true;
        auto digits = [&] {
            std::size_t from = pos_;
            while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
            return pos_ - from;
        };
        if (peek() == '-') ++pos_;
        if (at_end()) fail("EOF while parsing a value");
        // A zero may stand alone or before a fraction or exponent, but not before another digit: 0
        // and 0.5 pass, 01 fails. Integers handed on thus have no leading zeros, which lets
        // optional_prefix judge them by their length.
        if (peek() == '0') {
            ++pos_;
            if (!at_end() && peek() >= '0' && peek() <= '9') fail_at_next("invalid number");
        } else if (digits() == 0) {
            fail_at_next("invalid number");
        }
        if (!at_end() && peek() == '.') {
            integer = false;
            ++pos_;
            if (digits() == 0) fail_at_next("invalid number");
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            integer = false;
            ++pos_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
            if (digits() == 0) fail_at_next("invalid number");
        }
        // The text is kept and not converted, so a number of any size is accepted here; the range
        // is checked only by the field that uses it.
        return {integer ? Seen::Kind::Integer : Seen::Kind::Float, std::string(s_.substr(start, pos_ - start))};
    }

    // A scalar is read whole; an object or array is only looked at.
    Seen scalar() {
        switch (peek()) {
            case 'n': expect_word("null"); return {Seen::Kind::Null, {}};
            case 't': expect_word("true"); return {Seen::Kind::Bool, "true"};
            case 'f': expect_word("false"); return {Seen::Kind::Bool, "false"};
            case '"': return {Seen::Kind::String, string()};
            // The cursor stays on the bracket. Callers either refuse the value by its kind or,
            // like skip_value, test for brackets before they come here.
            case '{': return {Seen::Kind::Map, {}};
            case '[': return {Seen::Kind::Seq, {}};
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number();
                fail_at_next("expected value");
        }
    }

    [[noreturn]] void wrong_type(const Seen& seen, std::string_view expected) const {
        fail(fmt::format("invalid type: {}, expected {}", seen.describe(), expected));
    }

    void value_start() {
        skip_white_space();
        if (at_end()) fail("EOF while parsing a value");
    }

    // Between members or elements: true for another one, false at the end.
    bool next_member(char close, bool first) {
        // Called before each member, with `first` true only once. In ["a","b"] the first call
        // stops at "a", the second takes the comma and stops at "b", and the third takes the
        // bracket and returns false. A comma right before the closing bracket is an error.
        std::string_view eof = close == '}' ? "EOF while parsing an object" : "EOF while parsing a list";
        skip_white_space();
        if (at_end()) fail(std::string(eof));
        if (peek() == close) {
            ++pos_;
            return false;
        }
        if (!first) {
            if (peek() != ',') fail_at_next(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
            ++pos_;
            skip_white_space();
            if (at_end()) fail(std::string(eof));
            if (peek() == close) fail_at_next("trailing comma");
        }
        return true;
    }

    // Reads a value nobody wants, yet with the full grammar: a syntax error inside an unknown
    // member still makes the whole record unreadable.
    void skip_value() {
        value_start();
        char c = peek();
        if (c != '{' && c != '[') {
            (void)scalar();
            return;
        }
        enter();
        ++pos_;
        char close = c == '{' ? '}' : ']';
        for (bool first = true; next_member(close, first); first = false) {
            // Only objects have a name before each value; in an array the next thing is already
            // the value.
            if (close == '}') member_name();
            skip_value();
        }
        leave();
    }

    // Takes the colon along as well, so the cursor ends where the value, or the space before it,
    // begins.
    std::string member_name() {
        skip_white_space();
        if (at_end()) fail("EOF while parsing an object");
        if (peek() != '"') fail_at_next("key must be a string");
        std::string name = string();
        skip_white_space();
        if (at_end()) fail("EOF while parsing an object");
        if (peek() != ':') fail_at_next("expected `:`");
        ++pos_;
        return name;
    }

    // Null gives nothing; a value of another kind than wanted fails.
    std::optional<Seen> nullable(Seen::Kind wanted, std::string_view expected) {
        // The value is read before its kind is judged, so the position in a type error lies behind
        // a wrong scalar, but in front of a wrong object or array.
        value_start();
        Seen seen = scalar();
        if (seen.kind == Seen::Kind::Null) return std::nullopt;
        if (seen.kind != wanted) wrong_type(seen, expected);
        return seen;
    }

    std::optional<std::string> optional_string() {
        auto seen = nullable(Seen::Kind::String, "a string");
        if (!seen) return std::nullopt;
        return std::move(seen->text);
    }

    bool boolean() {
        value_start();
        Seen seen = scalar();
        if (seen.kind != Seen::Kind::Bool) wrong_type(seen, "a boolean");
        // scalar() gives only "true" or "false" for this kind, so one comparison decides. Null is
        // refused here, unlike in the optional fields.
        return seen.text == "true";
    }

    std::optional<asio::ip::address_v4> optional_address() {
        auto seen = nullable(Seen::Kind::String, "IPv4 address");
        if (!seen) return std::nullopt;
        auto address = parse_ipv4_text(seen->text);
        // Text of the right kind that is no IPv4 address is an "invalid value", not an "invalid
        // type"; it fails the record and is not treated as null.
        if (!address) fail(fmt::format("invalid value: {}, expected IPv4 address", seen->describe()));
        return address;
    }

    std::optional<std::uint8_t> optional_prefix() {
        auto seen = nullable(Seen::Kind::Integer, "u8");
        if (!seen) return std::nullopt;
        // JSON allows -0, which counts as zero here; every other negative number is refused.
        std::string_view digits = seen->text == "-0" ? std::string_view("0") : std::string_view(seen->text);
        // The length is tested before std::stoi, which throws on numbers too big for int. "1000"
        // fails on its four digits and is never converted, "256" is converted and fails against
        // 0xff, and "255" passes.
        bool in_range = !digits.starts_with('-') && digits.size() <= 3 && std::stoi(std::string(digits)) <= 0xff;
        if (!in_range) fail(fmt::format("invalid value: {}, expected u8", seen->describe()));
        return static_cast<std::uint8_t>(std::stoi(std::string(digits)));
    }

    std::vector<std::string> strings() {
        value_start();
        // Anything but an array is refused, null included. scalar() is called only to name the
        // value in the error.
        if (peek() != '[') wrong_type(scalar(), "a sequence");
        enter();
        ++pos_;
        std::vector<std::string> out;
        for (bool first = true; next_member(']', first); first = false) {
            value_start();
            Seen seen = scalar();
            if (seen.kind != Seen::Kind::String) wrong_type(seen, "a string");
            out.push_back(std::move(seen.text));
        }
        leave();
        return out;
    }

    // Reads the value of one field by its place in FIELD_ORDER. The boolean and the rule names
    // must have a real value; the other four accept null and then stay empty.
    void field(InstalledState& state, std::size_t index) {
        switch (index) {
            case 0: state.adapter_guid = optional_string(); break;
            case 1: state.provisioned_adapter = boolean(); break;
            case 2: state.overlay_address = optional_address(); break;
            case 3: state.prefix_len = optional_prefix(); break;
            case 4: state.rule_names = strings(); break;
            case 5: state.room_id = optional_string(); break;
        }
    }

    InstalledState object() {
        enter();
        ++pos_;
        InstalledState state;
        // Tracks which fields came up, both to refuse a second one and to find the required ones
        // that did not. Unknown names leave before this check, so they may repeat.
        bool seen[STATE_FIELDS] = {};
        for (bool first = true; next_member('}', first); first = false) {
            std::string name = member_name();
            std::size_t index = 0;
            while (index < STATE_FIELDS && FIELD_ORDER[index] != name) ++index;
            if (index == STATE_FIELDS) {
                skip_value();
                continue;
            }
            if (seen[index]) fail(fmt::format("duplicate field `{}`", name));
            seen[index] = true;
            field(state, index);
        }
        leave();
        // Indexes 1 and 4 are provisioned_adapter and rule_names, the two that cannot be null. The
        // other four may be left out and keep their defaults.
        for (std::size_t required : {std::size_t{1}, std::size_t{4}})
            if (!seen[required]) fail(fmt::format("missing field `{}`", FIELD_ORDER[required]));
        return state;
    }

    InstalledState sequence() {
        enter();
        ++pos_;
        InstalledState state;
        std::size_t count = 0;
        // Reads exactly six values by position. An early closing bracket fails with the number
        // read so far: [null, false] gives "invalid length 2". Unlike in the object form, no field
        // can be left out, only given as null where that is allowed.
        for (bool first = true; count < STATE_FIELDS; first = false) {
            if (!next_member(']', first))
                fail(fmt::format("invalid length {}, expected struct InstalledState with {} elements", count,
                                 STATE_FIELDS));
            field(state, count++);
        }
        skip_white_space();
        if (at_end()) fail("EOF while parsing a list");
        // next_member is not used after the last field, because it would accept a comma and one
        // more element. Here a comma is always an error, and the byte after it decides which text
        // is given.
        if (peek() == ',') {
            ++pos_;
            skip_white_space();
            fail_at_next(!at_end() && peek() == ']' ? "trailing comma" : "trailing characters");
        }
        if (peek() != ']') fail_at_next("expected `,` or `]`");
        ++pos_;
        leave();
        return state;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
};

std::string join_failures(const std::vector<std::string>& texts, std::string_view separator) {
    return fmt::format("{}", fmt::join(texts, separator));
}

}  // namespace

// --- the record ----------------------------------------------------------------

std::string InstalledState::to_json() const {
    // The ordered type keeps the members as they are inserted, so the file always lists them in
    // the same order. Empty optionals are written as null and not left out.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    auto optional_text = [](const std::optional<std::string>& v) {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    out[ADAPTER_GUID] = optional_text(adapter_guid);
    out[PROVISIONED_ADAPTER] = provisioned_adapter;
    out[OVERLAY_ADDRESS] = overlay_address ? nlohmann::ordered_json(overlay_address->to_string()) : nullptr;
    out[PREFIX_LEN] = prefix_len ? nlohmann::ordered_json(*prefix_len) : nullptr;
    out[RULE_NAMES] = rule_names;
    out[ROOM_ID] = optional_text(room_id);
    // With the replace handler, bytes that are not valid UTF-8 become the replacement character;
    // the default handler would throw and no record would be written.
    return out.dump(PRETTY_INDENT, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<InstalledState, std::string> InstalledState::from_json(std::string_view bytes) {
    try {
        return StateReader(bytes).document();
    } catch (const ReadFailure& failure) {
        return std::unexpected(failure.text);
    }
}

std::filesystem::path state_path() {
    if (const char* value = std::getenv(STATE_BASE_VARIABLE.data()); value != nullptr && utf8::is_valid(value)) {
        // A relative base would put the record wherever the run happens to start.
        if (std::filesystem::path base(value); base.is_absolute()) return base / STATE_DIRECTORY / STATE_FILE;
    }
    return record_file::system_folder() / STATE_FILE;
}

namespace {

HostError state_failure(const std::filesystem::path& path, std::string why) {
    return HostError::state(fmt::format("{}: {}", path.string(), why));
}

// Under a name no other file has: nothing there is ever replaced.
std::expected<std::filesystem::path, int> set_aside(const std::filesystem::path& path) {
    for (std::size_t n = 0; n < DAMAGED_NAME_TRIES; ++n) {
        std::filesystem::path aside = path;
        // The first try takes the bare suffix and later ones add a number, so the third damaged
        // record ends in the suffix and ".2". The numbers stop below DAMAGED_NAME_TRIES.
        aside += n == 0 ? std::string(DAMAGED_SUFFIX) : fmt::format("{}.{}", DAMAGED_SUFFIX, n);
        auto moved = record_file::move_aside(path, aside);
        // A real error ends the search at once. Only a false result, meaning that the name is
        // taken, goes on to the next number.
        if (!moved) return std::unexpected(moved.error());
        if (*moved) return aside;
    }
    return std::unexpected(record_file::name_taken());
}

}  // namespace

// Three outcomes: no record gives an empty optional, a readable one its state, and a damaged one
// an error that leaves the file where it is.
std::expected<std::optional<InstalledState>, HostError> read_state(const std::filesystem::path& path) {
    auto bytes = record_file::read(path);
    if (!bytes) return std::unexpected(state_failure(path, os_error_text(bytes.error())));
    if (!*bytes) return std::optional<InstalledState>{};
    auto state = InstalledState::from_json(**bytes);
    if (!state) return std::unexpected(state_failure(path, state.error()));
    return std::optional<InstalledState>(std::move(*state));
}

// Differs from read_state in what a damaged record does: it is moved aside and an empty one
// returned with a note. It fails only when the file cannot be read at all or cannot be moved, so a
// damaged record is never silently left to be overwritten.
std::expected<LoadedRecord, HostError> load_state(const std::filesystem::path& path) {
    auto bytes = record_file::read(path);
    if (!bytes) return std::unexpected(state_failure(path, os_error_text(bytes.error())));
    if (!*bytes) return LoadedRecord{};
    auto state = InstalledState::from_json(**bytes);
    if (state) return LoadedRecord{std::move(*state), std::nullopt};
    auto aside = set_aside(path);
    if (!aside) {
        // Carries both causes, why the record is unreadable and why the move failed, since either
        // may be what has to be repaired.
        return std::unexpected(state_failure(
            path, fmt::format("{}; it could not be set aside: {}", state.error(), os_error_text(aside.error()))));
    }
    return LoadedRecord{InstalledState{},
                        fmt::format("the record {} could not be read ({}); it was set aside as {} and the service "
                                    "starts with an empty record",
                                    path.string(), state.error(), aside->string())};
}

std::expected<void, HostError> write_state(const InstalledState& state, const std::filesystem::path& path) {
    // A bare file name has no parent, and then there is no folder to create.
    if (path.has_parent_path()) {
        const std::filesystem::path folder = path.parent_path();
        std::error_code ec;
        if (!std::filesystem::exists(folder, ec)) {
            // The folders above are made in the ordinary way and only the last one as a private
            // folder. An error from here does not count by itself: the next step either replaces
            // it with its own or clears it, because a folder that could be made is all that
            // matters.
            if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
            if (auto made = record_file::make_private_folder(folder); !made) ec.assign(made.error(), std::generic_category());
            else ec.clear();
        }
        if (ec) return std::unexpected(HostError::state(fmt::format("{}: {}", folder.string(), os_error_text(ec.value()))));
    }

    // The text is complete before the file is touched, so a failure to build it leaves the old
    // record as it was.
    std::string text;
    try {
        text = state.to_json();
    } catch (const std::exception& e) {
        return std::unexpected(HostError::state(fmt::format("{}: {}", path.string(), e.what())));
    }

    // The new record goes to a file of its own beside the old one and takes
    // its place only once it is whole on disk.
    if (auto replaced = record_file::replace(path, text); !replaced)
        return std::unexpected(HostError::state(fmt::format("{}: {}", path.string(), os_error_text(replaced.error()))));
    return {};
}

// --- the recovery --------------------------------------------------------------

std::string RecoveryAction::text() const {
    switch (kind) {
        case Kind::RemoveAdapter: return fmt::format("remove the adapter Korvitane created ({})", guid);
        case Kind::TakeAddressOff: return fmt::format("take the overlay address {} off {}", address.to_string(), guid);
        case Kind::RemoveRules: return fmt::format("remove {} Korvitane firewall rules", rule_names.size());
        case Kind::LeaveAlone: return fmt::format("leave {} alone: {}", guid, reason);
    }
    return {};
}

std::vector<RecoveryAction> plan_recovery(const InstalledState& state, const std::vector<HostAdapter>& adapters) {
    std::vector<RecoveryAction> plan;
    const HostAdapter* recorded = nullptr;
    if (state.adapter_guid) {
        for (const HostAdapter& adapter : adapters) {
            if (base::equal_ignoring_ascii_case(adapter.guid, *state.adapter_guid)) {
                recorded = &adapter;
                break;
            }
        }
    }
    if (recorded != nullptr) {
        if (state.provisioned_adapter) {
            // The address goes first: a host that will not remove the adapter
            // still takes our address off it.
            if (state.overlay_address)
                plan.push_back(RecoveryAction::take_address_off(recorded->guid, *state.overlay_address));
            plan.push_back(RecoveryAction::remove_adapter(recorded->guid));
        } else if (state.overlay_address) {
            plan.push_back(RecoveryAction::take_address_off(recorded->guid, *state.overlay_address));
            plan.push_back(RecoveryAction::leave_alone(recorded->guid, std::string(CONFIGURED_NOT_CREATED)));
        }
    }
    if (state.overlay_address) {
        for (const HostAdapter& adapter : adapters) {
            if (recorded != nullptr && base::equal_ignoring_ascii_case(adapter.guid, recorded->guid)) continue;
            if (adapter.address != state.overlay_address) continue;
            plan.push_back(RecoveryAction::take_address_off(adapter.guid, *state.overlay_address));
            plan.push_back(RecoveryAction::leave_alone(adapter.guid, std::string(CARRIES_OUR_ADDRESS)));
        }
    }
    // A name the service does not own is never acted on, whatever a record
    // file says.
    std::vector<std::string> ours;
    for (const std::string& name : state.rule_names)
        if (policy::is_owned_rule_name(name)) ours.push_back(name);
    if (!ours.empty()) plan.push_back(RecoveryAction::remove_rules(std::move(ours)));
    return plan;
}

namespace {

// The rules of one RemoveRules action; true when it was carried out.
bool remove_recorded_rules(Host& host, FirewallBackend& firewall, const std::vector<std::string>& names,
                           RecoveryReport& report) {
    std::vector<std::string> foreign, game, block;
    for (const std::string& name : names) {
        if (!policy::is_owned_rule_name(name)) foreign.push_back(name);
        else if (name.starts_with(host::BLOCK_RULE_PREFIX)) block.push_back(name);
        else game.push_back(name);
    }
    if (!foreign.empty())
        report.failures.push_back("refusing to remove rules Korvitane does not own: " + join_failures(foreign, ", "));
    if (game.empty() && block.empty()) return false;

    bool removed_all = true;
    if (!block.empty()) {
        const RuleCheck removed = host.remove_block_rules(block);
        if (!removed.errors.empty()) {
            report.failures.push_back(fmt::format("the host could not remove {} block rules: {}", removed.errors.size(),
                                                  join_failures(removed.errors, "; ")));
            removed_all = false;
        }
    }
    if (!game.empty()) {
        RuleCheck removed = firewall.remove(game);
        if (!removed.errors.empty()) {
            report.failures.push_back(fmt::format("the firewall refused {} removals: {}", removed.errors.size(),
                                                  join_failures(removed.errors, "; ")));
            removed_all = false;
        }
    }
    if (!removed_all) return false;
    std::vector<std::string> ours;
    for (const std::string& name : names)
        if (policy::is_owned_rule_name(name)) ours.push_back(name);
    report.actions.push_back(RecoveryAction::remove_rules(std::move(ours)));
    return true;
}

}  // namespace

// Runs the plan to its end: a failed step is noted and the next one still runs. Actions are what
// was carried out, failures what was not, and notes are remarks that do not count as failure.
RecoveryReport recover_leftovers(Host& host, FirewallBackend& firewall, const InstalledState& state) {
    RecoveryReport report;
    // Without the adapter list nothing is done at all, not even for the rules, and the single
    // failure tells the caller so.
    auto adapters = host.list_adapters();
    if (!adapters) {
        report.failures.push_back("the adapters could not be read, so nothing could be cleaned up: " +
                                  adapters.error().text());
        return report;
    }

    bool rules_removed = false;
    for (RecoveryAction& action : plan_recovery(state, *adapters)) {
        // A default std::expected<void, ...> holds success, so LeaveAlone, which calls nothing, is
        // listed among the actions with its reason.
        std::expected<void, HostError> done;
        switch (action.kind) {
            case RecoveryAction::Kind::RemoveRules:
                // The call stands on the left of || so that it always runs; the other way round,
                // an earlier success would skip the removal.
                rules_removed = remove_recorded_rules(host, firewall, action.rule_names, report) || rules_removed;
                continue;
            case RecoveryAction::Kind::RemoveAdapter: done = host.remove_adapter(action.guid); break;
            case RecoveryAction::Kind::TakeAddressOff: done = host.clear_address(action.guid, action.address); break;
            case RecoveryAction::Kind::LeaveAlone: break;
        }
        if (done) {
            // The action is moved away only on success; the other branches still need its text for
            // their message.
            report.actions.push_back(std::move(action));
        } else if (action.kind == RecoveryAction::Kind::RemoveAdapter && done.error().kind == HostError::Kind::Refused) {
            // A host that never removes adapters would otherwise fail every
            // start over and keep the record for ever.
            report.notes.push_back(fmt::format("{}: {}", action.text(), done.error().text()));
        } else {
            report.failures.push_back(fmt::format("{}: {}", action.text(), done.error().text()));
        }
    }

    if (rules_removed)
        report.notes.push_back("the rules Korvitane owned are gone; the room needs a prepare before it carries anything again");
    if (report.actions.empty() && report.failures.empty())
        report.notes.push_back(fmt::format("{} adapters were checked and none carried a leftover overlay address",
                                           adapters->size()));
    return report;
}

// Notes are not part of this line. The count includes the leave-alone entries, so an address taken
// off a foreign adapter reads "2 cleanup actions", followed by " | 1 failed (...)" when something
// else went wrong.
std::string print_recovery(const RecoveryReport& report) {
    if (report.actions.empty() && report.failures.empty()) return "nothing Korvitane owned was left behind";
    std::string summary = fmt::format("{} cleanup actions", report.actions.size());
    if (!report.failures.empty())
        summary += fmt::format(" | {} failed ({})", report.failures.size(), join_failures(report.failures, "; "));
    return summary;
}

}  // namespace korvitane::state

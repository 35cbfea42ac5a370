// The JSON readers of the plan records. The window is told exactly why its body
// was refused, with these messages and a line and column, so the reader is our
// own streaming one: it reads each value straight into its field, keeps no
// document tree, and stops at the first fault where the fault stands.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "engine/src/base/hex.hpp"
#include "engine/src/base/utf8.hpp"
#include "engine/src/ipv4_text.hpp"
#include "engine/src/utf8_path.hpp"
#include "networkd/src/plan.hpp"

namespace korvitane::plan {

namespace {

// ---- messages -------------------------------------------------------------

constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
// The message names what was still open when the input ran out: `[1` ends inside a list, while
// `[1,` reports a missing value, because a comma promises one. `{"a"` ends inside an object.
constexpr std::string_view EOF_LIST = "EOF while parsing a list";
constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
constexpr std::string_view EOF_STRING = "EOF while parsing a string";
constexpr std::string_view EXPECTED_COLON = "expected `:`";
constexpr std::string_view EXPECTED_LIST_COMMA = "expected `,` or `]`";
constexpr std::string_view EXPECTED_OBJECT_COMMA = "expected `,` or `}`";
constexpr std::string_view EXPECTED_IDENT = "expected ident";
constexpr std::string_view EXPECTED_VALUE = "expected value";
constexpr std::string_view KEY_NOT_STRING = "key must be a string";
constexpr std::string_view TRAILING_COMMA = "trailing comma";
constexpr std::string_view TRAILING_CHARACTERS = "trailing characters";
constexpr std::string_view INVALID_NUMBER = "invalid number";
constexpr std::string_view NUMBER_OUT_OF_RANGE = "number out of range";
constexpr std::string_view INVALID_ESCAPE = "invalid escape";
constexpr std::string_view CONTROL_CHARACTER = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view INVALID_CODE_POINT = "invalid unicode code point";
constexpr std::string_view LONE_SURROGATE = "lone leading surrogate in hex escape";
constexpr std::string_view END_OF_HEX_ESCAPE = "unexpected end of hex escape";
constexpr std::string_view BAD_IPV4 = "invalid IPv4 address syntax";
constexpr std::string_view BAD_SOCKET_ADDRESS = "invalid socket address syntax";

// A failed read: the message and the byte offset its position is taken from.
// Thrown only inside this file and caught by `read_body`.
struct Failure {
    std::string message;
    // `error_of` counts the bytes before this offset, so a fault on a byte that has not been read
    // yet needs the offset after that byte to be counted in.
    std::size_t index = 0;
};

bool is_digit(std::uint8_t b) { return b >= '0' && b <= '9'; }
bool is_white(std::uint8_t b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r'; }

// A string as a failure shows it: in double quotes, quotes, backslashes and
// control characters escaped.
std::string shown_quoted(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        switch (b) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (b < 0x20 || b == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", b);
                } else if (b == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
                    ++i;
                } else {
                    out.push_back(static_cast<char>(b));
                }
        }
    }
    out.push_back('"');
    return out;
}

struct Number {
    // Tells which one of the three values below holds the number; the other two stay zero.
    enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;

    std::string describe() const {
        switch (kind) {
            case Kind::Unsigned: return fmt::format("integer `{}`", u);
            case Kind::Signed: return fmt::format("integer `{}`", i);
            case Kind::Float: break;
        }
        std::string digits = fmt::format("{}", f);
        // A whole float may be formatted with digits only, which would look like an integer in the
        // message, so 1 becomes 1.0. Text holding a point or an exponent is left alone.
        if (digits.find_first_not_of("-0123456789") == std::string::npos) digits += ".0";
        return fmt::format("floating point `{}`", digits);
    }
};

// Every field of a record: its key, whether an object must hold it, and
// whether an array form may end before it (the field then takes its default).
struct Field {
    std::string_view key;
    // This applies to the object form alone and `array_may_end` to the array form alone. A field
    // can be optional in an object and still need its place in an array, where null then stands
    // for its absence, as with `guid`.
    bool required = true;
    bool array_may_end = false;
};

template <std::size_t N>
struct Shape {
    std::string_view expecting;     // "struct PrepareRequest"
    std::string_view array_length;  // "struct PrepareRequest with 11 elements"
    // The order here is the order of the array form and also the index handed to `read_field`, so
    // the case numbers in each record reader must follow it.
    std::array<Field, N> fields;
};

class Reader {
public:
    // Keeps a view and copies nothing, so the bytes must outlive the reader. Strings it returns
    // are copies of their own.
    explicit Reader(ByteView in) : in_(in) {}

    PlanReadError error_of(const Failure& failure) const {
        PlanReadError e{.message = failure.message};
        // Positions are worked out only after a failure, by walking the body again, so reading
        // itself keeps no line count. Columns count bytes, not characters. For `{`, a newline, two
        // spaces and `x`, the refused key ends at offset 5: the newline raises the line and resets
        // the column, and the three bytes after it give column 3.
        const std::size_t end = std::min(failure.index, in_.size());
        for (std::size_t k = 0; k < end; ++k) {
            if (in_[k] == '\n') {
                ++e.line;
                e.column = 0;
            } else {
                ++e.column;
            }
        }
        return e;
    }

    // ---- the JSON text ----

    // The byte after any white space, none at the end of the input.
    std::optional<std::uint8_t> peek() {
        while (pos_ < in_.size() && is_white(in_[pos_])) ++pos_;
        // Skipping has moved `pos_`, so it now stands on the byte being returned. Callers rely on
        // this when they call `eat` or look at `in_[pos_]` directly.
        if (pos_ == in_.size()) return std::nullopt;
        return in_[pos_];
    }
    // For places where the grammar demands another byte: the end of the input becomes a failure
    // here, so callers can use the result without a test.
    std::uint8_t peek_value() {
        auto b = peek();
        if (!b) fail_peek(EOF_VALUE);
        return *b;
    }
    // Call it only when a byte is known to stand at `pos_`. The end is tested with `==` in several
    // places, so a position past the end would go unnoticed.
    void eat() { ++pos_; }

    // A fault found by reading up to here, or one that the next byte shows.
    [[noreturn]] void fail(std::string_view message) const { throw Failure{std::string(message), pos_}; }
    [[noreturn]] void fail_peek(std::string_view message) const {
        // The byte at fault has not been eaten, so one is added to include it. At the end of the
        // input there is no such byte and the offset stays at the size.
        throw Failure{std::string(message), std::min(in_.size(), pos_ + 1)};
    }

    void end() {
        // White space may follow the record, but nothing else, so a second value after the first
        // is refused.
        if (peek()) fail_peek(TRAILING_CHARACTERS);
    }

    // Matches the remaining letters of null, true or false once the first has been eaten. It does
    // not look at what follows: in `nullx` the x is left for the next check, which wants a comma,
    // a closing bracket or the end.
    void ident(std::string_view rest) {
        for (char expected : rest) {
            if (pos_ == in_.size()) fail(EOF_VALUE);
            // The byte is taken before it is compared, so the reported position includes the wrong
            // letter.
            if (in_[pos_++] != static_cast<std::uint8_t>(expected)) fail(EXPECTED_IDENT);
        }
    }

    // After the opening quote.
    std::string string_body() {
        std::string out;
        for (;;) {
            if (pos_ == in_.size()) fail(EOF_STRING);
            const std::uint8_t b = in_[pos_++];
            if (b == '"') break;
            if (b == '\\') {
                escape(out);
            } else if (b < 0x20) {
                fail(CONTROL_CHARACTER);
            } else {
                out.push_back(static_cast<char>(b));
            }
        }
        if (!utf8::is_valid(out)) fail(INVALID_CODE_POINT);
        return out;
    }

    // After a minus sign when `positive` is false.
    Number number(bool positive) {
        // A minus sign has already been eaten, so the start steps back over it to let `to_double`
        // see the whole number.
        const std::size_t start = positive ? pos_ : pos_ - 1;
        if (pos_ == in_.size()) fail(EOF_VALUE);
        const std::uint8_t first = in_[pos_++];
        std::uint64_t significand = 0;
        bool is_float = false;
        if (first == '0') {
            // A leading zero must stand alone: `0` and `0.5` are accepted, `01` is not.
            if (pos_ < in_.size() && is_digit(in_[pos_])) fail_peek(INVALID_NUMBER);
        } else if (is_digit(first)) {
            significand = first - '0';
            while (pos_ < in_.size() && is_digit(in_[pos_])) {
                const unsigned digit = in_[pos_] - '0';
                // Tests whether the next step would overflow, before doing it. With
                // 1844674407370955161 so far, a 5 still fits and gives the largest 64-bit value,
                // while a 6 does not. From then on the number is a float and `significand` is no
                // longer used; the digits are read again from the text.
                if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) is_float = true;
                else significand = significand * 10 + digit;
                ++pos_;
            }
        } else {
            fail(INVALID_NUMBER);
        }
        if (pos_ < in_.size() && in_[pos_] == '.') {
            is_float = true;
            ++pos_;
            if (pos_ == in_.size()) fail_peek(EOF_VALUE);
            // At least one digit must follow the point, so `1.` and `1.e5` are refused.
            if (!is_digit(in_[pos_])) fail_peek(INVALID_NUMBER);
            while (pos_ < in_.size() && is_digit(in_[pos_])) ++pos_;
        }
        if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
            is_float = true;
            ++pos_;
            if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
            if (pos_ == in_.size()) fail(EOF_VALUE);
            // An exponent needs a digit after its optional sign. The byte is eaten first, so
            // `fail` counts it just as `fail_peek` would.
            if (!is_digit(in_[pos_++])) fail(INVALID_NUMBER);
            while (pos_ < in_.size() && is_digit(in_[pos_])) ++pos_;
        }
        Number n;
        if (!is_float && positive) {
            n.u = significand;
            return n;
        }
        // -0 and negatives beyond 64 bits read as floating point, as the
        // integer forms cannot hold them.
        if (!is_float && significand != 0 && significand <= std::uint64_t{1} << 63) {
            n.kind = Number::Kind::Signed;
            // Negating in unsigned arithmetic avoids signed overflow: a significand of exactly
            // 2^63 wraps to the bit pattern of the lowest 64-bit integer, which has no positive
            // counterpart.
            n.i = static_cast<std::int64_t>(0 - significand);
            return n;
        }
        n.kind = Number::Kind::Float;
        // `to_double` takes the current position as the end of the number, so this must come after
        // the last digit has been consumed.
        n.f = to_double(start);
        return n;
    }

    // What stands here, as a failure names it; reads past it. A fault inside
    // the value is the failure instead.
    std::string found_here() {
        // White space must already be skipped and a byte must stand here; callers ensure both by
        // going through `peek_value` first.
        const std::uint8_t b = in_[pos_];
        switch (b) {
            case 'n': eat(); ident("ull"); return "null";
            case 't': eat(); ident("rue"); return "boolean `true`";
            case 'f': eat(); ident("alse"); return "boolean `false`";
            case '-': eat(); return number(false).describe();
            case '"': eat(); return "string " + shown_quoted(string_body());
            // Lists and maps are named by their opening bracket, which stays unread, so the
            // failure is placed just before it.
            case '[': return "sequence";
            case '{': return "map";
            default:
                if (is_digit(b)) return number(true).describe();
                // Not the start of any value, so this is a syntax failure rather than a wrong
                // type.
                fail_peek(EXPECTED_VALUE);
        }
    }

    [[noreturn]] void invalid_type(std::string_view expecting) {
        // This must run before `fail`, because it moves `pos_`: the failure for a scalar is then
        // placed at the end of the offending value.
        const std::string found = found_here();
        fail(fmt::format("invalid type: {}, expected {}", found, expecting));
    }

    // The caller starts each list with `first` true and keeps it between calls; it tells whether a
    // comma is due. On true, the next value is to be read. On false, the `]` is still unread and
    // the caller must consume it, so asking again gives false again.
    bool has_next_element(bool& first) {
        const auto b = peek();
        if (!b) fail_peek(EOF_LIST);
        if (*b == ']') return false;
        if (first) {
            first = false;
            return true;
        }
        if (*b != ',') fail_peek(EXPECTED_LIST_COMMA);
        eat();
        // After a comma a value must come, so `[1,]` is refused here rather than ending the list.
        if (peek_value() == ']') fail_peek(TRAILING_COMMA);
        return true;
    }

    void end_list() {
        const auto b = peek();
        if (!b) fail_peek(EOF_LIST);
        if (*b == ']') {
            eat();
            return;
        }
        // `list` stops only at `]`, but a record's array stops after its last field and may find
        // more here. A surplus element is refused as trailing characters, a lone comma before `]`
        // as a trailing comma.
        if (*b == ',') {
            eat();
            if (peek() == ']') fail_peek(TRAILING_COMMA);
        }
        fail_peek(TRAILING_CHARACTERS);
    }

    // The object counterpart of `has_next_element`, with the same use of `first`. On true, `pos_`
    // is on the opening quote of the key, which the caller eats before `string_body`; on false,
    // the `}` is left for the caller.
    bool has_next_key(bool& first) {
        const auto b = peek();
        if (!b) fail_peek(EOF_OBJECT);
        if (*b == '}') return false;
        if (first) {
            first = false;
        } else {
            if (*b != ',') fail_peek(EXPECTED_OBJECT_COMMA);
            eat();
            const std::uint8_t next = peek_value();
            if (next == '}') fail_peek(TRAILING_COMMA);
        }
        if (in_[pos_] != '"') fail_peek(KEY_NOT_STRING);
        return true;
    }

    void colon() {
        const auto b = peek();
        if (!b) fail_peek(EOF_OBJECT);
        if (*b != ':') fail_peek(EXPECTED_COLON);
        eat();
    }

    // Any well-formed value, dropped. Nesting is kept on a stack of our own so
    // that deep input cannot exhaust the thread's stack.
    void skip_value() {
        struct Open {
            bool is_list;
            bool first;
        };
        // Holds the lists and objects entered but not yet closed, innermost last. `first` belongs
        // to each level, so a comma is expected correctly again after returning to an outer one.
        std::vector<Open> open;
        for (;;) {
            const std::uint8_t b = peek_value();
            switch (b) {
                case '[': eat(); open.push_back({true, true}); break;
                case '{': eat(); open.push_back({false, true}); break;
                // Skipped values are checked as strictly as wanted ones: a bad escape, or a number
                // too large for a double, still fails the whole body.
                case '"': eat(); string_body(); break;
                case 'n': eat(); ident("ull"); break;
                case 't': eat(); ident("rue"); break;
                case 'f': eat(); ident("alse"); break;
                case '-': eat(); number(false); break;
                default:
                    if (!is_digit(b)) fail_peek(EXPECTED_VALUE);
                    number(true);
            }
            // Close what ends here until another value is due.
            for (;;) {
                // With nothing open, the value just finished was the one to skip. A bracket just
                // opened also comes through here, which is how an empty `[]` or `{}` closes at
                // once.
                if (open.empty()) return;
                Open& o = open.back();
                // In an object the key and colon are consumed here, so that the outer loop always
                // starts at a value. For `{"a":[1,2]}` it reads the key, opens the list, then
                // reads 1 and 2 in separate rounds.
                if (o.is_list ? has_next_element(o.first) : has_next_key(o.first)) {
                    if (!o.is_list) {
                        eat();
                        string_body();
                        colon();
                    }
                    break;
                }
                // Closing a level completes a value of the level around it, so the loop goes on
                // and asks there for a further element. `o` refers into the stack and must not be
                // used after the pop.
                eat();
                open.pop_back();
            }
        }
    }

    // ---- value forms ----

    std::string text(std::string_view expecting = "a string") {
        if (peek_value() != '"') invalid_type(expecting);
        eat();
        return string_body();
    }

    asio::ip::address_v4 ipv4() {
        const auto address = parse_ipv4(text("IPv4 address"));
        // The string has been read whole, so bad address text is reported after its closing quote.
        if (!address) fail(BAD_IPV4);
        return *address;
    }

    SocketAddress socket_address() {
        const auto address = parse_socket_address(text("socket address"));
        if (!address) fail(BAD_SOCKET_ADDRESS);
        return *address;
    }

    std::filesystem::path path() { return path_from_utf8(text("path string")); }

    template <class T>
    T unsigned_integer(std::string_view name) {
        const std::uint8_t b = peek_value();
        Number n;
        if (b == '-') {
            eat();
            // A negative number is read in full even though no unsigned type can hold it, so that
            // the message can show it.
            n = number(false);
        } else if (is_digit(b)) {
            n = number(true);
        } else {
            invalid_type(name);
        }
        switch (n.kind) {
            case Number::Kind::Unsigned:
                // A number that is too large shares the message of a negative one: both 300 and -5
                // for a u8 are an invalid value. A float such as 1.0 is an invalid type instead,
                // even when it is whole.
                if (n.u <= std::numeric_limits<T>::max()) return static_cast<T>(n.u);
                [[fallthrough]];
            case Number::Kind::Signed:
                fail(fmt::format("invalid value: {}, expected {}", n.describe(), name));
            case Number::Kind::Float: break;
        }
        fail(fmt::format("invalid type: {}, expected {}", n.describe(), name));
    }

    bool boolean() {
        switch (peek_value()) {
            case 't': eat(); ident("rue"); return true;
            case 'f': eat(); ident("alse"); return false;
            default: invalid_type("a boolean");
        }
    }

    // A null here is read and answered true.
    bool null_here() {
        // Any other byte is left unread, so the caller can go on to read the value itself.
        if (peek_value() != 'n') return false;
        eat();
        ident("ull");
        return true;
    }

    template <class ReadOne>
    auto optional(ReadOne read_one) -> std::optional<decltype(read_one())> {
        // This covers a written null. A key left out of an object never gets here, and its field
        // keeps its default.
        if (null_here()) return std::nullopt;
        return read_one();
    }

    // `read_one` must consume exactly one value per call, as the commas and the closing bracket
    // are handled here. Null is not taken as an empty list.
    template <class ReadOne>
    auto list(ReadOne read_one) -> std::vector<decltype(read_one())> {
        if (peek_value() != '[') invalid_type("a sequence");
        eat();
        std::vector<decltype(read_one())> out;
        bool first = true;
        while (has_next_element(first)) out.push_back(read_one());
        end_list();
        return out;
    }

    RoomMode room_mode() {
        const std::uint8_t b = peek_value();
        if (b == '"') {
            eat();
            return variant(string_body());
        }
        // Anything other than a string or an object counts as a syntax failure here, not as a
        // wrong type.
        if (b != '{') fail_peek(EXPECTED_VALUE);
        // The one-member object form: {"relay_only": null}.
        eat();
        if (peek_value() != '"') invalid_type("variant identifier");
        eat();
        const RoomMode mode = variant(string_body());
        colon();
        if (!null_here()) invalid_type("unit");
        const auto close = peek();
        if (!close) fail(EOF_OBJECT);
        // A second member is refused too, since only `}` may follow the null. These last two
        // checks use `fail`, so the position stops short of the byte found.
        if (*close != '}') fail(EXPECTED_VALUE);
        eat();
        return mode;
    }

    // Reads a record in its object or array form; `read_field(i)` reads the
    // value of field i where it stands.
    template <std::size_t N, class ReadField>
    void record(const Shape<N>& shape, ReadField&& read_field) {
        const std::uint8_t b = peek_value();
        if (b == '{') {
            eat();
            // Marks the fields already read, to catch repeats and, at the end, gaps. Unknown keys
            // are not tracked and may repeat.
            std::array<bool, N> seen{};
            bool first = true;
            while (has_next_key(first)) {
                eat();
                const std::string key = string_body();
                const auto field = std::find_if(shape.fields.begin(), shape.fields.end(),
                                                [&](const Field& f) { return f.key == key; });
                if (field == shape.fields.end()) {
                    colon();
                    // Unknown keys are accepted, but their values must still be well-formed. Since
                    // they are skipped without recursion, nested calls go only as deep as the
                    // record types themselves.
                    skip_value();
                    continue;
                }
                const auto i = static_cast<std::size_t>(field - shape.fields.begin());
                if (seen[i]) {
                    // Skips white space so that the position reported is where the colon is due. A
                    // repeat is refused before its value is looked at.
                    peek();
                    fail(fmt::format("duplicate field `{}`", key));
                }
                colon();
                read_field(i);
                seen[i] = true;
            }
            // The brace is eaten first, so a missing field is reported at the end of the object.
            // When several are missing, the first in the order of the shape is named.
            eat();
            for (std::size_t i = 0; i < N; ++i) {
                if (!seen[i] && shape.fields[i].required) fail(fmt::format("missing field `{}`", shape.fields[i].key));
            }
            return;
        }
        if (b != '[') invalid_type(shape.expecting);
        eat();
        bool first = true;
        for (std::size_t i = 0; i < N; ++i) {
            if (has_next_element(first)) {
                // Elements carry no names here, so position alone decides which field a value
                // belongs to.
                read_field(i);
            } else if (!shape.fields[i].array_may_end) {
                end_list();
                // Fields that may be left out are passed over first, so `i` is the first one that
                // may not. An array for PrepareRequest that stops after `mtu` passes `mode` at 6
                // and is reported with length 7. `end_list` has already eaten the `]`, which
                // places the failure after it.
                fail(fmt::format("invalid length {}, expected {}", i, shape.array_length));
            }
        }
        end_list();
    }

private:
    // After the backslash.
    void escape(std::string& out) {
        if (pos_ == in_.size()) fail(EOF_STRING);
        switch (in_[pos_++]) {
            case '"': out.push_back('"'); return;
            case '\\': out.push_back('\\'); return;
            case '/': out.push_back('/'); return;
            case 'b': out.push_back('\b'); return;
            case 'f': out.push_back('\f'); return;
            case 'n': out.push_back('\n'); return;
            case 'r': out.push_back('\r'); return;
            case 't': out.push_back('\t'); return;
            case 'u': break;
            default: fail(INVALID_ESCAPE);
        }
        char32_t c = hex_escape();
        if (c >= 0xdc00 && c <= 0xdfff) fail(LONE_SURROGATE);
        if (c >= 0xd800 && c <= 0xdbff) {
            // A leading surrogate must be followed by the escape of a trailing one.
            for (char expected : {'\\', 'u'}) {
                if (pos_ == in_.size()) fail(EOF_STRING);
                if (in_[pos_++] != expected) fail(END_OF_HEX_ESCAPE);
            }
            const char32_t low = hex_escape();
            if (low < 0xdc00 || low > 0xdfff) fail(LONE_SURROGATE);
            c = 0x10000 + ((c - 0xd800) << 10 | (low - 0xdc00));
        }
        utf8::append(out, c);
    }

    // The four digits of a \u escape.
    char32_t hex_escape() {
        if (in_.size() - pos_ < 4) {
            pos_ = in_.size();
            fail(EOF_STRING);
        }
        char32_t value = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const auto d = hex::digit(static_cast<char>(in_[pos_ + k]));
            value = value << 4 | d.value_or(0);
            if (!d) {
                pos_ += 4;
                fail(INVALID_ESCAPE);
            }
        }
        pos_ += 4;
        return value;
    }

    // Names match exactly, including case, and come from `room_mode_name`, the same source the
    // message uses. The position is after the name's closing quote, as the string has been read by
    // then.
    RoomMode variant(const std::string& name) const {
        if (name == room_mode_name(RoomMode::Auto)) return RoomMode::Auto;
        if (name == room_mode_name(RoomMode::RelayOnly)) return RoomMode::RelayOnly;
        fail(fmt::format("unknown variant `{}`, expected `{}` or `{}`", name, room_mode_name(RoomMode::Auto),
                         room_mode_name(RoomMode::RelayOnly)));
    }

    double to_double(std::size_t start) const {
        const char* first = reinterpret_cast<const char*>(in_.data()) + start;
        const char* last = reinterpret_cast<const char*>(in_.data()) + pos_;
        double value = 0;
        // The digits have already passed the grammar in `number`, so the range is the one thing
        // left that can fail. `from_chars` leaves `value` untouched in that case and does not say
        // whether the number was too large or too small.
        const auto [ptr, ec] = std::from_chars(first, last, value);
        if (ec == std::errc::result_out_of_range) {
            // Too small a magnitude reads as zero; only too large a one fails.
            const std::string copy(first, last);
            // `strtod` needs terminated text, hence the copy. It gives infinity for something like
            // 1e999 and zero or a tiny value for 1e-999, and the check below refuses only the
            // first.
            value = std::strtod(copy.c_str(), nullptr);
        }
        if (!std::isfinite(value)) fail(NUMBER_OUT_OF_RANGE);
        return value;
    }

    static std::optional<asio::ip::address_v4> parse_ipv4(std::string_view s) { return parse_ipv4_text(s); }

    // One or more decimal digits (leading zeros allowed) of a value that fits.
    template <class T>
    static std::optional<T> parse_decimal(std::string_view s) {
        if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        T value{};
        const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
        // The digits are known to be good, so this catches values too large for T: 65535 is a
        // valid port and 65536 is not.
        if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
        return value;
    }

    // "a.b.c.d:port" or "[v6]:port", the v6 address optionally with "%scope".
    static std::optional<SocketAddress> parse_socket_address(std::string_view s) {
        const auto port_of = [](std::string_view rest) -> std::optional<std::uint16_t> {
            if (rest.empty() || rest.front() != ':') return std::nullopt;
            return parse_decimal<std::uint16_t>(rest.substr(1));
        };
        if (!s.empty() && s.front() == '[') {
            const std::size_t close = s.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            // For `[::1]:80` the bracket closes at index 4, so three characters from index 1 give
            // `::1`, and what follows the bracket is `:80`.
            std::string_view inside = s.substr(1, close - 1);
            unsigned long scope = 0;
            if (const std::size_t percent = inside.find('%'); percent != std::string_view::npos) {
                // The scope must be a number; an interface name is refused. It is cut off here and
                // put back when the address is built.
                const auto id = parse_decimal<std::uint32_t>(inside.substr(percent + 1));
                if (!id) return std::nullopt;
                scope = *id;
                inside = inside.substr(0, percent);
            }
            // Limits what the library parser gets to the characters of a plain v6 address, so its
            // own handling of scopes never comes into play.
            if (inside.empty() || inside.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
                return std::nullopt;
            }
            std::error_code invalid;
            const auto parsed = asio::ip::make_address_v6(std::string(inside), invalid);
            if (invalid) return std::nullopt;
            const auto port = port_of(s.substr(close + 1));
            if (!port) return std::nullopt;
            return SocketAddress(asio::ip::address_v6(parsed.to_bytes(), scope), *port);
        }
        // Splits at the first colon, so a v6 address without brackets fails: the rest of `::1:80`
        // after that colon is not a plain number.
        const std::size_t colon = s.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        const auto address = parse_ipv4(s.substr(0, colon));
        const auto port = port_of(s.substr(colon));
        if (!address || !port) return std::nullopt;
        return SocketAddress(*address, *port);
    }

    ByteView in_;
    // Offset of the next unread byte. It moves forward only and never passes the size, which
    // `hex_escape` relies on when it subtracts.
    std::size_t pos_ = 0;
};

// ---- the records ----------------------------------------------------------

constexpr Shape<3> ADAPTER_CHOICE{"struct AdapterChoice",
                                  "struct AdapterChoice with 3 elements",
                                  {{{"guid", false}, {"alias", false}, {"provisioned_by_us"}}}};

// `mode`, `helper_dirs` and `adapter` may be absent in both forms. In an array, `mode` can still
// not be skipped over, since required fields follow it.
constexpr Shape<11> PREPARE_REQUEST{"struct PrepareRequest",
                                    "struct PrepareRequest with 11 elements",
                                    {{{"room_id"},
                                      {"overlay_address"},
                                      {"virtual_mac"},
                                      {"subnet"},
                                      {"prefix_len"},
                                      {"mtu"},
                                      {"mode", false, true},
                                      {"game_profile_id"},
                                      {"game_install_dir"},
                                      {"helper_dirs", false, true},
                                      {"adapter", false, true}}}};

constexpr Shape<8> ROOM_MEMBER{"struct RoomMember",
                               "struct RoomMember with 8 elements",
                               {{{"user_id"},
                                 {"device_id"},
                                 {"peer_id"},
                                 {"virtual_ip"},
                                 {"virtual_mac"},
                                 {"noise_public_key"},
                                 {"certificate_fingerprint"},
                                 {"address", false, true}}}};

constexpr Shape<4> RELAY_GRANT{"struct RelayGrant",
                               "struct RelayGrant with 4 elements",
                               {{{"endpoint"}, {"certificate"}, {"token"}, {"session_id"}}}};

// As `peers` is required and stands after `bind` and `stun_servers`, an array must give those two
// a value as well; only `relay` can be dropped from its end.
constexpr Shape<7> CONNECT_REQUEST{"struct ConnectRequest",
                                   "struct ConnectRequest with 7 elements",
                                   {{{"session_id"},
                                     {"epoch"},
                                     {"local_peer_id"},
                                     {"bind", false, true},
                                     {"stun_servers", false, true},
                                     {"peers"},
                                     {"relay", false, true}}}};

AdapterChoice read_adapter_choice(Reader& r) {
    AdapterChoice a;
    r.record(ADAPTER_CHOICE, [&](std::size_t i) {
        switch (i) {
            // The object may omit this or set it to null with the same result. The array form
            // needs an element here, so there null is the way to leave it out.
            case 0: a.guid = r.optional([&] { return r.text(); }); break;
            case 1: a.alias = r.optional([&] { return r.text(); }); break;
            case 2: a.provisioned_by_us = r.boolean(); break;
        }
    });
    return a;
}

PrepareRequest read_prepare_request(Reader& r) {
    PrepareRequest p;
    r.record(PREPARE_REQUEST, [&](std::size_t i) {
        switch (i) {
            case 0: p.room_id = r.text(); break;
            case 1: p.overlay_address = r.ipv4(); break;
            case 2: p.virtual_mac = r.text(); break;
            case 3: p.subnet = r.ipv4(); break;
            case 4: p.prefix_len = r.unsigned_integer<std::uint8_t>("u8"); break;
            case 5: p.mtu = r.unsigned_integer<std::uint16_t>("u16"); break;
            case 6: p.mode = r.room_mode(); break;
            case 7: p.game_profile_id = r.text(); break;
            case 8: p.game_install_dir = r.path(); break;
            case 9: p.helper_dirs = r.list([&] { return r.path(); }); break;
            // The nested record uses the same reader and goes on from its position, so a failure
            // inside it is placed within the whole body.
            case 10: p.adapter = read_adapter_choice(r); break;
        }
    });
    return p;
}

RoomMember read_room_member(Reader& r) {
    RoomMember m;
    r.record(ROOM_MEMBER, [&](std::size_t i) {
        switch (i) {
            case 0: m.user_id = r.text(); break;
            case 1: m.device_id = r.text(); break;
            case 2: m.peer_id = r.unsigned_integer<std::uint64_t>("u64"); break;
            case 3: m.virtual_ip = r.ipv4(); break;
            case 4: m.virtual_mac = r.text(); break;
            case 5: m.noise_public_key = r.text(); break;
            case 6: m.certificate_fingerprint = r.text(); break;
            case 7: m.address = r.optional([&] { return r.socket_address(); }); break;
        }
    });
    return m;
}

RelayGrant read_relay_grant(Reader& r) {
    RelayGrant g;
    r.record(RELAY_GRANT, [&](std::size_t i) {
        switch (i) {
            case 0: g.endpoint = r.socket_address(); break;
            case 1: g.certificate = r.text(); break;
            case 2: g.token = r.text(); break;
            case 3: g.session_id = r.unsigned_integer<std::uint64_t>("u64"); break;
        }
    });
    return g;
}

ConnectRequest read_connect_request(Reader& r) {
    ConnectRequest c;
    r.record(CONNECT_REQUEST, [&](std::size_t i) {
        switch (i) {
            case 0: c.session_id = r.unsigned_integer<std::uint64_t>("u64"); break;
            case 1: c.epoch = r.unsigned_integer<std::uint32_t>("u32"); break;
            case 2: c.local_peer_id = r.unsigned_integer<std::uint64_t>("u64"); break;
            case 3: c.bind = r.optional([&] { return r.socket_address(); }); break;
            case 4: c.stun_servers = r.list([&] { return r.socket_address(); }); break;
            // Each peer may be in object or array form, independently of its neighbours and of the
            // request around it.
            case 5: c.peers = r.list([&] { return read_room_member(r); }); break;
            case 6: c.relay = r.optional([&] { return read_relay_grant(r); }); break;
        }
    });
    return c;
}

template <class Record>
std::expected<Record, PlanReadError> read_body(ByteView body, Record (*read)(Reader&)) {
    // Declared outside the `try` so that the handler can still use it to turn the offset into a
    // line and column.
    Reader r(body);
    try {
        Record record = read(r);
        // Comes after the record is complete, so a fault within it is reported before anything
        // that trails it.
        r.end();
        return record;
    } catch (const Failure& failure) {
        return std::unexpected(r.error_of(failure));
    }
}

ByteView bytes_of(std::string_view text) {
    // A view of the same bytes, not a copy, so it is valid only as long as the text is.
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// Gives either a complete record or an error. Only the JSON form, the integer ranges, the mode
// names and the address syntax are checked; strings such as `virtual_mac` are taken as they come.
std::expected<PrepareRequest, PlanReadError> PrepareRequest::from_json(ByteView body) {
    return read_body(body, &read_prepare_request);
}
std::expected<PrepareRequest, PlanReadError> PrepareRequest::from_json(std::string_view body) {
    return from_json(bytes_of(body));
}

std::expected<ConnectRequest, PlanReadError> ConnectRequest::from_json(ByteView body) {
    return read_body(body, &read_connect_request);
}
std::expected<ConnectRequest, PlanReadError> ConnectRequest::from_json(std::string_view body) {
    return from_json(bytes_of(body));
}

}  // namespace korvitane::plan

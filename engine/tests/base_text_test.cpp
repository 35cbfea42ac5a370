/*
 * Pins the byte-level rules of the UTF-8, text and hex helpers with tables of inputs and exact
 * results. Malformed input is a large part of them: the lossy readers put one U+FFFD for each
 * ill-formed piece, while hex::decode refuses the whole input for one wrong character. The two hex
 * filters differ in what they let through. keep_digits drops whatever is no digit, and
 * without_separators drops white space and colons alone, so that a wrong character is still there
 * for decode to refuse.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "engine/src/base/hex.hpp"
#include "engine/src/base/text.hpp"
#include "engine/src/base/utf8.hpp"

namespace korvitane {
namespace {

// U+FFFD in UTF-8. It is a std::string so that R + R joins two of them.
const std::string R = "\xEF\xBF\xBD";

// Each ill-formed input, read three ways: is it text, what the lossy reading
// makes of it, and what the first step finds.
TEST(Utf8, OnlyWellFormedSequencesAreText) {
    // first_length shows how much one ill-formed piece covers. E2 82 begins a sequence that could
    // still have become valid, so both bytes go as one U+FFFD with length 2. In ED A0 80 the A0
    // may not follow ED, so ED goes alone with length 1, and A0 and 80 give one more each.
    struct Case {
        std::string name, in, lossy;
        std::size_t first_length;
        char32_t first_code_point;
    } cases[] = {
        {"empty", "", "", 0, 0},
        {"ascii", "plain ascii", "plain ascii", 1, U'p'},
        {"two bytes", "\xC2\xA2", "\xC2\xA2", 2, 0xA2},
        {"three bytes", "\xE2\x82\xAC", "\xE2\x82\xAC", 3, 0x20AC},
        {"four bytes", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", 4, 0x1F600},
        {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
        {"last before the surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF", 3, 0xD7FF},
        {"mixed", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", 2, 0xE4},
        {"invalid lead", "\xFF", R, 1, utf8::REPLACEMENT},
        {"lone continuation bytes", "\x80\x80", R + R, 1, utf8::REPLACEMENT},
        {"overlong two-byte slash", "\xC0\xAF", R + R, 1, utf8::REPLACEMENT},
        {"overlong two-byte lead C1", "\xC1\xBF", R + R, 1, utf8::REPLACEMENT},
        {"overlong three-byte form", "\xE0\x80\xAF", R + R + R, 1, utf8::REPLACEMENT},
        {"overlong four-byte form", "\xF0\x80\x80\xAF", R + R + R + R, 1, utf8::REPLACEMENT},
        {"leading surrogate", "\xED\xA0\x80", R + R + R, 1, utf8::REPLACEMENT},
        {"trailing surrogate", "\xED\xBF\xBF", R + R + R, 1, utf8::REPLACEMENT},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R, 1, utf8::REPLACEMENT},
        {"lead beyond F4", "\xF5\x80\x80\x80", R + R + R + R, 1, utf8::REPLACEMENT},
        {"truncated at the end", "\xE2\x82", R, 2, utf8::REPLACEMENT},
        {"truncated before ASCII", "\xE2\x82x", R + "x", 2, utf8::REPLACEMENT},
        {"truncated four-byte form", "\xF0\x9F\x98", R, 3, utf8::REPLACEMENT},
        {"truncated, then valid", "\xF0\x9F\x98\xC3\xA4", R + "\xC3\xA4", 3, utf8::REPLACEMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Validity follows from the lossy column: a well-formed text comes back unchanged, and a
        // replacement changes it, as E2 82 turning into EF BF BD does.
        EXPECT_EQ(utf8::is_valid(c.in), c.in == c.lossy);
        EXPECT_EQ(utf8::lossy(c.in), c.lossy);
        // The empty row has no first step, so its two zeros are not compared.
        if (c.in.empty()) continue;
        const utf8::Step step = utf8::next(c.in);
        EXPECT_EQ(step.length, c.first_length);
        EXPECT_EQ(step.code_point, c.first_code_point);
        // No row has a genuine U+FFFD as input, so the replacement code point can stand for an
        // ill-formed step here.
        EXPECT_EQ(step.valid, c.first_code_point != utf8::REPLACEMENT);
    }
}

TEST(Utf8, AppendWritesEachFormAndNoSurrogate) {
    // The rows sit where the length changes: 0x7FF is the last code point of two bytes and 0x800
    // the first of three, 0xFFFF the last of three and 0x10000 the first of four. Surrogates and
    // values past 0x10FFFF have no UTF-8 form and become U+FFFD.
    struct Case {
        char32_t code_point;
        std::string out;
    } cases[] = {
        {U'A', "A"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0xD800, R},
        {0xDFFF, R},
        {0x110000, R},
    };
    for (const Case& c : cases) {
        std::string out;
        utf8::append(out, c.code_point);
        EXPECT_EQ(out, c.out) << std::hex << static_cast<unsigned>(c.code_point);
        // A refused code point reads back as U+FFFD, not as itself, so those rows have no round
        // trip.
        if (c.out != R) {
            EXPECT_EQ(utf8::next(out).code_point, c.code_point);
        }
    }
}

// Registry values and the W calls' texts: pairs joined, anything unpaired
// one U+FFFD; and back, each ill-formed subpart one U+FFFD.
TEST(Utf8, Utf16BothWays) {
    struct Case {
        std::string name;
        std::u16string units;
        std::string text;
    } decoded[] = {
        {"empty", u"", ""},
        {"ascii and two-byte forms", u"a\u00E4", "a\xC3\xA4"},
        {"surrogate pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
        {"lone leading surrogate at the end", u"a\xD800", "a" + R},
        {"leading surrogate before a letter", u"\xD83Dz", R + "z"},
        {"two leading surrogates", u"\xD83D\xD83D\xDE00", R + "\xF0\x9F\x98\x80"},
        {"lone trailing surrogate", u"\xDE00" u"a", R + "a"},
        {"pair in the wrong order", u"\xDE00\xD83D", R + R},
    };
    for (const Case& c : decoded) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8::decode_utf16_lossy(c.units), c.text);
        // Whatever is well formed comes back unit for unit.
        if (c.text.find(R) == std::string::npos) {
            EXPECT_EQ(utf8::encode_utf16(c.text), c.units);
        }
    }
    const std::u16string replacement(1, static_cast<char16_t>(utf8::REPLACEMENT));
    // ED A0 80 is three ill-formed pieces and gives three units, while the cut F0 9F 98 in the
    // next check is one piece and gives one.
    EXPECT_EQ(utf8::encode_utf16("a\xED\xA0\x80z"), u"a" + replacement + replacement + replacement + u"z");
    EXPECT_EQ(utf8::encode_utf16("\xF0\x9F\x98"), replacement);
    EXPECT_EQ(utf8::encode_utf16("\xF4\x8F\xBF\xBF"), u"\U0010FFFF");
}

TEST(Text, WhiteSpaceIsTheUnicodePropertyOnly) {
    for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', char32_t{0x85}, char32_t{0xA0}, char32_t{0x1680},
                       char32_t{0x2000}, char32_t{0x200A}, char32_t{0x2028}, char32_t{0x2029}, char32_t{0x202F},
                       char32_t{0x205F}, char32_t{0x3000}})
        EXPECT_TRUE(base::is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    // Zero-width space and the byte-order mark are not white space.
    for (char32_t c : {U'a', char32_t{0x08}, char32_t{0x0E}, char32_t{0x200B}, char32_t{0xFEFF}, char32_t{0x3001}})
        EXPECT_FALSE(base::is_white_space(c)) << std::hex << static_cast<unsigned>(c);

    EXPECT_FALSE(base::has_content(""));
    EXPECT_FALSE(base::has_content(" \t\xE3\x80\x80\xC2\xA0"));  // ideographic and no-break space
    EXPECT_TRUE(base::has_content("  x "));
    // An overlong space is no space: it is bytes that are not text.
    EXPECT_TRUE(base::has_content("\xC0\xA0"));
}

TEST(Text, TrimCutsAsciiWhiteSpaceOnly) {
    EXPECT_EQ(base::trim_ascii_space(" \t\n\v\f\r name \r\n"), "name");
    EXPECT_EQ(base::trim_ascii_space("a b"), "a b");
    EXPECT_EQ(base::trim_ascii_space(" \t "), "");
    EXPECT_EQ(base::trim_ascii_space("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");  // no-break space stays
}

// [ and { are 0x20 apart, as A and a are, and so are C4 and E4: folding by that bit without asking
// for a letter would make these pairs equal.
TEST(Text, AsciiCaseOnlyAndWholeText) {
    EXPECT_TRUE(base::equal_ignoring_ascii_case("S-1-5-18", "s-1-5-18"));
    EXPECT_TRUE(base::equal_ignoring_ascii_case("", ""));
    EXPECT_FALSE(base::equal_ignoring_ascii_case("S-1-5-18", "S-1-5-1"));
    EXPECT_FALSE(base::equal_ignoring_ascii_case("[", "{"));  // 0x5B is not an upper-case letter
    EXPECT_FALSE(base::equal_ignoring_ascii_case("\xC4", "\xE4"));
    EXPECT_EQ(base::ascii_lowercase("{AB-Cd}@[\xC4]"), "{ab-cd}@[\xC4]");
}

TEST(Hex, DigitsOfEitherCaseInPairs) {
    // An empty Bytes is a successful result for empty input; nullopt is a refusal, even when
    // earlier pairs were good, as in 0a followed by a no-break space.
    struct Case {
        std::string in;
        std::optional<Bytes> out;
    } cases[] = {
        {"", Bytes{}},
        {"00ff7F", Bytes{0x00, 0xFF, 0x7F}},
        {"aBcD", Bytes{0xAB, 0xCD}},
        {"abc", std::nullopt},    // odd count
        {"0g", std::nullopt},     // not a digit
        {"+a", std::nullopt},     // no sign
        {"a b", std::nullopt},    // no separators
        {"0a\xC2\xA0", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(hex::decode(c.in), c.out) << c.in;
    EXPECT_EQ(hex::encode(Bytes{0x00, 0x9A, 0xFF}), "009aff");
    std::string out = "x";
    hex::append(Bytes{0xAB}, out);
    EXPECT_EQ(out, "xab");
}

TEST(KeepHexDigits, KeepsDigitsInOrderAndCase) {
    // The 0 of a 0x prefix is a digit and stays, so 0x1F gives 01F and not 1F.
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"aB:12-Cd xy", "aB12Cd"},
        {"", ""},
        {"0x1F", "01F"},
        {"g-h-i", ""},
        {"Ä1é2", "12"},
        {"\xEF\xBC\x91" "7", "7"},  // a fullwidth digit is not an ASCII digit
        {"0123456789abcdefABCDEF", "0123456789abcdefABCDEF"},
    };
    for (const Case& c : cases) EXPECT_EQ(hex::keep_digits(c.in), c.out) << c.in;
}

TEST(Hex, SeparatorsAreUnicodeWhiteSpaceAndColons) {
    struct Case {
        std::string in, kept;
    } cases[] = {
        {"ab:cd ef", "abcdef"},
        {"\tab\r\ncd\xE3\x80\x80" "ef\xE2\x80\xA8", "abcdef"},  // ideographic space, line separator
        {"ab-cd", "ab-cd"},                                      // a dash is no separator
        {"ab\xE2\x80\x8B" "cd", "ab\xE2\x80\x8B" "cd"},          // nor a zero-width space
        // Overlong forms of a space and a colon, and a cut sequence, are kept
        // as they are, so that they fail as digits.
        {"ab\xC0\xA0" "cd", "ab\xC0\xA0" "cd"},
        {"ab\xC0\xBA" "cd", "ab\xC0\xBA" "cd"},
        {"ab\xE2\x80", "ab\xE2\x80"},
    };
    for (const Case& c : cases) EXPECT_EQ(hex::without_separators(c.in), c.kept) << c.in;
}

}  // namespace
}  // namespace korvitane

/*
 * Checks the life of the identity file: made on first use, reused afterwards, and replaced when it
 * cannot be read. Most tests call load() from the fixture, which works in a directory of its own,
 * and then compare the returned values with the bytes on disk. Damaged contents are not an error
 * but lead to a new identity and a notice, with the old file kept under another name; a bad name
 * or a folder that cannot be made is an error and yields no identity. The command itself is run
 * with string streams to show that it passes on the same values, notices and error texts.
 */
#include "netcheck/src/identity.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/src/os_error.hpp"
#include "engine/src/path/fingerprint.hpp"
#include "engine/tests/support/environment.hpp"
#include "netcheck/src/cli.hpp"
#include "netcheck/tests/support/identity_fixture.hpp"
#include "netcheck/tests/support/system_codes.hpp"

namespace korvitane::netcheck {
namespace {

namespace fs = std::filesystem;
using testing::IdentityFile;
using testing::put;
using testing::record;
using testing::slurp;

TEST_F(IdentityFile, FirstRunMakesAPrivateFileThatLaterRunsReuse) {
    auto first = load();
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->path, default_file());
    EXPECT_EQ(first->noise_private.size(), 32u);
    EXPECT_EQ(first->noise_public.size(), 32u);
    EXPECT_FALSE(first->certificate.empty());
    EXPECT_FALSE(first->private_key.empty());

    // Counts the directory entries: the identity file has to be the sole one.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);  // no temporary left

    const std::string text = slurp(default_file());
    // The file holds exactly the encoded form, so a change to the encoding shows up here as well
    // as in the two checks of its edges.
    EXPECT_EQ(text, identity::encode(*first));
    EXPECT_TRUE(text.starts_with("{\n  \"certificate\": \""));
    EXPECT_TRUE(text.ends_with("\"\n}"));

    auto second = load();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->certificate, first->certificate);
    EXPECT_EQ(second->private_key, first->private_key);
    EXPECT_EQ(second->noise_private, first->noise_private);
    EXPECT_EQ(second->noise_public, first->noise_public);
    // Loading a good file must not write it again, not even with equal content in another layout.
    EXPECT_EQ(slurp(default_file()), text);
}

TEST_F(IdentityFile, TheCommandPrintsTheSameValuesEachRun) {
    std::ostringstream out1, err1, out2, err2;
    Console c1{out1, err1}, c2{out2, err2};
    ASSERT_EQ(cmd_identity({}, c1), EXIT_OK);
    ASSERT_EQ(cmd_identity({}, c2), EXIT_OK);
    EXPECT_EQ(out1.str(), out2.str());
    EXPECT_EQ(err1.str(), "");

    auto loaded = load();
    ASSERT_TRUE(loaded);
    const std::string expected =
        "identity file     : " + default_file().string() + "\n" +
        "certificate sha256: " + Fingerprint::of_certificate(loaded->certificate).to_hex() + "\n" +
        "noise public key  : " + std::string(64, '?') + "\n" +
        "\nGive both values to the other machine (--allow-* here, --* there).\n";
    std::string shown = out1.str();
    // The label is 20 characters long, so this is where the key's first digit stands. The key
    // takes 64 digits, two for each of its 32 bytes.
    const auto key_at = shown.find("noise public key  : ") + 20;
    const std::string key = shown.substr(key_at, 64);
    // The key is checked by decoding it, and its digits are then masked with question marks so
    // that the rest of the output can be compared as one text.
    EXPECT_EQ(decode_hex(key), loaded->noise_public);
    EXPECT_EQ(key.find_first_of("ABCDEF"), std::string::npos);
    shown.replace(key_at, 64, std::string(64, '?'));
    EXPECT_EQ(shown, expected);
}

TEST_F(IdentityFile, ReadableFilesAreTakenAsTheyAre) {
    // Hex digits are read in either case, though the command prints them in lower case.
    const std::string upper = record("AB01", "CDEF", "0A0B0C", "FF");
    // Unknown members, nested ones included, are passed over, and white space after the closing
    // brace is allowed.
    const std::string extra =
        "{\"x\": [1, {\"y\": 2}], \"certificate\": \"ab01\", \"private_key\": \"cdef\", \"noise_private\": "
        "\"0a0b0c\", \"noise_public\": \"ff\", \"z\": null}  \n";
    // The array form has no names, so position decides: certificate, private key, noise private
    // key, noise public key.
    const std::string as_array = "[\"ab01\", \"cdef\", \"0a0b0c\", \"ff\"]";
    const std::string empty_values = record("", "", "", "");
    for (const std::string& text : {upper, extra, as_array}) {
        put(default_file(), text);
        auto loaded = load();
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->certificate, (Bytes{0xab, 0x01})) << text;
        EXPECT_EQ(loaded->private_key, (Bytes{0xcd, 0xef}));
        EXPECT_EQ(loaded->noise_private, (Bytes{0x0a, 0x0b, 0x0c}));  // no length check
        EXPECT_EQ(loaded->noise_public, (Bytes{0xff}));
        EXPECT_EQ(slurp(default_file()), text);  // not rewritten
    }
    // Empty values count as readable and decode to zero bytes; the file is not treated as damaged.
    put(default_file(), empty_values);
    auto loaded = load();
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->certificate.empty());
}

TEST_F(IdentityFile, UnusableFilesAreKeptAsideThenReplaced) {
    const std::string good = record("ab01", "cdef", "0a0b", "ff");
    // Each text breaks the format in its own way: cut short, an odd number of digits, a character
    // that is no hex digit, a missing or repeated member, a number in place of text, something
    // after the end, an array one too short or too long, a bare string, nothing at all, and bytes
    // that are not UTF-8. The texts have to differ from one another for the check of the kept
    // copies to tell them apart.
    const std::string damaged[] = {
        good.substr(0, good.size() / 2),
        record("ab0", "cdef", "0a0b", "ff"),
        record("ab01", "cdef", "0a0b", "fg"),
        "{\"certificate\": \"ab01\", \"private_key\": \"cd\", \"noise_private\": \"0a\"}",
        "{\"certificate\": \"ab01\", \"certificate\": \"ab01\", \"private_key\": \"cd\", \"noise_private\": "
        "\"0a\", \"noise_public\": \"ff\"}",
        "{\"certificate\": 12, \"private_key\": \"cd\", \"noise_private\": \"0a\", \"noise_public\": \"ff\"}",
        good + " x",
        good + "}",
        "[\"ab01\", \"cdef\", \"0a0b\"]",
        "[\"ab01\", \"cdef\", \"0a0b\", \"ff\", \"00\"]",
        "\"ab01\"",
        "",
        "\xff\xfe{",
    };
    int round = 0;
    for (const std::string& text : damaged) {
        // Overwrites the good file that the previous round left behind, so each round starts from
        // damage again.
        put(default_file(), text);
        auto loaded = load();
        ASSERT_TRUE(loaded) << text;
        // A fresh public key has 32 bytes, while the damaged records hold one byte at most, so the
        // length shows that nothing was salvaged from them.
        EXPECT_EQ(loaded->noise_public.size(), 32u) << text;
        EXPECT_EQ(slurp(default_file()), identity::encode(*loaded)) << text;
        // Each damaged file under a name of its own: none overwrites another.
        ++round;
        fs::path kept = default_file();
        // The first copy gets the bare suffix and later ones a number starting at 2: round 2 is
        // kept as '.damaged-2'. The copies stay in place, which is why the number grows with the
        // round.
        kept += round == 1 ? std::string(".damaged") : ".damaged-" + std::to_string(round);
        EXPECT_EQ(slurp(kept), text);
        ASSERT_EQ(loaded->notices.size(), 1u) << text;
        EXPECT_EQ(loaded->notices[0], "identity file " + default_file().string() +
                                          " could not be read (damaged or altered): kept as " + kept.string() +
                                          ", a new identity replaces it, and every peer must be given the new values");
    }
    // Looks at the first copy again after all the rounds, to show that no later one was written
    // over it.
    EXPECT_EQ(slurp(fs::path(default_file()) += ".damaged"), damaged[0]);

    // The command shows the notice once, on the error stream, and goes on.
    put(default_file(), "{");
    std::ostringstream out, err;
    Console console{out, err};
    // Replacing a damaged identity still counts as success, so the warning on the error stream is
    // the sign that peers need the new values.
    EXPECT_EQ(cmd_identity({}, console), 0);
    EXPECT_NE(err.str().find(" could not be read (damaged or altered): kept as "), std::string::npos) << err.str();
    EXPECT_NE(out.str().find("certificate sha256: "), std::string::npos);
}

TEST_F(IdentityFile, NamedIdentities) {
    struct Case {
        std::vector<std::string> args;
        // A file name here means the load must succeed and create it; nullopt means it must fail
        // with the text in the next field.
        std::optional<std::string> file;  // else the error text
        std::string error;
    };
    const std::string plain = "must be a plain name without a path, because it names a file in the identity directory";
    // Blanks around a name are trimmed before it is judged, so ' ../up ' is quoted in the error as
    // '../up' and a name of blanks is reported as missing. One dot inside a name is fine; a
    // leading dot, two dots in a row, a colon or a backslash is refused. An option in last place
    // has no value and counts as not given, which leads to the default file.
    const Case cases[] = {
        {{"--identity", "lab1"}, "lab1.json", ""},
        {{"--identity", "  lab1\t"}, "lab1.json", ""},
        {{"--identity", "a.b"}, "a.b.json", ""},
        {{"--seconds", "5", "--identity"}, "netcheck-identity.json", ""},
        {{"--identity", "one", "--identity", "two"}, "one.json", ""},
        {{"--identity", "x..y"}, std::nullopt, "--identity 'x..y' " + plain},
        {{"--identity", ".hidden"}, std::nullopt, "--identity '.hidden' " + plain},
        {{"--identity", "C:lab"}, std::nullopt, "--identity 'C:lab' " + plain},
        {{"--identity", "sub\\lab"}, std::nullopt, "--identity 'sub\\lab' " + plain},
        {{"--identity", " ../up "}, std::nullopt, "--identity '../up' " + plain},
        {{"--identity", ""}, std::nullopt, "--identity needs a name"},
        {{"--identity", "   "}, std::nullopt, "--identity needs a name"},
    };
    for (const Case& c : cases) {
        auto loaded = load(c.args);
        if (c.file) {
            ASSERT_TRUE(loaded) << loaded.error().text();
            EXPECT_EQ(loaded->path, dir() / *c.file);
            EXPECT_TRUE(fs::exists(dir() / *c.file));
        } else {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error().text(), c.error);
        }
    }
    // The accepted cases leave lab1, a.b, netcheck-identity and one; lab1 comes up twice but is
    // one file. The refused names must not have created anything.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 4);

    // The entry point for callers that already have a name: it takes no argument list and adds the
    // extension itself.
    auto named = identity::load_or_create_named("netcheck-self-listener");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->path, dir() / "netcheck-self-listener.json");
}

// The steps build on each other: variables set or removed in one stay that way for the next.
// LOCALAPPDATA wins over HOME, an empty value counts as unset, and the product folder is added
// below whichever one is used.
TEST_F(IdentityFile, WhereTheDirectoryComesFrom) {
    test::set_variable("HOME", (root_ / "home").string());
    EXPECT_EQ(identity::directory(), dir());  // LOCALAPPDATA first
    test::unset_variable("LOCALAPPDATA");
    EXPECT_EQ(identity::directory(), root_ / "home" / "Korvitane");
    test::set_variable("LOCALAPPDATA", "");
    EXPECT_EQ(identity::directory(), root_ / "home" / "Korvitane");
    test::unset_variable("HOME");
    EXPECT_EQ(identity::directory(), std::nullopt);

    // Neither variable is usable by now. A named identity lives in the same directory as the
    // default one, so both calls fail alike and print nothing on the output.
    for (auto args : {std::vector<std::string>{}, {"--identity", "lab1"}}) {
        std::ostringstream out, err;
        Console console{out, err};
        EXPECT_EQ(cmd_identity(args, console), EXIT_FAILED);
        EXPECT_EQ(err.str(), "cannot find a home directory for the identity file\n");
        EXPECT_EQ(out.str(), "");
    }
}

TEST_F(IdentityFile, AFolderThatCannotBeMadeIsReportedByTheWrite) {
    // A regular file stands where a parent folder is needed, so the folder below it cannot be
    // created.
    put(root_ / "blocker", "a file where a folder should be");
    test::set_variable("LOCALAPPDATA", (root_ / "blocker").string());
    const fs::path path = root_ / "blocker" / "Korvitane" / "netcheck-identity.json";
    auto loaded = load();
    ASSERT_FALSE(loaded);
    // The error names the identity file and not the folder, since it is the write that reports the
    // failure.
    EXPECT_EQ(loaded.error().text(),
              "cannot write " + path.string() + ": " + os_error_text(testing::FILE_AS_DIRECTORY));

    std::ostringstream out, err;
    Console console{out, err};
    EXPECT_EQ(cmd_identity({}, console), EXIT_FAILED);
    EXPECT_EQ(err.str(), loaded.error().text() + "\n");
}

TEST(DecodeHex, Rule) {
    EXPECT_EQ(decode_hex(""), Bytes{});
    EXPECT_EQ(decode_hex("00fF7a"), (Bytes{0x00, 0xff, 0x7a}));
    // Signs, blanks and an 0x prefix are things that library number parsers such as strtoul
    // accept, so every character has to be checked as a digit. '0x00' and '+0' have an even length
    // and would slip past a length check alone.
    for (std::string_view bad : {"0", "abc", "0g", " 00", "00 ", "0x00", "+0", "-1", "zz"}) {
        EXPECT_EQ(decode_hex(bad), std::nullopt) << bad;
    }
}

}  // namespace
}  // namespace korvitane::netcheck

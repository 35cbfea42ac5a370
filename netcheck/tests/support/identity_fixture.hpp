// The identity tests' scratch identity directory, named by LOCALAPPDATA, and
// small file helpers.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/tests/support/environment.hpp"
#include "netcheck/src/identity.hpp"

namespace korvitane::netcheck::testing {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a test that must tell missing from
// empty has to check for existence itself. Binary mode keeps line endings as they are.
inline std::string slurp(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Makes the missing parent folders first and replaces the contents of an existing file.
inline void put(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The values are pasted in without JSON escaping, so a quote or backslash in an argument changes
// the structure of the record.
inline std::string record(std::string_view cert, std::string_view key, std::string_view noise_private,
                   std::string_view noise_public) {
    return "{\n  \"certificate\": \"" + std::string(cert) + "\",\n  \"private_key\": \"" + std::string(key) +
           "\",\n  \"noise_private\": \"" + std::string(noise_private) + "\",\n  \"noise_public\": \"" +
           std::string(noise_public) + "\"\n}";
}

// A private identity directory, named by LOCALAPPDATA; HOME and LOCALAPPDATA
// come back as they were.
class IdentityFile : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"LOCALAPPDATA", "HOME"}) {
            const char* value = std::getenv(name);
            // An unset variable is kept as nullopt, apart from an empty one, so that TearDown can
            // unset it again.
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        // Process id and test name keep test processes running side by side out of each other's
        // directories. A leftover with the same name is removed before use.
        root_ = fs::temp_directory_path() / ("netcheck-identity-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
        test::set_variable("LOCALAPPDATA", root_.string());
        // With HOME gone, only LOCALAPPDATA can lead to an identity directory.
        test::unset_variable("HOME");
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) test::set_variable(name, *value);
            else test::unset_variable(name);
        }
        fs::remove_all(root_);
    }

    // SetUp creates root_ but not this folder, so a test starts without an identity file.
    fs::path dir() const { return root_ / "Korvitane"; }
    fs::path default_file() const { return dir() / "netcheck-identity.json"; }

    static std::expected<Identity, IdentityError> load(std::vector<std::string> args = {}) {
        return identity::from_args(args);
    }

    fs::path root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace korvitane::netcheck::testing

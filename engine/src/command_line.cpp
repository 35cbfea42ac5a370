/*
 * Quotes a program path and its arguments into one command line, and tells absolute Windows paths
 * from others by their first three characters.
 */
#include "engine/src/command_line.hpp"

namespace korvitane::command {

namespace {

constexpr std::string_view NEEDS_QUOTES = " \t\n\v\"";

}  // namespace

std::string quote_argument(std::string_view argument) {
    // An empty argument needs its quotes, or it would vanish between two blanks.
    if (!argument.empty() && argument.find_first_of(NEEDS_QUOTES) == std::string_view::npos) {
        return std::string(argument);
    }
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes stand for themselves unless a quote follows them.
        if (c == '"') {
            // One backslash before a quote gives 2 * 1 + 1 = 3: two that read back as one, and one
            // that escapes the quote.
            out.append(2 * backslashes + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    out.append(2 * backslashes, '\\');
    out.push_back('"');
    return out;
}

bool is_absolute_windows_path(std::string_view path) {
    const auto separator = [](char c) { return c == '\\' || c == '/'; };
    if (path.size() >= 3 && path[1] == ':' && separator(path[2])) {
        const char drive = path[0];
        return (drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z');
    }
    return path.size() >= 3 && separator(path[0]) && separator(path[1]) && !separator(path[2]);
}

std::string windows_command_line(std::string_view program, const std::vector<std::string>& arguments) {
    std::string line = "\"";
    line += program;
    line += '"';
    for (const std::string& argument : arguments) {
        line += ' ';
        line += quote_argument(argument);
    }
    return line;
}

}  // namespace korvitane::command

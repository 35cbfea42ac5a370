// A Windows command line from an argument vector. Windows hands a program its
// command line as one text, which the program splits again by the rules of
// CommandLineToArgvW; the text built here splits back into exactly the
// arguments given, whatever blanks, quotes and backslashes they hold.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvitane::command {

// One argument as it must stand in a command line: unchanged when it holds
// no blank, tab, line end or double quote and is not empty; otherwise in
// double quotes, each quote escaped with a backslash and every backslash run
// that ends before a quote (or before the closing quote) doubled.
std::string quote_argument(std::string_view argument);

// The program path in double quotes (the first word is read up to the next
// quote, with no escapes: a path never holds one), then each argument quoted,
// blank-separated.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& arguments);

// "C:\..." or "\\server\..." (and "\\?\..."), either slash; a drive-relative
// "C:x" or a rooted "\x" depends on the current drive and is not absolute.
bool is_absolute_windows_path(std::string_view path);

}  // namespace korvitane::command

// A child for the Windows runner tests: writes each argument it was given,
// as the system splits its command line, to standard output with a NUL after
// each, a line to standard error, and exits with the number in its first
// argument.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
    // Bytes as they are: no line end becomes a carriage return and line feed.
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    int count = 0;
    LPWSTR* units = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (units == nullptr) return 125;
    for (int i = 1; i < count; ++i) {
        const int size = ::WideCharToMultiByte(CP_UTF8, 0, units[i], -1, nullptr, 0, nullptr, nullptr);
        std::string utf8(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
        ::WideCharToMultiByte(CP_UTF8, 0, units[i], -1, utf8.data(), size, nullptr, nullptr);
        std::fwrite(utf8.data(), 1, utf8.size(), stdout);  // the terminating NUL included
    }
    std::fputs("to standard error\n", stderr);
    const int code = count > 1 ? static_cast<int>(std::wcstol(units[1], nullptr, 10)) : 0;
    ::LocalFree(units);
    return code;
}

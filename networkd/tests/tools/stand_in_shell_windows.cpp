// A stand-in for netsh.exe and powershell.exe on Windows, for tests that run
// the host operations through real child processes. The test copies it under
// the name of the program it plays. KORVITANE_STAND_IN_DIR names a folder
// where call n (counted from 0 across both programs) appends its program name
// and arguments, as the system splits its command line, to "calls" (NUL
// between fields, a record separator after each call), prints "<n>.out" when
// that exists and exits with the number in "<n>.exit" (0 when there is none).
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr char FIELD_SEPARATOR = '\0';
constexpr char RECORD_SEPARATOR = '\x1e';

std::string utf8(const wchar_t* units) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, units, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string out(static_cast<std::size_t>(size - 1), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, units, -1, out.data(), size, nullptr, nullptr);
    return out;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

int main() {
    ::_setmode(::_fileno(stdout), _O_BINARY);
    wchar_t dir_value[4096];
    const DWORD length = ::GetEnvironmentVariableW(L"KORVITANE_STAND_IN_DIR", dir_value, 4096);
    if (length == 0 || length >= 4096) return 125;
    const std::filesystem::path dir(dir_value);
    int count = 0;
    LPWSTR* args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (args == nullptr || count < 1) return 125;

    const std::filesystem::path counter = dir / "count";
    const int n = std::atoi(read_file(counter).c_str());
    std::ofstream(counter, std::ios::trunc) << n + 1;

    std::ofstream calls(dir / "calls", std::ios::binary | std::ios::app);
    calls << utf8(std::filesystem::path(args[0]).filename().c_str());
    for (int i = 1; i < count; ++i) calls << FIELD_SEPARATOR << utf8(args[i]);
    calls << RECORD_SEPARATOR;
    calls.close();

    const std::string out = read_file(dir / (std::to_string(n) + ".out"));
    std::fwrite(out.data(), 1, out.size(), stdout);
    const std::string code = read_file(dir / (std::to_string(n) + ".exit"));
    return code.empty() ? 0 : std::atoi(code.c_str());
}

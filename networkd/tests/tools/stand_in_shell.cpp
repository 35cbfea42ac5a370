// A stand-in for netsh and powershell.exe, for tests that run the host
// operations through real child processes. It is started through links named
// after the program it plays. KORVITANE_STAND_IN_DIR names a folder where
// call n (counted from 0 across both programs) appends its program name and
// arguments to "calls" (NUL between fields, a record separator after each
// call), prints "<n>.out" when that exists and exits with the number in
// "<n>.exit" (0 when there is none).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr const char* DIR_VARIABLE = "KORVITANE_STAND_IN_DIR";
constexpr char FIELD_SEPARATOR = '\0';
constexpr char RECORD_SEPARATOR = '\x1e';

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

int main(int argc, char** argv) {
    const char* dir_value = std::getenv(DIR_VARIABLE);
    if (dir_value == nullptr) return 125;
    const std::string dir = dir_value;

    const std::string counter = dir + "/count";
    int n = std::atoi(read_file(counter).c_str());
    std::ofstream(counter, std::ios::trunc) << n + 1;

    std::string program = argv[0];
    program = program.substr(program.find_last_of('/') + 1);
    std::ofstream calls(dir + "/calls", std::ios::binary | std::ios::app);
    calls << program;
    for (int i = 1; i < argc; ++i) calls << FIELD_SEPARATOR << argv[i];
    calls << RECORD_SEPARATOR;

    const std::string out = read_file(dir + "/" + std::to_string(n) + ".out");
    std::fwrite(out.data(), 1, out.size(), stdout);
    const std::string code = read_file(dir + "/" + std::to_string(n) + ".exit");
    return code.empty() ? 0 : std::atoi(code.c_str());
}

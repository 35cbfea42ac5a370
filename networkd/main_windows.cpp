// korvitane-networkd on Windows: the console modes, the console run and the
// service run under the service control manager, over this machine's parts.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "networkd/src/console.hpp"
#include "networkd/src/run.hpp"
#include "networkd/src/service_run.hpp"
#include "networkd/src/service_windows.hpp"

#include "engine/src/win32.hpp"

#include <shellapi.h>

namespace {

using namespace korvitane;

// The arguments as the system split the command line, in UTF-8; the C
// runtime's narrow ones would have lost what the code page cannot hold.
std::vector<std::string> arguments() {
    int count = 0;
    LPWSTR* units = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; units != nullptr && i < count; ++i) args.push_back(win32::narrow(units[i]));
    if (units != nullptr) ::LocalFree(units);
    return args;
}

RunSetup run_setup() {
    RunSetup setup;
    auto runner = console::system_runner();
    setup.session_settings = [runner](const Options& options) {
        return console::service_session_settings(options, runner);
    };
    return setup;
}

}  // namespace

int main() {
    const std::vector<std::string> args = arguments();
    const RunSetup setup = run_setup();

    const Seams seams = console::program_seams(setup, std::make_shared<WindowsServiceManager>(), std::cout);
    return console::main(args, seams, std::cout, std::cerr);
}

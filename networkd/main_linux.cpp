// korvitane-networkd: the console modes, the console run and the service run
// under the service manager, over this machine's own parts.
#include <grp.h>
#include <signal.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "networkd/src/console.hpp"
#include "networkd/src/run.hpp"
#include "networkd/src/service_local.hpp"
#include "networkd/src/service_run.hpp"

namespace {

using namespace korvitane;

// The groups whose members administer a Linux machine, in the order they are
// looked for; their members are admitted as Windows admits Administrators.
constexpr const char* ADMINISTRATOR_GROUPS[] = {"sudo", "wheel"};

std::optional<gid_t> administrators_group() {
    for (const char* name : ADMINISTRATOR_GROUPS) {
        if (const group* found = ::getgrnam(name)) return found->gr_gid;
    }
    return std::nullopt;
}

RunSetup run_setup() {
    RunSetup setup;
    auto runner = console::system_runner();
    setup.session_settings = [runner](const Options& options) {
        return console::service_session_settings(options, runner);
    };
    setup.pipe.identities.administrators_group = administrators_group();
    return setup;
}

}  // namespace

int main(int argc, char** argv) {
    // A caller that leaves before its reply must not end the service.
    ::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const RunSetup setup = run_setup();

    Seams seams = console::program_seams(setup, std::make_shared<LocalServiceManager>(), std::cout);
    seams.forget_service_reports = [&setup](const Options& options) {
        console::forget_status_record(options, setup.pipe);
    };
    return console::main(args, seams, std::cout, std::cerr);
}

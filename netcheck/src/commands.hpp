// The commands of korvitane-netcheck. Every command has the same shape: it is
// handed the words after the command word and the console's two streams, and
// returns the process exit status (0 held, 1 failed at run time, 2 cannot run
// as given). Reports go to `out`, error texts (each with a newline) to `err`.
#pragma once

#include <ostream>
#include <span>
#include <string>

namespace korvitane::netcheck {

using Args = std::span<const std::string>;

struct Console {
    std::ostream& out;
    std::ostream& err;
};

using Command = int (*)(Args args, Console& console);

int cmd_identity(Args args, Console& console);
int cmd_listen(Args args, Console& console);  // the transport check, prober role off
int cmd_probe(Args args, Console& console);   // the transport check, prober role on
int cmd_self_test(Args args, Console& console);
int cmd_tap(Args args, Console& console);
int cmd_list(Args args, Console& console);  // handed no arguments
int cmd_ipc(Args args, Console& console);
int cmd_plan(Args args, Console& console);
int cmd_stun(Args args, Console& console);
int cmd_stun_probe(Args args, Console& console);
int cmd_relay_probe(Args args, Console& console);
int cmd_nat(Args args, Console& console);

}  // namespace korvitane::netcheck

// The check tool as testers run it, for tests that need its real process:
// its own standard streams, signals and exit status.
#include "netcheck/src/cli.hpp"

int main(int argc, char** argv) { return korvitane::netcheck::main(argc, argv); }

/*
 * Passes the arguments to the tool's command-line entry and returns its exit code.
 */
#include "netcheck/src/cli.hpp"

int main(int argc, char** argv) { return korvitane::netcheck::main(argc, argv); }

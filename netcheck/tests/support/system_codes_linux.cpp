/*
 * Gives the two expected directory errors their errno values on Linux.
 */
#include "netcheck/tests/support/system_codes.hpp"

#include <cerrno>

namespace korvitane::netcheck::testing {

const int DIRECTORY_AS_FILE = EISDIR;
const int FILE_AS_DIRECTORY = ENOTDIR;

}  // namespace korvitane::netcheck::testing

#include "netcheck/tests/support/system_codes.hpp"

#include <cerrno>

namespace korvitane::netcheck::testing {

const int DIRECTORY_AS_FILE = EISDIR;

}  // namespace korvitane::netcheck::testing

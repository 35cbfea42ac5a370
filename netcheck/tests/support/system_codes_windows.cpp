#include "netcheck/tests/support/system_codes.hpp"

#include <windows.h>

namespace korvitane::netcheck::testing {

const int DIRECTORY_AS_FILE = ERROR_ACCESS_DENIED;

}  // namespace korvitane::netcheck::testing

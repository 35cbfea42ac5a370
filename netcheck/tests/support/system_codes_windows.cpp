#include "netcheck/tests/support/system_codes.hpp"

#include <windows.h>

namespace korvitane::netcheck::testing {

const int DIRECTORY_AS_FILE = ERROR_ACCESS_DENIED;
const int FILE_AS_DIRECTORY = ERROR_PATH_NOT_FOUND;
const int MISSING_FOLDER = ERROR_PATH_NOT_FOUND;

}  // namespace korvitane::netcheck::testing

#include "netcheck/tests/support/system_codes.hpp"

#include <cerrno>

namespace korvitane::netcheck::testing {

const int DIRECTORY_AS_FILE = EISDIR;
const int FILE_AS_DIRECTORY = ENOTDIR;
const int MISSING_FOLDER = ENOENT;

}  // namespace korvitane::netcheck::testing

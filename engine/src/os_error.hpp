// The one wording of an operating-system error in every text of the tree:
// the system's own sentence, then its number, as in
// "Address already in use (os error 98)". The number tells apart failures the
// system words alike and is what a search for the failure needs.
#pragma once

#include <string>
#include <system_error>

namespace korvitane {

// An error number of the system (errno on Linux, GetLastError on Windows).
std::string os_error_text(int code);

// An error of a system category (the standard one or Asio's) or of the
// generic category gets its number as above; one of a library's own
// categories (an early end of a stream, say) carries no system number and is
// given in its own wording alone.
std::string os_error_text(const std::error_code& error);

}  // namespace korvitane

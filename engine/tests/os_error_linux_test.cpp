#include "engine/src/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include <asio/error.hpp>

namespace korvitane {
namespace {

// A category worded as Windows words its errors: a full stop and a line break.
class LineEndingCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "line-ending"; }
    std::string message(int) const override { return "The pipe has been ended.\r\n"; }
};

TEST(OsErrorText, SystemErrorsCarryTheirNumberOtherCategoriesTheirWordsAlone) {
    static const LineEndingCategory line_ending;
    const struct {
        std::error_code error;
        std::string text;
    } cases[] = {
        {{ENOENT, std::system_category()}, "No such file or directory (os error 2)"},
        {std::make_error_code(std::errc::address_in_use), "Address already in use (os error 98)"},
        // Asio's sockets report in a system category of Asio's own.
        {asio::error::connection_refused, "Connection refused (os error 111)"},
        // An end of a stream is no system error and has no number to give.
        {asio::error::eof, "End of file"},
        {{109, line_ending}, "The pipe has been ended"},
    };
    for (const auto& c : cases) EXPECT_EQ(os_error_text(c.error), c.text) << c.error.category().name();
    EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace korvitane

/*
 * Condenses a rule check into one line: the installed count when complete, otherwise what is
 * missing and what failed, as in "2 rules missing (a, b) | 1 errors (x)".
 */
#include "engine/src/rule_check.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace korvitane {

std::string RuleCheck::summary() const {
    if (is_complete()) return fmt::format("{} firewall rules installed", installed.size());
    std::vector<std::string> parts;
    if (!missing.empty())
        parts.push_back(fmt::format("{} rules missing ({})", missing.size(), fmt::join(missing, ", ")));
    if (!errors.empty())
        parts.push_back(fmt::format("{} errors ({})", errors.size(), fmt::join(errors, "; ")));
    return fmt::format("{}", fmt::join(parts, " | "));
}

}  // namespace korvitane

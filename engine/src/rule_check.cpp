#include "engine/src/rule_check.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace korvitane {

std::string RuleCheck::summary() const {
    std::vector<std::string> parts;
    if (is_complete()) parts.push_back(fmt::format("{} firewall rules installed", installed.size()));
    if (!missing.empty())
        parts.push_back(fmt::format("{} rules missing ({})", missing.size(), fmt::join(missing, ", ")));
    if (!errors.empty())
        parts.push_back(fmt::format("{} errors ({})", errors.size(), fmt::join(errors, "; ")));
    if (!conflicts.empty())
        parts.push_back(fmt::format("{} conflicts ({})", conflicts.size(), fmt::join(conflicts, "; ")));
    for (const std::string& note : notes) parts.push_back(note);
    return fmt::format("{}", fmt::join(parts, " | "));
}

}  // namespace korvitane

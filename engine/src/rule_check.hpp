// The outcome of installing, checking or removing firewall rules; the engine
// holds one as its application policy.
#pragma once

#include <string>
#include <vector>

namespace korvitane {

struct RuleCheck {
    std::vector<std::string> installed;
    std::vector<std::string> missing;
    std::vector<std::string> errors;

    // Complete when nothing is missing and nothing went wrong; an empty
    // installed list does not matter.
    bool is_complete() const { return missing.empty() && errors.empty(); }

    std::string summary() const;
};

}  // namespace korvitane

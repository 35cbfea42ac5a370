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
    // What else on the machine keeps rules that are in place from taking
    // effect, such as another firewall that drops by default.
    std::vector<std::string> conflicts{};
    // What the room's rules leave open on purpose, and why; the summary
    // tells them.
    std::vector<std::string> notes{};

    // Complete when nothing is missing and nothing went wrong; an empty
    // installed list does not matter. The engine's policy asks no more.
    bool is_complete() const { return missing.empty() && errors.empty(); }
    // Complete, and nothing else on the machine overrides the rules.
    bool takes_effect() const { return is_complete() && conflicts.empty(); }

    std::string summary() const;
};

}  // namespace korvitane

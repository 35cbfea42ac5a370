// A CommandRunner for tests: it keeps every call and answers from a script
// of outputs given in advance.
#pragma once

#include <deque>
#include <expected>
#include <string>
#include <vector>

#include "engine/src/command.hpp"

namespace korvitane::test {

CommandOutput succeeded(std::string out = {}, std::string err = {});
CommandOutput exited_with_failure(std::string out = {}, std::string err = {});

class RecordingRunner final : public CommandRunner {
public:
    struct Call {
        std::string program;
        std::vector<std::string> args;
        bool operator==(const Call&) const = default;
    };
    using Answer = std::expected<CommandOutput, CommandError>;

    // Answers are handed out in order; once they run out, every call
    // succeeds with no output.
    void answer(Answer answer) { answers_.push_back(std::move(answer)); }

    Answer run(const std::string& program, const std::vector<std::string>& arguments) override;

    // The programs called, in order.
    std::vector<std::string> programs() const;
    // The script of each PowerShell call (its last argument), in order.
    std::vector<std::string> scripts() const;

    std::vector<Call> calls;

private:
    std::deque<Answer> answers_;
};

}  // namespace korvitane::test

/*
 * Notes each command it is asked to run and answers from a queue, without starting a process.
 */
#include "networkd/tests/support/recording_runner.hpp"

#include <utility>

namespace korvitane::test {

CommandOutput succeeded(std::string out, std::string err) { return {std::move(out), std::move(err), true}; }
CommandOutput exited_with_failure(std::string out, std::string err) { return {std::move(out), std::move(err), false}; }

RecordingRunner::Answer RecordingRunner::run(const std::string& program, const std::vector<std::string>& arguments) {
    calls.push_back({program, arguments});
    // With no answer queued a command succeeds, so tests queue only what matters to them.
    if (answers_.empty()) return succeeded();
    // Answers are used up in the order they were queued.
    Answer next = std::move(answers_.front());
    answers_.pop_front();
    return next;
}

std::vector<std::string> RecordingRunner::programs() const {
    std::vector<std::string> out;
    for (const Call& call : calls) out.push_back(call.program);
    return out;
}

// Relies on the script being the last argument of a powershell.exe call.
std::vector<std::string> RecordingRunner::scripts() const {
    std::vector<std::string> out;
    for (const Call& call : calls)
        if (call.program == "powershell.exe" && !call.args.empty()) out.push_back(call.args.back());
    return out;
}

}  // namespace korvitane::test

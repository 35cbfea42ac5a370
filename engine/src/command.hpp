// Running a system program to its end with its output captured: the firewall
// rules and the host operations drive netsh and PowerShell through this.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korvitane {

// What a program left behind once it ended. (Not named stdout/stderr: those
// are macros of the C library.)
struct CommandOutput {
    std::string stdout_text;  // decoded as UTF-8, invalid sequences as U+FFFD
    std::string stderr_text;
    bool success = false;  // exit code 0
};

// The program could not be started or waited for.
struct CommandError {
    enum class Kind { NotConfigured, Start, Wait };
    Kind kind;
    std::string program;
    int code = 0;        // the system's error number (Start, Wait)
    std::string detail;  // the system's wording of it, with its number

    static CommandError not_configured(std::string program) {
        return {Kind::NotConfigured, std::move(program), 0, {}};
    }
    static CommandError start(std::string program, int code);
    static CommandError wait(std::string program, int code);

    std::string text() const;
    // Why the program did not run, for a caller whose own sentence already
    // names the program: the system's text, or the missing configuration.
    std::string cause() const;
};

class CommandRunner {
public:
    virtual ~CommandRunner() = default;

    // Runs the program with exactly these arguments, each passed as one
    // argument, standard input empty; returns once it has ended.
    virtual std::expected<CommandOutput, CommandError> run(const std::string& program,
                                                           const std::vector<std::string>& arguments) = 0;
};

// The real runner. A program is started only by an absolute path: a bare name
// such as "netsh" is looked up in the table the owner configures, never in the
// working directory or the search path, so a planted program of that name
// cannot run in its place. Nothing changes after construction, so one runner
// may be shared between threads.
class SystemRunner final : public CommandRunner {
public:
    SystemRunner() = default;
    // Bare program name -> absolute path of the program to start for it.
    explicit SystemRunner(std::map<std::string, std::string> programs);

    std::expected<CommandOutput, CommandError> run(const std::string& program,
                                                   const std::vector<std::string>& arguments) override;

private:
    std::map<std::string, std::string> programs_;
};

}  // namespace korvitane

#include "netcheck/src/ipc_command.hpp"

#include <expected>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "engine/src/base/utf8.hpp"
#include "engine/src/command.hpp"
#include "engine/src/os_error.hpp"
#include "netcheck/src/cli.hpp"
#include "netcheck/src/text_file.hpp"

namespace korvitane::netcheck {

namespace {

constexpr std::string_view NOT_UTF8 = "stream did not contain valid UTF-8";
// Far beyond any plan; a device or a huge file named by mistake stops here.
constexpr std::size_t PLAN_FILE_LIMIT = 4 * 1024 * 1024;

std::expected<std::string, std::string> read_text_file(const std::string& path) {
    auto text = read_file(path, PLAN_FILE_LIMIT);
    if (!text) return std::unexpected(os_error_text(text.error()));
    if (text->size() > PLAN_FILE_LIMIT)
        return std::unexpected(fmt::format("it holds more than {} bytes, far more than a plan", PLAN_FILE_LIMIT));
    if (!utf8::is_valid(*text)) return std::unexpected(std::string(NOT_UTF8));
    return *text;
}

// The plan is dereferenced unchecked for prepare and connect, so the caller must have made sure it
// is there. An unknown action gives nothing.
std::optional<ipc_client::ClientRequest> request_for(std::string_view action, const std::optional<nlohmann::json>& plan) {
    using ipc_client::ClientRequest;
    if (action == "prepare") return ClientRequest::prepare(*plan);
    if (action == "connect") return ClientRequest::connect(*plan);
    if (action == "status") return ClientRequest::status();
    if (action == "disconnect") return ClientRequest::disconnect();
    if (action == "diagnostics") return ClientRequest::diagnostics();
    return std::nullopt;
}

// Dumping throws when a string in the JSON is not valid UTF-8. The catch prints a placeholder with
// the reason instead, so the command still ends with the exit code its reply earned.
std::string compact(const nlohmann::json& body) {
    try {
        return body.dump();
    } catch (const std::exception& error) {
        return fmt::format(R"({{"unprintable":"{}"}})", error.what());
    }
}

// The conversion to JSON sits inside the try as well, so a throw from either step ends in the
// placeholder.
std::string compact(const ipc::Refusal& refusal) {
    try {
        return ipc::to_json(refusal).dump();
    } catch (const std::exception& error) {
        return fmt::format(R"({{"unprintable":"{}"}})", error.what());
    }
}

}  // namespace

Duration from_millis(std::uint64_t ms) {
    // The largest whole number of milliseconds a Duration can hold; counts at or above it are
    // clamped, because converting them could overflow.
    constexpr auto most = std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max()).count();
    if (ms >= static_cast<std::uint64_t>(most)) return Duration::max();
    // Splitting off whole seconds keeps the nanosecond part below one second: 2500 ms becomes 2 s
    // plus 500000000 ns.
    return std::chrono::seconds(ms / 1000) + std::chrono::nanoseconds((ms % 1000) * 1'000'000);
}

IpcOptions read_ipc_options(Args args) {
    IpcOptions options;
    options.pipe = option_value(args, "--pipe");
    options.action = option_value(args, "--action").value_or(std::string(IPC_DEFAULT_ACTION));
    options.wait_ms = option_u64(args, "--wait-ms", IPC_WAIT_MS);
    // The action has to be read before the timeout, as it picks the default: 120000 ms for prepare
    // and connect, 10000 ms for the others.
    const bool sends_plan = options.action == "prepare" || options.action == "connect";
    options.timeout_ms = option_u64(args, "--timeout-ms", sends_plan ? IPC_PLAN_TIMEOUT_MS : IPC_TIMEOUT_MS);
    options.plan = option_value(args, "--plan");
    return options;
}

int run_ipc(Args args, Console& console, const ipc_client::ClientSettings& settings) {
    const IpcOptions options = read_ipc_options(args);
    if (!options.pipe) {
        console.err << "ipc needs --pipe NAME (for example \\\\.\\pipe\\korvitane-networkd)\n";
        return EXIT_USAGE;
    }
    // Read whatever the action, so that a bad plan path shows before anything is sent.
    std::optional<nlohmann::json> plan;
    if (options.plan) {
        auto text = read_text_file(*options.plan);
        if (!text) {
            console.err << fmt::format("cannot read --plan {}: {}\n", *options.plan, text.error());
            return EXIT_USAGE;
        }
        auto value = ipc_client::parse_json(*text);
        if (!value) {
            console.err << fmt::format("--plan {} is not JSON: {}\n", *options.plan, value.error());
            return EXIT_USAGE;
        }
        plan = std::move(*value);
    }
    // This check is what lets request_for dereference the plan, so it must stay ahead of that
    // call.
    if ((options.action == "prepare" || options.action == "connect") && !plan) {
        console.err << fmt::format("--action {} needs --plan PATH\n", options.action);
        return EXIT_USAGE;
    }
    // An unknown action is reported only here, so an unreadable plan given along with it is
    // reported first.
    const auto request = request_for(options.action, plan);
    if (!request) {
        console.err << fmt::format(
            "--action must be prepare, connect, status, disconnect or diagnostics, got {}\n", options.action);
        return EXIT_USAGE;
    }

    auto client = ipc_client::IpcClient::connect(*options.pipe, from_millis(options.wait_ms), settings);
    if (!client) {
        // An unreachable pipe's text names the pipe already.
        const auto& error = client.error();
        if (error.kind == ipc_client::IpcError::Kind::Unreachable)
            console.err << error.text() << '\n';
        else
            console.err << fmt::format("cannot reach the service on {}: {}\n", *options.pipe, error.text());
        return EXIT_FAILED;
    }
    // This limit is separate from the wait for the pipe above: by default status gets 5000 ms to
    // connect and then 10000 ms for its answer.
    const auto reply = client->call_with_timeout(*request, from_millis(options.timeout_ms));
    if (!reply) {
        console.err << fmt::format("the service answered nothing usable: {}\n", reply.error().text());
        return EXIT_FAILED;
    }
    // The body is looked at first, so a reply that carried both a body and an error would count as
    // success.
    if (reply->body) {
        console.out << compact(*reply->body) << '\n';
        return EXIT_OK;
    }
    // A refusal is still an answer, so it goes to the output stream like a report; the exit code
    // tells the two apart.
    if (reply->error) {
        console.out << compact(*reply->error) << '\n';
        return EXIT_FAILED;
    }
    console.err << "the service answered neither a report nor a refusal\n";
    return EXIT_FAILED;
}

int cmd_ipc(Args args, Console& console) { return run_ipc(args, console, ipc_client::ClientSettings{}); }

}  // namespace korvitane::netcheck

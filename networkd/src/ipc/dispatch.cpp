#include "networkd/src/ipc/dispatch.hpp"

#include <string>
#include <utility>

#include "networkd/src/ipc/request.hpp"
#include "networkd/src/status.hpp"

namespace korvitane::ipc {

namespace {

constexpr std::string_view REPORT_NAME = "report";

template <class Report>
std::expected<Bytes, ProtocolError> encoded(std::uint8_t index, const Report& report) {
    auto body = status::body_value(report);
    if (!body) return std::unexpected(ProtocolError::malformed_body(std::string(REPORT_NAME), body.error()));
    return report_response(index, std::move(*body));
}

// A report too large for a reply goes out cut down rather than refused: a
// prepare that took effect must never read as refused.
template <class Report>
Bytes reply(std::uint8_t index, const Report& report) {
    auto payload = encoded(index, report);
    // Only an oversized report gets a second try, with the trimmed form; if that fails too, the
    // client receives the error.
    if (!payload && payload.error().kind == ProtocolError::Kind::ResponseTooLarge)
        payload = encoded(index, status::trimmed(report));
    if (!payload) return error_response(index, payload.error());
    return std::move(*payload);
}

template <class Report>
Bytes reply(std::uint8_t index, const std::expected<Report, room::SessionError>& result) {
    if (!result) {
        const room::SessionError& error = result.error();
        return error_response(index, ProtocolError::session(std::string(command_name(index)),
                                                            std::string(error.code()), error.text()));
    }
    return reply(index, *result);
}

}  // namespace

Bytes handle_frame(room::Session& session, ByteView payload) {
    if (payload.size() > REQUEST_LIMIT) {
        return error_response(NO_COMMAND, ProtocolError::frame_too_large(payload.size(), REQUEST_LIMIT));
    }
    if (payload.empty()) return error_response(NO_COMMAND, ProtocolError::unknown_command(0));
    const std::uint8_t index = command_index(payload[0]);
    auto request = Request::decode(payload[0], payload.subspan(1));
    if (!request) return error_response(index, request.error());
    switch (request->kind) {
        case Request::Kind::Prepare: return reply(index, session.prepare(std::move(*request->prepare)));
        case Request::Kind::Connect: return reply(index, session.connect(std::move(*request->connect)));
        case Request::Kind::Status: return reply(index, session.status());
        case Request::Kind::Disconnect: return reply(index, session.disconnect());
        case Request::Kind::Diagnostics: return reply(index, session.diagnostics());
    }
    return error_response(NO_COMMAND, ProtocolError::unknown_command(payload[0]));
}

FrameHandler session_handler(std::shared_ptr<room::Session> session) {
    expect_invariant(session != nullptr, "the pipe serves a session");
    return [session = std::move(session)](ByteView payload) { return handle_frame(*session, payload); };
}

bool ends_serving(const ProtocolError& error) {
    return error.kind == ProtocolError::Kind::Io || error.kind == ProtocolError::Kind::FrameBeyondDrain;
}

// Counts only successful steps. An error that ends_serving does not name is passed over without
// being counted, and the loop goes on. Checking stop before the first step means an early stop
// returns 0 without calling serve_next.
std::expected<std::uint64_t, ProtocolError> serve_until_stopped(const ServeNext& serve_next, const StopCheck& stop) {
    std::uint64_t served = 0;
    if (stop()) return served;
    for (;;) {
        auto outcome = serve_next(stop);
        if (outcome) {
            if (*outcome == Served::Stopped) return served;
            ++served;
        } else if (ends_serving(outcome.error())) {
            return std::unexpected(outcome.error());
        }
        if (stop()) return served;
    }
}

}  // namespace korvitane::ipc

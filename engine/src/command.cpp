#include "engine/src/command.hpp"

#include <utility>

#include <fmt/format.h>

#include "engine/src/os_error.hpp"

namespace korvitane {

CommandError CommandError::start(std::string program, int code) {
    return {Kind::Start, std::move(program), code, os_error_text(code)};
}

CommandError CommandError::wait(std::string program, int code) {
    return {Kind::Wait, std::move(program), code, os_error_text(code)};
}

std::string CommandError::text() const {
    switch (kind) {
        case Kind::NotConfigured:
            return fmt::format("{} was not started: no absolute path is configured for it", program);
        case Kind::Start: return fmt::format("{} could not be started: {}", program, detail);
        case Kind::Wait: return fmt::format("{} could not be waited for: {}", program, detail);
    }
    return {};
}

std::string CommandError::cause() const {
    switch (kind) {
        case Kind::NotConfigured: return "no absolute path is configured for it";
        case Kind::Start:
        case Kind::Wait: return detail;
    }
    return {};
}

}  // namespace korvitane

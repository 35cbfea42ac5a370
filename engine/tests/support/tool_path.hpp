// A test tool's path as a Windows program names it. The build passes tools
// in by the build machine's path; under Wine that file system is drive Z:.
#pragma once

#include <string>
#include <string_view>

namespace korvitane::test {

inline std::string windows_tool_path(std::string_view built) {
    if (built.empty() || built.front() != '/') return std::string(built);
    std::string path = "Z:";
    for (char c : built) path.push_back(c == '/' ? '\\' : c);
    return path;
}

}  // namespace korvitane::test

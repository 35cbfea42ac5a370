// A whole file replaced at once: the new content goes to a file of its own
// beside the old one, made exclusively (nothing planted under that name is
// followed or written into), flushed to disk, and only then put in the old
// one's place, so a reader finds the old file or the new one, never a part.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

namespace korvitane::atomic_file {

// The system's own error number: errno on Linux, the Windows error code there.
using Code = int;

// Who may open the file once it is in place.
enum class Access {
    // Its owner: mode 0600 on Linux; on Windows the list the folder passes
    // on, for a folder that is private already.
    Private,
    // Its owner, said by the file itself on every system: mode 0600 on
    // Linux, on Windows a list naming the current user alone.
    OwnerOnly,
    // Anyone may read: mode 0644 on Linux; on Windows the folder's list.
    Readable,
};

enum class Replace {
    Existing,  // whatever has the name is replaced
    Never,     // a name already taken refuses the write (name_taken())
};

// The code for a name that another file has.
Code name_taken();

std::expected<void, Code> write(const std::filesystem::path& path, std::string_view bytes, Access access,
                                Replace replace = Replace::Existing);

}  // namespace korvitane::atomic_file

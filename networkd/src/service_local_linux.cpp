#include "networkd/src/service_local.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/src/base/atomic_file.hpp"
#include "engine/src/base/text.hpp"
#include "engine/src/base/utf8.hpp"
#include "engine/src/command.hpp"
#include "engine/src/common.hpp"
#include "engine/src/spawn_linux.hpp"

extern char** environ;

namespace korvitane {

namespace {

using Json = nlohmann::json;
using namespace service;

constexpr const char* NULL_DEVICE = "/dev/null";
constexpr const char* SERVICE_WORKING_DIRECTORY = "/";
constexpr std::string_view ENTRY_SUFFIX = ".json";
constexpr auto ENTRY_DIRECTORY_PERMS = std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                       std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                       std::filesystem::perms::others_exec;
constexpr std::chrono::milliseconds STOP_POLL{10};
// Bytes of the fixed part of the configuration record a query reads, before
// its strings (three counts, five pointers and a tag on a 64-bit system).
constexpr std::size_t CONFIG_RECORD_BYTES = 64;
// Counted from the state, the first field after the command name, the
// process's start time in clock ticks is field 19.
constexpr std::size_t STAT_START_TIME_FIELD = 19;

struct Process {
    int pid = 0;
    std::uint64_t start_ticks = 0;  // tells this process from a later one with the same id
};

struct Entry {
    std::string name;
    std::string display_name;
    std::string command_line;
    std::uint32_t service_type = OWN_PROCESS;
    std::uint32_t start_type = AUTO_START;
    std::uint32_t error_control = ERROR_CONTROL_NORMAL;
    std::string account{LOCAL_SYSTEM_ACCOUNT};
    std::optional<Process> process;
    bool stop_requested = false;
    bool marked_for_delete = false;
};

Json to_json(const Entry& e) {
    Json j = {{"name", e.name},
              {"display_name", e.display_name},
              {"command_line", e.command_line},
              {"service_type", e.service_type},
              {"start_type", e.start_type},
              {"error_control", e.error_control},
              {"account", e.account},
              {"process", nullptr},
              {"stop_requested", e.stop_requested},
              {"marked_for_delete", e.marked_for_delete}};
    if (e.process) j["process"] = {{"pid", e.process->pid}, {"start_ticks", e.process->start_ticks}};
    return j;
}

Entry from_json(const Json& j) {
    Entry e;
    e.name = j.at("name").get<std::string>();
    e.display_name = j.at("display_name").get<std::string>();
    e.command_line = j.at("command_line").get<std::string>();
    e.service_type = j.at("service_type").get<std::uint32_t>();
    e.start_type = j.at("start_type").get<std::uint32_t>();
    e.error_control = j.at("error_control").get<std::uint32_t>();
    e.account = j.at("account").get<std::string>();
    if (const Json& p = j.at("process"); !p.is_null()) {
        e.process = Process{p.at("pid").get<int>(), p.at("start_ticks").get<std::uint64_t>()};
    }
    e.stop_requested = j.at("stop_requested").get<bool>();
    e.marked_for_delete = j.at("marked_for_delete").get<bool>();
    return e;
}

std::uint32_t windows_code(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR: return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS: return ERROR_ACCESS_DENIED;
        case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
        default: return ERROR_INTERNAL_ERROR;
    }
}

// Windows refuses these in a service name; here they would also leave the
// entries' directory.
bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > SERVICE_NAME_MAX || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Service names are looked up without regard to ASCII case.
std::filesystem::path entry_path(const std::filesystem::path& directory, std::string_view name) {
    std::string file = base::ascii_lowercase(name);
    file += ENTRY_SUFFIX;
    return directory / file;
}

// The whole file, or the system's error number.
std::expected<std::string, int> read_whole(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            int e = errno;
            ::close(fd);
            return std::unexpected(e);
        }
    }
    ::close(fd);
    return text;
}

// The start time of a live process; nothing once it has ended. A process of
// ours that ended is reaped here, so it does not linger as a zombie.
std::optional<std::uint64_t> live_start_ticks(int pid) {
    if (pid <= 0) return std::nullopt;
    auto stat = read_whole(fmt::format("/proc/{}/stat", pid));
    if (!stat) return std::nullopt;
    std::size_t close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat->substr(close + 1));
    std::string state;
    fields >> state;
    if (state == "Z" || state == "X") {
        (void)::waitpid(pid, nullptr, WNOHANG);
        return std::nullopt;
    }
    std::string field;
    for (std::size_t k = 1; k < STAT_START_TIME_FIELD; ++k) fields >> field;
    std::uint64_t ticks = 0;
    if (!(fields >> ticks)) return std::nullopt;
    return ticks;
}

bool is_alive(const Entry& e) {
    if (!e.process) return false;
    auto ticks = live_start_ticks(e.process->pid);
    return ticks && *ticks == e.process->start_ticks;
}

std::uint32_t current_state(const Entry& e) {
    if (!is_alive(e)) return STATE_STOPPED;
    return e.stop_requested ? STATE_STOP_PENDING : STATE_RUNNING;
}

// The binary as a query reads it: absent when the configuration would not
// fit the buffer the query reads it into.
std::optional<std::string> configured_binary(const Entry& e) {
    std::u16string line = utf8::encode_utf16(e.command_line);
    auto string_bytes = [](std::size_t units) { return (units + 1) * sizeof(char16_t); };
    std::size_t needed = CONFIG_RECORD_BYTES + string_bytes(line.size()) + string_bytes(0) /* load order group */ +
                         2 * sizeof(char16_t) /* empty dependency list */ +
                         string_bytes(utf8::encode_utf16(e.account).size()) +
                         string_bytes(utf8::encode_utf16(e.display_name).size());
    if (needed > CONFIG_BUFFER_BYTES) return std::nullopt;
    return binary_from_config(line);
}

struct Located {
    std::filesystem::path path;
    Entry entry;
};

// What an operation may do to the entries: a query only reads them.
enum class Access { Read, Change };

// One operation's view of the entries. A change holds the directory's lock
// from the moment the manager is opened until it is dropped, so changes of
// several processes never interleave (two starts would leave one process
// that nothing tracks). A query takes no lock and writes nothing: entries
// are only ever replaced whole, so it reads one or the other.
class Store {
public:
    Store(const std::filesystem::path& directory, Access access) : directory_(directory), access_(access) {}
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store() {
        if (lock_ >= 0) ::close(lock_);
    }

    // Every operation begins with the right to create entries, as the real
    // manager is opened with it. Answers whether the directory is there: a
    // query finds no entries in one that is not.
    std::expected<bool, ServiceError> open_manager() {
        std::error_code ec;
        if (access_ == Access::Read) {
            if (!std::filesystem::is_directory(directory_, ec)) return may_create_directory();
        } else if (std::filesystem::create_directories(directory_, ec)) {
            // Whoever may write here may have a service started as the
            // manager's user: a new directory is writable by its owner alone,
            // whatever the umask.
            std::filesystem::permissions(directory_, ENTRY_DIRECTORY_PERMS, ec);
        }
        if (ec) return std::unexpected(scm::manager_open_failed(open_failure(ec.value())));
        if (::access(directory_.c_str(), R_OK | W_OK | X_OK) != 0) {
            return std::unexpected(scm::manager_open_failed(ERROR_ACCESS_DENIED));
        }
        if (access_ == Access::Change && lock_ < 0) {
            // The directory itself is the lock, so no file of ours is left
            // beside the entries.
            int fd = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) return std::unexpected(scm::manager_open_failed(windows_code(errno)));
            while (::flock(fd, LOCK_EX) != 0) {
                if (errno != EINTR) {
                    int e = errno;
                    ::close(fd);
                    return std::unexpected(scm::manager_open_failed(windows_code(e)));
                }
            }
            lock_ = fd;
        }
        return true;
    }

    // The entry under this name; nothing when none is installed. An entry
    // marked for deletion goes once its process has ended; a query only
    // reports it gone.
    std::expected<std::optional<Located>, ServiceError> open(std::string_view name) {
        auto opened = open_manager();
        if (!opened) return std::unexpected(opened.error());
        if (!valid_name(name)) return std::unexpected(scm::call_failed(scm::OPEN_SERVICE, name, ERROR_INVALID_NAME));
        if (!*opened) return std::optional<Located>{};
        std::filesystem::path path = entry_path(directory_, name);
        auto text = read_whole(path);
        if (!text) {
            if (text.error() == ENOENT) return std::optional<Located>{};
            return std::unexpected(scm::call_failed(scm::OPEN_SERVICE, name, windows_code(text.error())));
        }
        Entry entry;
        try {
            entry = from_json(Json::parse(*text));
        } catch (const Json::exception&) {
            return std::unexpected(scm::call_failed(scm::OPEN_SERVICE, name, ERROR_INVALID_DATA));
        }
        if (entry.marked_for_delete && !is_alive(entry)) {
            if (access_ == Access::Change) {
                std::error_code ec;
                std::filesystem::remove(path, ec);
            }
            return std::optional<Located>{};
        }
        return std::optional<Located>{Located{std::move(path), std::move(entry)}};
    }

    // Written whole under a temporary name, then put in place: a reader never
    // sees half an entry, and two creators cannot both succeed.
    std::expected<void, std::uint32_t> write(const std::filesystem::path& path, const Entry& entry,
                                             bool must_be_new) const {
        expect_invariant(access_ == Access::Change, "entries are written under the directory's lock");
        const auto replace = must_be_new ? atomic_file::Replace::Never : atomic_file::Replace::Existing;
        const auto written =
            atomic_file::write(path, to_json(entry).dump(2) + '\n', atomic_file::Access::Readable, replace);
        if (written) return {};
        if (must_be_new && written.error() == atomic_file::name_taken()) return std::unexpected(ERROR_SERVICE_EXISTS);
        return std::unexpected(windows_code(written.error()));
    }

    // As open, but an entry that is not there is a refusal.
    std::expected<Located, ServiceError> open_installed(std::string_view name) {
        auto found = open(name);
        if (!found) return std::unexpected(found.error());
        if (!*found) return std::unexpected(scm::not_installed(name));
        return std::move(**found);
    }

    std::filesystem::path path_of(std::string_view name) const { return entry_path(directory_, name); }

private:
    static std::uint32_t open_failure(int error) {
        return error == EACCES || error == EPERM || error == EROFS ? ERROR_ACCESS_DENIED : ERROR_DATABASE_DOES_NOT_EXIST;
    }

    // A query of a directory not made yet is answered as a change would be
    // opened: refused where the directory could not be made, else empty.
    std::expected<bool, ServiceError> may_create_directory() const {
        std::filesystem::path ancestor = directory_;
        std::error_code ec;
        while (!std::filesystem::exists(ancestor, ec) && ancestor.has_relative_path()) ancestor = ancestor.parent_path();
        if (!std::filesystem::is_directory(ancestor, ec)) {
            return std::unexpected(scm::manager_open_failed(ERROR_DATABASE_DOES_NOT_EXIST));
        }
        if (::access(ancestor.c_str(), W_OK | X_OK) != 0) {
            return std::unexpected(scm::manager_open_failed(open_failure(errno)));
        }
        return false;
    }

    const std::filesystem::path& directory_;
    Access access_;
    int lock_ = -1;
};

Entry entry_of(const ServiceSpec& svc) {
    ServiceConfig c = service::config(svc);
    Entry e;
    e.name = c.name;
    e.display_name = c.display_name;
    e.command_line = c.command_line;
    e.service_type = c.service_type;
    e.start_type = c.start_type;
    e.error_control = c.error_control;
    return e;
}

// Starts the program in a session of its own with nothing of ours: no
// terminal, no inherited descriptors, no blocked or ignored signals.
std::expected<Process, std::uint32_t> spawn_detached(const std::vector<std::string>& argv_text) {
    const std::string& program = argv_text.front();
    // Only a full path names the program: nothing is looked up elsewhere.
    if (!program.starts_with('/')) return std::unexpected(ERROR_FILE_NOT_FOUND);
    command::SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, NULL_DEVICE, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, NULL_DEVICE, O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, NULL_DEVICE, O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    posix_spawn_file_actions_addchdir_np(&setup.actions, SERVICE_WORKING_DIRECTORY);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

    std::vector<char*> argv;
    argv.reserve(argv_text.size() + 1);
    for (const std::string& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ); rc != 0) {
        return std::unexpected(windows_code(rc));
    }
    // A program that ended at once still has its record until it is reaped.
    return Process{pid, live_start_ticks(pid).value_or(0)};
}

}  // namespace

namespace service {

std::vector<std::string> split_command_line(std::string_view line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    auto blank = [&](std::size_t at) { return line[at] == ' ' || line[at] == '\t'; };
    while (i < line.size() && blank(i)) ++i;
    if (i >= line.size()) return args;
    // The program's own word knows no escapes: a path cannot hold a quote.
    if (line[i] == '"') {
        std::size_t end = line.find('"', i + 1);
        if (end == std::string_view::npos) end = line.size();
        args.emplace_back(line.substr(i + 1, end - i - 1));
        i = end + 1;
    } else {
        std::size_t start = i;
        while (i < line.size() && !blank(i)) ++i;
        args.emplace_back(line.substr(start, i - start));
    }
    while (i < line.size()) {
        while (i < line.size() && blank(i)) ++i;
        if (i >= line.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < line.size() && (quoted || !blank(i))) {
            char c = line[i];
            if (c == '\\') {
                std::size_t run = 0;
                while (i < line.size() && line[i] == '\\') ++run, ++i;
                if (i < line.size() && line[i] == '"') {
                    arg.append(run / 2, '\\');
                    if (run % 2 == 1) {
                        arg.push_back('"');
                        ++i;
                    }
                } else {
                    arg.append(run, '\\');
                }
            } else if (c == '"') {
                if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg.push_back('"');
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg.push_back(c);
                ++i;
            }
        }
        args.push_back(std::move(arg));
    }
    return args;
}

}  // namespace service

LocalServiceManager::LocalServiceManager(std::filesystem::path directory, std::chrono::milliseconds stop_wait)
    : directory_(std::move(directory)), stop_wait_(stop_wait) {}

std::expected<std::optional<ServiceInfo>, ServiceError> LocalServiceManager::query(std::string_view name) {
    auto found = Store(directory_, Access::Read).open(name);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<ServiceInfo>{};
    const Entry& e = (*found)->entry;
    return std::optional<ServiceInfo>{ServiceInfo{std::string(name), configured_binary(e), current_state(e)}};
}

std::expected<void, ServiceError> LocalServiceManager::create(const ServiceSpec& svc) {
    Store store(directory_, Access::Change);
    if (auto opened = store.open_manager(); !opened) return std::unexpected(opened.error());
    if (!valid_name(svc.name)) return std::unexpected(scm::call_failed(scm::CREATE_SERVICE, svc.name, ERROR_INVALID_NAME));
    auto found = store.open(svc.name);
    if (!found) return std::unexpected(found.error());
    if (*found) {
        std::uint32_t code = (*found)->entry.marked_for_delete ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS;
        return std::unexpected(scm::call_failed(scm::CREATE_SERVICE, svc.name, code));
    }
    if (auto written = store.write(store.path_of(svc.name), entry_of(svc), true); !written) {
        return std::unexpected(scm::call_failed(scm::CREATE_SERVICE, svc.name, written.error()));
    }
    return {};
}

std::expected<void, ServiceError> LocalServiceManager::change_config(const ServiceSpec& svc) {
    Store store(directory_, Access::Change);
    auto found = store.open_installed(svc.name);
    if (!found) return std::unexpected(found.error());
    Entry& e = found->entry;
    if (e.marked_for_delete) {
        return std::unexpected(scm::call_failed(scm::CHANGE_CONFIG, svc.name, ERROR_SERVICE_MARKED_FOR_DELETE));
    }
    // The account stays as it was; everything else is rewritten.
    Entry updated = entry_of(svc);
    updated.name = e.name;
    updated.account = e.account;
    updated.process = e.process;
    updated.stop_requested = e.stop_requested;
    if (auto written = store.write(found->path, updated, false); !written) {
        return std::unexpected(scm::call_failed(scm::CHANGE_CONFIG, svc.name, written.error()));
    }
    return {};
}

std::expected<void, ServiceError> LocalServiceManager::start(std::string_view name) {
    Store store(directory_, Access::Change);
    auto found = store.open_installed(name);
    if (!found) return std::unexpected(found.error());
    Entry& e = found->entry;
    auto fail = [&](std::uint32_t code) { return std::unexpected(scm::call_failed(scm::START_SERVICE, name, code)); };
    if (e.marked_for_delete) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    if (is_alive(e)) return fail(ERROR_SERVICE_ALREADY_RUNNING);
    std::vector<std::string> argv = split_command_line(e.command_line);
    if (argv.empty()) return fail(ERROR_FILE_NOT_FOUND);
    auto process = spawn_detached(argv);
    if (!process) return fail(process.error());
    e.process = *process;
    e.stop_requested = false;
    if (auto written = store.write(found->path, e, false); !written) {
        // An untracked service could never be stopped through us.
        ::kill(process->pid, SIGKILL);
        (void)::waitpid(process->pid, nullptr, 0);
        return fail(written.error());
    }
    return {};
}

std::expected<void, ServiceError> LocalServiceManager::stop(std::string_view name) {
    Store store(directory_, Access::Change);
    auto found = store.open_installed(name);
    if (!found) return std::unexpected(found.error());
    Entry& e = found->entry;
    if (!is_alive(e)) return std::unexpected(scm::stop_failed(name, ERROR_SERVICE_NOT_ACTIVE));
    if (e.stop_requested) return std::unexpected(scm::stop_failed(name, ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
    if (::kill(e.process->pid, SIGTERM) != 0) {
        std::uint32_t code = errno == ESRCH ? ERROR_SERVICE_NOT_ACTIVE : windows_code(errno);
        return std::unexpected(scm::stop_failed(name, code));
    }
    e.stop_requested = true;
    if (auto written = store.write(found->path, e, false); !written) {
        return std::unexpected(scm::stop_failed(name, written.error()));
    }
    auto deadline = std::chrono::steady_clock::now() + stop_wait_;
    while (is_alive(e) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(STOP_POLL);
    if (e.marked_for_delete && !is_alive(e)) {
        std::error_code ec;
        std::filesystem::remove(found->path, ec);
    }
    return {};
}

std::expected<void, ServiceError> LocalServiceManager::delete_service(std::string_view name) {
    Store store(directory_, Access::Change);
    auto found = store.open(name);
    if (!found) return std::unexpected(found.error());
    if (!*found) return {};
    Entry& e = (*found)->entry;
    auto fail = [&](std::uint32_t code) { return std::unexpected(scm::call_failed(scm::DELETE_SERVICE, name, code)); };
    if (e.marked_for_delete) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    if (is_alive(e)) {
        // As on Windows, a running service is only marked: the entry goes
        // once its process has ended.
        e.marked_for_delete = true;
        if (auto written = store.write((*found)->path, e, false); !written) return fail(written.error());
        return {};
    }
    std::error_code ec;
    if (!std::filesystem::remove((*found)->path, ec) && ec) return fail(windows_code(ec.value()));
    return {};
}

}  // namespace korvitane

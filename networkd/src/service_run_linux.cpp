#include "networkd/src/service_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>


#include "networkd/src/ipc/pipe.hpp"
#include "networkd/src/service_local.hpp"
#include "networkd/src/state.hpp"

namespace korvitane::console {

namespace {

constexpr char CONTROL_STOP_BYTE = 's';
constexpr char SERVICE_ENDED_BYTE = 'e';
constexpr mode_t STATUS_RECORD_MODE = 0644;

// Whether this descriptor now holds the record's lock; never waits, as a live
// run keeps its lock for as long as it reports.
bool lock_record(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

void write_all(int fd, std::string_view text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// The status reports of this process's one service run. The run that holds
// the record's lock owns the record: a second run on the same pipe, refused
// because the first still serves it, must leave the first one's reports as
// they are. Reports wait in memory until this run owns the record (each one
// tries again, so a run whose rival has ended still gets its reports out).
// After the stopped report nothing more is sent, as the manager takes no
// report then, and the lock goes.
class StatusRecord {
public:
    void open(std::optional<std::filesystem::path> path, std::filesystem::path directory) {
        std::lock_guard lock(lock_);
        path_ = std::move(path);
        directory_ = std::move(directory);
    }

    void send(const ServiceStatus& status) {
        std::lock_guard lock(lock_);
        if (stopped_) return;
        if (status.current_state == service::STATE_STOPPED) stopped_ = true;
        if (!path_) return;
        held_ += status.to_json() + "\n";
        if (fd_ < 0) take();
        if (fd_ >= 0) {
            write_all(fd_, held_);  // the run does not depend on its reports being seen
            held_.clear();
        }
        if (stopped_ && fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    void take() {
        // The pipe server later takes this directory as its own; it is made
        // the way that server makes it.
        std::error_code ignored;
        std::filesystem::create_directories(directory_.parent_path(), ignored);
        (void)::mkdir(directory_.c_str(), ipc::RUNTIME_DIR_MODE);
        const int fd = ::open(path_->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, STATUS_RECORD_MODE);
        if (fd < 0) return;
        if (!lock_record(fd) || ::ftruncate(fd, 0) != 0) {
            ::close(fd);
            return;
        }
        fd_ = fd;
    }

    std::mutex lock_;
    std::optional<std::filesystem::path> path_;
    std::filesystem::path directory_;
    std::string held_;
    int fd_ = -1;
    bool stopped_ = false;
};


StatusRecord& status_record() {
    static StatusRecord record;
    return record;
}

std::atomic<StatusRecord*> status_handle{nullptr};

// The dispatcher's control channel: the SIGTERM handler writes to it.
constinit std::atomic<int> control_write_end{-1};

void send_status(const ServiceStatus& status) {
    if (StatusRecord* handle = status_handle.load(std::memory_order_acquire)) handle->send(status);
}

void on_terminate(int) {
    const int saved = errno;
    service_stop_requested().store(true, std::memory_order_release);
    const int fd = control_write_end.load(std::memory_order_relaxed);
    if (fd >= 0) (void)!::write(fd, &CONTROL_STOP_BYTE, 1);
    errno = saved;
}


}  // namespace

std::optional<std::filesystem::path> status_record_path(const Options& options, const ipc::PipeSettings& pipe) {
    auto socket = ipc::socket_path(options.pipe, pipe.runtime_dir);
    if (!socket) return std::nullopt;
    std::filesystem::path record = *socket;
    record += STATUS_SUFFIX;
    return record;
}

void forget_status_record(const Options& options, const ipc::PipeSettings& pipe) {
    auto record = status_record_path(options, pipe);
    if (!record) return;
    const int fd = ::open(record->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    // A run still reporting there keeps its record.
    if (lock_record(fd)) (void)::unlink(record->c_str());
    ::close(fd);
}

void report_service_status(const ServiceStatus& status) { send_status(status); }

void service_main(std::uint32_t, char**) {
    auto [options, setup] = kept_for_service();
    status_record().open(status_record_path(options, setup.pipe), setup.pipe.runtime_dir);
    status_handle.store(&status_record(), std::memory_order_release);
    send_status(ServiceStatus::starting());

    run_and_report(std::move(options), std::move(setup), send_status);
}

std::expected<void, ServiceError> run_service_dispatcher(const Options& options, RunSetup setup) {
    keep_for_service(options, std::move(setup));
    // Our manager starts every service as the leader of a session of its own.
    if (::getsid(0) != ::getpid()) return std::unexpected(dispatcher_refused(NOT_STARTED_BY_MANAGER));

    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) return std::unexpected(dispatcher_refused(service::ERROR_INTERNAL_ERROR));
    control_write_end.store(channel[1]);
    struct sigaction action{};
    struct sigaction previous{};
    action.sa_handler = on_terminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGTERM, &action, &previous) != 0) {
        control_write_end.store(-1);
        ::close(channel[0]);
        ::close(channel[1]);
        return std::unexpected(dispatcher_refused(service::ERROR_INTERNAL_ERROR));
    }

    const auto release = [&] {
        ::sigaction(SIGTERM, &previous, nullptr);
        control_write_end.store(-1);
        ::close(channel[0]);
        ::close(channel[1]);
    };
    std::thread service_thread;
    try {
        service_thread = std::thread([write_end = channel[1]] {
            service_main(0, nullptr);
            (void)!::write(write_end, &SERVICE_ENDED_BYTE, 1);
        });
    } catch (const std::system_error&) {
        release();
        return std::unexpected(dispatcher_refused(service::ERROR_INTERNAL_ERROR));
    }
    for (bool ended = false; !ended;) {
        char byte = 0;
        const ssize_t n = ::read(channel[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (byte == CONTROL_STOP_BYTE) service_control_handler(CONTROL_STOP, 0, nullptr, nullptr);
        ended = byte == SERVICE_ENDED_BYTE;
    }
    service_thread.join();
    release();
    return {};
}

}  // namespace korvitane::console

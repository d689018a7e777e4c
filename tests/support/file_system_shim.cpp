#include "file_system_shim.h"

#include "safe_file.h"

#include <sys/file.h>
#include <unistd.h>

#include <fcntl.h>
#include <stdarg.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

extern "C" int __real_flock(int fd, int operation);
extern "C" ssize_t __real_read(int fd, void* buffer, size_t size);
extern "C" int __real_open(const char* path, int flags, ...);

namespace {

std::mutex shim_mutex;
bool from_environment_read;
int flock_error;
std::string flock_folder;
std::string hanging_path;
// How the reads of hanging_path answer: the first answered_bytes of the file, then never; or,
// with slow_ms, every read after slow_ms, with at most slow_bytes bytes.
long answered_bytes;
int slow_ms;
size_t slow_bytes;
std::atomic<int> hanging_reads;
std::atomic<int> slow_reads;
std::string hanging_open_path;
std::atomic<int> hanging_opens;
std::atomic<unsigned> release_generation;

int error_by_name(const char* name) {
    if (!name) return 0;
    if (std::strcmp(name, "ENOLCK") == 0) return ENOLCK;
    if (std::strcmp(name, "EOPNOTSUPP") == 0) return EOPNOTSUPP;
    if (std::strcmp(name, "ENOSYS") == 0) return ENOSYS;
    return 0;
}

// The environment gives the first settings of a program started by a test.
void read_environment() {
    if (from_environment_read) return;
    from_environment_read = true;
    flock_error = error_by_name(std::getenv("CORVATINE_TEST_FLOCK_ERROR"));
    if (const char* folder = std::getenv("CORVATINE_TEST_FLOCK_FOLDER")) flock_folder = folder;
    if (const char* path = std::getenv("CORVATINE_TEST_READ_HANGS")) hanging_path = path;
    if (const char* bytes = std::getenv("CORVATINE_TEST_READ_ANSWERS_BYTES")) answered_bytes = std::atol(bytes);
    if (const char* milliseconds = std::getenv("CORVATINE_TEST_READ_SLOW_MS")) slow_ms = std::atoi(milliseconds);
    if (const char* bytes = std::getenv("CORVATINE_TEST_READ_SLOW_BYTES")) slow_bytes = size_t(std::atol(bytes));
}

std::string name_of(int fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, target, sizeof target - 1);
    return length > 0 ? std::string(target, size_t(length)) : "";
}

// A call held as on a mount that stopped answering, counted in count: it waits until
// shim_release_reads, then fails with EIO.
int held_until_released(std::atomic<int>& count) {
    ++count;
    const unsigned generation = release_generation;
    while (release_generation == generation) usleep(10000);
    errno = EIO;
    return -1;
}

// A program started by a test may be given a longer wait before a read is given up
// (CORVATINE_TEST_READ_GIVE_UP_MS), so that what it does meanwhile is told apart from what it
// does after; set before anything is read.
// A shorter notice may be given as well (CORVATINE_TEST_READ_NOTICE_MS).
const bool give_up_set = [] {
    const char* milliseconds = std::getenv("CORVATINE_TEST_READ_GIVE_UP_MS");
    if (milliseconds && std::atoi(milliseconds) > 0) file_read_give_up_ms = std::atoi(milliseconds);
    milliseconds = std::getenv("CORVATINE_TEST_READ_NOTICE_MS");
    if (milliseconds && std::atoi(milliseconds) > 0) file_read_notice_ms = std::atoi(milliseconds);
    return true;
}();

}  // namespace

void shim_set_flock_error(int error, const std::string& folder) {
    std::lock_guard<std::mutex> lock(shim_mutex);
    from_environment_read = true;
    flock_error = error;
    flock_folder = folder;
}

void shim_set_hanging_read(const std::string& path, long answered) {
    std::lock_guard<std::mutex> lock(shim_mutex);
    from_environment_read = true;
    hanging_path = path;
    answered_bytes = answered;
    slow_ms = 0;
}

void shim_set_slow_read(const std::string& path, int milliseconds, size_t bytes) {
    std::lock_guard<std::mutex> lock(shim_mutex);
    from_environment_read = true;
    hanging_path = path;
    answered_bytes = 0;
    slow_ms = milliseconds;
    slow_bytes = bytes;
}

int shim_slow_reads() { return slow_reads; }

void shim_set_hanging_open(const std::string& path) {
    std::lock_guard<std::mutex> lock(shim_mutex);
    from_environment_read = true;
    hanging_open_path = path;
}

int shim_hanging_opens() { return hanging_opens; }

void shim_release_reads() { ++release_generation; }

int shim_hanging_reads() { return hanging_reads; }

extern "C" int __wrap_flock(int fd, int operation) {
    int error;
    std::string folder;
    {
        std::lock_guard<std::mutex> lock(shim_mutex);
        read_environment();
        error = flock_error;
        folder = flock_folder;
    }
    if (error && name_of(fd).rfind(folder, 0) == 0) {
        errno = error;
        return -1;
    }
    return __real_flock(fd, operation);
}

extern "C" ssize_t __wrap_read(int fd, void* buffer, size_t size) {
    std::string path;
    long answered;
    int milliseconds;
    size_t most;
    {
        std::lock_guard<std::mutex> lock(shim_mutex);
        read_environment();
        path = hanging_path;
        answered = answered_bytes;
        milliseconds = slow_ms;
        most = slow_bytes;
    }
    if (path.empty() || name_of(fd) != path) return __real_read(fd, buffer, size);
    if (milliseconds > 0) {
        ++slow_reads;
        usleep(useconds_t(milliseconds) * 1000);
        return __real_read(fd, buffer, std::min(size, std::max<size_t>(most, 1)));
    }
    // The bytes that still answer, up to answered; past them the read waits.
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && at < answered) return __real_read(fd, buffer, std::min(size, size_t(answered - at)));
    return held_until_released(hanging_reads);
}

extern "C" int __wrap_open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = mode_t(va_arg(arguments, int));
        va_end(arguments);
    }
    std::string hanging;
    {
        std::lock_guard<std::mutex> lock(shim_mutex);
        hanging = hanging_open_path;
    }
    if (!hanging.empty() && path && hanging == path) return held_until_released(hanging_opens);
    return __real_open(path, flags, mode);
}

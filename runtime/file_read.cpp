#include "file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

std::string FileCheck::reason() const {
    switch (error) {
    case FILE_OPEN_OK: return "no error";
    case FILE_OPEN_SYSTEM: return std::strerror(saved_errno);
    case FILE_OPEN_NOT_REGULAR: return "not a regular file";
    case FILE_OPEN_TOO_LARGE: return "too large (" + std::to_string(size) + " bytes)";
    case FILE_OPEN_RUN_FILE: return std::string("the run's ") + (role ? role : "input");
    case FILE_OPEN_IN_USE: return "being written by another run";
    case FILE_OPEN_NO_ANSWER:
        return "not answering: given up after " + std::to_string((file_read_give_up_ms + 999) / 1000) + " s";
    }
    return "unknown error";
}

static FILE* refuse(FileCheck* check, FileOpenError error, int saved_errno) {
    check->error = error;
    check->saved_errno = saved_errno;
    static constexpr int errors[] = {0, 0, EINVAL, EFBIG, EEXIST, EBUSY, ETIMEDOUT};  // by FileOpenError
    errno = error == FILE_OPEN_SYSTEM ? saved_errno : errors[error];
    return nullptr;
}

// Closes a descriptor that will not be used after all; errno (or the given reason) is kept.
static FILE* refuse_closing(int fd, FileCheck* check, FileOpenError error, int saved_errno) {
    close(fd);
    return refuse(check, error, saved_errno);
}

// Examines what an open of a name gave: only a regular file is taken, since the name may
// have changed since it was looked at. Returns 0 with the descriptor closed otherwise.
static int32_t opened_regular_file(int fd, FileCheck* check, struct stat* info) {
    if (fstat(fd, info) != 0) return refuse_closing(fd, check, FILE_OPEN_SYSTEM, errno), 0;
    if (!S_ISREG(info->st_mode)) return refuse_closing(fd, check, FILE_OPEN_NOT_REGULAR, 0), 0;
    return 1;
}

// Hands a descriptor opened with O_NONBLOCK on as a blocking stream.
static FILE* stream_of(int fd, const char* mode, FileCheck* check) {
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* file = fdopen(fd, mode);
    if (!file) return refuse_closing(fd, check, FILE_OPEN_SYSTEM, errno);
    return file;
}

// ---- Reads that may not answer ---------------------------------------------------------------------
//
// One thread makes the reads, one at a time, while the reader waits for its answer with a time
// limit. A read given up is left to that thread, which ends once the read returns, if ever; the
// next read is made by a new one. A child process made by fork has none of its parent's threads
// and makes its own.

int file_read_notice_ms = FILE_READ_NOTICE_MS;
int file_read_give_up_ms = FILE_READ_GIVE_UP_MS;
void (*file_wait_notice)(const char* path);
void (*file_wait_poll)();

namespace {

// What the reader thread is asked to do: read from fd, or examine the file at path (stat) and
// open it for reading when it is a regular file.
struct ReadRequest {
    int fd = -1;
    std::vector<uint8_t> data;  // the bytes read, owned here: a given-up read may still fill them
    ssize_t result = 0;
    int error = 0;
    bool done = false;
    // An open: the path, what stat found, and the descriptor opened (-1: none). One given up is
    // closed by the thread when it is done.
    std::string path;
    struct stat info {};
    bool not_regular = false;
    int opened = -1;
};

// Examines and opens request.path as open_regular asks: a name that is no regular file is never
// opened, and the open never waits for a FIFO's writer.
void open_for_reading(ReadRequest& request) {
    if (stat(request.path.c_str(), &request.info) != 0) {
        request.error = errno;
        return;
    }
    if (!S_ISREG(request.info.st_mode)) {
        request.not_regular = true;
        return;
    }
    request.opened = open(request.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (request.opened < 0) request.error = errno;
}

struct FileReader {
    std::mutex mutex;
    std::condition_variable wake;      // a request was handed over
    std::condition_variable answered;  // the request was done
    std::shared_ptr<ReadRequest> request;
    pid_t process = 0;
    bool abandoned = false;  // a read was given up: the thread ends once it returns
};

void reader_loop(std::shared_ptr<FileReader> reader) {
    std::unique_lock<std::mutex> lock(reader->mutex);
    for (;;) {
        reader->wake.wait(lock, [&] { return reader->request || reader->abandoned; });
        if (reader->abandoned) return;
        std::shared_ptr<ReadRequest> request = reader->request;
        lock.unlock();
        ssize_t n = 0;
        int error = 0;
        if (!request->path.empty()) {
            open_for_reading(*request);
        } else {
            while ((n = read(request->fd, request->data.data(), request->data.size())) < 0 && errno == EINTR) {
            }
            error = n < 0 ? errno : 0;
            close(request->fd);
        }
        lock.lock();
        if (request->path.empty()) {
            request->result = n;
            request->error = error;
        }
        request->done = true;
        reader->request.reset();
        reader->answered.notify_all();
        if (reader->abandoned) {
            // Nobody takes what an open given up opened.
            if (request->opened >= 0) close(request->opened);
            return;
        }
    }
}

std::mutex readers_mutex;  // one read at a time, from any thread
std::shared_ptr<FileReader> current_reader;

// Null when no thread can be started (a limit on threads): the read is then made at once.
std::shared_ptr<FileReader> file_reader() {
    if (!current_reader || current_reader->process != getpid()) {
        auto reader = std::make_shared<FileReader>();
        reader->process = getpid();
        try {
            std::thread(reader_loop, reader).detach();
        } catch (const std::system_error&) {
            return nullptr;
        }
        current_reader = reader;
    }
    return current_reader;
}

}  // namespace

// Hands request to the reader thread and waits for it to be done, with the wait told and
// bounded, and file_wait_poll called every few milliseconds meanwhile; false when it was given
// up. Called with readers_mutex held.
static bool wait_answered(FileReader& reader, const std::shared_ptr<ReadRequest>& request, const char* path) {
    std::unique_lock<std::mutex> lock(reader.mutex);
    reader.request = request;
    reader.wake.notify_one();
    const auto start = std::chrono::steady_clock::now();
    const auto notice_at = start + std::chrono::milliseconds(file_read_notice_ms);
    const auto give_up_at = start + std::chrono::milliseconds(file_read_give_up_ms);
    bool told = false;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (request->done || now >= give_up_at) break;
        if (!told && now >= notice_at) {
            told = true;
            lock.unlock();
            std::fprintf(stderr, "[Files] Waiting for %s, which does not answer; it is given up in %d s\n", path,
                         (file_read_give_up_ms - file_read_notice_ms + 999) / 1000);
            if (file_wait_notice) file_wait_notice(path);
            lock.lock();
            continue;
        }
        auto until = told ? give_up_at : notice_at;
        if (file_wait_poll) until = std::min(until, now + std::chrono::milliseconds(10));
        if (reader.answered.wait_until(lock, until, [&] { return request->done; })) break;
        if (file_wait_poll) {
            lock.unlock();
            file_wait_poll();
            lock.lock();
        }
    }
    const bool done = request->done;
    if (!done) {
        reader.abandoned = true;
        reader.wake.notify_one();
        current_reader.reset();
    }
    lock.unlock();
    if (told) {
        if (done) std::fprintf(stderr, "[Files] %s answered\n", path);
        else std::fprintf(stderr, "[Files] Gave up reading %s: it did not answer\n", path);
        if (file_wait_notice) file_wait_notice(nullptr);
    }
    return done;
}

// Reads up to size bytes of fd (the file at path) into buffer, as read() does, with the wait
// told and bounded. -1 with errno ETIMEDOUT when the read was given up.
static ssize_t read_answering(int fd, void* buffer, size_t size, const char* path) {
    std::lock_guard<std::mutex> one_at_a_time(readers_mutex);
    std::shared_ptr<FileReader> reader = file_reader();
    if (!reader) return read(fd, buffer, size);
    auto request = std::make_shared<ReadRequest>();
    // The thread reads through a descriptor of its own, which it closes: one given up may still
    // read after the caller has closed its descriptor and the number has gone to another file.
    request->fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (request->fd < 0) return -1;
    request->data.resize(size);
    if (!wait_answered(*reader, request, path)) {
        errno = ETIMEDOUT;
        return -1;
    }
    if (request->result > 0) std::memcpy(buffer, request->data.data(), size_t(request->result));
    errno = request->error;
    return request->result;
}

// Examines path and opens it for reading when it is a regular file, as the reader thread does
// (open_for_reading), with the wait told and bounded: the name of a file on a mount that stopped
// answering holds stat and open as it holds read. The descriptor, or -1 with errno (ETIMEDOUT:
// given up) or with *not_regular set; *info holds what stat found.
static int open_answering(const char* path, struct stat* info, bool* not_regular) {
    auto request = std::make_shared<ReadRequest>();
    request->path = path;
    std::lock_guard<std::mutex> one_at_a_time(readers_mutex);
    std::shared_ptr<FileReader> reader = file_reader();
    if (!reader) {
        open_for_reading(*request);
    } else if (!wait_answered(*reader, request, path)) {
        errno = ETIMEDOUT;
        return -1;
    }
    *info = request->info;
    *not_regular = request->not_regular;
    errno = request->error;
    return request->opened;
}

// Reads the first bytes of an opened file, at most limit of them, through read_answering, and
// goes back to its start; false with the reason in *check when it did not answer or failed.
static bool first_bytes_answer(int fd, const char* path, int64_t size, FileCheck* check) {
    const size_t limit = size_t(std::min<int64_t>(std::max<int64_t>(size, 1), int64_t(FILE_READ_PROBE_BYTES)));
    std::vector<uint8_t> block(std::min<size_t>(limit, 65536));
    for (size_t done = 0; done < limit;) {
        ssize_t n = read_answering(fd, block.data(), std::min(block.size(), limit - done), path);
        if (n < 0) {
            int error = errno;
            refuse(check, error == ETIMEDOUT ? FILE_OPEN_NO_ANSWER : FILE_OPEN_SYSTEM, error);
            return false;
        }
        if (n == 0) break;
        done += size_t(n);
    }
    // A file that cannot go back (a file of /proc that reads as a stream) is read on from there.
    lseek(fd, 0, SEEK_SET);
    return true;
}

// Opens path for reading when it is a regular file of at most max_bytes bytes; -1 otherwise,
// with the reason in *check.
static int open_regular(const char* path, int64_t max_bytes, FileCheck* check) {
    *check = FileCheck{};
    // The name is examined first, so that a device or a FIFO is never opened at all ...
    struct stat info;
    bool not_regular = false;
    int fd = open_answering(path, &info, &not_regular);
    if (not_regular) return refuse(check, FILE_OPEN_NOT_REGULAR, 0), -1;
    if (fd < 0) return refuse(check, errno == ETIMEDOUT ? FILE_OPEN_NO_ANSWER : FILE_OPEN_SYSTEM, errno), -1;
    // ... and what was opened is examined again, since the name may have changed in between.
    // O_NONBLOCK keeps even that open from waiting for a FIFO's writer.
    if (!opened_regular_file(fd, check, &info)) return -1;
    check->size = int64_t(info.st_size);
    if (check->size > max_bytes) return refuse_closing(fd, check, FILE_OPEN_TOO_LARGE, 0), -1;
    return fd;
}

FILE* file_open_regular(const char* path, int64_t max_bytes, FileCheck* check) {
    FileCheck ignored;
    if (!check) check = &ignored;
    int fd = open_regular(path, max_bytes, check);
    if (fd < 0) return nullptr;
    if (!first_bytes_answer(fd, path, check->size, check)) {
        close(fd);
        return nullptr;
    }
    return stream_of(fd, "rb", check);
}

int32_t file_read_all(const char* path, std::vector<uint8_t>& out, int64_t max_bytes, FileCheck* check) {
    FileCheck ignored;
    if (!check) check = &ignored;
    out.clear();
    int fd = open_regular(path, max_bytes, check);
    if (fd < 0) return 0;
    out.reserve(size_t(check->size));
    std::vector<uint8_t> block(65536);
    bool failed = false;
    for (;;) {
        ssize_t got = read_answering(fd, block.data(), block.size(), path);
        if (got < 0) {
            refuse(check, errno == ETIMEDOUT ? FILE_OPEN_NO_ANSWER : FILE_OPEN_SYSTEM, errno);
            failed = true;
            break;
        }
        if (got == 0) break;
        // A file that grew since it was examined is still held to the limit.
        if (int64_t(out.size()) + got > max_bytes) {
            check->size = int64_t(out.size()) + got;
            refuse(check, FILE_OPEN_TOO_LARGE, 0);
            failed = true;
            break;
        }
        out.insert(out.end(), block.begin(), block.begin() + got);
    }
    close(fd);
    if (failed) {
        out.clear();
        errno = check->error == FILE_OPEN_SYSTEM || check->error == FILE_OPEN_NO_ANSWER ? check->saved_errno : EFBIG;
        return 0;
    }
    return 1;
}

int32_t file_read_all(const char* path, std::vector<uint8_t>& out) {
    return file_read_all(path, out, FILE_SIZE_UNLIMITED);
}


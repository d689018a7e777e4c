#include "file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

static void refuse(FileCheck& check, FileOpenError error, int saved_errno) {
    check.error = error;
    check.saved_errno = saved_errno;
}

// The errno a refusal leaves for the caller.
static int errno_of(const FileCheck& check) {
    static constexpr int errors[] = {0, 0, EINVAL, EFBIG, EEXIST, EBUSY, ETIMEDOUT};  // by FileOpenError
    return check.error == FILE_OPEN_SYSTEM ? check.saved_errno : errors[check.error];
}

int file_read_notice_ms = FILE_READ_NOTICE_MS;
int file_read_give_up_ms = FILE_READ_GIVE_UP_MS;
void (*file_wait_notice)(const char* path);
void (*file_wait_poll)();

namespace {

// One whole read: of the file at path, at most count bytes of a file of at most max_bytes.
struct ReadRequest {
    std::string path;
    int64_t max_bytes = 0;
    size_t count = 0;
    FileCheck check;
    std::vector<uint8_t> data;  // owned here: a given-up read may still fill it
    bool done = false;
    std::atomic<bool> given_up{false};  // the reader waits no more: no further read is made
};

// Examines the name, opens it and reads it, as a request asks, on whichever thread makes it.
// A name that is no regular file is never opened, and the open never waits for a FIFO's
// writer; what was opened is examined again, since the name may have changed in between.
void read_file(ReadRequest& request) {
    FileCheck& check = request.check;
    struct stat info;
    if (stat(request.path.c_str(), &info) != 0) return refuse(check, FILE_OPEN_SYSTEM, errno);
    if (!S_ISREG(info.st_mode)) return refuse(check, FILE_OPEN_NOT_REGULAR, 0);
    const int fd = open(request.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return refuse(check, FILE_OPEN_SYSTEM, errno);
    if (fstat(fd, &info) != 0) {
        refuse(check, FILE_OPEN_SYSTEM, errno);
    } else if (!S_ISREG(info.st_mode)) {
        refuse(check, FILE_OPEN_NOT_REGULAR, 0);
    } else {
        check.size = int64_t(info.st_size);
        check.mtime_ns = int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
        if (check.size > request.max_bytes) refuse(check, FILE_OPEN_TOO_LARGE, 0);
    }
    if (check.error != FILE_OPEN_OK) {
        close(fd);
        return;
    }
    std::vector<uint8_t>& out = request.data;
    out.reserve(std::min({size_t(check.size), request.count, size_t(64) << 20}));
    std::vector<uint8_t> block(std::min<size_t>(request.count, 65536));
    while (out.size() < request.count && !request.given_up) {
        ssize_t got;
        while ((got = read(fd, block.data(), std::min(block.size(), request.count - out.size()))) < 0 &&
               errno == EINTR) {
        }
        if (got < 0) {
            refuse(check, FILE_OPEN_SYSTEM, errno);
            break;
        }
        if (got == 0) break;
        // A file that grew since it was examined is still held to the limit.
        if (int64_t(out.size()) + got > request.max_bytes) {
            check.size = int64_t(out.size()) + got;
            refuse(check, FILE_OPEN_TOO_LARGE, 0);
            break;
        }
        out.insert(out.end(), block.begin(), block.begin() + got);
    }
    close(fd);
    if (check.error != FILE_OPEN_OK) out.clear();
}

// The thread that makes the reads, one at a time, while the reader waits for its answer with a
// time limit. A read given up is left to it, and it ends once that read returns, if ever; the
// next read is made by a new one. A child process made by fork has none of its parent's threads
// and makes its own.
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
        read_file(*request);
        lock.lock();
        request->done = true;
        reader->request.reset();
        reader->answered.notify_all();
        if (reader->abandoned) return;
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
        request->given_up = true;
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

// Reads at most count bytes of the file at path, a regular file of at most max_bytes bytes,
// with the whole read told and bounded.
static int32_t read_bounded(const char* path, std::vector<uint8_t>& out, size_t count, int64_t max_bytes,
                            FileCheck* check) {
    FileCheck ignored;
    if (!check) check = &ignored;
    out.clear();
    auto request = std::make_shared<ReadRequest>();
    request->path = path;
    request->max_bytes = max_bytes;
    request->count = count;
    {
        std::lock_guard<std::mutex> one_at_a_time(readers_mutex);
        std::shared_ptr<FileReader> reader = file_reader();
        if (!reader) {
            read_file(*request);
        } else if (!wait_answered(*reader, request, path)) {
            // The request stays the reader thread's: nothing of it is touched here any more.
            *check = FileCheck{};
            refuse(*check, FILE_OPEN_NO_ANSWER, ETIMEDOUT);
            errno = ETIMEDOUT;
            return 0;
        }
    }
    *check = request->check;
    if (check->error != FILE_OPEN_OK) {
        errno = errno_of(*check);
        return 0;
    }
    out = std::move(request->data);
    return 1;
}

int32_t file_read_all(const char* path, std::vector<uint8_t>& out, int64_t max_bytes, FileCheck* check) {
    return read_bounded(path, out, SIZE_MAX, max_bytes, check);
}

int32_t file_read_all(const char* path, std::vector<uint8_t>& out) {
    return file_read_all(path, out, FILE_SIZE_UNLIMITED);
}

int32_t file_read_start(const char* path, std::vector<uint8_t>& out, size_t count, int64_t max_bytes,
                        FileCheck* check) {
    return read_bounded(path, out, count, max_bytes, check);
}

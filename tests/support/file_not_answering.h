// A file that does not answer, as one on a network mount whose server is gone: while a
// FileNotAnswering lives, an open() of a path that ends with its name waits in every copy the
// process makes (until the copy is killed), and in the process itself, where a wait would hold
// the test for ever, it is counted and waits three seconds before it fails. The program's files
// are opened through open(), which this test's own definition takes the place of: include this
// header in one source file of a test program only.
#pragma once

#include <fcntl.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

class FileNotAnswering {
public:
    // With every_file_named_so, any path that holds name (as "/none-" for "/none-1.png",
    // "/none-2.png"...) is such a file, each of them waited on.
    explicit FileNotAnswering(std::string name, bool every_file_named_so = false) : every_file_named_so_(every_file_named_so) {
        shared_ = static_cast<Shared*>(mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        if (shared_ == MAP_FAILED) shared_ = nullptr;
        name_ = std::move(name);
        owner_ = getpid();
        active_ = this;
    }
    ~FileNotAnswering() {
        active_ = nullptr;
        if (shared_) munmap(shared_, sizeof(Shared));
    }
    FileNotAnswering(const FileNotAnswering&) = delete;
    FileNotAnswering& operator=(const FileNotAnswering&) = delete;

    // How many copies have waited on the file, and how often the process itself opened it.
    int copies_waiting() const { return shared_ ? shared_->copies_waiting.load() : 0; }
    int opened_in_place() const { return opened_in_place_; }

    // Whether an open() of path is one of the file; if so, waits as the file does and fails.
    static bool Holds(const char* path) {
        FileNotAnswering* file = active_;
        if (!file || !path) return false;
        const size_t length = std::strlen(path);
        if (file->every_file_named_so_) {
            if (!std::strstr(path, file->name_.c_str())) return false;
        } else if (length < file->name_.size() ||
                   file->name_.compare(0, std::string::npos, path + length - file->name_.size()) != 0) {
            return false;
        }
        if (getpid() == file->owner_) {
            ++file->opened_in_place_;
            sleep(3);
        } else {
            if (file->shared_) ++file->shared_->copies_waiting;
            for (;;) pause();
        }
        errno = EIO;
        return true;
    }

private:
    struct Shared {
        std::atomic<int> copies_waiting{0};
    };
    Shared* shared_ = nullptr;
    std::string name_;
    pid_t owner_ = 0;
    int opened_in_place_ = 0;
    bool every_file_named_so_ = false;
    static inline FileNotAnswering* volatile active_ = nullptr;
};

namespace file_not_answering {
inline int open_file(const char* path, int flags, va_list arguments) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) mode = mode_t(va_arg(arguments, int));
    if (FileNotAnswering::Holds(path)) return -1;
    return int(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}
}  // namespace file_not_answering

extern "C" int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const int fd = file_not_answering::open_file(path, flags, arguments);
    va_end(arguments);
    return fd;
}

extern "C" int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const int fd = file_not_answering::open_file(path, flags, arguments);
    va_end(arguments);
    return fd;
}

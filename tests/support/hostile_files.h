// Files that are not what a reader expects: a FIFO, whose reader waits in open() until a writer
// comes, and sparse files of any size that take no room on the disk; and a limit that cuts a
// writer's file short, as a full disk would.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

inline void make_fifo(const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path; }

inline void make_sparse_file(const std::string& path, off_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(ftruncate(fd, size), 0) << path;
    close(fd);
}

// Runs action on a thread of its own and tells whether it returned within the time limit. A
// reader still waiting on the FIFO is then freed by opening the FIFO for writing (it reads an
// empty file), so that the test ends either way.
inline bool returns_promptly(const std::function<void()>& action, const std::string& fifo, int seconds = 5) {
    std::future<void> done = std::async(std::launch::async, action);
    if (done.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready) return true;
    while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) close(fd);
    }
    return false;
}

// While it lives, no file of this process grows beyond the given size: a write past it fails
// with EFBIG (the signal that would end the process is ignored), as a write to a full disk does.
// What the test prints must stay below the limit, since captured output goes to files too.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &previous_);
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = previous_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previous_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct rlimit previous_;
    void (*previous_handler_)(int);
};

// Watches a FIFO from a thread of its own for as long as it lives: whenever a reader has it
// open (a reader that waits in open() for a writer counts), the writing end is opened and
// closed again, which frees the reader with an empty file. released() tells how often that
// happened; a reader that never opens the FIFO leaves it at 0. For code that must run on the
// calling thread, such as a window's event loop.
class FifoReleaser {
public:
    explicit FifoReleaser(std::string path)
        : path_(std::move(path)), thread_([this] {
              while (!stop_) {
                  int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
                  if (fd >= 0) {
                      close(fd);
                      ++released_;
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    ~FifoReleaser() {
        stop_ = true;
        thread_.join();
    }
    int released() const { return released_; }

private:
    std::string path_;
    std::atomic<bool> stop_{false};
    std::atomic<int> released_{0};
    std::thread thread_;
};

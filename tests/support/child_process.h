// A child process for tests of what another process does to the same files: it does something,
// tells the parent that it did, and stays until it is killed or let go.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

// A child process that does something, tells the parent through a pipe that it did, and then
// goes on with what follows (when given) or waits, until it is killed or the pipe back is
// closed.
class Child {
public:
    explicit Child(const std::function<void()>& action, const std::function<void()>& then = nullptr) {
        int ready[2], hold[2];
        if (pipe(ready) != 0 || pipe(hold) != 0) ADD_FAILURE() << "pipe";
        std::fflush(stdout);
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(hold[1]);
            action();
            char byte = 'r';
            if (::write(ready[1], &byte, 1) != 1) _exit(2);
            if (then) then();
            while (read(hold[0], &byte, 1) > 0) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(hold[0]);
        hold_ = hold[1];
        char byte;
        if (read(ready[0], &byte, 1) != 1) ADD_FAILURE() << "the child did not get ready";
        close(ready[0]);
    }
    // SIGKILL: no exit handler, no destructor, nothing of the program runs any more.
    void kill_it() { finish(SIGKILL); }
    void let_it_end() { finish(0); }
    ~Child() {
        if (pid_ > 0) finish(SIGKILL);
    }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
    void finish(int signal) {
        if (signal) kill(pid_, signal);
        close(hold_);
        int status = 0;
        waitpid(pid_, &status, 0);
        if (signal) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        }
        pid_ = -1;
    }
};

// Copies of a process that cannot be made, or that are held up as soon as they are made: what a
// limit on processes (ulimit -u, a cgroup's pids.max) and a lock held at a fork do to a program
// that forks.
#pragma once

#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

// From here on, and in every program this process runs, no copy of the process can be made:
// fork(), and every clone() that makes a process rather than a thread, fail with EAGAIN, as at
// a limit on processes; threads are still made. The kernel's filter on system calls does it
// for root as for anyone (a limit on processes does not hold root), and it cannot be lifted:
// call it in a child process. False when the kernel refuses the filter.
inline bool forbid_process_copies() {
    constexpr unsigned nr = offsetof(seccomp_data, nr);
    constexpr unsigned arch = offsetof(seccomp_data, arch);
    constexpr unsigned flags = offsetof(seccomp_data, args[0]);  // clone's flags, its low 32 bits
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arch),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, nr),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fork, 5, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_vfork, 4, 0),
        // clone3 passes its flags in memory, out of the filter's reach: without it the C library
        // falls back on clone.
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 5, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, flags),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// While one lives, every copy this process makes with fork() waits, from its first moment,
// for something that never comes (a read of a pipe nobody writes), as a copy made while
// another thread held a lock it needs does; it uses no processor meanwhile. A copy whose
// maker ends is freed (the pipe closes) and ends as it would have.
class CopiesHeldUp {
public:
    CopiesHeldUp() {
        static const int registered = pthread_atfork(nullptr, nullptr, wait_in_copy);
        EXPECT_EQ(registered, 0);
        EXPECT_EQ(pipe(pipe_), 0);
        write_end = pipe_[1];
        read_end = pipe_[0];
    }
    ~CopiesHeldUp() {
        read_end = -1;
        write_end = -1;
        close(pipe_[0]);
        close(pipe_[1]);
    }
    CopiesHeldUp(const CopiesHeldUp&) = delete;
    CopiesHeldUp& operator=(const CopiesHeldUp&) = delete;

private:
    static inline std::atomic<int> read_end{-1}, write_end{-1};
    int pipe_[2] = {-1, -1};

    static void wait_in_copy() {
        const int fd = read_end.load();
        if (fd < 0) return;
        close(write_end.load());  // the copy's own, which would keep the pipe open for ever
        char byte;
        while (read(fd, &byte, 1) < 0 && errno == EINTR) {
        }
    }
};

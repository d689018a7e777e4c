// Trial layouts: a layout run in a copy of the process (fork), watched from here for the
// processor time it uses and the memory it takes, and ended (SIGKILL) once it passes the layout
// budget, whatever in the layout engine spends them. The copy shares nothing it could change
// with this process: what it lays out, draws into or caches is thrown away with it.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "rml_internal.h"

namespace Rml {

namespace {

LayoutBudget budget;
bool in_trial = false;

// The processor time (user and system, in clock ticks) and resident memory (in pages) of a
// process, from /proc/<pid>/stat; false when it cannot be read.
bool process_usage(pid_t pid, unsigned long long& ticks, long long& pages) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE* file = std::fopen(path, "r");
    if (!file) return false;
    char buffer[1024];
    size_t length = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    buffer[length] = '\0';
    // The name in parentheses may hold spaces and parentheses: the fields follow the last ')'.
    const char* p = std::strrchr(buffer, ')');
    if (!p) return false;
    unsigned long long utime = 0, stime = 0;
    long long rss = 0;
    // Fields 3 (state) to 24 (rss), counted from 1; 14 and 15 are utime and stime.
    if (std::sscanf(p + 1,
                    " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %*d %*d %*d %*d %*d %*d %*u %*u %lld",
                    &utime, &stime, &rss) != 3)
        return false;
    ticks = utime + stime;
    pages = rss;
    return true;
}

long long own_resident_pages() {
    unsigned long long ticks = 0;
    long long pages = 0;
    return process_usage(getpid(), ticks, pages) ? pages : 0;
}

}  // namespace

void SetLayoutBudget(const LayoutBudget& new_budget) { budget = new_budget; }
const LayoutBudget& GetLayoutBudget() { return budget; }
bool IsLayoutTrial() { return in_trial; }

TrialOutcome RunLayoutTrial(const std::function<void()>& layout) {
    const LayoutBudget limits = budget;
    const long long start_pages = own_resident_pages();
    std::fflush(nullptr);  // nothing buffered here is written twice by the copy
    const pid_t launcher = getpid();
    pid_t child = fork();
    if (child < 0) return TrialOutcome::Failed;
    if (child == 0) {
        // A copy outlives nothing that watches it: when the launcher is killed mid-trial (or was
        // before this line ran), the copy ends too instead of laying out on for minutes.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != launcher) _exit(4);
        in_trial = true;
        int status = 0;
        try {
            layout();
        } catch (...) {
            status = 3;
        }
        _exit(status);
    }

    const int ended_fd = int(syscall(SYS_pidfd_open, child, 0));
    const double tick_seconds = 1.0 / double(sysconf(_SC_CLK_TCK));
    const double page_bytes = double(sysconf(_SC_PAGESIZE));
    // A copy held up without using the processor (it should never be) is ended all the same.
    const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::duration<double>(10 * limits.seconds + 1);
    TrialOutcome outcome = TrialOutcome::Done;
    for (;;) {
        int status = 0;
        pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child || (ended < 0 && errno != EINTR)) {
            if (ended_fd >= 0) close(ended_fd);
            return ended == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? TrialOutcome::Done : TrialOutcome::Failed;
        }
        unsigned long long ticks = 0;
        long long pages = 0;
        if (process_usage(child, ticks, pages)) {
            if (double(ticks) * tick_seconds > limits.seconds) outcome = TrialOutcome::PastTime;
            else if (double(pages - start_pages) * page_bytes > double(limits.memory_bytes)) outcome = TrialOutcome::PastMemory;
        }
        if (outcome == TrialOutcome::Done && std::chrono::steady_clock::now() > give_up_at) outcome = TrialOutcome::PastTime;
        if (outcome == TrialOutcome::Done && !GetSystemInterface()->KeepWaitingForLayout()) outcome = TrialOutcome::Abandoned;
        if (outcome != TrialOutcome::Done) break;
        // Woken as soon as the copy ends (when the system hands out a descriptor for it), else
        // after a few milliseconds, to look again at what it used and at the window's events.
        if (ended_fd >= 0) {
            pollfd wait{ended_fd, POLLIN, 0};
            poll(&wait, 1, 10);
        } else {
            timespec pause{0, 5 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    }
    if (ended_fd >= 0) close(ended_fd);
    kill(child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return outcome;
}

}  // namespace Rml

// Trial layouts: a layout run in a copy of the process (fork), watched from here for the
// processor time it uses and the memory it takes, and ended (SIGKILL) once it passes the layout
// budget, whatever in the layout engine spends them. The copy shares nothing it could change
// with this process: what it lays out, draws into or caches is thrown away with it.
//
// The time a layout takes depends on the machine, on what else runs on it and on the build
// (the sanitizers make every step several times dearer), so a layout past the budget's
// seconds is not given up at once: a reference layout of the layer's own is measured in a copy
// as well, and the budget becomes the larger of the seconds and a multiple of that
// measurement. What is measured is the processor time the kernel counted for the copy, never
// the time it waited for a processor; a copy that waits for something else (a file, a lock
// held at the fork) is no layout past its budget either.
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "rml_internal.h"

namespace Rml {

namespace {

using Clock = std::chrono::steady_clock;

LayoutBudget budget;
bool in_trial = false;
TrialReport last_report;
// The processor time of the reference layout when it was last measured; 0 before that.
double reference_seconds = 0;
// The last trial found that no copy could be made, or that its copies waited without running:
// the next makes one attempt, not several.
bool copies_failing = false;
bool copies_held_up = false;

// How long a copy may wait without running (neither on a processor nor ready for one) before
// it is taken as held up, and how often a copy is made again after it was: once when it waited
// for nothing it named (a lock held at the fork), and while each names a file not named before,
// up to copies_held_up_on_files copies in all.
constexpr double copy_wait_limit_seconds = 2.0;
constexpr int copies_held_up_at_most = 2;
constexpr int copies_held_up_on_files = 4;
// How many copies ended by a signal this process did not send are made again, one after the
// other, before the layout is taken as one no trial can be made of.
constexpr int copies_killed_at_most = 3;
// How long a copy ended here is waited for to go; one still there then (in a wait the kernel
// does not break, as on a mount whose server is gone) is looked for again at later trials.
constexpr double copy_end_wait_seconds = 1.0;
std::vector<pid_t> copies_not_gone;

// The page shared with the copies, where a copy notes the file it is opening (FileOpening).
struct OpeningNote {
    int depth;  // FileOpening objects alive in the copy
    int length;
    char path[4096 - 2 * sizeof(int)];
};
OpeningNote* opening_note = nullptr;
std::vector<String> files_not_answering;

OpeningNote* shared_opening_note() {
    if (!opening_note) {
        void* page = mmap(nullptr, sizeof(OpeningNote), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (page != MAP_FAILED) opening_note = static_cast<OpeningNote*>(page);
    }
    return opening_note;
}

// The signals a copy's own faults end it with; any other (SIGKILL above all) came from outside.
bool own_fault(int signal) {
    return signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL || signal == SIGABRT ||
           signal == SIGTRAP || signal == SIGSYS;
}

// Looks once more for copies that had not gone when they were ended.
void reap_copies_not_gone() {
    copies_not_gone.erase(std::remove_if(copies_not_gone.begin(), copies_not_gone.end(),
                                         [](pid_t copy) { return waitpid(copy, nullptr, WNOHANG) != 0; }),
                          copies_not_gone.end());
}
// A fork that fails for want of processes or memory (EAGAIN, ENOMEM) is tried again this many
// times, the pauses between growing from 10 ms, before the layout is made without a trial.
constexpr int fork_attempts = 6;

// What /proc/<pid>/stat tells of a process: its state ('R' running or ready to run, 'S' and
// 'D' waiting, 'T' stopped...), its processor time (user and system) and its resident memory.
struct ProcessSample {
    char state = '?';
    double seconds = 0;
    long long pages = 0;
};

bool sample_process(pid_t pid, ProcessSample& sample) {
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
    // Fields 3 (state) to 24 (rss), counted from 1; 14 and 15 are utime and stime, in ticks.
    if (std::sscanf(p + 1,
                    " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %*d %*d %*d %*d %*d %*d %*u %*u %lld",
                    &sample.state, &utime, &stime, &sample.pages) != 4)
        return false;
    sample.seconds = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    return true;
}

// The memory this process holds for itself alone: the pages no other process maps, which for a
// copy just made is none, and then every page it writes (a copy of the program's, or a new
// one). From /proc/self/smaps_rollup; -1 when it cannot be read.
long long own_private_bytes() {
    FILE* file = std::fopen("/proc/self/smaps_rollup", "r");
    if (!file) return -1;
    long long kib = 0, total = -1;
    char line[256];
    while (std::fgets(line, sizeof line, file))
        if (std::sscanf(line, "Private_Clean: %lld kB", &kib) == 1 || std::sscanf(line, "Private_Dirty: %lld kB", &kib) == 1)
            total = std::max(total, 0LL) + kib;
    std::fclose(file);
    return total < 0 ? -1 : total * 1024;
}

// The exit status of a copy that ended its work having taken more than its memory.
constexpr int copy_past_memory = 6;

long long own_resident_pages() {
    ProcessSample own;
    return sample_process(getpid(), own) ? own.pages : 0;
}

double seconds_of(const timeval& time) { return double(time.tv_sec) + double(time.tv_usec) / 1e6; }

// How a copy ended.
enum class CopyEnd { Done, Failed, PastTime, PastMemory, Abandoned, NotMade, HeldUp, KilledFromOutside };

struct CopyRun {
    CopyEnd end = CopyEnd::Done;
    double seconds = 0;  // processor time the copy used, counted by the kernel
    double waited = 0;   // wall-clock time it spent neither running nor ready to run
    int error = 0;       // why no copy could be made
    int signal = 0;      // KilledFromOutside: the signal
    String opening;      // HeldUp: the file it was opening, if any
};

// Sleeps for about the given time while the system interface is asked whether to wait on;
// false when it is not.
bool pause_waiting(double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        if (!GetSystemInterface()->KeepWaitingForLayout()) return false;
        timespec pause{0, 5 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return true;
}

// Runs work in a copy of the process and watches it until it ends, passes the processor time
// or memory given, waits too long without running, or the system interface stops the wait.
CopyRun run_in_copy(const std::function<void()>& work, double seconds, size_t memory_bytes) {
    CopyRun run;
    reap_copies_not_gone();
    const long long start_pages = own_resident_pages();
    OpeningNote* note = shared_opening_note();
    if (note) note->depth = note->length = 0;
    std::fflush(nullptr);  // nothing buffered here is written twice by the copy
    const pid_t launcher = getpid();
    pid_t child = -1;
    for (int attempt = 0; attempt < (copies_failing ? 1 : fork_attempts); ++attempt) {
        if (attempt > 0 && !pause_waiting(0.01 * (1 << (attempt - 1)))) {
            run.end = CopyEnd::Abandoned;
            return run;
        }
        child = fork();
        if (child >= 0 || (errno != EAGAIN && errno != ENOMEM)) break;
    }
    if (child < 0) {
        copies_failing = true;
        run.error = errno;
        run.end = CopyEnd::NotMade;
        return run;
    }
    copies_failing = false;
    if (child == 0) {
        // A copy outlives nothing that watches it: when the launcher is killed mid-trial (or was
        // before this line ran), the copy ends too instead of laying out on for minutes.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != launcher) _exit(4);
        in_trial = true;
        int status = 0;
        try {
            work();
        } catch (...) {
            status = 3;
        }
        // Watched from outside, the copy is seen to grow; what it wrote over pages it was made
        // with is counted here, in full, at its end.
        if (status == 0 && own_private_bytes() > (long long)memory_bytes) status = copy_past_memory;
        _exit(status);
    }

    const int ended_fd = int(syscall(SYS_pidfd_open, child, 0));
    const double page_bytes = double(sysconf(_SC_PAGESIZE));
    Clock::time_point sampled_at = Clock::now();
    char last_state = 'R';
    for (;;) {
        int status = 0;
        rusage usage{};
        pid_t ended = wait4(child, &status, WNOHANG, &usage);
        if (ended == child || (ended < 0 && errno != EINTR)) {
            if (ended_fd >= 0) close(ended_fd);
            // What the kernel counted to the end: a copy that passed a bound between two looks
            // passed it all the same.
            run.seconds = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
            const int exit_status = ended == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            if (ended == child && WIFSIGNALED(status) && !own_fault(WTERMSIG(status))) {
                run.end = CopyEnd::KilledFromOutside;
                run.signal = WTERMSIG(status);
            } else if (exit_status != 0 && exit_status != copy_past_memory) run.end = CopyEnd::Failed;
            else if (run.seconds > seconds) run.end = CopyEnd::PastTime;
            else if (exit_status == copy_past_memory) run.end = CopyEnd::PastMemory;
            return run;
        }
        ProcessSample sample;
        if (sample_process(child, sample)) {
            // The time since the last look counts as waited when the copy was found waiting
            // both then and now: a copy ready to run but without a processor is running.
            const Clock::time_point now = Clock::now();
            if (sample.state != 'R' && last_state != 'R') run.waited += std::chrono::duration<double>(now - sampled_at).count();
            sampled_at = now;
            last_state = sample.state;
            run.seconds = sample.seconds;
            if (sample.seconds > seconds) run.end = CopyEnd::PastTime;
            else if (double(sample.pages - start_pages) * page_bytes > double(memory_bytes)) run.end = CopyEnd::PastMemory;
            else if (run.waited > copy_wait_limit_seconds) run.end = CopyEnd::HeldUp;
        }
        if (run.end == CopyEnd::Done && !GetSystemInterface()->KeepWaitingForLayout()) run.end = CopyEnd::Abandoned;
        if (run.end != CopyEnd::Done) break;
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
    if (run.end == CopyEnd::HeldUp && note && note->depth > 0)
        run.opening.assign(note->path, size_t(std::clamp(note->length, 0, int(sizeof note->path))));
    kill(child, SIGKILL);
    // A copy ended while the kernel holds it in a wait it does not break may take long to go:
    // it is not waited for here for more than a moment.
    const Clock::time_point ending = Clock::now();
    for (;;) {
        rusage usage{};
        const pid_t gone = wait4(child, nullptr, WNOHANG, &usage);
        if (gone == child || (gone < 0 && errno != EINTR)) {
            // The kernel's count at the end, finer than the ticks of the last look.
            run.seconds = std::max(run.seconds, seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime));
            break;
        }
        if (std::chrono::duration<double>(Clock::now() - ending).count() > copy_end_wait_seconds) {
            copies_not_gone.push_back(child);
            break;
        }
        if (ended_fd >= 0) {
            pollfd wait{ended_fd, POLLIN, 0};
            poll(&wait, 1, 10);
        } else {
            timespec pause{0, 2 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    }
    if (ended_fd >= 0) close(ended_fd);
    return run;
}

// The reference layout: a page of the kind the layer is made for (a bar, tabs, panels of rows
// with labels, values and buttons, a list, text cut with an ellipsis) under a style sheet of
// type, class, descendant, child and state selectors, laid out at 1024x768.
String reference_document() {
    String rows;
    for (int panel = 0; panel < 2; ++panel) {
        rows += "<div class=\"panel\"><h2>Panel " + std::to_string(panel) + "</h2>";
        for (int row = 0; row < 8; ++row) {
            const String n = std::to_string(panel * 8 + row);
            rows += "<div class=\"row" + String(row % 2 ? " odd" : "") + "\"><span class=\"key\">Setting " + n +
                    "</span><span class=\"value long\">A value of some length, number " + n +
                    ", that ends in an ellipsis in its box</span><button class=\"small\">Change</button></div>";
        }
        rows += "<p class=\"subtle\">Some words on what this panel is for, long enough to wrap over two lines of its "
                "column, as notes under a panel do.</p></div>";
    }
    return "<rml><head><style>"
           "body { font-size: 16px; color: #e6e8ee; background-color: #181b22; margin: 0; }\n"
           "div, p, h1, h2 { display: block; }\n"
           "h1 { font-size: 28px; font-weight: bold; } h2 { font-size: 18px; margin: 4px 0 10px 0; color: #9fb4d8; }\n"
           "#bar { background-color: #222733; padding: 16px 24px; border-bottom: 1px solid #323a4a; }\n"
           "#bar .tabs { float: right; } .clear { clear: both; }\n"
           "button { display: inline-block; border: 2px solid #48526a; padding: 6px 16px; margin: 4px 6px 4px 0; }\n"
           "button:hover { background-color: #2f3646; } button:focus { border-color: #ffc94d; }\n"
           "button.small { padding: 2px 8px; font-size: 14px; }\n"
           ".page { max-width: 1000px; margin: 0 auto; padding: 16px 12px; }\n"
           ".column { display: inline-block; vertical-align: top; width: 480px; margin: 0 6px; }\n"
           ".panel { background-color: #232834; border: 1px solid #313847; border-radius: 8px; padding: 12px; "
           "margin-bottom: 12px; }\n"
           ".panel > h2 { letter-spacing: 1px; } .panel .row { height: 32px; } .panel .row.odd { background-color: #262c39; }\n"
           ".row .key { display: inline-block; width: 110px; color: #8b93a5; }\n"
           ".value.long { display: inline-block; width: 200px; overflow: hidden; white-space: nowrap; "
           "text-overflow: ellipsis; vertical-align: top; }\n"
           ".subtle { color: #8b93a5; font-size: 14px; } .column .panel p.subtle { margin: 8px 0 0 0; }\n"
           "select { display: inline-block; position: relative; border: 2px solid #48526a; width: 200px; }\n"
           "selectbox { display: block; position: absolute; left: -2px; top: 32px; z-index: 20; } option { display: block; }\n"
           "</style></head><body><div id=\"bar\"><h1>Reference</h1><div class=\"tabs\"><button>One</button>"
           "<button>Two</button><button>Three</button></div><div class=\"clear\"></div></div><div class=\"page\">"
           "<div class=\"column\">" + rows + "</div><div class=\"column\">" + rows +
           "<select><option value=\"1\">First</option><option value=\"2\">Second</option><option value=\"3\">Third</option>"
           "</select></div></div></body></rml>";
}

// Runs work in copies as run_in_copy does, making the copy again when one is ended by a signal
// this process did not send, up to copies_killed_at_most times.
CopyRun run_in_copies(const std::function<void()>& work, double seconds, size_t memory_bytes, const String& source) {
    for (int killed = 0;; ++killed) {
        CopyRun run = run_in_copy(work, seconds, memory_bytes);
        if (run.end != CopyEnd::KilledFromOutside || killed >= copies_killed_at_most) return run;
        Log::Message(Log::LT_WARNING,
                     "The trial layout of %s was ended by a signal the launcher did not send (%s), after %.2f s of processor "
                     "time; it is tried again in a new copy of the program.",
                     source.c_str(), strsignal(run.signal), run.seconds);
    }
}

CopyRun last_reference_run;

// Measures the reference layout in a copy, as trials are run, and keeps its processor time when
// it ended well, or the most it may take when it took more; how the copy ended.
CopyEnd measure_reference() {
    const double reference_max_seconds = budget.reference_max_seconds;
    CopyRun run = run_in_copies(
        [] {
            Context* context = CreateContext("reference layout", {1024, 768});
            ElementDocument* document = context ? context->LoadDocumentFromMemory(reference_document(), "reference layout") : nullptr;
            if (!document) _exit(5);
            document->Show();
            context->Update();
        },
        reference_max_seconds, budget.memory_bytes, "the reference layout");
    last_reference_run = run;
    if (run.end == CopyEnd::Done) reference_seconds = run.seconds;
    if (run.end == CopyEnd::PastTime) {
        Log::Message(Log::LT_WARNING,
                     "The reference layout took more than %.3g s of processor time; the layout budget is counted from %.3g s.",
                     reference_max_seconds, reference_max_seconds);
        reference_seconds = reference_max_seconds;
        return CopyEnd::Done;
    }
    return run.end;
}

// The processor time a layout may take now, and whether it is the multiple of the reference.
double time_allowed(const LayoutBudget& limits) { return std::max(limits.seconds, limits.reference_layouts * reference_seconds); }
bool allowed_by_reference(const LayoutBudget& limits) { return limits.reference_layouts * reference_seconds > limits.seconds; }

TrialReport run_trial(const std::function<void()>& layout, const String& source) {
    const LayoutBudget limits = budget;
    TrialReport report;
    report.seconds_allowed = time_allowed(limits);
    report.allowed_by_reference = allowed_by_reference(limits);
    bool measured = false;
    for (int held_up = 0, held_up_on_files = 0;;) {
        CopyRun run = run_in_copies(layout, report.seconds_allowed, limits.memory_bytes, source);
        report.seconds = run.seconds;
        if (run.end != CopyEnd::HeldUp && run.end != CopyEnd::NotMade && run.end != CopyEnd::Abandoned &&
            run.end != CopyEnd::KilledFromOutside)
            copies_held_up = false;
        switch (run.end) {
            case CopyEnd::Done: report.outcome = TrialOutcome::Done; return report;
            case CopyEnd::Failed: report.outcome = TrialOutcome::Failed; return report;
            case CopyEnd::PastMemory: report.outcome = TrialOutcome::PastMemory; return report;
            case CopyEnd::Abandoned: report.outcome = TrialOutcome::Abandoned; return report;
            case CopyEnd::NotMade:
                report.outcome = TrialOutcome::NoCopy;
                report.error = run.error;
                return report;
            case CopyEnd::KilledFromOutside:
                report.outcome = TrialOutcome::KilledFromOutside;
                report.signal = run.signal;
                return report;
            case CopyEnd::HeldUp:
                // A lock held at the fork, or a file that does not answer: nothing to do with
                // what the layout costs. A file the copy waited to open is not opened again
                // (this process would wait there with nothing to end the wait), and a new copy
                // goes on without it. A new copy may not wait; one that waits again is no reason
                // to keep the document from the player either.
                report.waited = run.waited;
                if (!run.opening.empty() && FileAnswers(run.opening)) {
                    files_not_answering.push_back(run.opening);
                    const bool again = ++held_up_on_files < copies_held_up_on_files;
                    Log::Message(Log::LT_ERROR,
                                 "The trial layout of %s waited %.1f s for the file %s to open; the launcher goes on without "
                                 "that file%s.",
                                 source.c_str(), run.waited, run.opening.c_str(), again ? ", in a new copy of the program" : "");
                    if (again) continue;
                    copies_held_up = true;
                    report.outcome = TrialOutcome::HeldUp;
                    report.files_not_answering = held_up_on_files;
                    return report;
                }
                if (++held_up < (copies_held_up ? 1 : copies_held_up_at_most)) {
                    Log::Message(Log::LT_WARNING,
                                 "The trial layout of %s waited %.1f s without running, after %.2f s of processor time; it is "
                                 "tried again in a new copy of the program.",
                                 source.c_str(), run.waited, run.seconds);
                    continue;
                }
                copies_held_up = true;
                report.outcome = TrialOutcome::HeldUp;
                return report;
            case CopyEnd::PastTime:
                // Past the seconds, the machine may be slower than the budget supposes, now or
                // since it was last measured: measured again, a larger budget tries it again.
                if (!measured && limits.reference_layouts > 0) {
                    measured = true;
                    const CopyEnd reference = measure_reference();
                    if (reference == CopyEnd::Abandoned) {
                        report.outcome = TrialOutcome::Abandoned;
                        return report;
                    }
                    if (reference == CopyEnd::Done && time_allowed(limits) > report.seconds_allowed) {
                        report.seconds_allowed = time_allowed(limits);
                        report.allowed_by_reference = true;
                        continue;
                    }
                    // A reference whose copy could not be made, waited without running or was
                    // killed from outside says nothing of the machine: nor does the trial, which
                    // may have been as slow as the machine is.
                    if (reference == CopyEnd::NotMade || reference == CopyEnd::HeldUp || reference == CopyEnd::KilledFromOutside) {
                        Log::Message(Log::LT_WARNING,
                                     "The layout of %s took more than %.3g s of processor time, and the reference layout "
                                     "could not be measured to tell whether the machine is that slow.",
                                     source.c_str(), report.seconds_allowed);
                        report.error = last_reference_run.error;
                        report.waited = last_reference_run.waited;
                        report.signal = last_reference_run.signal;
                        report.outcome = reference == CopyEnd::NotMade ? TrialOutcome::NoCopy
                                         : reference == CopyEnd::HeldUp ? TrialOutcome::HeldUp
                                                                         : TrialOutcome::KilledFromOutside;
                        return report;
                    }
                }
                report.outcome = TrialOutcome::PastTime;
                return report;
        }
    }
}

}  // namespace

FileOpening::FileOpening(const String& path) {
    if (!in_trial || !opening_note) return;
    const size_t length = std::min(path.size(), sizeof opening_note->path);
    std::memcpy(opening_note->path, path.data(), length);
    opening_note->length = int(length);
    ++opening_note->depth;
}

FileOpening::~FileOpening() {
    if (in_trial && opening_note && opening_note->depth > 0) --opening_note->depth;
}

void ForgetFilesNotAnswering() { files_not_answering.clear(); }

void KeepAnsweringDuringLayout() {
    if (in_trial) return;
    // The clock is read once every few dozen calls: the engine calls for each word it measures.
    static unsigned calls = 0;
    if (++calls % 32 != 0) return;
    static Clock::time_point asked;
    const Clock::time_point now = Clock::now();
    if (now - asked < std::chrono::milliseconds(10)) return;
    asked = now;
    if (SystemInterface* system = GetSystemInterface()) system->KeepWaitingForLayout();
}

bool FileAnswers(const String& path) {
    return std::find(files_not_answering.begin(), files_not_answering.end(), path) == files_not_answering.end();
}

void SetLayoutBudget(const LayoutBudget& new_budget) { budget = new_budget; }
const LayoutBudget& GetLayoutBudget() { return budget; }
bool IsLayoutTrial() { return in_trial; }
double LayoutTimeAllowed() { return time_allowed(budget); }
const TrialReport& LastTrialReport() { return last_report; }

double MeasureReferenceLayout() { return measure_reference() == CopyEnd::Done ? reference_seconds : 0; }

TrialReport RunLayoutTrial(const std::function<void()>& layout, const String& source) {
    last_report = run_trial(layout, source);
    return last_report;
}

}  // namespace Rml

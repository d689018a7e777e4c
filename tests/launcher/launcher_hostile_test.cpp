// The program started without a ROM path, its launcher given files that pass every bound it
// counts and yet would hold its layout for tens of seconds or take gigabytes: the window closes
// within a second at any moment, each pair ends in a message, and the program's memory stays
// under the figure README states.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_copies.h"
#include "temp_dir.h"
#include "x11_window.h"

namespace {

using Clock = std::chrono::steady_clock;

// README's figure for the launcher's peak memory, whatever its files hold.
constexpr long launcher_peak_memory_mib = 512;

// The processor time the program may take to end after its window is closed or Escape pressed:
// a second, and more where the sanitizers make every step several times dearer.
#if defined(__SANITIZE_ADDRESS__)
constexpr double end_processor_seconds = 4.0;
#else
constexpr double end_processor_seconds = 1.0;
#endif

// Twice the layout budget, in processor time: 0.5 s in the Release build, and where the
// sanitizers make every step several times dearer, ten times the reference layout there
// (README: about 0.5 s).
#if defined(__SANITIZE_ADDRESS__)
constexpr double twice_the_budget = 2 * 5.0;
#else
constexpr double twice_the_budget = 2 * 0.5;
#endif

std::string repeat(const std::string& s, int n) {
    std::string out;
    out.reserve(s.size() * size_t(n));
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---- An 8192x8192 PNG of a few hundred kilobytes: grey 0 everywhere, compressed as one byte
// and runs of 258 copies of it (fixed Huffman codes) ----

uint32_t crc32_of(const std::vector<uint8_t>& bytes, size_t from, size_t to) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = from; i < to; ++i) {
        crc ^= bytes[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift : {24, 16, 8, 0}) out.push_back(uint8_t(v >> shift));
}

void chunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& data) {
    put32(png, uint32_t(data.size()));
    size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    put32(png, crc32_of(png, start, png.size()));
}

std::vector<uint8_t> black_png(uint32_t side) {
    const uint64_t total = uint64_t(side) * (side + 1);  // each row: its filter byte and its pixels, all 0
    std::vector<uint8_t> z{0x78, 0x01};
    uint32_t bits = 0;
    int count = 0;
    auto put_bits = [&](uint32_t value, int n) {  // least significant bit first
        for (int i = 0; i < n; ++i) {
            bits |= ((value >> i) & 1u) << count;
            if (++count == 8) {
                z.push_back(uint8_t(bits));
                bits = 0;
                count = 0;
            }
        }
    };
    auto put_code = [&](uint32_t code, int n) {  // Huffman codes go most significant bit first
        for (int i = n - 1; i >= 0; --i) put_bits((code >> i) & 1u, 1);
    };
    put_bits(1, 1);  // the last block
    put_bits(1, 2);  // fixed codes
    put_code(0x30, 8);  // the literal 0
    uint64_t left = total - 1;
    for (; left >= 258; left -= 258) {
        put_code(0xC5, 8);  // length 258 (symbol 285)
        put_code(0, 5);     // distance 1
    }
    for (; left > 0; --left) put_code(0x30, 8);
    put_code(0, 7);  // end of block
    if (count) z.push_back(uint8_t(bits));
    put32(z, uint32_t((total % 65521) << 16 | 1));  // Adler-32 of the zeros

    std::vector<uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    put32(header, side);
    put32(header, side);
    header.insert(header.end(), {8, 0, 0, 0, 0});  // 8-bit grey
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", z);
    chunk(png, "IEND", {});
    return png;
}

// ---- The program ----

// The id of the given process's launcher window ("<game> - NES Launcher") while it is shown; 0
// when there is none. A window another run left behind (a program that outlived a failed test,
// say) is never taken for it.
unsigned long launcher_window_id(pid_t pid) {
    const std::string command = std::string(XDOTOOL) + " search --all --onlyvisible --pid " + std::to_string(pid) +
                                " --name 'NES Launcher$' 2>/dev/null";
    FILE* search = popen(command.c_str(), "r");
    if (!search) return 0;
    unsigned long id = 0;
    if (std::fscanf(search, "%lu", &id) != 1) id = 0;
    pclose(search);
    return id;
}

// A process's processor time as the kernel counts it: its own, and that of the children it
// waited for.
struct ProcessorTime {
    double own = 0, children = 0;
};

ProcessorTime processor_time(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    ProcessorTime time;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return time;
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    // Fields 3 (state) to 17, counted from 1: 14 to 17 are utime, stime, cutime and cstime.
    for (int number = 3; number <= 17 && fields >> field; ++number)
        if (number >= 14) (number <= 15 ? time.own : time.children) += std::stod(field) / double(sysconf(_SC_CLK_TCK));
    return time;
}

struct ProgramRun {
    pid_t pid = -1;
    int status = -1;
    long max_rss_kib = 0;
    double processor_seconds = 0;  // at its end, its own and that of the processes it waited for
    // At its end, as a zombie: its own processor time, and that of the processes it waited for.
    ProcessorTime at_end;
    bool ended = false;
};

// The processor time a running process has used so far, its own and that of the processes it
// waited for (its trials' copies), as the kernel counts it; 0 when it is gone.
double processor_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return 0;
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    // Fields 3 (state) to 17, counted from 1: 14 to 17 are utime, stime, cutime and cstime.
    for (int number = 3; number <= 17 && fields >> field; ++number)
        if (number >= 14) ticks += std::stod(field);
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// The copies a process has made of itself (children running its own program, not one it
// started through a shell) and not yet seen end.
std::vector<pid_t> Copies(pid_t pid) {
    auto program = [](pid_t of) {
        std::error_code error;
        return std::filesystem::read_symlink("/proc/" + std::to_string(of) + "/exe", error);
    };
    std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> copies;
    for (pid_t child; list >> child;)
        if (!program(pid).empty() && program(child) == program(pid)) copies.push_back(child);
    return copies;
}

// Whether a process has ended (gone, or a zombie nobody has reaped yet).
bool Gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    size_t after_name = line.rfind(')');
    return after_name == std::string::npos || line.compare(after_name + 2, 1, "Z") == 0 || line.compare(after_name + 2, 1, "X") == 0;
}

// Whether any child of a process (of any of its threads) has yet to end: a copy at work, or one
// ending, which no longer shows what program it ran while the system takes its memory back.
bool HasChildAlive(pid_t pid) {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream list(task.path() / "children");
        for (pid_t child; list >> child;)
            if (!Gone(child)) return true;
    }
    return false;
}

double seconds_of(const timeval& time) { return double(time.tv_sec) + double(time.tv_usec) / 1e6; }

class HostileLauncherFiles : public ::testing::Test {
protected:
    TempDir dir;
    std::string own_document = read_file(std::string(LAUNCHER_ASSETS) + "/launcher.rml");
    std::string own_sheet = read_file(std::string(LAUNCHER_ASSETS) + "/launcher.rcss");

    void SetUp() override {
        ASSERT_FALSE(own_document.empty());
        // The program through a link in the test's directory (its settings beside it), with its
        // launcher's files under "launcher": the fonts and the rest of the build's.
        std::filesystem::create_symlink(PROGRAM, dir.path("corvatine_testcart"));
        std::filesystem::create_directories(dir.path("launcher/sub"));
        for (const char* name : {"fonts", "gamedb.json", "cartridge.png"})
            std::filesystem::create_symlink(std::string(LAUNCHER_ASSETS) + "/" + name, dir.path(std::string("launcher/") + name));
    }
    // A run that a failed assertion left running is ended here: the next test would meet its
    // window.
    void TearDown() override {
        for (pid_t pid : started) {
            if (waitpid(pid, nullptr, WNOHANG) != 0) continue;  // reaped by the test, or ended just now
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    std::vector<pid_t> started;

    // Without the cartridge's picture, whatever the window shows besides its background is text.
    void WithoutThePicture() { std::filesystem::remove(dir.path("launcher/cartridge.png")); }

    void Write(const std::string& added_to_body, const std::string& added_to_sheet) {
        std::string document = own_document;
        document.insert(document.rfind("</body>"), added_to_body);
        write_text(dir.path("launcher/launcher.rml"), document);
        write_text(dir.path("launcher/launcher.rcss"), own_sheet + added_to_sheet);
    }

    // Starts the program; with copies_forbidden, where it can make no copy of itself. It is
    // ended after the seconds given, should it hang.
    ProgramRun Start(bool copies_forbidden = false, unsigned seconds = 120) {
        ProgramRun run;
        std::fflush(nullptr);  // what the test printed is not printed again by the child
        run.pid = fork();
        if (run.pid == 0) {
            if (chdir(dir.root().c_str()) != 0) _exit(126);
            if (copies_forbidden && !forbid_process_copies()) _exit(125);
            setenv("APPIMAGE", dir.path("corvatine_testcart").c_str(), 1);
            setenv("SDL_AUDIODRIVER", "dummy", 1);
            // No session bus is started for the program: that start is a child of the program
            // too, which the tests would take for a copy of it.
            setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
            unsetenv("CORVATINE_NO_LAUNCHER");
            setenv("SDL_VIDEODRIVER", "x11", 1);  // the tests' X server
            // How soon the program ends is checked here, its leaks by the other tests: the
            // sanitizer's search for leaks at exit would take a good part of the second. Its
            // quarantine of freed memory (256 MiB unless bounded) is the sanitizer's, not
            // memory the program holds: it is kept small, so that the peak measured is the
            // program's.
            setenv("ASAN_OPTIONS", "detect_leaks=0:quarantine_size_mb=16", 1);
            if (!freopen("out.txt", "w", stdout) || !freopen("err.txt", "w", stderr)) _exit(126);
            alarm(seconds);  // a run that hangs fails instead of holding up the tests
            execl(dir.path("corvatine_testcart").c_str(), "corvatine_testcart", nullptr);
            _exit(127);
        }
        if (run.pid > 0) started.push_back(run.pid);
        return run;
    }

    // Whether the program ended (waiting at most until deadline), with its status and peak memory
    // (its own and that of the processes it waited for).
    static bool Ended(ProgramRun& run, Clock::time_point deadline) {
        while (!run.ended) {
            int status = 0;
            rusage usage{};
            // Read once ended but not yet reaped, the counts are final.
            siginfo_t info{};
            const bool over = waitid(P_PID, id_t(run.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == run.pid;
            if (over) run.at_end = processor_time(run.pid);
            if (over && wait4(run.pid, &status, 0, &usage) == run.pid) {
                run.ended = true;
                run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                run.max_rss_kib = usage.ru_maxrss;
                run.processor_seconds = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
                break;
            }
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    static void Stop(ProgramRun& run) {
        if (!run.ended) {
            kill(run.pid, SIGKILL);
            Ended(run, Clock::now() + std::chrono::seconds(10));
        }
    }

    // The launcher's window, waited for while the program runs; 0 when it ended without one.
    static unsigned long LauncherWindow(ProgramRun& run) {
        for (;;) {
            if (unsigned long window = launcher_window_id(run.pid)) return window;
            if (Ended(run, Clock::now())) return 0;
            // Each search is a process and a connection to the X server, which the program needs
            // too: on a busy machine they are not made hundreds of times a second.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    std::string Errors() const { return read_text(dir.path("err.txt")); }

    // Waits until the program is at rest: no child of it left (a copy's processor time counts
    // only once the copy is gone), and no processor time used for half a second. False when it
    // ended first.
    static bool AtRest(ProgramRun& run) {
        for (double before = -1;;) {
            if (Ended(run, Clock::now())) return false;
            double now = processor_seconds(run.pid);
            if (before >= 0 && now - before < 0.02 && !HasChildAlive(run.pid)) return true;
            before = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }

    // Ends the program through the window (closed, or Escape pressed) and checks that it ends
    // at once: how much it did after that is counted in processor time, which a busy machine
    // hands out slowly but does not add to. The time it took is printed.
    void EndThroughTheWindow(ProgramRun& run, unsigned long window, bool escape, const char* what) {
        // A copy at work then (a trial of a state the window's focus made) is counted with all
        // it did when the program waits for it: what it did before is not the program's doing
        // after the close. A copy the program ends without waiting for is not counted at all.
        const ProcessorTime before = processor_time(run.pid);
        double copies_before = 0;
        for (pid_t copy : Copies(run.pid)) copies_before += processor_seconds(copy);
        Clock::time_point asked = Clock::now();
        if (escape) {
            std::string keys = std::string(XDOTOOL) + " windowfocus --sync " + std::to_string(window) + " key Escape";
            EXPECT_EQ(std::system(keys.c_str()), 0);
        } else {
            ASSERT_TRUE(x11_close_window(window));
        }
        bool ended = Ended(run, asked + std::chrono::seconds(60));
        const double since = run.at_end.own - before.own + std::max(0.0, run.at_end.children - before.children - copies_before);
        std::printf("ended %.2f s after %s, with %.2f s of processor time since\n",
                    std::chrono::duration<double>(Clock::now() - asked).count(), what, since);
        EXPECT_TRUE(ended) << "still running a minute after " << what << "\n" << Errors();
        if (ended) {
            EXPECT_LT(since, end_processor_seconds) << "after " << what << "\n" << Errors();
        }
    }

    // Runs the program on the files written: once closed as soon as its window shows (while the
    // first layout is tried), and once left until it says what it gives up or bounds, then
    // Escape. Each time it must end at once, and stay under the memory figure. Where no copy
    // can be made, what it says comes within twice the budget's processor time of the window.
    void Check(const std::string& message, bool copies_forbidden = false) {
        {
            SCOPED_TRACE("closed while the first layout runs");
            ProgramRun run = Start(copies_forbidden);
            unsigned long window = LauncherWindow(run);
            ASSERT_NE(window, 0u) << Errors();
            EndThroughTheWindow(run, window, false, "the close");
            Stop(run);
            EXPECT_LT(run.max_rss_kib, launcher_peak_memory_mib * 1024) << Errors();
        }
        {
            SCOPED_TRACE("closed with Escape after the message");
            ProgramRun run = Start(copies_forbidden);
            double at_window = -1;
            if (copies_forbidden) {
                ASSERT_NE(LauncherWindow(run), 0u) << Errors();
                at_window = processor_seconds(run.pid);
            }
            bool said = false;
            double at_message = 0;
            while (!said && !Ended(run, Clock::now())) {
                at_message = processor_seconds(run.pid);
                said = Errors().find(message) != std::string::npos;
                if (!said) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            EXPECT_TRUE(said) << Errors();
            if (copies_forbidden && said) {
                std::printf("said %.2f s of processor time after the window showed\n", at_message - at_window);
                EXPECT_LT(at_message - at_window, twice_the_budget) << Errors();
            }
            // What the launcher does after it (the layout it makes for real, the first picture)
            // is bounded by the same budgets, but is not done while events are read: Escape
            // comes once it is done.
            const bool running = AtRest(run);
            // A launcher that gave its document up has gone on without it: the program has
            // ended, or ends, by itself.
            if (unsigned long window = launcher_window_id(run.pid);
                running && window && said && Errors().find("booting without launcher") == std::string::npos)
                EndThroughTheWindow(run, window, true, "Escape");
            bool ended = Ended(run, Clock::now() + std::chrono::seconds(60));
            Stop(run);
            EXPECT_TRUE(ended) << Errors();
            EXPECT_LT(run.max_rss_kib, launcher_peak_memory_mib * 1024) << Errors();
            std::printf("peak memory %ld KiB\n", run.max_rss_kib);
        }
    }
};

const std::string given_up = "The layout of launcher/launcher.rml is given up: ";


// A launcher killed while a copy of it tries a layout takes the copy with it: nothing goes on
// laying out (for a minute, here) after the program is gone.
TEST_F(HostileLauncherFiles, AKilledLauncherLeavesNoLayoutRunning) {
    Write("<div>" + repeat("w ", 30000) + repeat("<span></span>", 1500) + "</div>", repeat("span:nth-child(3n+7) { }\n", 100));
    ProgramRun run = Start();
    std::vector<pid_t> trials;
    // A copy still the program 50 ms on (a child started through a shell is the program only
    // until it runs the shell), while the first layout is tried: it takes seconds here.
    while (trials.empty() && !Ended(run, Clock::now())) {
        std::vector<pid_t> seen = Copies(run.pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(seen.empty() ? 2 : 50));
        for (pid_t copy : Copies(run.pid))
            if (std::find(seen.begin(), seen.end(), copy) != seen.end()) trials.push_back(copy);
    }
    ASSERT_FALSE(trials.empty()) << "no layout was tried in a copy\n" << Errors();
    kill(run.pid, SIGKILL);
    Stop(run);
    // Killed with it, a copy ends as soon as the system gets to it; left alone, it would lay out
    // for a minute.
    for (pid_t trial : trials) {
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!Gone(trial) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(Gone(trial)) << "the copy " << trial << " still runs ten seconds after the launcher was killed";
        kill(trial, SIGKILL);  // not left behind by a failing run
    }
}

// The launcher's window as it settles: taken again until two pictures a moment apart are the
// same and show text (its first picture follows the first layout); empty when the program ends
// first.
std::vector<uint8_t> SettledPicture(unsigned long window, const std::function<bool()>& ended) {
    std::vector<uint8_t> last;
    for (;;) {
        int width = 0, height = 0;
        std::vector<uint8_t> rgb;
        if (ended()) return {};
        if (x11_window_rgb(window, width, height, rgb)) {
            size_t light = 0;
            for (size_t i = 0; i < rgb.size(); i += 3) light += (rgb[i] + rgb[i + 1] + rgb[i + 2]) / 3 > 150;
            if (rgb == last && light > rgb.size() / 3 / 200) return rgb;
            last = std::move(rgb);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

// Started where it can make no copy of itself, as at a limit on processes (ulimit -u, a
// cgroup's pids.max), the launcher lays its files out without trials, says so once, and shows
// the same window as where it can: with its style sheets.
TEST_F(HostileLauncherFiles, WhereNoCopyCanBeMadeTheLauncherIsLaidOutWithoutTrials) {
    Write("", "");
    std::vector<uint8_t> pictures[2];
    for (bool copies_forbidden : {false, true}) {
        SCOPED_TRACE(copies_forbidden ? "no copies" : "copies");
        ProgramRun run = Start(copies_forbidden);
        unsigned long window = LauncherWindow(run);
        ASSERT_NE(window, 0u) << Errors();
        ASSERT_TRUE(AtRest(run)) << Errors();
        pictures[copies_forbidden] = SettledPicture(window, [&] { return Ended(run, Clock::now()); });
        x11_close_window(window);
        EXPECT_TRUE(Ended(run, Clock::now() + std::chrono::seconds(60))) << Errors();
        Stop(run);
        EXPECT_EQ(run.status, 0) << Errors();  // the window closed: the program ends without a word
        const std::string untried =
            "The layout of launcher/launcher.rml is made without a trial: no copy of the program could be made to try it in "
            "(Resource temporarily unavailable).\n";
        const std::string errors = Errors();
        EXPECT_EQ(errors.find("given up"), std::string::npos) << errors;
        if (copies_forbidden) {
            // Said once, whatever the layouts that followed.
            ASSERT_NE(errors.find(untried), std::string::npos) << errors;
            EXPECT_EQ(errors.find(untried, errors.find(untried) + 1), std::string::npos) << errors;
        } else {
            EXPECT_EQ(errors.find(untried), std::string::npos) << errors;
        }
    }
    ASSERT_FALSE(pictures[0].empty());
    ASSERT_EQ(pictures[0].size(), pictures[1].size());
    // Font rasterising and the software renderer may move an edge here and there; a layout
    // without the style sheets changes far more.
    size_t differing = 0;
    for (size_t i = 0; i < pictures[0].size(); i += 3) {
        int d = 0;
        for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(int(pictures[0][i + c]) - int(pictures[1][i + c])));
        differing += d > 48;
    }
    EXPECT_LT(double(differing) / double(pictures[0].size() / 3), 0.004) << "the launcher looks otherwise where no copy of it can be made";
}

// Copies of the launcher ended by a signal it did not send (SIGKILL, as the kernel's
// out-of-memory killer sends on a machine short of memory) say nothing of its files: each is
// made again, and the launcher shows its own files as it does where nothing is killed, style
// sheets and all.
TEST_F(HostileLauncherFiles, CopiesKilledFromOutsideAreMadeAgain) {
    Write("", "");
    std::vector<uint8_t> pictures[3];
    for (int kills : {0, 1, 2}) {
        SCOPED_TRACE(std::to_string(kills) + " copies killed");
        ProgramRun run = Start();
        std::atomic<bool> watching{true};
        std::atomic<int> killed{0};
        // Kills one copy at work at a time, and counts it once the launcher has said so: a copy
        // killed as it ended its work anyway is not counted.
        const std::string again = "was ended by a signal the launcher did not send (Killed), after ";
        auto said = [&] {
            const std::string errors = Errors();
            int count = 0;
            for (size_t at = errors.find(again); at != std::string::npos; at = errors.find(again, at + 1)) ++count;
            return count;
        };
        std::thread killer([&] {
            std::vector<pid_t> seen;
            while (watching && killed < kills) {
                // A copy that lays out: still the program, and at work (a child that is about to
                // run another program, as the message bus's start does, uses next to nothing).
                for (pid_t copy : Copies(run.pid))
                    if (std::find(seen.begin(), seen.end(), copy) == seen.end() && !Gone(copy) &&
                        processor_seconds(copy) >= 0.01) {
                        seen.push_back(copy);
                        if (kill(copy, SIGKILL) != 0) continue;
                        // The launcher says it once it sees the copy gone, which on a busy machine
                        // may take it seconds.
                        for (auto until = Clock::now() + std::chrono::seconds(60); watching && Clock::now() < until && said() == killed;)
                            std::this_thread::sleep_for(std::chrono::milliseconds(5));
                        killed = said();
                        break;
                    }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        unsigned long window = LauncherWindow(run);
        const bool at_rest = window && AtRest(run);
        watching = false;
        killer.join();
        killed = said();
        ASSERT_NE(window, 0u) << Errors();
        ASSERT_TRUE(at_rest) << Errors();
        EXPECT_EQ(killed, kills);
        pictures[kills] = SettledPicture(window, [&] { return Ended(run, Clock::now()); });
        x11_close_window(window);
        EXPECT_TRUE(Ended(run, Clock::now() + std::chrono::seconds(60))) << Errors();
        Stop(run);
        EXPECT_EQ(run.status, 0) << Errors();
        const std::string errors = Errors();
        EXPECT_EQ(errors.find("given up"), std::string::npos) << errors;
        EXPECT_EQ(errors.find("without a trial"), std::string::npos) << errors;
        EXPECT_EQ(said(), kills) << errors;
    }
    for (int kills : {1, 2}) {
        ASSERT_FALSE(pictures[kills].empty());
        ASSERT_EQ(pictures[0].size(), pictures[kills].size());
        size_t differing = 0;
        for (size_t i = 0; i < pictures[0].size(); i += 3) {
            int d = 0;
            for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(int(pictures[0][i + c]) - int(pictures[kills][i + c])));
            differing += d > 48;
        }
        EXPECT_LT(double(differing) / double(pictures[0].size() / 3), 0.004) << kills << " copies killed change the launcher";
    }
}

// The relative luminance of a colour (sRGB, as the contrast of text is judged).
double luminance(const uint8_t* rgb) {
    double sum = 0;
    const double weights[3] = {0.2126, 0.7152, 0.0722};
    for (int c = 0; c < 3; ++c) {
        double v = rgb[c] / 255.0;
        sum += weights[c] * (v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
    }
    return sum;
}

// Its style sheets given up, the launcher is a plain page that can be read: its text (all the
// window shows besides its background, without the cartridge's picture) stands out from the
// background as text must, at a contrast of at least 4.5 to 1, over a good part of the window.
TEST_F(HostileLauncherFiles, ThePlainPageCanBeRead) {
    WithoutThePicture();
    std::string classes, compound;
    for (int i = 0; i < 30; ++i) classes += "k" + std::to_string(i) + " ", compound += ".k" + std::to_string(i);
    Write("<div class=\"" + classes + repeat("x ", 20000 - 30) + "\">" + repeat("<span></span>", 1000) + "</div>",
          repeat(compound + " span { }\n", 5));
    ProgramRun run = Start();
    unsigned long window = LauncherWindow(run);
    ASSERT_NE(window, 0u) << Errors();
    // The message first, then the page laid out without the style sheets and drawn: a machine
    // short of processors may hold the program still for a moment at any point before.
    const std::string without_sheets = "; it is laid out without its style sheets.";
    while (Errors().find(without_sheets) == std::string::npos && !Ended(run, Clock::now()))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(Errors().find(without_sheets), std::string::npos) << Errors();
    ASSERT_TRUE(AtRest(run)) << Errors();
    const std::vector<uint8_t> rgb = SettledPicture(window, [&] { return Ended(run, Clock::now()); });
    ASSERT_FALSE(rgb.empty()) << Errors();
    x11_close_window(window);
    EXPECT_TRUE(Ended(run, Clock::now() + std::chrono::seconds(60))) << Errors();
    Stop(run);
    // The background: the colour of most pixels.
    std::map<uint32_t, size_t> counts;
    for (size_t i = 0; i < rgb.size(); i += 3) ++counts[uint32_t(rgb[i]) << 16 | uint32_t(rgb[i + 1]) << 8 | rgb[i + 2]];
    auto most = std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    const uint8_t background[3] = {uint8_t(most->first >> 16), uint8_t(most->first >> 8), uint8_t(most->first)};
    const double lb = luminance(background);
    size_t legible = 0;
    for (size_t i = 0; i < rgb.size(); i += 3) {
        double l = luminance(&rgb[i]);
        legible += (std::max(l, lb) + 0.05) / (std::min(l, lb) + 0.05) >= 4.5;
    }
    const double share = double(legible) / double(rgb.size() / 3);
    std::printf("background #%06x, %.2f%% of the window in text that stands out from it\n", unsigned(most->first), 100 * share);
    EXPECT_GT(share, 0.005) << "the text of the plain page does not stand out from its background";
}

// The engine compares each class of a compound selector with every class of the element.
TEST_F(HostileLauncherFiles, TwentyThousandClassesAndCompoundsOfThirty) {
    std::string classes, compound;
    for (int i = 0; i < 30; ++i) classes += "k" + std::to_string(i) + " ", compound += ".k" + std::to_string(i);
    Write("<div class=\"" + classes + repeat("x ", 20000 - 30) + "\">" + repeat("<span></span>", 1000) + "</div>",
          repeat(compound + " span { }\n", 5));
    Check(given_up);
}

// Where no copy can be made, files that would hold a layout made in place for seconds or
// minutes are given up before it is made: the window answers, and the message comes within
// twice the budget.
TEST_F(HostileLauncherFiles, WhereNoCopyCanBeMadeHostileFilesAreGivenUpInPlace) {
    std::string classes, compound;
    for (int i = 0; i < 30; ++i) classes += "k" + std::to_string(i) + " ", compound += ".k" + std::to_string(i);
    std::string sibling_rules;
    for (int i = 0; i < 60; ++i) sibling_rules += "p.q" + std::to_string(i) + " + span { }\n";
    const struct {
        const char* name;
        std::string body, sheet;
    } cases[] = {
        {"20,030 classes, compounds of 30, five rules",
         "<div class=\"" + classes + repeat("x ", 20000 - 30) + "\">" + repeat("<span></span>", 1000) + "</div>",
         repeat(compound + " span { }\n", 5)},
        {"the same with sixty rules",
         "<div class=\"" + classes + repeat("x ", 20000 - 30) + "\">" + repeat("<span></span>", 1000) + "</div>",
         repeat(compound + " span { }\n", 60)},
        {"30,000 words before spans, sibling rules", "<div>" + repeat("w ", 30000) + repeat("<span></span>", 1000) + "</div>",
         sibling_rules},
        {"3,000 words before 500 spans, sibling rules", "<div>" + repeat("w ", 1500) + repeat("<span></span>", 500) + "</div>",
         sibling_rules + sibling_rules},
        {"thirty nested :not()", repeat("<span></span>", 300),
         "span" + repeat(":not(", 30) + "[title=\"" + std::string(200000, 'v') + "\"]" + repeat(")", 30) + " { }\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.body, c.sheet);
        Check(given_up, true);
        EXPECT_NE(Errors().find("no trial could be made of it (no copy of the program could be made to try it in"), std::string::npos)
            << Errors();
    }
}

// Finding an element's previous sibling walks every child, words and spaces included.
TEST_F(HostileLauncherFiles, ThirtyThousandWordsBeforeSpansAndSiblingRules) {
    std::string rules;
    for (int i = 0; i < 60; ++i) rules += "p.q" + std::to_string(i) + " + span { }\n";
    Write("<div>" + repeat("w ", 30000) + repeat("<span></span>", 1000) + "</div>", rules);
    Check(given_up);
}

TEST_F(HostileLauncherFiles, ThirtyThousandWordsBeforeSpansAndNthChildRules) {
    Write("<div>" + repeat("w ", 30000) + repeat("<span></span>", 1500) + "</div>", repeat("span:nth-child(3n+7) { }\n", 100));
    Check(given_up);
}

// The argument of :not() is read again at every try.
TEST_F(HostileLauncherFiles, ThirtyNestedNotsAroundALongAttributeValue) {
    Write(repeat("<span></span>", 300),
          "span" + repeat(":not(", 30) + "[title=\"" + std::string(200000, 'v') + "\"]" + repeat(")", 30) + " { }\n");
    Check(given_up);
}

TEST_F(HostileLauncherFiles, ThreeHundredLargeFontSizes) {
    const std::string glyphs = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string body, rules;
    for (int i = 0; i < 300; ++i) {
        body += "<p class=\"f" + std::to_string(i) + "\">" + glyphs + "</p>";
        rules += ".f" + std::to_string(i) + " { font-size: " + std::to_string(213 + i) + "px; }\n";
    }
    Write(body, rules);
    Check("font sizes: text in the further sizes");
}

TEST_F(HostileLauncherFiles, OneLargeImageThroughTwelveSpellingsOfItsPath) {
    write_bytes(dir.path("launcher/big.png"), black_png(8192));
    std::string images;
    for (const char* spelling : {"big.png", "./big.png", ".//big.png", "././big.png", "sub/../big.png", "./sub/../big.png",
                                 "sub/./../big.png", "sub//../big.png", ".///big.png", "./././big.png", "sub/../sub/../big.png",
                                 ".//./big.png"})
        images += std::string("<img src=\"") + spelling + "\"/>";
    Write(images, "");
    Check("Image 'launcher/big.png' is not shown: its 8192x8192 pixels");
}

}  // namespace

// ---- Escape soon after the settings open --------------------------------------------------------

// The program on the launcher's own files, with the test cartridge in rom.cfg.
class LauncherEscape : public HostileLauncherFiles {
protected:
    void SetUp() override {
        HostileLauncherFiles::SetUp();
        for (const char* name : {"launcher.rml", "launcher.rcss"})
            std::filesystem::create_symlink(std::string(LAUNCHER_ASSETS) + "/" + name, dir.path(std::string("launcher/") + name));
        std::filesystem::copy_file(CART_IMAGE, dir.path("cart.nes"));
        write_text(dir.path("rom.cfg"), dir.path("cart.nes") + "\n");
    }
    // Input through the X server to the window, in xdotool's words.
    static void Send(unsigned long window, const std::string& words) {
        const std::string command = std::string(XDOTOOL) + " windowfocus --sync " + std::to_string(window) + " " + words;
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }
};

// Where the Settings tab lies in the launcher's window of 1024x768 (as the window tests find it
// in the document); the case without a delay shows that a click there opens the settings.
constexpr int settings_tab_x = 943, settings_tab_y = 67;

// Escape in the settings goes back to the dashboard however soon it follows the click that opens
// them, or a change made there (Return on the view's first control, the window's scale): it may
// come while the new state is laid out, first as a trial in a copy of the program, and is taken
// once that is done. The program goes on (to rest, with nothing left to do), and Escape on the
// dashboard then ends it, as it does only there.
TEST_F(LauncherEscape, EscapeSoonAfterTheSettingsOpenGoesBack) {
    struct Case {
        bool after_a_change;
        int delay_ms;  // from the click or the change to Escape; -1: once the launcher is at rest
    } cases[] = {{false, -1}, {false, 0}, {false, 50}, {false, 100}, {false, 200},
                 {true, 0},   {true, 50},  {true, 100},  {true, 200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.after_a_change ? "after a change" : "after the click") + ", " +
                     (c.delay_ms < 0 ? std::string("at rest") : std::to_string(c.delay_ms) + " ms"));
        // Each step waits for the program to rest, which on a busy machine takes minutes.
        ProgramRun run = Start(false, 900);
        const unsigned long window = LauncherWindow(run);
        ASSERT_NE(window, 0u) << Errors();
        ASSERT_TRUE(AtRest(run)) << Errors();
        const std::string click = "mousemove --window " + std::to_string(window) + " " + std::to_string(settings_tab_x) + " " +
                                  std::to_string(settings_tab_y) + " click 1";
        const std::string wait = c.delay_ms > 0 ? " sleep " + std::to_string(c.delay_ms / 1000.0) : "";
        if (c.after_a_change) {
            Send(window, click);
            ASSERT_TRUE(AtRest(run)) << Errors();
            Send(window, "key Return" + wait + " key Escape");
        } else if (c.delay_ms < 0) {
            Send(window, click);
            ASSERT_TRUE(AtRest(run)) << Errors();
            Send(window, "key Escape");
        } else {
            Send(window, click + wait + " key Escape");
        }
        EXPECT_TRUE(AtRest(run)) << "Escape ended the program, with status " << run.status << "\n" << Errors();
        if (!run.ended) Send(window, "key Escape");
        EXPECT_TRUE(Ended(run, Clock::now() + std::chrono::seconds(300))) << "Escape on the dashboard did not end the program";
        EXPECT_EQ(run.status, 0);
        Stop(run);
    }
}

// The whole program on the test cartridge, each run in a child process in a directory of its
// own: the smoke run against the reviewed frame hashes, every fatal start-up message with its
// exit status, the ROM search through rom.cfg and the file choosers, and a run in a real
// window under Xvfb.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <climits>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "program_run.h"
#include "temp_dir.h"

namespace {

class Program : public ::testing::Test {
protected:
    TempDir dir;
    std::string program = dir.path("corvatine_testcart");

    void SetUp() override {
        // Run through a link in the test's directory: keybinds.ini goes beside the program's
        // path, and APPIMAGE puts config.ini and rom.cfg here too.
        std::filesystem::create_symlink(PROGRAM, program);
        std::filesystem::create_directory(dir.path("bin"));
        for (const char* name : {"zenity", "kdialog", "qarma", "osascript"}) chooser(name, "exit 1");
    }

    void chooser(const std::string& name, const std::string& body) {
        std::string path = dir.path("bin/" + name);
        write_text(path, "#!/bin/sh\n" + body + "\n");
        chmod(path.c_str(), 0755);
    }

    // Runs the command in the test's directory with the test's environment, and a time limit.
    ProgramRun run(std::vector<std::string> args, const Env& env = {}, int seconds = 120) {
        return run_program(dir.root().string(), std::move(args), dir.path("stdout.txt"), dir.path("stderr.txt"), seconds, [&] {
            setenv("APPIMAGE", program.c_str(), 1);
            setenv("PATH", (dir.path("bin") + ":/usr/bin:/bin").c_str(), 1);
            setenv("LSAN_OPTIONS", "suppressions=" LSAN_SUPPRESSIONS ":print_suppressions=0", 1);
            unsetenv("CORVATINE_NO_LAUNCHER");
            unsetenv("SDL_VIDEODRIVER");
            setenv("SDL_AUDIODRIVER", "dummy", 1);
            for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        });
    }

    static std::string last_line(const std::string& text) {
        size_t end = text.size() && text.back() == '\n' ? text.size() - 1 : text.size();
        size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
        return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
    }
};

TEST_F(Program, SmokeRunMatchesTheReviewedFrameHashesAndLeavesTheSaveAlone) {
    std::filesystem::create_directory(dir.path("saves"));
    std::vector<uint8_t> save(8192);
    for (size_t i = 0; i < save.size(); ++i) save[i] = uint8_t(i * 31 + 7);
    std::string save_path = dir.path("saves/corvatine_test_cartridge.srm");
    write_bytes(save_path, save);

    ProgramRun r = run({program, CART_IMAGE, "--smoke", "120", "--smoke-interval", "25", "--smoke-output", "report.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_text(dir.path("report.json")), read_text(EXPECTED_SMOKE));
    EXPECT_NE(r.out.find("[Smoke] Headless mode: running 120 frames, hashing every 25\n"), std::string::npos);
    EXPECT_NE(r.out.find("[SRAM] Loaded ./saves/corvatine_test_cartridge.srm (read only)\n"), std::string::npos);
    // The game changed its cartridge RAM, but a smoke run writes nothing back.
    EXPECT_EQ(read_bytes(save_path), save);
    std::vector<std::string> saves;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path("saves")))
        saves.push_back(entry.path().filename().string());
    EXPECT_EQ(saves, std::vector<std::string>{"corvatine_test_cartridge.srm"});
}

// The terminal keeps the lines that matter readable during play: the "[Mode]" line, printed on
// every change of the game mode or sub-mode bytes, comes a handful of times in a run of the test
// cartridge, not once a frame. The rule itself still prints, at the first frame.
TEST_F(Program, ARunPrintsAFewModeLinesNotOneAFrame) {
    ProgramRun r = run({program, CART_IMAGE, "--smoke", "600", "--smoke-output", "report.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    int mode_lines = 0;
    while (std::getline(lines, line)) mode_lines += line.rfind("[Mode] ", 0) == 0;
    EXPECT_GE(mode_lines, 1) << r.out;
    EXPECT_LE(mode_lines, 36) << "600 frames printed " << mode_lines << " [Mode] lines";
}

// The program needs a few KiB of native stack: under the smallest stack limits a shell gives,
// and under none, the smoke run is the reviewed one. Under the two smallest the program runs on
// a thread with a stack of its own.
TEST_F(Program, AnyStackLimitRunsTheSameFrames) {
    for (const char* limit : {"128", "256", "1024", "unlimited"}) {
        SCOPED_TRACE(limit);
        std::remove(dir.path("report.json").c_str());
        ProgramRun r = run({"/bin/sh", "-c", std::string("ulimit -s ") + limit + " && exec \"$0\" \"$@\"", program,
                            CART_IMAGE, "--smoke", "120", "--smoke-interval", "25", "--smoke-output", "report.json"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("NESTING"), std::string::npos) << r.err;
        EXPECT_EQ(read_text(dir.path("report.json")), read_text(EXPECTED_SMOKE));
    }
}

TEST_F(Program, EveryFatalStartUpStepEndsWithItsMessageAndStatusOne) {
    std::vector<uint8_t> header = {'N', 'E', 'S', 0x1A, 8, 0, 0x12, 0};
    header.resize(16, 0);
    std::vector<uint8_t> truncated = header;
    truncated.resize(16 + 0x4000, 0xEA);
    std::vector<uint8_t> no_prg = header;
    no_prg[4] = 0;
    write_bytes(dir.path("text.nes"), std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', '\n'});
    write_bytes(dir.path("truncated.nes"), truncated);
    write_bytes(dir.path("no_prg.nes"), no_prg);
    std::string long_path = "/" + std::string(600, 'x') + ".nes";

    struct Case {
        const char* name;
        std::vector<std::string> args;
        Env env;
        std::string last_line;  // a prefix of stderr's last line
    } cases[] = {
        {"no file", {dir.path("missing.nes")}, {}, "[Launcher] no such ROM file: " + dir.path("missing.nes")},
        {"not iNES", {dir.path("text.nes")}, {}, "[Launcher] " + dir.path("text.nes") + " is not an iNES ROM file"},
        {"truncated", {dir.path("truncated.nes")}, {},
         "ROM file is truncated: " + dir.path("truncated.nes") + " is 16400 bytes, its header declares 131088"},
        {"no PRG bank", {dir.path("no_prg.nes")}, {}, "ROM declares no PRG ROM bank: " + dir.path("no_prg.nes")},
        {"ROM path too long", {long_path}, {}, "[Launcher] ROM path is 605 characters long, more than 511"},
        {"SDL cannot start", {CART_IMAGE}, {{"SDL_VIDEODRIVER", "nonexistent"}}, "SDL_Init: "},
        {"report cannot be written", {CART_IMAGE, "--smoke", "5", "--smoke-output", "/nonexistent/r.json"}, {},
         "[Smoke] Cannot open /nonexistent/r.json for the report: "},
        {"frames not a number", {CART_IMAGE, "--smoke", "ten"}, {},
         "[Smoke] --smoke needs a positive whole number, not 'ten'"},
        {"interval not positive", {CART_IMAGE, "--smoke", "10", "--smoke-interval", "-1"}, {},
         "[Smoke] --smoke-interval needs a positive whole number, not '-1'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {program};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProgramRun r = run(args, c.env);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(last_line(r.err).rfind(c.last_line, 0), 0u) << r.err;
    }
}

// A ROM named on the command line that cannot be read, or that is no iNES file, has no digest to
// compare: the program says only what the file is, in one line, and ends with status 1.
TEST_F(Program, AFileThatIsNoRomIsNamedForWhatItIsInOneLine) {
    std::filesystem::create_directory(dir.path("a folder"));
    // A picture renamed: a PNG's signature, header chunk and a little of its data.
    write_bytes(dir.path("picture.nes"), {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0,
                                          0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0, 0x1F, 0x15, 0xC4, 0x89, 0, 0, 0, 10, 'I', 'D',
                                          'A', 'T', 0x78, 0x9C, 0x63, 0, 1, 0, 0});
    struct Case {
        std::string path, said;
    } cases[] = {
        {dir.path("missing.nes"), "[Launcher] no such ROM file: " + dir.path("missing.nes") + "\n"},
        {dir.path("a folder"), "[Launcher] " + dir.path("a folder") + " is a directory, not a ROM file\n"},
        {dir.path("picture.nes"), "[Launcher] " + dir.path("picture.nes") + " is not an iNES ROM file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ProgramRun r = run({program, c.path, "--smoke", "5"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.said);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Program, WithoutARomAndWithoutChoosersItEndsWithStatusOne) {
    // Without a chooser to ask, or with every one cancelled, the message says which.
    struct Case {
        const char* name;
        bool choosers;
        std::string message;
    } cases[] = {
        {"no chooser installed", false,
         "[Launcher] No ROM specified and no graphical file chooser found (install zenity or "
         "kdialog).\nUsage: pass the ROM path as the first argument.\n"},
        {"every chooser cancelled", true, "[Launcher] The choice of a ROM was cancelled in the file chooser.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* name : {"zenity", "kdialog", "qarma", "osascript"}) {
            std::filesystem::remove(dir.path(std::string("bin/") + name));
            if (c.choosers) chooser(name, "exit 1");
        }
        ProgramRun r = run({program}, {{"CORVATINE_NO_LAUNCHER", ""}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.message + "[Launcher] No ROM selected \xE2\x80\x94 exiting.\n");
    }
}

TEST_F(Program, RomCfgGivesTheRomAndTheOptionsStillReachTheRunner) {
    write_text(dir.path("rom.cfg"), std::string(CART_IMAGE) + "\r\n");
    // No launcher is built yet: the stand-in is unavailable, so the search follows.
    ProgramRun r = run({program, "--smoke", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(std::string("[Launcher] ROM: ") + CART_IMAGE + "\n"), std::string::npos);
    EXPECT_NE(r.out.find("\"frames_run\": 2,"), std::string::npos);
    EXPECT_EQ(read_text(dir.path("rom.cfg")), std::string(CART_IMAGE) + "\n");

    // With the launcher switched off, "--launcher" goes on to the runner, which ignores it.
    r = run({program, "--launcher", "--smoke", "1"}, {{"CORVATINE_NO_LAUNCHER", "1"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"frames_run\": 1,"), std::string::npos);
}

TEST_F(Program, AChoosersPickIsCheckedRememberedAndRun) {
    std::string wrong = dir.path("wrong.nes");
    write_bytes(wrong, std::vector<uint8_t>(64, 0x11));
    std::string runs = dir.path("runs");
    // The first pick is the wrong file; the choosers start again and the second pick is right.
    chooser("zenity", "echo x >> " + runs + "; if [ $(wc -l < " + runs + ") -eq 1 ]; then echo '" + wrong +
                          "'; else echo '" + CART_IMAGE + "'; fi");
    ProgramRun r = run({program, "--smoke", "1"}, {{"CORVATINE_NO_LAUNCHER", "1"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("[Launcher] ROM CRC32 mismatch!"), std::string::npos);
    EXPECT_EQ(read_text(runs), "x\nx\n");
    EXPECT_EQ(read_text(dir.path("rom.cfg")), std::string(CART_IMAGE) + "\n");
}

// Also under a stack limit so small that the program, window and all, runs on a thread of its
// own: the same picture at the same frame.
TEST_F(Program, RunsInARealWindowUnderXvfb) {
    if (access(XVFB_RUN, X_OK) != 0) GTEST_SKIP() << "xvfb-run is not installed";
    std::string shot = dir.path("shot.png");
    write_text(dir.path("exit.txt"), "WAIT 10\nSCREENSHOT " + shot + "\nWAIT 3\nEXIT 7\n");
    std::vector<uint8_t> first_picture;
    for (const char* limit : {"", "256"}) {
        SCOPED_TRACE(*limit ? limit : "the usual stack limit");
        std::filesystem::remove(shot);
        std::filesystem::remove_all(dir.path("saves"));
        std::vector<std::string> args = xvfb_run_command(XVFB_RUN, dir);
        if (*limit) args.insert(args.end(), {"/bin/sh", "-c", std::string("ulimit -s ") + limit + " && exec \"$0\" \"$@\""});
        args.insert(args.end(), {program, CART_IMAGE, "--script", "exit.txt"});
        ProgramRun r = run(args);
        EXPECT_EQ(r.status, 7) << r.out << r.err;
        EXPECT_NE(r.out.find("[Runner] Starting main game loop...\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("[Shot] " + shot + "\n"), std::string::npos);
        EXPECT_NE(r.out.find("[Script] EXIT 7 at frame 11\n"), std::string::npos) << r.out;
        ASSERT_TRUE(std::filesystem::exists(shot));
        if (first_picture.empty()) first_picture = read_bytes(shot);
        else EXPECT_EQ(read_bytes(shot), first_picture);
        // A normal run keeps the cartridge's battery RAM when it ends.
        EXPECT_EQ(std::filesystem::file_size(dir.path("saves/corvatine_test_cartridge.srm")), 8192u);
    }
}

// Without a display SDL takes a video driver whose windows nobody sees, and the game would play on
// unseen for ever: it ends at once with status 1, before it writes anything (the recording, the
// key bindings), also when it comes to the game through the launcher and rom.cfg. A smoke run
// needs no display, and a driver asked for by name is taken as it is.
TEST_F(Program, WithoutADisplayTheGameEndsAtOnce) {
    write_text(dir.path("rom.cfg"), std::string(CART_IMAGE) + "\n");
    write_text(dir.path("exit.txt"), "WAIT 3\nEXIT 5\n");
    const std::string refusal = "No display to show the game's window on: SDL found none and took its ";
    const std::string launcher = "launcher: no display to show a window on (video driver ";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        Env env;
        int status;
        bool refused, through_launcher;
    } cases[] = {
        {"a ROM's path", {CART_IMAGE, "--record", "recording.txt"}, {}, 1, true, false},
        {"the launcher, then rom.cfg", {"--record", "recording.txt"}, {}, 1, true, true},
        {"smoke mode", {CART_IMAGE, "--smoke", "2"}, {}, 0, false, false},
        {"a driver asked for by name", {CART_IMAGE, "--script", "exit.txt"}, {{"SDL_VIDEODRIVER", "offscreen"}}, 5,
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", program};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Env env = c.env;
        env.emplace_back("XDG_RUNTIME_DIR", dir.root().string());  // no Wayland socket there either
        ProgramRun r = run(args, env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(last_line(r.err).rfind(refusal, 0) == 0, c.refused) << r.err;
        EXPECT_EQ(r.err.find(launcher) != std::string::npos, c.through_launcher) << r.err;
        if (c.refused) {
            EXPECT_FALSE(std::filesystem::exists(dir.path("recording.txt")));
            EXPECT_FALSE(std::filesystem::exists(dir.path("keybinds.ini")));
        }
    }
}

// ---- Fullscreen -------------------------------------------------------------------------------

// Where a window is and how large, and the box around what is not black in it, read from a
// capture of the whole screen (xwd's format).
struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Rect&) const = default;
};

void PrintTo(const Rect& r, std::ostream* os) { *os << r.w << "x" << r.h << "+" << r.x << "+" << r.y; }

Rect picture_in(const std::vector<uint8_t>& xwd, const Rect& window) {
    auto field = [&](size_t i) {
        const uint8_t* b = xwd.data() + 4 * i;
        return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    };
    if (xwd.size() < 100) return {};
    uint32_t header = field(0), width = field(4), height = field(5), bits = field(11), line = field(12),
             colours = field(19);
    size_t start = header + size_t(colours) * 12, bytes = bits / 8;
    if (bytes < 3 || xwd.size() < start + size_t(line) * height) return {};
    int left = INT32_MAX, top = INT32_MAX, right = -1, bottom = -1;
    for (int y = window.y; y < window.y + window.h && y < int(height); ++y) {
        for (int x = window.x; x < window.x + window.w && x < int(width); ++x) {
            const uint8_t* p = xwd.data() + start + size_t(y) * line + size_t(x) * bytes;
            if (!(p[0] | p[1] | p[2])) continue;
            left = std::min(left, x), right = std::max(right, x);
            top = std::min(top, y), bottom = std::max(bottom, y);
        }
    }
    if (right < 0) return {};
    return Rect{left, top, right - left + 1, bottom - top + 1};
}

// The picture of 256 x 240 pixels at the largest whole scale that fits the window, centred.
Rect letterboxed(const Rect& window) {
    int scale = std::min(window.w / 256, window.h / 240);
    return Rect{window.x + (window.w - 256 * scale) / 2, window.y + (window.h - 240 * scale) / 2, 256 * scale,
                240 * scale};
}

class Fullscreen : public Program {
protected:
    // Plays the benchmark cartridge (whose picture covers the whole frame) in a 1024x768 X server,
    // with openbox as its window manager or without one, and presses F11 twice. Returns the
    // window and the picture in it: as it starts, in fullscreen and back; nothing when a step
    // failed. Nothing here is timed: on a busy machine the game starts and answers late, so each
    // step waits for what the game has done, with limits far beyond what any step takes. The
    // game's script takes a screenshot every 10 frames, and the screenshots counted tell how many
    // frames the game has shown since a step (each frame answers the window's events and shows
    // the picture).
    std::vector<std::pair<Rect, Rect>> toggle_twice(bool window_manager) {
        write_text(dir.path("config.ini"), "WindowScale = 3\nIntegerScale = 1\n");
        std::string script = "WAIT 120\nSCREENSHOT " + dir.path("ready.png") + "\n";
        for (int i = 0; i < 2000; ++i) script += "WAIT 10\nSCREENSHOT " + dir.path("tick-" + std::to_string(i) + ".png") + "\n";
        write_text(dir.path("wait.txt"), script + "EXIT 0\n");
        const std::string steps =
            "fail() { echo \"$1\" >&2; kill $game; wait $game; exit 1; }; "
            "\"$BENCH\" \"$IMAGE\" --script wait.txt & game=$!; "
            // The game's window is the one it shows its picture in once it has run 120 frames.
            "for i in $(seq 3000); do [ -f ready.png ] && break; sleep 0.1; done; "
            "[ -f ready.png ] || fail 'the game showed no picture'; "
            // A search fails when a window it looks at goes away meanwhile: it is tried again.
            "for i in $(seq 600); do window=$(xdotool search --name 'Corvatine Benchmark' 2> /dev/null | head -n 1); "
            "[ -n \"$window\" ] && break; sleep 0.1; done; "
            "[ -n \"$window\" ] || fail 'no window of the game was found'; "
            "place() { xwininfo -id $window | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} "
            "/Width:/ {w=$2} /Height:/ {h=$2} END {print x, y, w, h}'; }; "
            "ticks() { ls | grep -c '^tick-'; }; "
            // Until the game has shown 20 frames more than when it was called, and so has answered
            // every event of the window before them and shown its picture after them.
            "frames_shown() { start=$(ticks); for i in $(seq 1200); do [ $(ticks) -ge $((start + 3)) ] && return 0; "
            "sleep 0.1; done; fail 'the game stopped showing frames'; }; "
            "shot() { place > window-$1.txt; \"$XWD\" -root -silent > screen-$1.xwd; }; "
            // F11; then the window moves or changes its size, in one step or in several: it is
            // taken once it has kept its place for 20 frames of the game.
            "f11() { before=$(place); xdotool key --window $window F11; "
            "for i in $(seq 600); do [ \"$(place)\" != \"$before\" ] && break; sleep 0.1; done; "
            "[ \"$(place)\" != \"$before\" ] || fail 'the window did not change on F11'; "
            "for i in $(seq 20); do now=$(place); frames_shown; [ \"$(place)\" = \"$now\" ] && break; done; }; "
            "frames_shown; shot 0; f11; shot 1; f11; shot 2; kill $game; wait $game; exit 0";
        std::vector<std::string> command = xvfb_run_command(XVFB_RUN, dir);
        // The steps begin once openbox manages the screen.
        if (window_manager) command.insert(command.end(), {"/bin/sh", BESIDE_OPENBOX, OPENBOX});
        command.insert(command.end(), {"/bin/sh", "-c", steps});
        // Within ctest's time limit for a test, far beyond the half minute it takes on a machine
        // with twice as many busy processes as cores.
        ProgramRun r = run(command, {{"BENCH", BENCH_PROGRAM}, {"IMAGE", BENCH_IMAGE}, {"XWD", XWD}}, 540);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::pair<Rect, Rect>> states;
        if (r.status != 0) return states;
        for (int i = 0; i < 3; ++i) {
            Rect window;
            std::istringstream(read_text(dir.path("window-" + std::to_string(i) + ".txt"))) >> window.x >> window.y >>
                window.w >> window.h;
            states.emplace_back(window, picture_in(read_bytes(dir.path("screen-" + std::to_string(i) + ".xwd")), window));
        }
        return states;
    }

    bool tools_missing() {
        return access(XVFB_RUN, X_OK) != 0 || access(XWD, X_OK) != 0 || access("/usr/bin/xdotool", X_OK) != 0;
    }
};

// Without a window manager nobody answers SDL's request for fullscreen: the program makes the
// window cover the screen itself, and gives it its place and size back.
TEST_F(Fullscreen, WithoutAWindowManagerThePictureFillsTheWindowEachTime) {
    if (tools_missing()) GTEST_SKIP() << "xvfb-run, xwd or xdotool is not installed";
    std::vector<std::pair<Rect, Rect>> states = toggle_twice(false);
    ASSERT_EQ(states.size(), 3u);
    const Rect windowed{128, 24, 768, 720}, screen{0, 0, 1024, 768};
    const Rect expected_windows[3] = {windowed, screen, windowed};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(states[i].first, expected_windows[i]);
        EXPECT_EQ(states[i].second, letterboxed(states[i].first));
    }
}

TEST_F(Fullscreen, WithAWindowManagerThePictureFillsTheWindowEachTime) {
    if (tools_missing()) GTEST_SKIP() << "xvfb-run, xwd or xdotool is not installed";
    if (access(OPENBOX, X_OK) != 0) GTEST_SKIP() << "openbox is not installed";
    std::vector<std::pair<Rect, Rect>> states = toggle_twice(true);
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(states[1].first, (Rect{0, 0, 1024, 768}));
    EXPECT_EQ(states[2].first, states[0].first);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(states[i].first.w, i == 1 ? 1024 : 768);
        EXPECT_EQ(states[i].second, letterboxed(states[i].first));
    }
}

// ---- Hostile input ----------------------------------------------------------------------------

// A FIFO in place of the ROM, config.ini or keybinds.ini never holds the start: the ROM is
// refused, the settings files give their defaults.
TEST_F(Program, AFifoInPlaceOfAFileItReadsNeverHoldsTheStart) {
    ASSERT_EQ(mkfifo(dir.path("fifo.nes").c_str(), 0644), 0);
    ProgramRun r = run({program, dir.path("fifo.nes")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(last_line(r.err),
              "[Launcher] " + dir.path("fifo.nes") + " is not a regular file (a device, a pipe or a socket), not a ROM file");

    ASSERT_EQ(mkfifo(dir.path("config.ini").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(dir.path("keybinds.ini").c_str(), 0644), 0);
    r = run({program, CART_IMAGE, "--smoke", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("[Config] " + dir.path("config.ini") + " is not a regular file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[Keybinds] " + dir.path("keybinds.ini") + " is not a regular file"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("\"frames_run\": 2,"), std::string::npos);
}

// A script that cannot be read, or that is larger than a script may be, stops the run before
// it begins: without it the run would play on unattended.
TEST_F(Program, AScriptThatCannotBeRunStopsTheStart) {
    write_text(dir.path("long.txt"), std::string((16 << 20) - 7, '#') + "\nEXIT 0\n");
    ASSERT_EQ(mkfifo(dir.path("fifo.txt").c_str(), 0644), 0);
    struct Case {
        std::string script, message;
    } cases[] = {
        {"missing.txt", "[Script] Cannot open: missing.txt"},
        {"fifo.txt", "[Script] Cannot open: fifo.txt (not a regular file)"},
        {"long.txt", "[Script] Cannot open: long.txt (too large (16777217 bytes))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        ProgramRun r = run({program, CART_IMAGE, "--script", c.script, "--smoke", "5"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(last_line(r.err), c.message);
        EXPECT_EQ(r.out.find("frames_run"), std::string::npos);
    }
}

// Options are never dropped: more than the runner takes is refused. Here the last, "--smoke",
// would have been lost and the window would have opened.
TEST_F(Program, TooManyOptionsAreRefused) {
    std::vector<std::string> args = {program, CART_IMAGE};
    for (int i = 0; i < 60; ++i) args.push_back("word");
    args.push_back("--smoke");
    args.push_back("3");
    ProgramRun r = run(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(last_line(r.err), "[Launcher] 62 options are more than the 61 the program takes");

    args.erase(args.begin() + 2);  // 61 fit
    r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"frames_run\": 3,"), std::string::npos);
}

// A recording that cannot be written is reported, and the run does not end in success.
TEST_F(Program, ARecordingThatCannotBeWrittenFailsTheRun) {
    ProgramRun r = run({program, CART_IMAGE, "--record", "/dev/full", "--smoke", "3"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("[Record] Failed to write /dev/full (No space left on device)"), std::string::npos) << r.err;
}

// Under a file size limit (ulimit -f) a write that would pass it fails like a write to a full
// disk: it is reported, the previous file is kept, and the run goes on to its end, which writes
// the battery save. (By default the system ends a process that writes past the limit.)
TEST_F(Program, AFileSizeLimitFailsTheWriteNotTheRun) {
    if (access(XVFB_RUN, X_OK) != 0) GTEST_SKIP() << "xvfb-run is not installed";
    write_text(dir.path("save.txt"), "WAIT 5\nSAVE_STATE state.sav\nWAIT 5\nEXIT 0\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool window;
        std::string file, message;
    } cases[] = {
        // The report of 600 frames hashed one by one is 13,820 bytes.
        {"smoke report",
         {program, CART_IMAGE, "--smoke", "600", "--smoke-interval", "1", "--smoke-output", "report.json"},
         false,
         "report.json",
         "[Smoke] Failed to write the report to report.json (File too large)"},
        // A state is 14,701 bytes.
        {"save state",
         {program, CART_IMAGE, "--script", "save.txt"},
         true,
         "state.sav",
         "[SaveState] Failed to write state.sav (File too large); the previous file is kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir.path("saves"));
        write_text(dir.path(c.file), "the previous file\n");
        // 24 blocks of 512 bytes: 12,288 bytes, room for the battery save's 8,192. The limit is
        // the program's only: the X server writes larger files as it starts.
        std::vector<std::string> args = {"/bin/sh", "-c", "ulimit -f 24 && exec \"$0\" \"$@\""};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (c.window) args = xvfb_run_command(XVFB_RUN, dir, args);
        ProgramRun r = run(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message + "\n"), std::string::npos) << r.err;
        EXPECT_EQ(read_text(dir.path(c.file)), "the previous file\n");
        for (const auto& entry : std::filesystem::directory_iterator(dir.root()))
            EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
    // The scripted run ended as a run does, keeping the cartridge's battery RAM.
    EXPECT_EQ(std::filesystem::file_size(dir.path("saves/corvatine_test_cartridge.srm")), 8192u);
}

// The game's older save name belongs to the game's program: the test cartridge's program never
// takes it for its own.
TEST_F(Program, TheTestCartridgeNeverTakesTheGamesLegacySave) {
    std::vector<uint8_t> legacy(8192, 0x5A);
    write_bytes(dir.path("orwen.srm"), legacy);
    ProgramRun r = run({program, CART_IMAGE, "--smoke", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("orwen.srm"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[SRAM] No save yet (./saves/corvatine_test_cartridge.srm)"), std::string::npos) << r.out;
    EXPECT_EQ(read_bytes(dir.path("orwen.srm")), legacy);
}

// Save states made by the program itself in a window, then changed the way a hostile user
// would: NMI switched off, and a frame number past 2^31.
TEST_F(Program, LoadedStatesCannotHoldAnUnattendedRunForEver) {
    if (access(XVFB_RUN, X_OK) != 0) GTEST_SKIP() << "xvfb-run is not installed";
    std::string state = dir.path("s.sav");
    write_text(dir.path("save.txt"), "WAIT 5\nSAVE_STATE " + state + "\nEXIT 0\n");
    ProgramRun r = run(xvfb_run_command(XVFB_RUN, dir, {program, CART_IMAGE, "--script", "save.txt"}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<uint8_t> bytes = read_bytes(state);
    ASSERT_EQ(bytes.size(), 14701u);
    constexpr size_t ctrl = 5 + 14635, frame = 5 + 14688;
    ASSERT_TRUE(bytes[ctrl] & 0x80);

    std::vector<uint8_t> nmi_off = bytes;
    nmi_off[ctrl] &= 0x7F;
    write_bytes(dir.path("nmi_off.sav"), nmi_off);
    r = run({program, CART_IMAGE, "--loadstate", "nmi_off.sav", "--smoke", "50"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("[Smoke] NMI has been off for 600 frames in a row"), std::string::npos) << r.err;

    write_text(dir.path("wait.txt"), "WAIT 10\nEXIT 0\n");
    r = run(xvfb_run_command(XVFB_RUN, dir, {program, CART_IMAGE, "--loadstate", "nmi_off.sav", "--script", "wait.txt"}));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("[Script] NMI has been off for 600 frames in a row"), std::string::npos) << r.err;

    std::vector<uint8_t> late = bytes;
    for (int i = 0; i < 8; ++i) late[frame + i] = uint8_t(0x7FFFFFFFull >> (8 * i));
    write_bytes(dir.path("late.sav"), late);
    r = run({program, CART_IMAGE, "--loadstate", "late.sav", "--smoke", "5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"frames_run\": 5,"), std::string::npos) << r.out;  // the frames this run ran
}

// ---- Runs that compare builds -------------------------------------------------------------------

// A smoke run whose starting state cannot be loaded, or whose report cannot be written, ends with
// status 1: a comparison of builds must never read such a run as a success.
TEST_F(Program, ASmokeRunThatCannotDoItsJobFails) {
    ProgramRun r = run({program, CART_IMAGE, "--smoke", "5", "--loadstate", "missing.sav"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("[SaveState] Cannot open: missing.sav\n"), std::string::npos) << r.err;
    EXPECT_EQ(last_line(r.err), "[Smoke] The run cannot start from missing.sav; it ends");
    EXPECT_EQ(r.out.find("frames_run"), std::string::npos);

    r = run({"/bin/sh", "-c", "exec \"$0\" \"$@\" > /dev/full", program, CART_IMAGE, "--smoke", "3"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(last_line(r.err), "[Smoke] Failed to write the report to standard output (No space left on device)");
}

// Nothing a run writes replaces what it reads: a recording or a report naming the starting
// state, the script or the ROM is refused and the file stays as it was.
TEST_F(Program, ARunNeverReplacesItsOwnInputs) {
    std::filesystem::copy_file(CART_IMAGE, dir.path("cart.nes"));
    std::vector<uint8_t> rom = read_bytes(dir.path("cart.nes"));
    ProgramRun r = run({program, "cart.nes", "--smoke", "3", "--smoke-output", "cart.nes"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(last_line(r.err), "[Smoke] Cannot open cart.nes for the report: it is the run's ROM");
    EXPECT_EQ(read_bytes(dir.path("cart.nes")), rom);

    write_text(dir.path("wait.txt"), "WAIT 5\n");
    r = run({program, "cart.nes", "--smoke", "3", "--script", "wait.txt", "--record", "wait.txt"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("[Record] Cannot open: wait.txt (it is the run's script)\n"), std::string::npos) << r.err;
    EXPECT_EQ(read_text(dir.path("wait.txt")), "WAIT 5\n");
}

// Nor what it keeps: an output naming the battery save, a settings file or the program itself,
// or naming no file at all, is refused before the run begins, and the file stays as it was.
TEST_F(Program, AnOutputNamingWhatTheRunKeepsIsRefusedAtStart) {
    const std::string save = "saves/corvatine_test_cartridge.srm";
    std::filesystem::create_directory(dir.path("saves"));
    write_bytes(dir.path(save), std::vector<uint8_t>(8192, 0x5A));
    write_text(dir.path("config.ini"), "Volume = 50\n");
    write_text(dir.path("keybinds.ini"), "# my keys\n");
    struct Case {
        const char* option;
        std::string path;
        std::string message;
    } cases[] = {
        {"--record", save, "[Record] Cannot open: " + save + " (it is the run's battery save)"},
        {"--smoke-output", save, "[Smoke] Cannot open " + save + " for the report: it is the run's battery save"},
        {"--record", "config.ini", "[Record] Cannot open: config.ini (it is the run's config.ini)"},
        {"--record", "keybinds.ini", "[Record] Cannot open: keybinds.ini (it is the run's keybinds.ini)"},
        {"--smoke-output", PROGRAM, "[Smoke] Cannot open " + std::string(PROGRAM) + " for the report: it is the run's program"},
        {"--record", "", "[Runner] --record needs a file name, not an empty one"},
        {"--smoke-output", "", "[Runner] --smoke-output needs a file name, not an empty one"},
    };
    std::vector<uint8_t> program_bytes = read_bytes(PROGRAM);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.path);
        ProgramRun r = run({program, CART_IMAGE, "--smoke", "3", c.option, c.path});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(last_line(r.err), c.message);
        EXPECT_EQ(r.out.find("[Smoke] Headless"), std::string::npos) << r.out;
        EXPECT_EQ(read_bytes(dir.path(save)), std::vector<uint8_t>(8192, 0x5A));
        EXPECT_EQ(read_text(dir.path("config.ini")), "Volume = 50\n");
        EXPECT_EQ(read_text(dir.path("keybinds.ini")), "# my keys\n");
    }
    EXPECT_EQ(read_bytes(PROGRAM), program_bytes);
    EXPECT_FALSE(std::filesystem::exists(dir.path(".tmp")));
}

// Nor another of its outputs, before anything is written: an unnamed screenshot by the name it
// will take, and the smoke report, naming the recording; the script's file is not run and
// nothing at all is written, not even the key bindings.
TEST_F(Program, AnOutputNamingAnotherOutputIsRefusedBeforeAnythingIsWritten) {
    std::filesystem::create_directories(dir.path("C:/temp"));
    write_text(dir.path("play.txt"), "WAIT 5\nSCREENSHOT\nEXIT 0\n");
    struct Case {
        std::vector<std::string> options;
        std::string message;
    } cases[] = {
        {{"--script", "play.txt", "--record", "C:/temp/nes_script_001.png"},
         "[Script] SCREENSHOT C:/temp/nes_script_001.png would replace the run's recording; the script is not run"},
        {{"--smoke", "3", "--smoke-output", "r.txt", "--record", "r.txt"},
         "[Smoke] Cannot open r.txt for the report: it is the run's recording"},
        {{"--smoke", "3", "--smoke-output", "C:/../r.txt", "--record", dir.path("r.txt")},
         "[Smoke] Cannot open C:/../r.txt for the report: it is the run's recording"},
    };
    auto files = [&] {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.root())) {
            std::string name = entry.path().lexically_relative(dir.root()).string();
            if (name != "stdout.txt" && name != "stderr.txt") found.push_back(name);
        }
        std::sort(found.begin(), found.end());
        return found;
    };
    const std::vector<std::string> before = files();
    for (const Case& c : cases) {
        std::vector<std::string> args = {program, CART_IMAGE};
        args.insert(args.end(), c.options.begin(), c.options.end());
        SCOPED_TRACE(c.message);
        ProgramRun r = run(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(last_line(r.err), c.message);
        EXPECT_EQ(files(), before);
    }
}

// A recording to a file that another run is still recording to is refused, and that run's
// file stays at its name; once that run has ended, the file can be recorded to again.
TEST_F(Program, ARecordingAnotherRunIsWritingIsRefused) {
    const std::string script =
        "\"$0\" \"$1\" --smoke 100000000 --record r.txt > first.out 2> first.err & first=$!\n"
        "i=0; while [ ! -s r.txt ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i + 1)); done\n"
        "\"$0\" \"$1\" --smoke 3 --record r.txt; status=$?\n"
        "cp r.txt while-the-first-ran.txt\n"
        "{ kill -9 $first; wait $first; } 2> /dev/null\n"
        "exit $status\n";
    ProgramRun r = run({"/bin/sh", "-c", script, program, CART_IMAGE});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(last_line(r.err), "[Record] Cannot open: r.txt (another run is writing it)");
    const std::string first = read_text(dir.path("while-the-first-ran.txt"));
    EXPECT_EQ(first.rfind("# NES input recording\n# battery save CRC-32 ", 0), 0u) << first;
    EXPECT_EQ(read_text(dir.path("r.txt")), first);
    EXPECT_NE(read_text(dir.path("first.out")).find("[Record] Recording to r.txt"), std::string::npos);

    r = run({program, CART_IMAGE, "--smoke", "3", "--record", "r.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_text(dir.path("r.txt")), first + "EXIT 0\n");
}

// ---- Runs beside a live run, and files put in place during a run -----------------------------------

// Runs of the program beside one another, in a shell script under an X server of its own: the
// program is $0, the cartridge $1, and $2 the program that stops before the frames listed in
// CORVATINE_TEST_PAUSE_AT, creating paused-<frame> in its working directory, until
// resume-<frame> is there (frame_log.cpp). "at DIR N" waits until the run in DIR has stopped
// before frame N.
class LiveRuns : public Program {
protected:
    bool tools_missing() { return access(XVFB_RUN, X_OK) != 0 || access(XDOTOOL, X_OK) != 0; }

    ProgramRun run_script(const std::string& script) {
        const std::string with_at =
            "at() { for i in $(seq 600); do [ -f \"$1/paused-$2\" ] && return 0; sleep 0.1; done; "
            "echo \"no pause before frame $2 in $1\" >&2; exit 2; }\n" + script;
        return run(xvfb_run_command(XVFB_RUN, dir, {"/bin/sh", "-c", with_at, program, CART_IMAGE, FRAMES_PROGRAM}),
                   {{"XDOTOOL", XDOTOOL}});
    }

    // The launcher's files beside the program, and rom.cfg naming a copy of the test cartridge
    // (hanging.nes), whose absolute name is returned for CORVATINE_TEST_READ_HANGS.
    std::string LauncherWithAHangingRom() {
        std::filesystem::create_directory_symlink(LAUNCHER_ASSETS, dir.path("launcher"));
        std::filesystem::copy_file(CART_IMAGE, dir.path("hanging.nes"));
        const std::string hanging = std::filesystem::canonical(dir.path("hanging.nes")).string();
        write_text(dir.path("rom.cfg"), hanging + "\n");
        return hanging;
    }

    const std::string save = "saves/corvatine_test_cartridge.srm";
};

// A battery save of the wrong size is moved aside at start to a name that no output of the run
// has: an output naming <save>.bad is refused before anything is written, and the save stays
// where it is; without such an output, the save is moved there.
TEST_F(LiveRuns, TheSaveSetAsideIsNoOutputOfTheRun) {
    std::filesystem::create_directory(dir.path("saves"));
    const std::vector<uint8_t> odd(100, 0x5A);
    write_bytes(dir.path(save), odd);
    const std::string aside = save + ".bad", absolute = dir.path(aside);
    struct Case {
        std::vector<std::string> options;
        std::string script;  // empty: none
        std::string message;
    } cases[] = {
        {{"--record", aside}, "", "[Record] Cannot open: " + aside + " (it is the run's save set aside)"},
        {{"--script", "s.txt"}, "WAIT 2\nSAVE_STATE " + aside + "\nEXIT 0\n",
         "[Script] SAVE_STATE " + aside + " would replace the run's save set aside; the script is not run"},
        {{"--script", "s.txt"}, "WAIT 2\nSCREENSHOT " + absolute + "\nEXIT 0\n",
         "[Script] SCREENSHOT " + absolute + " would replace the run's save set aside; the script is not run"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        if (!c.script.empty()) write_text(dir.path("s.txt"), c.script);
        std::vector<std::string> args = {program, CART_IMAGE};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ProgramRun r = run(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(last_line(r.err), c.message);
        EXPECT_EQ(read_bytes(dir.path(save)), odd);
        EXPECT_FALSE(std::filesystem::exists(absolute));
    }
    if (tools_missing()) GTEST_SKIP() << "xvfb-run or xdotool is not installed";
    write_text(dir.path("s.txt"), "WAIT 2\nEXIT 0\n");
    ProgramRun r = run(xvfb_run_command(XVFB_RUN, dir, {program, CART_IMAGE, "--script", "s.txt", "--record", "r.txt"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("[SRAM] ./" + save + " is 100 bytes, not 8192; moved to ./" + aside), std::string::npos) << r.err;
    EXPECT_EQ(read_bytes(absolute), odd);
}

// A file that another run is writing, its recording or its battery save, is replaced by no
// write of this run: a smoke report is refused at start, a script's state and screenshot and a
// quick save (F6) when they are written; the other run's files stay as they were.
TEST_F(LiveRuns, AFileAnotherRunIsWritingIsNeverReplaced) {
    if (tools_missing()) GTEST_SKIP() << "xvfb-run or xdotool is not installed";
    std::filesystem::create_directories(dir.path("other/saves"));
    std::filesystem::create_directories(dir.path("C:/temp"));
    write_bytes(dir.path("other/" + save), std::vector<uint8_t>(8192, 0x33));
    const std::string other_save = dir.path("other/" + save);
    write_text(dir.path("s.txt"), "WAIT 2\nSAVE_STATE other/r.txt\nSCREENSHOT " + dir.path("other/r.txt") +
                                      "\nSAVE_STATE " + other_save + "\nEXIT 0\n");
    // The other run, in a directory of its own, records to other/r.txt while it plays with its
    // battery save; it waits before frame 5 until the end. For the last run, this directory's
    // quick save is a link to that recording.
    const std::string script =
        "(cd other && CORVATINE_TEST_PAUSE_AT=5 exec \"$2\" \"$1\" --record r.txt > out.txt 2> err.txt) & other=$!\n"
        "at other 5\n"
        "cp other/r.txt recorded-before.txt\n"
        "\"$0\" \"$1\" --smoke 3 --smoke-output other/r.txt > smoke.out 2> smoke.err; echo $? > smoke.status\n"
        "\"$0\" \"$1\" --script s.txt > script.out 2> script.err; echo $? > script.status\n"
        "ln -s ../../other/r.txt C:/temp/quicksave.sav\n"
        "CORVATINE_TEST_PAUSE_AT=5 \"$2\" \"$1\" > keys.out 2> keys.err & keys=$!\n"
        "at . 5\n"
        "window=$(\"$XDOTOOL\" search --pid $keys | head -n 1)\n"
        "\"$XDOTOOL\" windowfocus --sync $window\n"
        "\"$XDOTOOL\" key F6 key Escape\n"
        "touch resume-5\n"
        "wait $keys\n"
        "kill -9 $other; wait $other\n"
        "exit 0\n";
    ProgramRun r = run_script(script);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string recorded = read_text(dir.path("recorded-before.txt"));
    ASSERT_EQ(recorded.rfind("# NES input recording\n", 0), 0u) << recorded;
    EXPECT_EQ(read_text(dir.path("other/r.txt")).rfind(recorded, 0), 0u);
    EXPECT_EQ(read_bytes(other_save), std::vector<uint8_t>(8192, 0x33));

    EXPECT_EQ(read_text(dir.path("smoke.status")), "1\n");
    EXPECT_EQ(last_line(read_text(dir.path("smoke.err"))), "[Smoke] Cannot open other/r.txt for the report: another run is writing it");
    EXPECT_EQ(read_text(dir.path("script.status")), "1\n");
    const std::string script_err = read_text(dir.path("script.err"));
    for (const std::string& refusal : std::vector<std::string>
         {"[SaveState] Cannot open for write: other/r.txt (another run is writing it)\n",
          "[PNG] Cannot create " + dir.path("other/r.txt") + ": another run is writing it\n",
          "[SaveState] Cannot open for write: " + other_save + " (another run is writing it)\n"})
        EXPECT_NE(script_err.find(refusal), std::string::npos) << refusal << script_err;
    EXPECT_NE(read_text(dir.path("keys.err")).find("[SaveState] Cannot open for write: C:/temp/quicksave.sav (another run is writing it)\n"),
              std::string::npos)
        << read_text(dir.path("keys.err"));
}

// The files a run keeps and writes are compared with what a write's path names at the moment of
// writing: links made while the run plays, from a script's states and screenshot to its
// recording, its battery save and its config.ini, lead no write there. The run says so and
// ends with status 1; each file stays what it was.
TEST_F(LiveRuns, ALinkMadeDuringTheRunLeadsNoWriteToAFileOfTheRun) {
    if (tools_missing()) GTEST_SKIP() << "xvfb-run or xdotool is not installed";
    std::filesystem::create_directory(dir.path("saves"));
    const std::vector<uint8_t> kept(8192, 0x44);
    write_bytes(dir.path(save), kept);
    write_text(dir.path("config.ini"), "Volume = 50\n");
    write_text(dir.path("s.txt"), "WAIT 10\nSAVE_STATE to-recording.sav\nSAVE_STATE to-save.sav\nSCREENSHOT " +
                                      dir.path("to-config.png") + "\nEXIT 0\n");
    // The links are made while the run waits before frame 3, after its start.
    const std::string script =
        "CORVATINE_TEST_PAUSE_AT=3 \"$2\" \"$1\" --record r.txt --script s.txt > run.out 2> run.err & run=$!\n"
        "at . 3\n"
        "ln -s r.txt to-recording.sav && ln -s " + save + " to-save.sav && ln -s config.ini to-config.png\n"
        "touch resume-3\n"
        "wait $run; echo $? > run.status\n";
    ProgramRun r = run_script(script);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string err = read_text(dir.path("run.err"));
    EXPECT_EQ(read_text(dir.path("run.status")), "1\n") << err;
    for (const std::string& refusal : std::vector<std::string>
         {"[SaveState] Cannot open for write: to-recording.sav (it is the run's recording)\n",
          "[SaveState] Cannot open for write: to-save.sav (it is the run's battery save)\n",
          "[PNG] Cannot create " + dir.path("to-config.png") + ": it is the run's config.ini\n"})
        EXPECT_NE(err.find(refusal), std::string::npos) << refusal << err;
    const std::string recording = read_text(dir.path("r.txt"));
    EXPECT_EQ(recording.rfind("# NES input recording\n", 0), 0u) << recording;
    EXPECT_EQ(recording.substr(recording.size() - 7), "EXIT 0\n");
    EXPECT_EQ(read_text(dir.path("config.ini")), "Volume = 50\n");
    EXPECT_EQ(std::filesystem::file_size(dir.path(save)), 8192u);  // the game's save, not a state
    EXPECT_TRUE(std::filesystem::is_symlink(dir.path("to-save.sav")));
}

// Two runs in one directory on one battery save: the second is told at its start and stops,
// writing nothing; the first plays on and saves. Once it has ended, or been killed, the next run
// plays with the save. A run killed before it saved leaves an empty file, read as no save.
TEST_F(LiveRuns, ASecondRunOnABatterySaveInUseStopsAtItsStart) {
    if (tools_missing()) GTEST_SKIP() << "xvfb-run or xdotool is not installed";
    write_text(dir.path("first.txt"), "WAIT 130\nEXIT 0\n");
    write_text(dir.path("second.txt"), "WAIT 70\nEXIT 0\n");
    const std::string script =
        "CORVATINE_TEST_PAUSE_AT=5 \"$2\" \"$1\" --script first.txt > first.out 2> first.err & first=$!\n"
        "at . 5\n"
        "\"$0\" \"$1\" --script second.txt > second.out 2> second.err; echo $? > second.status\n"
        "ls saves > saves-while-both.txt\n"
        "touch resume-5\n"
        "wait $first; echo $? > first.status\n"
        "cp saves/corvatine_test_cartridge.srm first.srm\n"
        "\"$0\" \"$1\" --script second.txt > third.out 2> third.err; echo $? > third.status\n"
        "rm -f paused-5 resume-5 saves/corvatine_test_cartridge.srm\n"
        "CORVATINE_TEST_PAUSE_AT=5 \"$2\" \"$1\" --script first.txt > killed.out 2> killed.err & killed=$!\n"
        "at . 5\n"
        "kill -9 $killed; wait $killed\n"
        "ls -l saves > saves-after-kill.txt\n"
        "\"$0\" \"$1\" --script second.txt > fourth.out 2> fourth.err; echo $? > fourth.status\n";
    ProgramRun r = run_script(script);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string save_path = "./" + save;
    EXPECT_EQ(read_text(dir.path("second.status")), "1\n");
    EXPECT_EQ(last_line(read_text(dir.path("second.err"))),
              "[SRAM] Another run is playing with the battery save " + save_path +
                  "; this run stops, so that neither run's play is lost. End the other run first.");
    EXPECT_EQ(read_text(dir.path("second.out")).find("[Runner] Starting"), std::string::npos);
    EXPECT_EQ(read_text(dir.path("saves-while-both.txt")), "corvatine_test_cartridge.srm\n");

    EXPECT_EQ(read_text(dir.path("first.status")), "0\n") << read_text(dir.path("first.err"));
    EXPECT_NE(read_text(dir.path("first.out")).find("[SRAM] Saved " + save_path + "\n"), std::string::npos);
    EXPECT_EQ(read_bytes(dir.path("first.srm")).size(), 8192u);
    EXPECT_EQ(read_text(dir.path("third.status")), "0\n") << read_text(dir.path("third.err"));
    EXPECT_NE(read_text(dir.path("third.out")).find("[SRAM] Loaded " + save_path + "\n"), std::string::npos);

    EXPECT_NE(read_text(dir.path("saves-after-kill.txt")).find(" 0 "), std::string::npos)
        << read_text(dir.path("saves-after-kill.txt"));
    EXPECT_EQ(read_text(dir.path("fourth.status")), "0\n") << read_text(dir.path("fourth.err"));
    EXPECT_NE(read_text(dir.path("fourth.out")).find("[SRAM] No save yet (" + save_path + ")"), std::string::npos);
}

// Where flock fails because the file system offers no locks (ENOLCK, as on an NFS v3 mount whose
// lock manager does not answer; EOPNOTSUPP, as on some FUSE mounts), a run plays and writes its
// battery save, its recording and a script's state all the same. It names each folder once as
// not guarded against a second run, never gives the failed lock as another reason, and leaves
// no temporary.
TEST_F(LiveRuns, WithoutLocksARunWritesItsFilesAndSaysOnceWhereNothingGuardsThem) {
    if (tools_missing()) GTEST_SKIP() << "xvfb-run or xdotool is not installed";
    write_text(dir.path("s.txt"), "WAIT 70\nSAVE_STATE st.sav\nEXIT 0\n");
    const std::string script =
        "for error in ENOLCK EOPNOTSUPP; do\n"
        "  mkdir -p $error/saves && cd $error || exit 2\n"
        "  CORVATINE_TEST_FLOCK_ERROR=$error CORVATINE_TEST_FLOCK_FOLDER=\"$(pwd -P)\" \"$2\" \"$1\" --script ../s.txt "
        "--record r.txt > out.txt 2> err.txt; echo $? > status.txt\n"
        "  cd ..\n"
        "done\n";
    ProgramRun r = run_script(script);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& [error, reason] : std::vector<std::pair<std::string, std::string>>{
             {"ENOLCK", "No locks available"}, {"EOPNOTSUPP", "Operation not supported"}}) {
        SCOPED_TRACE(error);
        const std::string folder = std::filesystem::canonical(dir.path(error)).string();
        const std::string err = read_text(folder + "/err.txt"), out = read_text(folder + "/out.txt");
        EXPECT_EQ(read_text(folder + "/status.txt"), "0\n") << err;
        EXPECT_NE(out.find("[SRAM] Saved ./" + save + "\n"), std::string::npos) << out;
        EXPECT_EQ(std::filesystem::file_size(folder + "/" + save), 8192u);
        EXPECT_EQ(std::filesystem::file_size(folder + "/st.sav"), 14701u);
        const std::string recording = read_text(folder + "/r.txt");
        EXPECT_EQ(recording.rfind("# NES input recording\n", 0), 0u) << recording;
        EXPECT_EQ(recording.substr(recording.size() - 7), "EXIT 0\n");
        EXPECT_EQ(err.find("File exists"), std::string::npos) << err;
        for (const std::string& unguarded : {folder, folder + "/saves"}) {
            const std::string told = "[Files] " + unguarded + " offers no file locks (" + reason + "): this run writes its "
                                     "files there unlocked, and nothing there keeps a second run from writing the same "
                                     "files at the same time\n";
            size_t at = err.find(told);
            EXPECT_NE(at, std::string::npos) << told << err;
            EXPECT_EQ(err.find(told, at + 1), std::string::npos) << err;
        }
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
            names.push_back(std::filesystem::relative(entry.path(), folder).string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"err.txt", "out.txt", "r.txt", "saves", save, "st.sav", "status.txt"}));
    }
}

// The battery save and the recording go to the files the run made or loaded: the saves folder
// moved aside and replaced by a link to another folder, and the recording's folder moved aside
// and made anew, during the run, receive nothing of it; nor does a backup moved over the held
// save, and the run's save goes to a new name beside it. The run says where its play is, and it
// is there.
TEST_F(LiveRuns, FoldersAndFilesMovedDuringTheRunAreNotReplaced) {
    if (tools_missing()) GTEST_SKIP() << "xvfb-run or xdotool is not installed";
    std::filesystem::create_directories(dir.path("saves"));
    std::filesystem::create_directories(dir.path("other"));
    std::filesystem::create_directories(dir.path("rec"));
    const std::vector<uint8_t> loaded(8192, 0x44), others(8192, 0x55), backup(8192, 0x66);
    write_bytes(dir.path(save), loaded);
    write_bytes(dir.path("other/corvatine_test_cartridge.srm"), others);
    write_bytes(dir.path("backup.srm"), backup);
    write_bytes(dir.path("loaded.srm"), loaded);
    write_text(dir.path("s.txt"), "WAIT 70\nEXIT 0\n");
    const std::string script =
        "CORVATINE_TEST_PAUSE_AT=3 \"$2\" \"$1\" --script s.txt --record rec/r.txt > moved.out 2> moved.err & run=$!\n"
        "at . 3\n"
        "mv saves saves.old && ln -s other saves && mv rec rec.old && mkdir rec && echo other > rec/r.txt || exit 2\n"
        "touch resume-3\n"
        "wait $run; echo $? > moved.status\n"
        "rm -f paused-3 resume-3 saves && mv saves.old saves || exit 2\n"
        "cp saves/corvatine_test_cartridge.srm first.srm && cp loaded.srm saves/corvatine_test_cartridge.srm || exit 2\n"
        "CORVATINE_TEST_PAUSE_AT=3 \"$2\" \"$1\" --script s.txt > over.out 2> over.err & run=$!\n"
        "at . 3\n"
        "cp backup.srm saves/b.srm && mv saves/b.srm saves/corvatine_test_cartridge.srm || exit 2\n"
        "touch resume-3\n"
        "wait $run; echo $? > over.status\n";
    ProgramRun r = run_script(script);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string root = std::filesystem::canonical(dir.root()).string();
    const std::string moved_err = read_text(dir.path("moved.err"));
    EXPECT_EQ(read_text(dir.path("moved.status")), "0\n") << moved_err;
    EXPECT_EQ(read_bytes(dir.path("other/corvatine_test_cartridge.srm")), others);
    EXPECT_EQ(read_text(dir.path("rec/r.txt")), "other\n");
    const std::string kept_save = root + "/saves.old/corvatine_test_cartridge.srm";
    EXPECT_NE(moved_err.find("[SRAM] ./" + save + " no longer leads to the save this run loaded: it was moved or "
                             "replaced during the run. Nothing there is replaced; this run's save is kept in " +
                             kept_save + "\n"),
              std::string::npos)
        << moved_err;
    EXPECT_NE(moved_err.find("[Record] rec/r.txt no longer leads to this run's recording: it was moved or replaced during "
                             "the run. Nothing there is replaced; the recording is in " + root + "/rec.old/r.txt\n"),
              std::string::npos)
        << moved_err;
    const std::vector<uint8_t> played = read_bytes(dir.path("first.srm"));
    EXPECT_EQ(played.size(), 8192u);
    EXPECT_NE(played, loaded);  // the run's play, in the folder it was loaded from
    const std::string recording = read_text(dir.path("rec.old/r.txt"));
    EXPECT_EQ(recording.rfind("# NES input recording\n", 0), 0u) << recording;
    EXPECT_EQ(recording.substr(recording.size() - 7), "EXIT 0\n");

    const std::string over_err = read_text(dir.path("over.err"));
    EXPECT_EQ(read_text(dir.path("over.status")), "0\n") << over_err;
    EXPECT_EQ(read_bytes(dir.path(save)), backup);
    const std::string kept_new = root + "/" + save + ".new";
    EXPECT_NE(over_err.find("this run's save is kept in " + kept_new + "\n"), std::string::npos) << over_err;
    EXPECT_EQ(read_bytes(kept_new).size(), 8192u);
    EXPECT_NE(read_text(dir.path("over.out")).find("[SRAM] Saved " + kept_new + "\n"), std::string::npos);
}

// The saves folder and the recording's folder removed during the run, and made anew (rm -rf and
// mkdir, a sync tool, a backup put back): the run's save and recording go to the new folders,
// under their own names where nothing stands there, else under new names, and are found where
// the run says they are. Removed and not made anew, they can be kept nowhere: the run says so,
// and ends with status 1, for a lost recording as for a lost save.
TEST_F(LiveRuns, FoldersRemovedAndRemadeDuringTheRunTakeItsPlay) {
    if (tools_missing()) GTEST_SKIP() << "xvfb-run or xdotool is not installed";
    const std::vector<uint8_t> loaded(8192, 0x44), others(8192, 0x55);
    write_bytes(dir.path("loaded.srm"), loaded);
    write_bytes(dir.path("others.srm"), others);
    write_text(dir.path("s.txt"), "WAIT 70\nEXIT 0\n");
    struct Case {
        std::string name;
        std::string change;  // run in the run's folder while it is stopped before frame 3
        std::string status;
        std::string save;       // where the save is kept, in the run's folder; empty: nowhere
        bool save_moved;        // the save went to a folder made anew
        std::string recording;  // where the recording is kept; empty: nowhere
    } cases[] = {
        {"remade", "rm -rf saves rec && mkdir saves rec", "0\n", save, true, "rec/r.txt"},
        // The new folders come whole, files and all (made aside, then renamed into place): the
        // recording looks for its folder about once a second even while the run is stopped.
        {"taken",
         "mkdir -p next/saves next/rec && cp ../others.srm next/" + save + " && echo other > next/rec/r.txt && "
         "rm -rf saves rec && mv next/saves next/rec . && rmdir next",
         "0\n", save + ".new", true, "rec/r.txt.new"},
        {"gone", "rm -rf saves rec", "1\n", "", false, ""},
        {"recording gone", "rm -rf rec", "1\n", save, false, ""},
    };
    std::string script;
    for (const Case& c : cases)
        script += "mkdir -p '" + c.name + "/saves' '" + c.name + "/rec' && cp loaded.srm '" + c.name + "/" + save +
                  "' && cd '" + c.name + "' || exit 2\n"
                  "CORVATINE_TEST_PAUSE_AT=3 \"$2\" \"$1\" --script ../s.txt --record rec/r.txt > out.txt 2> err.txt & "
                  "run=$!\n"
                  "at . 3\n" +
                  c.change + " || exit 2\n"
                  "touch resume-3\n"
                  "wait $run; echo $? > status.txt\n"
                  "rm -f paused-3 resume-3; cd ..\n";
    ProgramRun r = run_script(script);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = std::filesystem::canonical(dir.path(c.name)).string();
        const std::string err = read_text(folder + "/err.txt");
        EXPECT_EQ(read_text(folder + "/status.txt"), c.status) << err;
        std::vector<std::string> names, expected = {"err.txt", "out.txt", "status.txt"};
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
            names.push_back(std::filesystem::relative(entry.path(), folder).string());
        std::sort(names.begin(), names.end());
        if (c.save.empty()) {
            EXPECT_NE(err.find("[SRAM] Failed to write ./" + save + " (No such file or directory)\n"), std::string::npos)
                << err;
        } else {
            const std::string told = "[SRAM] The folder that held this run's save was removed during the run, and "
                                     "another now stands at ./saves; this run's save is kept in " + folder + "/" + c.save +
                                     "\n";
            EXPECT_EQ(err.find(told) != std::string::npos, c.save_moved) << err;
            const std::vector<uint8_t> played = read_bytes(folder + "/" + c.save);
            EXPECT_EQ(played.size(), 8192u);
            EXPECT_NE(played, loaded);
            EXPECT_NE(played, others);
            expected.insert(expected.end(), {"saves", c.save});
        }
        if (c.recording.empty()) {
            EXPECT_NE(err.find("[Record] The folder that held this run's recording was removed during the run, and "
                               "the recording could not be written in rec (No such file or directory): this run's "
                               "recording is lost\n"),
                      std::string::npos)
                << err;
        } else {
            EXPECT_NE(err.find("[Record] The folder that held this run's recording was removed during the run, and "
                               "another now stands at rec; the recording is in " + folder + "/" + c.recording + "\n"),
                      std::string::npos)
                << err;
            const std::string recording = read_text(folder + "/" + c.recording);
            EXPECT_EQ(recording.rfind("# NES input recording\n", 0), 0u) << recording;
            EXPECT_TRUE(recording.ends_with("EXIT 0\n")) << recording;
            expected.insert(expected.end(), {"rec", c.recording});
        }
        if (c.save == save + ".new") {
            EXPECT_EQ(read_bytes(folder + "/" + save), others);
            EXPECT_EQ(read_text(folder + "/rec/r.txt"), "other\n");
            expected.insert(expected.end(), {save, "rec/r.txt"});
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected);
    }
}

// A settings file whose read never answers (as on a mount that stopped answering) is named on
// the terminal within a few seconds while the program waits, then given up: the run goes on with
// the default settings and leaves the file as it is.
TEST_F(LiveRuns, AFileThatNeverAnswersIsNamedAndTheRunGoesOn) {
    if (tools_missing()) GTEST_SKIP() << "xvfb-run or xdotool is not installed";
    write_text(dir.path("config.ini"), "Volume = 50\n");
    write_text(dir.path("s.txt"), "WAIT 5\nEXIT 0\n");
    const std::string hanging = std::filesystem::canonical(dir.path("config.ini")).string();
    const std::string script =
        "CORVATINE_TEST_READ_HANGS=\"" + hanging + "\" \"$2\" \"$1\" --script s.txt > run.out 2> run.err & run=$!\n"
        "for i in $(seq 600); do grep -q 'Waiting for' run.err && break; sleep 0.1; done\n"
        "kill -0 $run 2> /dev/null && echo waiting > while-running.txt\n"
        "wait $run; echo $? > run.status\n";
    ProgramRun r = run_script(script);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string err = read_text(dir.path("run.err"));
    EXPECT_EQ(read_text(dir.path("while-running.txt")), "waiting\n") << err;
    EXPECT_EQ(read_text(dir.path("run.status")), "0\n") << err;
    const std::string waiting = "[Files] Waiting for " + hanging + ", which does not answer; it is given up in 7 s\n";
    const std::string gave_up = "[Files] Gave up reading " + hanging + ": it did not answer\n";
    EXPECT_NE(err.find(waiting + gave_up), std::string::npos) << err;
    EXPECT_EQ(read_text(dir.path("config.ini")), "Volume = 50\n");
}

// Each file a run reads, stopping to answer after its first blocks or answering every read just
// under the notice, is named once on the terminal and given up once, as a file that cannot be
// read, and the run goes on as it does without that file (a script that cannot be read ends it,
// a starting state that cannot be loaded fails the script's run, rom.cfg given up leaves the
// launcher without a ROM). Here the notice comes after 0.9 s and the give-up after 3 s, a slow
// read takes 0.87 s, and every file takes eight of them. One run for each file and each way.
struct FileOfARun {
    const char* file;
    const char* kind;  // for the test's name
    bool slow;
};

void PrintTo(const FileOfARun& file, std::ostream* out) { *out << file.file << (file.slow ? ", slow" : ", stopping"); }

class FilesOfARun : public LiveRuns, public ::testing::WithParamInterface<FileOfARun> {};

TEST_P(FilesOfARun, AFileThatStopsAnsweringOrAnswersSlowlyIsGivenUpAndTheRunGoesOn) {
    if (tools_missing()) GTEST_SKIP() << "xvfb-run or xdotool is not installed";
    std::filesystem::create_directory_symlink(LAUNCHER_ASSETS, dir.path("launcher"));
    const std::string root = std::filesystem::canonical(dir.root()).string();
    auto repeated = [](const std::string& line, int times) {
        std::string text;
        for (int i = 0; i < times; ++i) text += line;
        return text;
    };
    const std::string padding = "# " + std::string(78, '-') + "\n";
    std::string state(14701, '\0');  // a save state's size
    state.replace(0, 5, "CVST\x01");
    std::filesystem::copy_file(CART_IMAGE, dir.path("chosen.nes"));
    write_text(dir.path("ok.txt"), "WAIT 5\nEXIT 0\n");
    const std::string given_up = "not answering: given up after 3 s";
    struct Case {
        std::string file, text;
        std::string named;    // the file as the program names it
        std::string command;  // how the run starts ($run: the program), and its status
        std::string status;   // that status
        std::string said;     // what the program says of the file given up, if anything
    } cases[] = {
        {"s.txt", repeated("WAIT 1\n", 2000) + "EXIT 0\n", "s.txt", "$run \"$1\" --script s.txt; echo $?", "1",
         "[Script] Cannot open: s.txt (" + given_up + ")\n"},
        {"st.sav", state, "st.sav", "$run \"$1\" --loadstate st.sav --script ok.txt; echo $?", "1",
         "[SaveState] Cannot open: st.sav (" + given_up + ")\n"},
        {"config.ini", repeated(padding, 200) + "Volume = 50\n", root + "/config.ini",
         "$run \"$1\" --script ok.txt; echo $?", "0",
         "[Config] " + root + "/config.ini is " + given_up + "; the default settings are used\n"},
        {"keybinds.ini", "[Player1]\n" + repeated(padding, 200) + "a = Q\n", "./keybinds.ini",
         "$run \"$1\" --script ok.txt; echo $?", "0",
         "[Keybinds] ./keybinds.ini is " + given_up + "; the default bindings are used\n"},
        {"rom.cfg", root + "/chosen.nes\n", root + "/rom.cfg",
         "$run & launcher=$!; timeout 100 \"$XDOTOOL\" search --sync --name 'NES Launcher' > /dev/null && echo shown; "
         "kill $launcher; wait $launcher",
         "shown", ""},
    };
    const Case* found = nullptr;
    for (const Case& c : cases) {
        write_text(dir.path(c.file), c.text);  // every file is there, one of them does not answer
        if (c.file == GetParam().file) found = &c;
    }
    ASSERT_NE(found, nullptr);
    const Case& c = *found;
    const std::string how = GetParam().slow ? "CORVATINE_TEST_READ_SLOW_MS=870 CORVATINE_TEST_READ_SLOW_BYTES=" +
                                                  std::to_string(c.text.size() / 8)
                                            : "CORVATINE_TEST_READ_ANSWERS_BYTES=" +
                                                  std::to_string(std::min<size_t>(4096, c.text.size() / 2));
    ProgramRun r = run_script("ln -s \"$2\" frames; run=./frames\n"
                              "export CORVATINE_TEST_READ_NOTICE_MS=900 CORVATINE_TEST_READ_GIVE_UP_MS=3000 "
                              "CORVATINE_TEST_READ_HANGS=\"" + root + "/" + c.file + "\" " + how + "\n" +
                              "(" + c.command + ") > run.status 2> run.err\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string err = read_text(dir.path("run.err"));
    const std::string status = read_text(dir.path("run.status"));
    EXPECT_EQ(status.substr(status.find_last_of('\n', status.size() - 2) + 1), c.status + "\n") << err;
    const std::string told = "[Files] Waiting for " + c.named + ", which does not answer; it is given up in 3 s\n" +
                             "[Files] Gave up reading " + c.named + ": it did not answer\n" + c.said;
    EXPECT_NE(err.find(told), std::string::npos) << err;
    EXPECT_EQ(err.find("Waiting for"), err.rfind("Waiting for")) << err;  // named once
}

INSTANTIATE_TEST_SUITE_P(EachFile, FilesOfARun,
                         ::testing::Values(FileOfARun{"s.txt", "Script", false}, FileOfARun{"s.txt", "Script", true},
                                           FileOfARun{"st.sav", "State", false}, FileOfARun{"st.sav", "State", true},
                                           FileOfARun{"config.ini", "Config", false},
                                           FileOfARun{"config.ini", "Config", true},
                                           FileOfARun{"keybinds.ini", "Keybinds", false},
                                           FileOfARun{"keybinds.ini", "Keybinds", true},
                                           FileOfARun{"rom.cfg", "RomCfg", false}, FileOfARun{"rom.cfg", "RomCfg", true}),
                         [](const ::testing::TestParamInfo<FileOfARun>& info) {
                             return std::string(info.param.kind) + (info.param.slow ? "AnsweringSlowly" : "StoppingToAnswer");
                         });

// While the launcher shows, a ROM whose read never answers is named in its window's title until
// the read is given up; the launcher then shows as for a ROM that cannot be read.
TEST_F(LiveRuns, TheLauncherNamesAFileThatNeverAnswers) {
    if (tools_missing()) GTEST_SKIP() << "xvfb-run or xdotool is not installed";
    const std::string hanging = LauncherWithAHangingRom();
    const std::string script =
        "CORVATINE_TEST_READ_HANGS=\"" + hanging + "\" \"$2\" > run.out 2> run.err & run=$!\n"
        "timeout 100 \"$XDOTOOL\" search --sync --name 'Waiting for' getwindowname > title.txt\n"
        "timeout 100 \"$XDOTOOL\" search --sync --name 'NES Launcher' > launcher.txt\n"
        "kill $run; wait $run\n"
        "exit 0\n";
    ProgramRun r = run_script(script);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string err = read_text(dir.path("run.err"));
    EXPECT_EQ(read_text(dir.path("title.txt")), "Waiting for " + hanging + ", which does not answer\n") << err;
    EXPECT_NE(read_text(dir.path("launcher.txt")), "") << err;  // the title is the launcher's again
    EXPECT_NE(err.find("[Files] Waiting for " + hanging + ", which does not answer"), std::string::npos) << err;
}

// Escape (or the window's close) while the launcher waits for a file that does not answer ends
// the program there and then, without waiting for the read to be given up: here it would be
// given up after two minutes. So for a ROM that does not answer at all, for a launcher file that
// stops answering after its first blocks, and for one whose every read answers slowly.
TEST_F(LiveRuns, TheLauncherEndsAtOnceWhileAFileDoesNotAnswer) {
    if (tools_missing()) GTEST_SKIP() << "xvfb-run or xdotool is not installed";
    const std::string rom = LauncherWithAHangingRom();
    const std::string assets = std::filesystem::canonical(LAUNCHER_ASSETS).string();
    struct Case {
        std::string hanging, how;
    } cases[] = {
        {rom, ""},
        {assets + "/launcher.rml", "CORVATINE_TEST_READ_ANSWERS_BYTES=4096"},
        {assets + "/launcher.rcss", "CORVATINE_TEST_READ_SLOW_MS=2700 CORVATINE_TEST_READ_SLOW_BYTES=512"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hanging + " " + c.how);
        const std::string script =
            "CORVATINE_TEST_READ_HANGS=\"" + c.hanging + "\" " + c.how +
            " CORVATINE_TEST_READ_GIVE_UP_MS=120000 \"$2\" > run.out 2> run.err & run=$!\n"
            "window=$(timeout 100 \"$XDOTOOL\" search --sync --name 'Waiting for' | head -n 1)\n"
            "\"$XDOTOOL\" windowfocus --sync $window key Escape\n"
            "wait $run; echo $? > run.status\n";
        const auto start = std::chrono::steady_clock::now();
        ProgramRun r = run_script(script);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string err = read_text(dir.path("run.err"));
        EXPECT_EQ(read_text(dir.path("run.status")), "0\n") << err;
        const std::string name = c.hanging.substr(c.hanging.rfind('/') + 1);
        EXPECT_NE(err.find("[Files] Waiting for "), std::string::npos) << err;
        EXPECT_NE(err.find(name + ", which does not answer"), std::string::npos) << err;
        EXPECT_EQ(err.find("Gave up reading"), std::string::npos) << err;
        // Well before the read would have been given up, on any machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(100));
    }
}

}  // namespace

// Recordings made by the program on the test cartridge, in a window under Xvfb with real keys
// (xdotool), and their replays: each run logs every frame's pad byte and the CRC-32s of its
// picture and work RAM (frame_log.cpp), and the replay must log what the session logged, frame
// by frame. The session stops before chosen frames until the test has pressed its keys, so every
// key lands in the frame it is meant for.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "program_run.h"
#include "temp_dir.h"

namespace {

// The lines of a frame log: "<frame> <pad> <picture CRC-32> <work RAM CRC-32>".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

int count_of(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

class RecordedSession : public ::testing::Test {
protected:
    TempDir dir;
    std::string session = dir.path("session"), replay = dir.path("replay");

    void SetUp() override {
        std::filesystem::create_directory(session);
        std::filesystem::create_directory(replay);
    }

    bool tools_missing() { return access(XVFB_RUN, X_OK) != 0 || access(XDOTOOL, X_OK) != 0; }

    // Runs a shell script in directory, under a fresh X server unless told otherwise, with a time
    // limit.
    ProgramRun run(const std::string& directory, const std::string& script, const Env& env = {}, bool window = true) {
        std::vector<std::string> argv = {"/bin/sh", "-c", script};
        if (window) {
            std::vector<std::string> xvfb = xvfb_run_command(XVFB_RUN, dir);
            argv.insert(argv.begin(), xvfb.begin(), xvfb.end());
        }
        return run_program(directory, argv, dir.path("stdout.txt"), dir.path("stderr.txt"), 180, [&] {
            setenv("LSAN_OPTIONS", "suppressions=" LSAN_SUPPRESSIONS ":print_suppressions=0", 1);
            setenv("CORVATINE_NO_LAUNCHER", "1", 1);
            setenv("SDL_AUDIODRIVER", "dummy", 1);
            unsetenv("SDL_VIDEODRIVER");
            setenv("PROGRAM", FRAMES_PROGRAM, 1);
            setenv("CART", CART_IMAGE, 1);
            setenv("XDOTOOL", XDOTOOL, 1);
            setenv("CORVATINE_TEST_FRAME_LOG", "frames.txt", 1);
            for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        });
    }

    // A session script: the program recording to rec.txt, at each pause the xdotool commands
    // given for it, then the last lines; the session's own output goes to out.txt and err.txt.
    static std::string session_script(const std::vector<std::pair<int, std::string>>& keys, const std::string& last) {
        std::string script =
            "\"$PROGRAM\" \"$CART\" --record rec.txt > out.txt 2> err.txt & game=$!\n"
            "at() { for i in $(seq 600); do [ -f paused-$1 ] && return 0; sleep 0.1; done; "
            "echo \"no pause before frame $1\" >&2; kill $game; exit 1; }\n";
        for (const auto& [frame, commands] : keys) {
            std::string n = std::to_string(frame);
            script += "at " + n + "\n";
            if (frame == keys.front().first)
                script += "window=$(\"$XDOTOOL\" search --name 'Corvatine Test Cartridge' | head -n 1)\n"
                          "\"$XDOTOOL\" windowfocus --sync $window\n";
            script += "\"$XDOTOOL\" " + commands + "\ntouch resume-" + n + "\n";
        }
        return script + last;
    }

    // Replays the session's recording in a directory of its own, which starts as the session's
    // did: without a battery save or a quick save.
    ProgramRun replay_recording() {
        std::filesystem::copy_file(session + "/rec.txt", replay + "/rec.txt");
        return run(replay, "exec \"$PROGRAM\" \"$CART\" --script rec.txt");
    }
};

// Keys held when the game's first frame runs, presses and quick saves and loads during the
// session, and a quick save in the frame that Escape ends: the replay gives every frame the pad
// byte, picture and work RAM the session had, and leaves the same quick save.
TEST_F(RecordedSession, TheReplayPlaysEveryFrameOfTheSession) {
    if (tools_missing()) GTEST_SKIP() << "xvfb-run or xdotool is not installed";
    const std::vector<std::pair<int, std::string>> keys = {
        {0, "keydown Right"},                // down before the first frame
        {30, "keyup Right keydown z key F6"},  // A, and a quick save
        {60, "keyup z keydown x"},           // B
        {90, "key F7"},                      // back to frame 30's state, B still held
        {120, "keyup x key F6 Escape"},      // a quick save in the frame that ends the session
    };
    ProgramRun r = run(session, session_script(keys, "wait $game\n"),
                {{"CORVATINE_TEST_PAUSE_AT", "0 30 60 90 120"}});
    ASSERT_EQ(r.status, 0) << r.out << r.err << read_text(session + "/err.txt");
    const std::string recorded = read_text(session + "/out.txt");
    ASSERT_EQ(count_of(recorded, "[SaveState] Saved"), 2) << recorded;
    const std::vector<std::string> played = lines_of(read_text(session + "/frames.txt"));
    // Frames 0-89, and after the load of frame 30's state, frames 30-119.
    ASSERT_EQ(played.size(), 180u);
    ASSERT_EQ(played[0].substr(0, 5), "0 01 ") << "the key held at the start reached the first frame";

    ProgramRun replayed = replay_recording();
    ASSERT_EQ(replayed.status, 0) << replayed.out << replayed.err;
    std::vector<std::string> again = lines_of(read_text(replay + "/frames.txt"));
    // The session ended at the start of frame 120, after its quick save; the replay saves there
    // too, and that frame then runs before the replay ends.
    EXPECT_EQ(again.size(), played.size() + 1) << read_text(session + "/rec.txt");
    for (size_t f = 0; f < std::min(again.size(), played.size()); ++f) ASSERT_EQ(again[f], played[f]) << "frame " << f;
    EXPECT_EQ(read_bytes(replay + "/C:/temp/quicksave.sav"), read_bytes(session + "/C:/temp/quicksave.sav"));
}

// A recording killed in the middle of the session holds every change up to the last frame it
// was handed: its replay plays the session's frames up to the one the last change reached.
TEST_F(RecordedSession, AKilledSessionsRecordingReplaysUpToItsLastChange) {
    if (tools_missing()) GTEST_SKIP() << "xvfb-run or xdotool is not installed";
    const std::vector<std::pair<int, std::string>> keys = {
        {10, "keydown Right"}, {20, "keyup Right keydown z"}, {40, "keyup z"}};
    // Killed while it waits before frame 50: frames 0-49 ran.
    ProgramRun r = run(session, session_script(keys, "at 50\nkill -9 $game\nwait $game\nexit 0\n"),
                       {{"CORVATINE_TEST_PAUSE_AT", "10 20 40 50"}});
    ASSERT_EQ(r.status, 0) << r.out << r.err << read_text(session + "/err.txt");
    const std::vector<std::string> played = lines_of(read_text(session + "/frames.txt"));
    ASSERT_EQ(played.size(), 50u);

    ProgramRun replayed = replay_recording();
    EXPECT_EQ(replayed.status, 0) << replayed.out << replayed.err;
    EXPECT_NE(replayed.err.find("[Script] rec.txt ends before the recording's EXIT"), std::string::npos)
        << replayed.err;
    std::vector<std::string> again = lines_of(read_text(replay + "/frames.txt"));
    EXPECT_EQ(again.size(), 41u) << read_text(session + "/rec.txt");
    for (size_t f = 0; f < std::min(again.size(), played.size()); ++f) ASSERT_EQ(again[f], played[f]) << "frame " << f;
}

// F6 and F7 save to and load from the quick-save file: a recording there would replace the
// state F6 saved, and F6 the recording. It is refused at start, by any of its names.
TEST_F(RecordedSession, ARecordingNamingTheQuickSaveIsRefusedAtStart) {
    std::filesystem::create_directories(session + "/C:/temp");
    write_text(session + "/C:/temp/quicksave.sav", "the player's quick save\n");
    std::filesystem::create_symlink("C:/temp/quicksave.sav", session + "/link.sav");
    struct Case {
        std::string path;
        bool refused;
    } cases[] = {
        {"C:/temp/quicksave.sav", true},
        {"./C:/temp/../temp/quicksave.sav", true},
        {"link.sav", true},
        {session + "/C:/temp/quicksave.sav", true},
        {"C:/temp/quicksave.sav.rec", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ProgramRun r = run(session, "exec \"$PROGRAM\" \"$CART\" --smoke 3 --record '" + c.path + "'", {}, false);
        if (c.refused) {
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find("[Record] Cannot open: " + c.path + " (it is the run's quick save)\n"), std::string::npos)
                << r.err;
            EXPECT_EQ(r.out.find("[Smoke] Headless"), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.out.find("[Record] Recording to " + c.path + "\n"), std::string::npos) << r.out;
        }
        EXPECT_EQ(read_text(session + "/C:/temp/quicksave.sav"), "the player's quick save\n");
    }
}

}  // namespace

// Scripted input: parsing every command, the per-frame interpreter, exit statuses and the
// screenshot queue.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bus.h"
#include "hostile_files.h"
#include "host_frame.h"
#include "machine.h"
#include "mapper.h"
#include "savestate.h"
#include "script.h"
#include "stand_ins.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

class Script : public ::testing::Test {
protected:
    TempDir dir;
    std::string file = dir.path("test.script");
    std::string out, err;  // what the last load or run printed

    void SetUp() override { reset_runtime_for_test(); }
    void TearDown() override { reset_runtime_for_test(); }

    void begin_capture() {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }
    void end_capture() {
        err = testing::internal::GetCapturedStderr();
        out = testing::internal::GetCapturedStdout();
    }
    int32_t load(const std::string& text) {
        write_text(file, text);
        begin_capture();
        int32_t result = script_load(file.c_str());
        end_capture();
        return result;
    }

    // The host frame's part: each frame the game gets the override as it stands before the
    // step, then the step runs. Stops after the frame in which the exit status was set.
    struct Run {
        std::vector<int32_t> pads;  // the pad byte of every frame
        int64_t exit_frame = -1;
    };
    Run run(uint64_t max_frames, std::function<void(uint64_t)> before_step = nullptr) {
        Run r;
        begin_capture();
        for (uint64_t frame = 0; frame < max_frames; ++frame) {
            r.pads.push_back(script_pad_override());
            if (before_step) before_step(frame);
            script_step(frame, work_ram);
            if (script_exit_code() >= 0) {
                // As the host frame ends the run.
                script_report_failures();
                r.exit_frame = int64_t(frame);
                break;
            }
        }
        end_capture();
        return r;
    }
};

// ---- Parsing ------------------------------------------------------------------------------

TEST_F(Script, ParseTable) {
    struct Case {
        const char* line;
        int32_t kind;  // -1: the line is dropped
        int32_t num;
        uint8_t val;
        const char* text;
        const char* err;
    } cases[] = {
        {"WAIT 5", SCRIPT_WAIT, 5, 0, "", ""},
        {"wait 12abc", SCRIPT_WAIT, 12, 0, "", ""},
        {"WAIT xyz", SCRIPT_WAIT, 0, 0, "", ""},
        {"WAIT", -1, 0, 0, "", "[Script] Line 3 of FILE: Unknown command: WAIT\n"},
        {"hold start", SCRIPT_HOLD, 0, 0x10, "", ""},
        {"HOLD A", SCRIPT_HOLD, 0, 0x80, "", ""},
        {"RELEASE Right", SCRIPT_RELEASE, 0, 0x01, "", ""},
        {"HOLD jump", SCRIPT_HOLD, 0, 0x00, "", "[Script] Unknown button: JUMP\n"},
        {"RELEASE", -1, 0, 0, "", "[Script] Line 3 of FILE: Unknown command: RELEASE\n"},
        {"TURBO on", SCRIPT_TURBO_ON, 0, 0, "", ""},
        {"TURBO ON", SCRIPT_TURBO_ON, 0, 0, "", ""},
        {"turbo yes", SCRIPT_TURBO_OFF, 0, 0, "", ""},
        {"TURBO", -1, 0, 0, "", "[Script] Line 3 of FILE: Unknown command: TURBO\n"},
        {"SCREENSHOT", SCRIPT_SCREENSHOT, 0, 0, "", ""},
        {"SCREENSHOT shots/a.png", SCRIPT_SCREENSHOT, 0, 0, "shots/a.png", ""},
        {"SCREENSHOT  my shot.png   # the rest of the line", SCRIPT_SCREENSHOT, 0, 0, "my shot.png", ""},
        {"LOG hello   world  # not this", SCRIPT_LOG, 0, 0, "hello   world", ""},
        {"LOG", SCRIPT_LOG, 0, 0, "", ""},
        {"EXIT", SCRIPT_EXIT, 0, 0, "", ""},
        {"exit 255", SCRIPT_EXIT, 255, 0, "", ""},
        {"WAIT_RAM8 812 7f", SCRIPT_WAIT_RAM8, 0x012, 0x7F, "", ""},
        {"WAIT_RAM8 10", -1, 0, 0, "", "[Script] Line 3 of FILE: Unknown command: WAIT_RAM8\n"},
        {"ASSERT_RAM8 0x7FF 1FF", SCRIPT_ASSERT_RAM8, 0x7FF, 0xFF, "", ""},
        {"WRITE_RAM8 12 AB", SCRIPT_WRITE_RAM8, 0x012, 0xAB, "", ""},
        {"WRITE_SRAM8 2001 CD", SCRIPT_WRITE_SRAM8, 0x0001, 0xCD, "", ""},
        {"DUMP_RAM 7F8 20", SCRIPT_DUMP_RAM, 0x7F8, 0x20, "", ""},
        {"SAVE_STATE s.sav", SCRIPT_SAVE_STATE, 0, 0, "s.sav", ""},
        {"LOAD_STATE s.sav", SCRIPT_LOAD_STATE, 0, 0, "s.sav", ""},
        {"SAVE_STATE my state.sav", SCRIPT_SAVE_STATE, 0, 0, "my state.sav", ""},
        {"load_state\tsaves/a  b.sav", SCRIPT_LOAD_STATE, 0, 0, "saves/a  b.sav", ""},
        {"SAVE_STATE", -1, 0, 0, "", "[Script] Line 3 of FILE: Unknown command: SAVE_STATE\n"},
        {"TRIGGER", SCRIPT_TRIGGER, 128, 120, "", ""},
        {"TRIGGER 10", SCRIPT_TRIGGER, 128, 120, "", ""},
        {"TRIGGER 10 300", SCRIPT_TRIGGER, 10, 300 & 0xFF, "", ""},
        {"TRIGGER_OFF", SCRIPT_TRIGGER_OFF, 0, 0, "", ""},
        {"JUMP 3", -1, 0, 0, "", "[Script] Line 3 of FILE: Unknown command: JUMP\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_EQ(load(std::string("  # a comment\n\n") + c.line + "\n"), 1);
        std::string expected_err = c.err;
        if (size_t at = expected_err.find("FILE"); at != std::string::npos) expected_err.replace(at, 4, file);
        EXPECT_EQ(err, expected_err);
        if (c.kind < 0) {
            EXPECT_EQ(script_commands.size(), 0u);
            continue;
        }
        ASSERT_EQ(script_commands.size(), 1u);
        const ScriptCommand& cmd = script_commands[0];
        EXPECT_EQ(cmd.kind, c.kind);
        EXPECT_EQ(cmd.num, c.num);
        EXPECT_EQ(cmd.val, c.val);
        EXPECT_STREQ(script_command_text(cmd), c.text);
    }
}

TEST_F(Script, LoadReportsAndStartsTheScript) {
    EXPECT_EQ(script_pad_override(), -1);
    ASSERT_EQ(load("HOLD A\n# comment\nWAIT 3\n"), 1);
    EXPECT_EQ(out, "[Script] Loaded 2 commands from " + file + "\n");
    EXPECT_EQ(script_pad_override(), 0);
    EXPECT_EQ(script_exit_code(), -1);

    begin_capture();
    EXPECT_EQ(script_load(dir.path("missing").c_str()), 0);
    end_capture();
    EXPECT_EQ(err, "[Script] Cannot open: " + dir.path("missing") + "\n");
}

TEST_F(Script, NoScriptLeavesThePadAlone) {
    begin_capture();
    EXPECT_EQ(script_load(dir.path("missing").c_str()), 0);
    end_capture();
    EXPECT_EQ(script_pad_override(), -1);
    script_step(0, work_ram);
    EXPECT_EQ(script_exit_code(), -1);
}

// A script holds every command its file holds, so that a recording of any length plays back.
TEST_F(Script, EveryCommandOfTheFileIsLoaded) {
    std::string text;
    for (int i = 0; i < 100000; ++i) text += "WAIT 1\n";
    // Comments and blank lines are no commands.
    ASSERT_EQ(load(text + "# the end\n\nEXIT 9\n"), 1);
    EXPECT_EQ(out, "[Script] Loaded 100001 commands from " + file + "\n");
    // WAIT 1 takes no frame: the last command runs in the first frame.
    Run r = run(3);
    EXPECT_EQ(r.exit_frame, 0);
    EXPECT_EQ(script_exit_code(), 9);
}

// The memory a script's commands take is bounded by six times its file's size, also for files
// made of the shortest command lines or of long texts.
TEST_F(Script, TheCommandsMemoryIsBoundedByTheFilesSize) {
    const std::string lines[] = {"LOG\n", "EXIT\n", "LOG x\n", "LOG " + std::string(123, 'y') + "\n",
                                 "SAVE_STATE " + std::string(127, 's') + "\n"};
    for (const std::string& line : lines) {
        SCOPED_TRACE(line.substr(0, 12));
        std::string text;
        while (text.size() + line.size() <= (1 << 20)) text += line;
        text += line.substr(0, line.size() - 1);  // the last line without its line end
        ASSERT_EQ(load(text), 1);
        ASSERT_EQ(script_commands.size(), text.size() / line.size() + 1);
        size_t memory = script_commands.capacity() * sizeof(ScriptCommand) + script_texts.capacity();
        EXPECT_LE(memory, 6 * text.size() + 64) << memory;
    }
}

// The buttons held from the first frame reach the game in the first frame, before any step;
// named after a command they are refused, and the run fails.
TEST_F(Script, ButtonsHeldFromTheFirstFrame) {
    struct Case {
        std::string text;
        std::string err;
        std::vector<int32_t> pads;
        int32_t status;
    } cases[] = {
        {"# held from the first frame: A right\nWAIT 2\nRELEASE A\nWAIT 2\n", "", {0x81, 0x81, 0x01}, 0},
        {"#held from the first frame:START\nEXIT 0\n", "", {0x10}, 0},
        {"# held from the first frame: A JUMP\nWAIT 2\n", "[Script] Unknown button: JUMP\n", {0x80, 0x80}, 0},
        {"# held from the first frame:\nWAIT 2\n", "", {0, 0}, 0},
        {"WAIT 2\n# held from the first frame: A\nWAIT 2\n",
         "[Script] Line 2 of FILE: the buttons held from the first frame come after a command\n", {0, 0, 0}, 1},
        {"# a comment that mentions held from the first frame: A\nWAIT 2\n", "", {0, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        reset_runtime_for_test();
        ASSERT_EQ(load(c.text), 1);
        std::string expected_err = c.err;
        if (size_t at = expected_err.find("FILE"); at != std::string::npos) expected_err.replace(at, 4, file);
        EXPECT_EQ(err, expected_err);
        Run r = run(10);
        EXPECT_EQ(r.pads, c.pads);
        EXPECT_EQ(script_exit_code(), c.status);
    }
}

// A recording (the file begins with its header line) cut short by a kill or a full disk plays
// what it holds: a last line without its line end is left out, and without its closing EXIT
// the replay plays one frame past its last step, so that its last HOLD reaches the game. Other
// scripts keep a last line without its end.
TEST_F(Script, ARecordingCutShortPlaysWhatItHolds) {
    const std::string header = "# NES input recording\n# battery save CRC-32 D8F49994\n";
    const std::string cut = "[Script] Line 5 of FILE is cut short (it has no line end); it is left out\n";
    const std::string no_exit =
        "[Script] FILE ends before the recording's EXIT: it was cut short (its run was killed or crashed, or its "
        "disk was full); the replay plays what it holds\n";
    struct Case {
        const char* name;
        std::string text;
        std::string err;
        size_t commands;
        std::vector<int32_t> pads;  // the pad byte of every frame until the end
    } cases[] = {
        {"whole", header + "WAIT 2\nHOLD A\nWAIT 2\nEXIT 0\n", "", 4, {0, 0, 0x80}},
        {"killed after a HOLD", header + "WAIT 2\nHOLD A\n", no_exit, 3, {0, 0, 0x80}},
        {"killed in a line", header + "WAIT 2\nHOLD A\nHOLD B", cut + no_exit, 3, {0, 0, 0x80}},
        {"killed in a WAIT's number", header + "WAIT 2\nHOLD A\nWAIT 1", cut + no_exit, 3, {0, 0, 0x80}},
        {"killed in EXIT", header + "WAIT 2\nHOLD A\nEXIT 0", cut + no_exit, 3, {0, 0, 0x80}},
        {"only the header", header, no_exit, 1, {0, 0}},
        {"not a recording", "WAIT 2\nHOLD A\nHOLD B", "", 3, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_runtime_for_test();
        ASSERT_EQ(load(c.text), 1);
        std::string expected_err = c.err;
        for (size_t at; (at = expected_err.find("FILE")) != std::string::npos;) expected_err.replace(at, 4, file);
        EXPECT_EQ(err, expected_err);
        EXPECT_EQ(script_commands.size(), c.commands);
        Run r = run(10);
        EXPECT_EQ(r.pads, c.pads);
        EXPECT_EQ(script_exit_code(), 0);
    }
}

// Out-of-range values are refused with their line number, and the run cannot end in success.
TEST_F(Script, RefusedLinesNameTheirLineAndFailTheRun) {
    ASSERT_EQ(load("WAIT 2\nEXIT 256\nWAIT -3\nEXIT -1\nWAIT 99999999999\n"), 1);
    EXPECT_EQ(err, "[Script] Line 2 of " + file + ": EXIT code 256 is not 0-255\n"
                   "[Script] Line 3 of " + file + ": WAIT count -3 is not 0-2147483647\n"
                   "[Script] Line 4 of " + file + ": EXIT code -1 is not 0-255\n"
                   "[Script] Line 5 of " + file + ": WAIT count 99999999999 is not 0-2147483647\n");
    EXPECT_EQ(script_commands.size(), 1u);
    Run r = run(10);
    EXPECT_EQ(r.exit_frame, 1);
    EXPECT_EQ(script_exit_code(), 1);
    EXPECT_EQ(err, "[Script] 4 failure(s); exit status 1\n");
}

// A line longer than 255 characters is one line, refused with its number: its tail is never
// read as a command, not even when the line is a comment.
TEST_F(Script, ALineLongerThan255CharactersIsRefusedWhole) {
    std::string hidden_exit = "#" + std::string(254, 'x') + "EXIT 7";
    std::string long_log = "LOG " + std::string(300, 'y');
    std::string longest = "LOG " + std::string(251, 'z');  // 255 characters
    ASSERT_EQ(load("HOLD A\n" + hidden_exit + "\n" + long_log + "\r\n" + longest + "\r\nEXIT 3\n"), 1);
    EXPECT_EQ(err, "[Script] Line 2 of " + file + ": longer than 255 characters\n"
                   "[Script] Line 3 of " + file + ": longer than 255 characters\n");
    ASSERT_EQ(script_commands.size(), 3u);
    EXPECT_EQ(script_commands[1].kind, SCRIPT_LOG);
    EXPECT_EQ(script_commands[2].kind, SCRIPT_EXIT);
    Run r = run(5);
    EXPECT_EQ(r.exit_frame, 0);
    EXPECT_EQ(script_exit_code(), 3);  // not 7
}

// A file name is never cut to another file's name: a name longer than 127 characters is
// refused with its line, and the run fails.
TEST_F(Script, FileNamesLongerThan127CharactersAreRefused) {
    std::string name127 = std::string(123, 'n') + ".sav";
    std::string name128 = std::string(124, 'n') + ".sav";
    struct Case {
        std::string line;
        bool refused;
    } cases[] = {
        {"SAVE_STATE " + name127, false}, {"SAVE_STATE " + name128, true},
        {"LOAD_STATE " + name127, false}, {"LOAD_STATE " + name128, true},
        {"SCREENSHOT " + name127, false}, {"SCREENSHOT " + name128, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 12) + std::to_string(c.line.size()));
        reset_runtime_for_test();
        ASSERT_EQ(load("WAIT 1\n" + c.line + "\n"), 1);
        if (c.refused) {
            EXPECT_EQ(err, "[Script] Line 2 of " + file + ": path of 128 characters, more than 127: " +
                               std::string(40, 'n') + "...\n");
            EXPECT_EQ(script_commands.size(), 1u);
            EXPECT_EQ(script_state.failures, 1);
        } else {
            EXPECT_EQ(err, "");
            ASSERT_EQ(script_commands.size(), 2u);
            EXPECT_EQ(std::string(script_command_text(script_commands[1])), name127);
        }
    }
}

// A save or a load that fails makes the run's final status non-zero, as a failed assertion does.
TEST_F(Script, AFailedSaveOrLoadFailsTheRun) {
    std::vector<uint8_t> prg(8 * 0x4000);
    ASSERT_TRUE(mapper_init(prg.data(), 8, 1, 0));
    struct Case {
        std::string script;
        int32_t status;
    } cases[] = {
        {"SAVE_STATE " + dir.path("s.sav") + "\nLOAD_STATE " + dir.path("s.sav") + "\nEXIT 0\n", 0},
        {"SAVE_STATE " + dir.path("no/such/dir/s.sav") + "\nEXIT 0\n", 1},
        {"LOAD_STATE " + dir.path("missing.sav") + "\nEXIT 0\n", 1},
        {"LOAD_STATE " + dir.path("missing.sav") + "\nEXIT 5\n", 5},
        {"LOAD_STATE " + dir.path("missing.sav") + "\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        reset_runtime_for_test();
        ASSERT_TRUE(mapper_init(prg.data(), 8, 1, 0));
        ASSERT_EQ(load(c.script), 1);
        run(10);
        EXPECT_EQ(script_exit_code(), c.status) << err;
    }
}

// A script that cannot be read is no script; a FIFO is never waited on, and a file too large
// to be a script is not read.
TEST_F(Script, FilesThatAreNotRegularFilesAreRefusedAtOnce) {
    std::string fifo = dir.path("fifo.script");
    make_fifo(fifo);
    int32_t loaded = -1;
    begin_capture();
    EXPECT_TRUE(returns_promptly([&] { loaded = script_load(fifo.c_str()); }, fifo));
    end_capture();
    EXPECT_EQ(loaded, 0);
    EXPECT_EQ(err, "[Script] Cannot open: " + fifo + " (not a regular file)\n");

    struct Case {
        std::string path;
        std::string err;
    } cases[] = {
        {"/dev/null", "[Script] Cannot open: /dev/null (not a regular file)\n"},
        {dir.root().string(), "[Script] Cannot open: " + dir.root().string() + " (not a regular file)\n"},
        {dir.path("huge.script"), "[Script] Cannot open: " + dir.path("huge.script") +
                                      " (too large (1073741824 bytes))\n"},
    };
    make_sparse_file(dir.path("huge.script"), off_t(1) << 30);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        begin_capture();
        EXPECT_EQ(script_load(c.path.c_str()), 0);
        end_capture();
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(script_pad_override(), -1);
    }
}

// ---- Running ------------------------------------------------------------------------------

TEST_F(Script, WaitsAndHeldButtons) {
    struct Case {
        const char* script;
        std::vector<int32_t> pads;  // the pad byte of every frame up to the exit
    } cases[] = {
        // A HOLD reaches the game one frame after its step: Start is down for one frame.
        {"HOLD START\nWAIT 2\nRELEASE START\nWAIT 2\nEXIT\n", {0x00, 0x10, 0x00}},
        {"HOLD A\nWAIT 0\nWAIT 1\nRELEASE A\nHOLD B\nWAIT 3\nEXIT\n", {0x00, 0x40, 0x40}},
        {"WAIT 5\nEXIT\n", {0, 0, 0, 0, 0}},
        {"HOLD UP\nHOLD LEFT\nWAIT 2\nRELEASE UP\nWAIT 2\n", {0x00, 0x0A, 0x02}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        reset_runtime_for_test();
        ASSERT_EQ(load(c.script), 1);
        Run r = run(100);
        EXPECT_EQ(r.pads, c.pads);
        EXPECT_EQ(script_exit_code(), 0);
    }
    // The held byte stays in force after the end.
    EXPECT_EQ(script_pad_override(), 0x02);
}

TEST_F(Script, MessagesOfARun) {
    ASSERT_EQ(load("HOLD A\nHOLD B\nRELEASE A\nLOG hello there\nTURBO ON\nTRIGGER 10 20\nTRIGGER_OFF\n"
                   "TURBO off\nWAIT 2\nEXIT 4\nLOG never\n"),
              1);
    Run r = run(10);
    EXPECT_EQ(out,
              "[Script] HOLD 80 (held=80)\n"
              "[Script] HOLD 40 (held=C0)\n"
              "[Script] RELEASE 80 (held=40)\n"
              "[Script] hello there\n"
              "[Script] TURBO ON\n"
              "[Script] TRIGGER at (10,20)\n"
              "[Script] TRIGGER_OFF\n"
              "[Script] TURBO OFF\n"
              "[Script] EXIT 4 at frame 1\n");
    EXPECT_EQ(r.exit_frame, 1);
    EXPECT_EQ(script_exit_code(), 4);
    // After the exit nothing runs any more.
    begin_capture();
    script_step(2, work_ram);
    end_capture();
    EXPECT_EQ(out, "");
}

TEST_F(Script, TurboAndTriggerSetTheSharedFlags) {
    ASSERT_EQ(load("TURBO ON\nTRIGGER\nWAIT 2\nTURBO nope\nTRIGGER_OFF\n"), 1);
    begin_capture();
    script_step(0, work_ram);
    end_capture();
    EXPECT_EQ(turbo, 1);
    EXPECT_EQ(light_gun_trigger, 1);
    EXPECT_EQ(script_trigger_active(), 1);
    EXPECT_EQ(light_gun_aim_x, 128);
    EXPECT_EQ(light_gun_aim_y, 120);
    begin_capture();
    script_step(1, work_ram);
    end_capture();
    EXPECT_EQ(turbo, 0);
    EXPECT_EQ(light_gun_trigger, 0);
    EXPECT_EQ(script_trigger_active(), 0);
    EXPECT_EQ(out, "[Script] TURBO OFF\n[Script] TRIGGER_OFF\n[Script] Script complete at frame 1\n");
}

TEST_F(Script, WaitRam8IsSatisfiedInTheFrameTheByteArrives) {
    ASSERT_EQ(load("WAIT_RAM8 812 5A\nEXIT 0\n"), 1);
    Run r = run(100, [](uint64_t frame) {
        if (frame == 10) work_ram[0x012] = 0x5A;
    });
    EXPECT_EQ(r.exit_frame, 10);
    EXPECT_EQ(out, "[Script] WAIT_RAM8 $012==5A satisfied at frame 10\n[Script] EXIT 0 at frame 10\n");
    EXPECT_EQ(script_exit_code(), 0);
}

TEST_F(Script, WaitRam8TimesOutAndFailsTheRun) {
    ASSERT_EQ(load("WAIT 3\nWAIT_RAM8 20 01\nEXIT 0\n"), 1);
    Run r = run(5000);
    // Reached at frame 2; gives up when more than 1,800 frames have passed, and the next
    // command runs in the following frame.
    EXPECT_EQ(r.exit_frame, 2 + 1801 + 1);
    EXPECT_NE(err.find("[Script] WAIT_RAM8 $020==01 TIMEOUT (got 00)\n"), std::string::npos) << err;
    EXPECT_EQ(script_exit_code(), 1);
}

TEST_F(Script, FailedAssertionsMakeTheStatusNonZero) {
    struct Case {
        const char* script;
        int32_t status;
    } cases[] = {
        {"ASSERT_RAM8 10 05\n", 0},
        {"ASSERT_RAM8 10 06\n", 1},
        {"ASSERT_RAM8 10 06\nEXIT 0\n", 1},
        {"ASSERT_RAM8 10 06\nEXIT 3\n", 3},
        {"ASSERT_RAM8 10 05\nEXIT 7\n", 7},
        {"ASSERT_RAM8 10 06\nASSERT_RAM8 10 05\n", 1},  // a later success does not undo it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        reset_runtime_for_test();
        work_ram[0x10] = 5;
        ASSERT_EQ(load(c.script), 1);
        run(10);
        EXPECT_EQ(script_exit_code(), c.status);
    }
    reset_runtime_for_test();
    work_ram[0x10] = 5;
    ASSERT_EQ(load("ASSERT_RAM8 10 05\nASSERT_RAM8 10 06\n"), 1);
    run(10);
    EXPECT_EQ(out, "[Script] ASSERT OK: $010==05 \n[Script] Script complete at frame 0\n");
    EXPECT_EQ(err, "[Script] ASSERT FAIL: $010 expected 06 got 05 \n[Script] 1 failure(s); exit status 1\n");
}

TEST_F(Script, RamCommands) {
    for (int i = 0; i < 0x800; ++i) work_ram[i] = uint8_t(i);
    ASSERT_EQ(load("WRITE_RAM8 812 AB\nWRITE_SRAM8 3FFF CD\nDUMP_RAM 7F8 20\nEXIT\n"), 1);
    run(1);
    EXPECT_EQ(work_ram[0x012], 0xAB);
    EXPECT_EQ(cart_ram[0x1FFF], 0xCD);
    EXPECT_EQ(out,
              "[Script] WRITE_RAM8 $012=AB\n"
              "[Script] WRITE_SRAM8 $7FFF=CD\n"
              "[Script] DUMP_RAM $7F8-817:\n  $7F8: F8 F9 FA FB FC FD FE FF\n"
              "[Script] EXIT 0 at frame 0\n");

    ASSERT_EQ(load("DUMP_RAM 0 0\nEXIT\n"), 1);
    run(1);
    EXPECT_EQ(out.rfind("[Script] DUMP_RAM $000-0FF:\n  $000: 00 01 02", 0), 0u);
    EXPECT_NE(out.find("\n  $0F0: F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF\n[Script] EXIT"),
              std::string::npos);
}

// A file name with spaces is the whole rest of the line, never its first word.
TEST_F(Script, PathsWithSpacesNameTheWholeFile) {
    std::vector<uint8_t> prg(8 * 0x4000);
    ASSERT_TRUE(mapper_init(prg.data(), 8, 1, 0));
    TempDir work(true);
    ASSERT_EQ(load("SAVE_STATE my state.sav\nLOAD_STATE my state.sav\nEXIT 0\n"), 1);
    run(3);
    EXPECT_EQ(script_exit_code(), 0) << err;
    EXPECT_TRUE(fs::exists("my state.sav"));
    EXPECT_FALSE(fs::exists("my"));
}

TEST_F(Script, SaveAndLoadState) {
    std::vector<uint8_t> prg(8 * 0x4000);
    ASSERT_TRUE(mapper_init(prg.data(), 8, 1, 0));
    std::string state = dir.path("s.sav");
    ASSERT_EQ(load("WRITE_RAM8 0 11\nSAVE_STATE " + state + "\nWRITE_RAM8 0 22\nWAIT 2\nLOAD_STATE " +
                   state + "\nEXIT\n"),
              1);
    host_frame = 5;
    run(10, [](uint64_t frame) { host_frame = 5 + frame; });
    EXPECT_EQ(work_ram[0], 0x11);
    EXPECT_EQ(host_frame, 5u);
    EXPECT_NE(out.find("[Script] SAVE_STATE " + state + " at frame 0\n[SaveState] Saved to " + state +
                       " (frame 5)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[Script] LOAD_STATE " + state + " at frame 1\n[SaveState] Loaded from " + state +
                       " (frame 5)\n"),
              std::string::npos)
        << out;
}

// ---- Screenshots ----------------------------------------------------------------------------

TEST_F(Script, ScreenshotQueue) {
    ASSERT_EQ(load("SCREENSHOT\nWAIT 2\nSCREENSHOT\nWAIT 2\nSCREENSHOT shot.png\nWAIT 2\n"
                   "SCREENSHOT /abs/a.png\nWAIT 2\nSCREENSHOT \\\\share\\b.png\nWAIT 2\nSCREENSHOT D:c.png\n"),
              1);
    const char* expected[] = {"C:/temp/nes_script_001.png", "C:/temp/nes_script_002.png",
                              "C:/temp/shot.png",           "/abs/a.png",
                              "\\\\share\\b.png",          "D:c.png"};
    char path[256];
    for (uint64_t frame = 0; frame < 6; ++frame) {
        SCOPED_TRACE(frame);
        begin_capture();
        script_step(frame, work_ram);
        end_capture();
        ASSERT_EQ(script_take_screenshot(path, sizeof path), 1);
        EXPECT_STREQ(path, expected[frame]);
        EXPECT_EQ(script_take_screenshot(path, sizeof path), 0);  // handed out once
    }
    script_set_screenshot_prefix("run_");
    ASSERT_EQ(load("SCREENSHOT\n"), 1);
    begin_capture();
    script_step(0, work_ram);
    end_capture();
    EXPECT_EQ(out, "[Script] SCREENSHOT -> run_nes_script_003.png\n[Script] Script complete at frame 0\n");
}

// The number of an unnamed screenshot is read back from its file's final name, and only from a
// name that the number gives to the letter.
TEST_F(Script, AnUnnamedScreenshotsNumberIsReadBackFromItsName) {
    struct Case {
        const char* prefix;
        const char* name;
        int32_t number;  // 0: no unnamed screenshot's
    } cases[] = {
        {"", "nes_script_001.png", 1},
        {"", "nes_script_042.png", 42},
        {"", "nes_script_1000.png", 1000},
        {"", "nes_script_2147483647.png", 2147483647},
        {"", "nes_script_2147483648.png", 0},
        {"", "nes_script_01.png", 0},
        {"", "nes_script_0001.png", 0},
        {"", "nes_script_000.png", 0},
        {"", "nes_script_-01.png", 0},
        {"", "nes_script_001.PNG", 0},
        {"", "nes_script_001.png.bak", 0},
        {"", "nes_script_.png", 0},
        {"", "shot.png", 0},
        {"run_", "run_nes_script_002.png", 2},
        {"run_", "nes_script_002.png", 0},
        {"shots/run_", "run_nes_script_002.png", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + " " + c.name);
        script_set_screenshot_prefix(c.prefix);
        EXPECT_EQ(script_default_screenshot_number(c.name), c.number);
        if (c.number) {
            std::string name = script_default_screenshot_name(c.number);
            EXPECT_EQ(name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1), c.name);
        }
    }
    script_set_screenshot_prefix("");
}

// A state saved under "C:/temp/" gets its directories, as F6's quick save does: a recording
// replays in a directory that has none yet.
TEST_F(Script, AStateSavedUnderTempGetsItsDirectory) {
    TempDir work(true);
    std::vector<uint8_t> prg(8 * 0x4000);
    ASSERT_TRUE(mapper_init(prg.data(), 8, 1, 0));
    ASSERT_EQ(load("SAVE_STATE C:/temp/quicksave.sav\nEXIT\n"), 1);
    run(3);
    EXPECT_EQ(err, "");
    EXPECT_EQ(script_exit_code(), 0);
    EXPECT_EQ(fs::file_size(work.root() / "C:" / "temp" / "quicksave.sav"), uintmax_t(SAVE_STATE_FILE_SIZE));

    fs::remove_all(work.root() / "C:");
    write_text("C:", "");
    ASSERT_EQ(load("SAVE_STATE C:/temp/quicksave.sav\nEXIT\n"), 1);
    run(3);
    EXPECT_EQ(err, "[SaveState] Cannot create the directory of C:/temp/quicksave.sav\n"
                   "[Script] 1 failure(s); exit status 1\n");
    EXPECT_EQ(script_exit_code(), 1);
}

TEST_F(Script, ScreenshotDirectoryIsCreatedUnderTheWorkingDirectory) {
    TempDir work(true);
    EXPECT_EQ(prepare_temp_directory("C:/temp/nes_script_001.png"), 1);
    EXPECT_TRUE(fs::is_directory(work.root() / "C:" / "temp"));
    EXPECT_EQ(prepare_temp_directory("C:/temp/sub/deeper/x.png"), 1);
    EXPECT_TRUE(fs::is_directory(work.root() / "C:" / "temp" / "sub" / "deeper"));
    // Other paths are the script author's business: nothing is created for them.
    EXPECT_EQ(prepare_temp_directory("other/x.png"), 1);
    EXPECT_FALSE(fs::exists(work.root() / "other"));
    // A file in the way is reported.
    write_text("C:/temp/blocked", "");
    EXPECT_EQ(prepare_temp_directory("C:/temp/blocked/x.png"), 0);
}

}  // namespace

// Smoke mode's report, byte for byte, and the per-frame diagnostics: the host-frame count, the
// game-mode lines and dumps, and the value change log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "dispatch.h"
#include "hostile_files.h"
#include "host_frame.h"
#include "machine.h"
#include "render.h"
#include "smoke.h"
#include "stand_ins.h"
#include "temp_dir.h"
#include "value_log.h"

namespace {

// Both hooks reset the smoke counters, frame number and frame buffer, so each test begins at frame
// 0 with no misses.
class SmokeReport : public ::testing::Test {
protected:
    TempDir dir;
    void SetUp() override { reset_runtime_for_test(); }
    void TearDown() override { reset_runtime_for_test(); }

    // Runs smoke steps until the process ends, in a child process, and returns the report.
    std::string run_to_report(int32_t frames, int32_t interval) {
        smoke_frames = frames;
        smoke_interval = interval;
        std::string report = dir.path("report.json");
        smoke_output = report.c_str();
        EXPECT_EXIT(
            {
                for (;;) smoke_step(frame_buffer);
            },
            testing::ExitedWithCode(0), "");
        return read_text(report);
    }
};

// Misses are printed as four-digit uppercase hex addresses in the order stored; with three frames
// and interval 100, only frame 0 is hashed.
TEST_F(SmokeReport, ExactDocumentWithMissesAndOneHash) {
    // The hash covers the pixels as little-endian words: $11223344 is 44 33 22 11.
    frame_buffer[0] = 0x11223344;
    dispatch_miss_count = 5;
    miss_unique_count = 2;
    miss_unique_addrs[0] = 0x8123;
    miss_unique_addrs[1] = 0xC456;
    EXPECT_EQ(run_to_report(3, 100),
              "{\n"
              "  \"frames_run\": 3,\n"
              "  \"dispatch_miss_count\": 5,\n"
              "  \"dispatch_miss_unique\": 2,\n"
              "  \"dispatch_misses\": [\"$8123\", \"$C456\"],\n"
              "  \"frame_hashes\": {\n"
              "    \"0\": \"5f255a26\"\n"
              "  }\n"
              "}\n");
}

// Of frames 0 to 249, only 0, 100 and 200 fall on the interval of 100; their hashes match because
// the frame buffer never changes. Lists and objects with no misses are printed as [] and
// "dispatch_misses": [], with no blank inside.
TEST_F(SmokeReport, HashesAtTheIntervalAndAdjacentBracketsWithoutMisses) {
    EXPECT_EQ(run_to_report(250, 100),
              "{\n"
              "  \"frames_run\": 250,\n"
              "  \"dispatch_miss_count\": 0,\n"
              "  \"dispatch_miss_unique\": 0,\n"
              "  \"dispatch_misses\": [],\n"
              "  \"frame_hashes\": {\n"
              "    \"0\": \"644b46ed\",\n"
              "    \"100\": \"644b46ed\",\n"
              "    \"200\": \"644b46ed\"\n"
              "  }\n"
              "}\n");
}

// A loaded state may start the frame number anywhere: the run counts the frames it ran itself,
// reports that count, and hashes the frames whose numbers fall on the interval.
TEST_F(SmokeReport, ARunStartedLateCountsItsOwnFrames) {
    // Frames 101 to 150 contain no multiple of 100, so the hash object is empty.
    host_frame = 101;
    std::string report = run_to_report(50, 100);
    EXPECT_NE(report.find("  \"frames_run\": 50,\n"), std::string::npos) << report;
    EXPECT_NE(report.find("  \"frame_hashes\": {\n  }\n}\n"), std::string::npos) << report;

    reset_runtime_for_test();
    host_frame = 101;
    // Frames 101 to 203 include 200, the only hashed frame.
    report = run_to_report(103, 100);
    EXPECT_NE(report.find("  \"frames_run\": 103,\n"), std::string::npos) << report;
    EXPECT_NE(report.find("    \"200\": "), std::string::npos) << report;

    reset_runtime_for_test();
    host_frame = 0xFFFFFFF0ull;  // a state saved after a long session
    report = run_to_report(3, 100);
    EXPECT_NE(report.find("  \"frames_run\": 3,\n"), std::string::npos) << report;

    // A frame number past 2^31 once made the run last about 2^32 frames.
    reset_runtime_for_test();
    // Three frames from 0x7FFFFFFF must end the run well within 1000 steps; exit status 2 from the
    // child marks a run that kept going.
    host_frame = 0x7FFFFFFF;
    smoke_frames = 3;
    smoke_output = "/dev/null";
    EXPECT_EXIT(
        {
            for (int i = 0; i < 1000; ++i) smoke_step(frame_buffer);
            std::exit(2);  // still running
        },
        testing::ExitedWithCode(0), "");
}

// A report that cannot be written where it goes ends the run with status 1: on standard output
// (a full disk, here /dev/full) as in a file, and a report file cut short keeps the old one.
TEST_F(SmokeReport, AReportThatCannotBeWrittenIsAnError) {
    // With smoke_output left unset the report goes to standard output, which dup2 points at
    // /dev/full, where every write fails with "No space left on device".
    smoke_frames = 1;
    EXPECT_EXIT(
        {
            int full = open("/dev/full", O_WRONLY);
            dup2(full, STDOUT_FILENO);
            smoke_step(frame_buffer);
        },
        testing::ExitedWithCode(1),
        "\\[Smoke\\] Failed to write the report to standard output \\(No space left on device\\)");

    std::string report = dir.path("report.json");
    write_text(report, "the previous report\n");
    smoke_output = report.c_str();
    // The report is longer than the 100-byte limit, so the write fails with "File too large" and
    // the child ends with status 1, while the previous report file stays as it was.
    EXPECT_EXIT(
        {
            FileSizeLimit limit(100);
            smoke_step(frame_buffer);
        },
        testing::ExitedWithCode(1), "\\[Smoke\\] Failed to write the report to .*report.json \\(File too large\\)");
    EXPECT_EQ(read_text(report), "the previous report\n");
}

// smoke_open_output returns 0 when the file cannot be opened, and the message starts with the
// fixed prefix followed by the reason; rfind at position 0 checks only that prefix.
TEST_F(SmokeReport, AReportFileThatCannotBeOpenedIsAnError) {
    smoke_output = "/nonexistent-directory/report.json";
    testing::internal::CaptureStderr();
    EXPECT_EQ(smoke_open_output(), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("[Smoke] Cannot open /nonexistent-directory/report.json for the report: ", 0), 0u) << err;
    smoke_frames = 1;
    // A run whose report cannot be opened ends with status 1 when its one frame is done.
    EXPECT_EXIT(smoke_step(frame_buffer), testing::ExitedWithCode(1), "Cannot open");
}

// ---- Frame diagnostics ----------------------------------------------------------------------

std::string printed(const std::function<void()>& action) {
    // Captures whatever the action prints to standard output and returns it as a string.
    testing::internal::CaptureStdout();
    action();
    return testing::internal::GetCapturedStdout();
}

class FrameDiagnostics : public ::testing::Test {
protected:
    void SetUp() override { reset_runtime_for_test(); }
    void TearDown() override { reset_runtime_for_test(); }
};

// The mode line reads work_ram[$12] as the mode and work_ram[$13] as the sub-mode, and is printed
// on the first call and whenever either changes; frames 1 and 4 change nothing and print nothing.
TEST_F(FrameDiagnostics, ModeLineOnTheFirstFrameAndOnChanges) {
    EXPECT_EQ(printed([] { frame_debug_prints(0); }), "[Mode] frame=0 mode=$00 sub=$00\n");
    EXPECT_EQ(printed([] { frame_debug_prints(1); }), "");
    work_ram[0x13] = 2;
    EXPECT_EQ(printed([] { frame_debug_prints(2); }), "[Mode] frame=2 mode=$00 sub=$02\n");
    work_ram[0x12] = 3;
    EXPECT_EQ(printed([] { frame_debug_prints(3); }), "[Mode] frame=3 mode=$03 sub=$02\n");
    EXPECT_EQ(printed([] { frame_debug_prints(4); }), "");
}

// Only slots with some nonzero byte are listed: slot 2 by its type, x, y and state, and slot 5 by
// its meta alone. The dump's Sub is read from work_ram[$11] (4), not from $13 (1) as in the mode
// line.
TEST_F(FrameDiagnostics, ModeSevenDumpsSlotsAndSprites) {
    work_ram[0x12] = 7;
    work_ram[0x13] = 1;
    work_ram[0x11] = 4;
    work_ram[0x034F + 2] = 0x21;  // slot 2: type
    work_ram[0x0070 + 2] = 0x40;
    work_ram[0x0084 + 2] = 0x50;
    work_ram[0x00AC + 2] = 0x03;
    work_ram[0x0405 + 5] = 0x09;  // slot 5: only meta
    work_ram[0x051E] = 0xAA, work_ram[0x051F] = 0xBB, work_ram[0xEB] = 0x1C;
    for (int i = 0; i < 8; ++i) {
        work_ram[0x200 + 4 * i] = uint8_t(10 + i);
        work_ram[0x201 + 4 * i] = uint8_t(0xA0 + i);
        work_ram[0x203 + 4 * i] = uint8_t(100 + i);
    }
    // Frame 119 takes the mode line for the first frame, so the output at frame 120 is the dump
    // alone.
    frame_debug_prints(119);  // the mode line
    // The OAM line takes eight 4-byte entries from $200, printing byte 0 as y in decimal, byte 1
    // as the tile in hex and byte 3 as x in decimal.
    EXPECT_EQ(printed([] { frame_debug_prints(120); }),
              "[Ent] frame=120 entity slots:\n"
              "  slot2 type=$21 x=$40 y=$50 st=$03 meta=$00 uninit=$00\n"
              "  slot5 type=$00 x=$00 y=$00 st=$00 meta=$09 uninit=$00\n"
              "  GameMode=$07 Sub=$04\n"
              "  $051E=$AA $051F=$BB $EB=$1C\n"
              "[OAM] f=120: [0]y=10 t=A0 x=100 [1]y=11 t=A1 x=101 [2]y=12 t=A2 x=102 "
              "[3]y=13 t=A3 x=103 [4]y=14 t=A4 x=104 [5]y=15 t=A5 x=105 [6]y=16 t=A6 x=106 "
              "[7]y=17 t=A7 x=107 \n");
    EXPECT_EQ(printed([] { frame_debug_prints(180); }).rfind("[Ent] frame=180", 0), 0u);  // no [OAM]
    EXPECT_EQ(printed([] { frame_debug_prints(181); }), "");
    work_ram[0x12] = 4;
    // Changing the mode from 7 to 4 brings back the mode line, with sub still taken from $13.
    EXPECT_EQ(printed([] { frame_debug_prints(240); }), "[Mode] frame=240 mode=$04 sub=$01\n");
}

// Mode $0B reports its ending once: entering at sub-mode 0 prints only the mode line, sub-mode 3
// sets mode_0b_running, and returning to 0 prints the dump and clears the flag.
TEST_F(FrameDiagnostics, ModeElevenEndingDumpsOnce) {
    work_ram[0x12] = 0x0B;
    work_ram[0x13] = 0;
    // Entered at sub-mode 0: nothing to report yet.
    EXPECT_EQ(printed([] { frame_debug_prints(1); }), "[Mode] frame=1 mode=$0B sub=$00\n");
    work_ram[0x13] = 3;
    frame_debug_prints(2);
    EXPECT_EQ(frame_debug.mode_0b_running, 1);
    work_ram[0x13] = 0;
    EXPECT_EQ(printed([] { frame_debug_prints(3); }),
              "[Mode] frame=3 mode=$0B sub=$00\n[0B-done] frame=3 entity slots:\n  GameMode=$0B Sub=$00\n");
    EXPECT_EQ(frame_debug.mode_0b_running, 0);
}

// Each call raises vblank_callback_count, but a line is printed only with debug_windows set;
// worked counts: 1 prints nothing with the windows off, 2 prints, 101 does not, and 120 does.
TEST_F(FrameDiagnostics, CallCountPrintsOnlyWithDebugWindows) {
    host_frame = 7;
    EXPECT_EQ(printed(vblank_callback_step), "");
    EXPECT_EQ(vblank_callback_count, 1u);
    debug_windows = 1;
    EXPECT_EQ(printed(vblank_callback_step), "[VBlank] callback #2 frame=7\n");
    vblank_callback_count = 100;
    EXPECT_EQ(printed(vblank_callback_step), "");  // 101: past the first hundred, not a multiple of 60
    vblank_callback_count = 119;
    EXPECT_EQ(printed(vblank_callback_step), "[VBlank] callback #120 frame=7\n");
}

// A label prints when first seen and when its value changes, with the value in uppercase hex;
// repeating the same value prints nothing.
TEST_F(FrameDiagnostics, ValueLogPrintsNewLabelsAndChanges) {
    EXPECT_EQ(printed([] { log_value("NMI_enable", 1); }), "[LOG] NMI_enable = 0x1\n");
    EXPECT_EQ(printed([] { log_value("NMI_enable", 1); }), "");
    EXPECT_EQ(printed([] { log_value("NMI_enable", 0); }), "[LOG] NMI_enable = 0x0\n");
    EXPECT_EQ(printed([] { log_value("$46_mode", 255); }), "[LOG] $46_mode = 0xFF\n");
    // Labels are told apart by their first 31 characters.
    std::string long_a = std::string(31, 'L') + "a", long_b = std::string(31, 'L') + "b";
    EXPECT_EQ(printed([&] { log_value(long_a.c_str(), 5); }), "[LOG] " + long_a + " = 0x5\n");
    EXPECT_EQ(printed([&] { log_value(long_b.c_str(), 5); }), "");
    // Labels 3 to 63 are 61 new ones; with NMI_enable, $46_mode and the long label that fills the
    // table at 64.
    for (int i = 3; i < 64; ++i) log_value(("label" + std::to_string(i)).c_str(), i);
    EXPECT_EQ(value_log.count, 64);
    // A 65th label is neither stored nor printed, even when its value later changes, while labels
    // already stored keep logging changes.
    EXPECT_EQ(printed([] { log_value("the 65th", 1); }), "");
    EXPECT_EQ(printed([] { log_value("the 65th", 2); }), "");
    EXPECT_EQ(printed([] { log_value("label63", 1); }), "[LOG] label63 = 0x1\n");
}

}  // namespace

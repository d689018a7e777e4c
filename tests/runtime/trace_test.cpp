// The trace stack, the BRK policies and the watchdog.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cycles.h"
#include "dispatch.h"
#include "host_frame.h"
#include "machine.h"
#include "mapper.h"
#include "ppu.h"
#include "stand_ins.h"
#include "trace.h"

namespace {

class Trace : public ::testing::Test {
protected:
    void SetUp() override { reset_runtime_for_test(); }
};

TEST_F(Trace, SeventeenNestedEntersKeepSixteen) {
    static const char* labels[17] = {"l0", "l1", "l2",  "l3",  "l4",  "l5",  "l6",  "l7", "l8",
                                     "l9", "l10", "l11", "l12", "l13", "l14", "l15", "l16"};
    for (const char* label : labels) trace_enter(label);
    EXPECT_EQ(trace_depth, 16);
    EXPECT_STREQ(trace_name, "l16");
    EXPECT_STREQ(trace_return(), "l14");  // the 16th entry is what was lost
    EXPECT_EQ(trace_depth, 15);
}

TEST_F(Trace, ReturnOnEmptyStackStaysAtZero) {
    EXPECT_STREQ(trace_return(), "(none)");
    EXPECT_EQ(trace_depth, 0);
    trace_enter("func_E484");
    EXPECT_STREQ(trace_return(), "(none)");
    EXPECT_STREQ(trace_return(), "(none)");  // an entry stub's second return
    EXPECT_EQ(trace_depth, 0);
}

TEST_F(Trace, ReturnNamesTheCaller) {
    trace_enter("func_E484");
    trace_enter("func_9825_b0");
    EXPECT_STREQ(trace_return(), "func_E484");
}

TEST_F(Trace, BrkIsReportedOncePerAddressAndBank) {
    testing::internal::CaptureStdout();
    brk_policy(0xFFF2);
    brk_policy(0xFFF2);
    prg_bank = 3;
    brk_policy(0xFFF2);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "[BRK] executed at $FFF2 bank=0 (frame 0) \xE2\x80\x94 BRK is silently skipped under "
              "DIAG; consider real implementation if this site matters.\n"
              "[BRK] executed at $FFF2 bank=3 (frame 0) \xE2\x80\x94 BRK is silently skipped under "
              "DIAG; consider real implementation if this site matters.\n");
}

std::vector<std::string> trapped;

TEST_F(Trace, TrapPolicyPrintsAndHandsTheMessageToTheHook) {
    trapped.clear();
    trap_hook_observer = [](const char* message) { trapped.emplace_back(message); };
    brk_policy_setting = BRK_TRAP;
    prg_bank = 7;
    testing::internal::CaptureStdout();
    brk_policy(0xFFF2);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[BRK] executed at $FFF2 bank=7"),
              std::string::npos);
    ASSERT_EQ(trapped.size(), 1u);
    EXPECT_EQ(trapped[0], "BRK at $FFF2 (bank=7)");
}

TEST_F(Trace, FatalPolicyExitsWithStatusOne) {
    brk_policy_setting = BRK_FATAL;
    prg_bank = 2;
    host_frame = 44;
    EXPECT_EXIT(brk_policy(0x8123), testing::ExitedWithCode(1),
                "\\[runtime\\] FATAL: BRK at \\$8123 \\(bank=2, frame=44\\)\\. Policy=fatal\\.");
}

// ---- Watchdog --------------------------------------------------------------------------

clock_t fake_now;
clock_t fake_clock() { return fake_now; }

class Watchdog : public Trace {
protected:
    void SetUp() override {
        Trace::SetUp();
        watchdog_clock = fake_clock;
        watchdog_baseline = 0;
        watchdog_last_frame = ~uint64_t(0);
        fake_now = 0;
    }
    void TearDown() override { watchdog_clock = std::clock; }

    // A poll that reads the clock: the 1,024th since the last reading.
    std::string poll() {
        testing::internal::CaptureStderr();
        watchdog_polls_left = 1;
        loop_poll();
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(Watchdog, ChargesOneCycle) {
    poll();
    EXPECT_EQ(frame_cycles, 1u);
}

TEST_F(Watchdog, ReportsAfterTenSecondsWithStackAndRegisters) {
    fake_now = 10000000;  // exactly 10 s: not more
    EXPECT_EQ(poll(), "");
    trace_enter("func_E484");
    trace_enter("func_9825_b0");
    cpu.a = 0x12, cpu.x = 0x34, cpu.y = 0x56, cpu.s = 0xF7;
    prg_bank = 5;
    host_frame = 9;
    fake_now = 10500000;
    EXPECT_EQ(poll(),
              "\n=== WATCHDOG: Frame 9 exceeded 10.5s ===\n"
              "Call stack (most recent first):\n"
              "  [1] func_9825_b0\n"
              "  [0] func_E484\n"
              "CPU: A=12 X=34 Y=56 S=F7 bank=5\n"
              "=== Continuing (forced VBlank trigger) ===\n\n");
    EXPECT_EQ(watchdog_baseline, 10500000);
}

TEST_F(Watchdog, ReportsAFrameOnlyOnce) {
    fake_now = 20000000;
    EXPECT_NE(poll(), "");
    fake_now = 40000000;
    EXPECT_EQ(poll(), "");  // same frame, baseline not renewed
    EXPECT_EQ(watchdog_baseline, 20000000);
    host_frame = 1;
    EXPECT_NE(poll(), "");
}

// Whatever ran before the game (the launcher, loading the ROM) may have used much processor
// time: the game's first frame is measured from the game's start.
TEST_F(Watchdog, TheFirstFrameIsMeasuredFromTheGamesStart) {
    struct LeftTheGame {};
    fake_now = 80000000;  // 80 s of processor time before the game begins
    std::string reports;
    stand_in_actions["func_FF50"] = [&] {
        reports += poll();
        fake_now += 9000000;
        reports += poll();
        throw LeftTheGame{};  // the reset code never returns; the test leaves it this way
    };
    EXPECT_THROW(start_game(), LeftTheGame);
    EXPECT_EQ(reports, "");
    fake_now += 1000001;  // the first frame has now run more than 10 s
    EXPECT_NE(poll().find("=== WATCHDOG: Frame 0 exceeded 10.0s ==="), std::string::npos);
}

// Normal play: frames keep coming, so the baseline is renewed and nothing is reported even
// after much more than ten seconds of processor time in all.
TEST_F(Watchdog, NoReportWhileFramesKeepComing) {
    ppu_write_register(0x2000, 0x80);
    stand_in_actions["func_E484"] = stand_in_rti;
    std::string reports;
    for (int frame = 0; frame < 100; ++frame) {
        fake_now += 500000;  // half a second per frame
        cpu_add_cycles(29781);
        reports += poll();
    }
    EXPECT_EQ(host_frame, 100u);
    EXPECT_EQ(reports, "");

    fake_now += 10000001;  // then one frame that really runs too long
    EXPECT_NE(poll().find("=== WATCHDOG: Frame 100 exceeded 10.0s ==="), std::string::npos);
}

// Every poll takes 1 us of processor time. Frames that keep coming read the clock only through
// the polls, at most once in any 1,024 of them; then one frame never ends, and the report
// still comes within about two milliseconds (2 x 1,024 polls) after it has run 10 s: its start
// is the first reading after it began, the report the first reading after the 10 s.
int64_t polls_made;
std::vector<int64_t> clock_reads;  // the poll count at each reading
clock_t clock_of_polls() {
    clock_reads.push_back(polls_made);
    return clock_t(polls_made);
}

TEST_F(Watchdog, ReadsTheClockOnceIn1024PollsAndStillReportsALongFrame) {
    polls_made = 0;
    clock_reads.clear();
    watchdog_clock = clock_of_polls;
    ppu_write_register(0x2000, 0x80);
    stand_in_actions["func_E484"] = stand_in_rti;
    turbo = 1;  // no pacing between the host frames
    for (int frame = 0; frame < 50; ++frame) {
        cpu_add_cycles(29781);  // a host frame
        for (int k = 0; k < 300; ++k, ++polls_made) loop_poll();
    }
    ASSERT_EQ(host_frame, 50u);
    EXPECT_LE(clock_reads.size(), size_t(50 * 300 / 1024 + 1));

    int64_t frame_start = polls_made;
    cpu_add_cycles(29781);
    ppu_write_register(0x2000, 0x00);  // no NMI: frame 51 never ends
    testing::internal::CaptureStderr();
    while (watchdog_last_frame != host_frame && polls_made < frame_start + 11000000) {
        ++polls_made;
        loop_poll();
    }
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_GT(polls_made - frame_start, 10000000);         // not before the frame ran 10 s
    EXPECT_LE(polls_made - frame_start, 10000000 + 2048);  // and soon after
    EXPECT_EQ(report.rfind("\n=== WATCHDOG: Frame 51 exceeded 10.0s ===\n", 0), 0u) << report;

    // The readings lie at least 1,024 polls apart, but for the report's new baseline, which
    // is read right after the reading that found the 10 s up.
    ASSERT_GE(clock_reads.size(), 2u);
    EXPECT_EQ(clock_reads.back(), clock_reads[clock_reads.size() - 2]);
    for (size_t i = 1; i + 1 < clock_reads.size(); ++i)
        ASSERT_GE(clock_reads[i] - clock_reads[i - 1], 1024) << "readings " << i - 1 << " and " << i;
}

}  // namespace

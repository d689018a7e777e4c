// The coroutine scheduler: the reset code's TXS, channels, yields and the event ring.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "coroutine.h"
#include "cycles.h"
#include "dispatch.h"
#include "machine.h"
#include "ppu.h"
#include "stand_ins.h"

namespace {

class Coroutines : public ::testing::Test {
protected:
    void SetUp() override { reset_runtime_for_test(); }
};

// Runs every scenario in one test: the scheduler's state lives for the whole process.
TEST_F(Coroutines, ResetCodeTxsOnlyActivatesTheScheduler) {
    std::memset(work_ram, 0x5A, sizeof work_ram);
    cpu.s = 0xFF;
    frame_cycles = 1234;
    coroutine_on_txs();
    EXPECT_EQ(coroutine_scheduler_active(), 1);
    EXPECT_EQ(frame_cycles, 1234u);
    EXPECT_EQ(cpu.s, 0xFF);
    EXPECT_EQ(work_ram[0x1FF], 0x5A);
    EXPECT_EQ(vblank_depth, 0);
}

// The game restarts by calling its reset code from its NMI handler. Without a fresh
// vertical-blank state every later frame would be a forced one that runs no NMI.
TEST_F(Coroutines, RestartFromTheNmiHandlerKeepsFramesComing) {
    ppu.ctrl = 0x80;
    int nmi_runs = 0;
    bool restarted = false;
    stand_in_actions["func_E484"] = [&] {
        ++nmi_runs;
        if (!restarted) {
            restarted = true;
            // The reset code: LDX #$FF, TXS, then its idle loop, which only charges cycles.
            cpu.s = 0xFF;
            coroutine_on_txs();
            EXPECT_EQ(vblank_depth, 0);
            for (int i = 0; i < 3 * 29781 / 2; ++i) cpu_add_cycles(2);
            return;  // (a real idle loop never returns; the test stops here)
        }
        stand_in_rti();
    };
    cpu_add_cycles(29781);
    EXPECT_EQ(nmi_runs, 1 + 3);  // the restart's frames each ran the NMI
}

TEST_F(Coroutines, BadChannelsAreReported) {
    testing::internal::CaptureStderr();
    coroutine_resume(4);
    coroutine_start(-1, 0x8000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[coroutine] resume: bad channel 4\n[coroutine] start: bad channel -1\n");
    EXPECT_EQ(coroutine_channel_live(4), 0);
}

TEST_F(Coroutines, ChannelRunsToItsEndAndIsFreed) {
    int32_t channel_seen = -2;
    stand_in_actions["func_C040"] = [&] { channel_seen = coroutine_current_channel(); };
    coroutine_start(2, 0xC040);
    EXPECT_EQ(channel_seen, 2);
    EXPECT_EQ(coroutine_channel_live(2), 0);
    EXPECT_EQ(stand_in_calls, std::vector<std::string>{"func_C040"});
}

TEST_F(Coroutines, YieldAndResume) {
    coroutine_on_txs();  // make the scheduler active
    std::vector<std::string> steps;
    stand_in_actions["func_C000"] = [&] {
        steps.push_back("first half");
        cpu.s = 0xF0;
        coroutine_yield();
        steps.push_back("second half");
    };
    coroutine_start(1, 0xC000);
    EXPECT_EQ(steps, std::vector<std::string>{"first half"});
    EXPECT_EQ(coroutine_channel_live(1), 1);

    cpu.s = 0xF3;  // not the expected $F4
    testing::internal::CaptureStdout();
    coroutine_resume(1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(steps, (std::vector<std::string>{"first half", "second half"}));
    EXPECT_EQ(out, "[coroutine] YIELD S MISMATCH: before=$F0 after=$F3 expected=$F4 f=0\n");
    EXPECT_EQ(coroutine_channel_live(1), 0);

    uint32_t yields, resumes, starts;
    coroutine_stats(&yields, &resumes, &starts, nullptr, nullptr);
    EXPECT_GE(yields, 1u);
    EXPECT_GE(resumes, 1u);
    EXPECT_GE(starts, 1u);
}

// A yield with no channel running (none started, one that has finished, or a channel number
// that names none) has nothing to return to: it is reported and changes nothing.
TEST_F(Coroutines, YieldOutsideEveryChannelIsReportedAndChangesNothing) {
    coroutine_on_txs();  // make the scheduler active
    coroutine_start(2, 0xC001);  // runs to its end: channel 2 stays current but not live
    for (int32_t channel : {-1, 2, 4, 7}) {
        SCOPED_TRACE(channel);
        coroutine_set_channel(channel);
        uint32_t yields_before, yields_after;
        int32_t count_before, next_before, count_after, next_after;
        coroutine_stats(&yields_before, nullptr, nullptr, nullptr, nullptr);
        coroutine_event_ring_state(&count_before, &next_before);
        testing::internal::CaptureStderr();
        coroutine_yield();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[coroutine] yield: no channel is running\n");
        coroutine_stats(&yields_after, nullptr, nullptr, nullptr, nullptr);
        coroutine_event_ring_state(&count_after, &next_after);
        EXPECT_EQ(yields_after, yields_before);
        EXPECT_EQ(next_after, next_before);
        EXPECT_EQ(coroutine_current_channel(), channel);
        EXPECT_EQ(coroutine_channel_live(2), 0);
    }
    coroutine_set_channel(-1);
}

TEST_F(Coroutines, TxsInsideAChannelYieldsAndTheNextTxsClearsEverything) {
    stand_in_actions["func_C006"] = [] {
        coroutine_on_txs();  // a TXS inside the channel gives control back
        ADD_FAILURE() << "a channel yielded at TXS is never resumed here";
    };
    vblank_depth = 2;
    vblank_pending = 1;
    coroutine_start(3, 0xC006);
    EXPECT_EQ(coroutine_yielded(), 1);
    EXPECT_EQ(coroutine_channel_live(3), 1);
    coroutine_on_txs();
    EXPECT_EQ(coroutine_yielded(), 0);
    EXPECT_EQ(coroutine_channel_live(3), 0);
    EXPECT_EQ(coroutine_current_channel(), -1);
    EXPECT_EQ(vblank_depth, 0);
    EXPECT_EQ(vblank_pending, 0);
}

// A channel's routine nests its dispatched calls on the channel's own stack: a loop of two
// translations that ends runs there to its end, one that never ends ends the run with the
// dispatcher's report before it runs past the channel's stack.
TEST_F(Coroutines, DispatchedCallsNestOnTheChannelsStack) {
    static int passes_left;
    stand_in_actions["func_8006_b5"] = [] {
        if (passes_left < 0 || passes_left-- > 0) dispatch_call(0x87C6);
    };
    stand_in_actions["func_87C6_b5"] = [] { dispatch_call(0x8006); };
    prg_bank = 5;
    passes_left = 200;
    coroutine_start(1, 0x8006);
    EXPECT_EQ(dispatch_nesting_max, 401);
    EXPECT_EQ(dispatch_nesting, 0);
    EXPECT_EQ(coroutine_channel_live(1), 0);

    std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            passes_left = -1;
            coroutine_start(1, 0x8006);
        },
        testing::ExitedWithCode(1),
        "\\[Dispatch\\] NESTING: \\$(8006|87C6) \\(bank 5\\) not called: [0-9]+ dispatched calls in "
        "progress hold [0-9]+ bytes of native stack, and this thread may use 786432 ");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST_F(Coroutines, EventCountStopsAtSixtyFourWhileTheIndexWraps) {
    for (int i = 0; i < 70; ++i) coroutine_start(0, 0xC001);
    int32_t count, next;
    coroutine_event_ring_state(&count, &next);
    EXPECT_EQ(count, 64);
    const CoroutineEvent* ring = coroutine_event_ring();
    EXPECT_EQ(ring[(next + 63) % 64].entry, 0xC001);
    EXPECT_EQ(ring[(next + 63) % 64].kind, COROUTINE_START);
}

}  // namespace

// The cycle counter's frame trigger, deferred and forced frames, and the interrupt entries.
#include <gtest/gtest.h>

#include "cycles.h"
#include "host_frame.h"
#include "machine.h"
#include "ppu.h"
#include "stand_ins.h"
#include "trace.h"

namespace {

class CycleCounter : public ::testing::Test {
protected:
    void SetUp() override { reset_runtime_for_test(); }

    int nmi_runs() const {
        int count = 0;
        for (const auto& label : stand_in_calls) count += label == "func_E484";
        return count;
    }
};

TEST_F(CycleCounter, FrameStartsOnlyAfterTheBudgetIsExceeded) {
    ppu.ctrl = 0x80;
    stand_in_actions["func_E484"] = stand_in_rti;
    cpu_add_cycles(29780);
    EXPECT_EQ(frame_cycles, 29780u);
    EXPECT_EQ(nmi_runs(), 0);
    EXPECT_EQ(host_frame, 0u);

    cpu_add_cycles(3);  // the excess is dropped, not carried into the new frame
    EXPECT_EQ(frame_cycles, 6u);  // only the handler's RTI, charged in the new frame
    EXPECT_EQ(nmi_runs(), 1);
    EXPECT_EQ(host_frame, 1u);
    EXPECT_EQ(vblank_depth, 0);
    EXPECT_EQ(take_vblank_trigger_count(), 1u);
}

TEST_F(CycleCounter, ZeroAndNegativeChargesCountOneCycle) {
    cpu_add_cycles(0);
    cpu_add_cycles(-5);
    EXPECT_EQ(frame_cycles, 2u);
    EXPECT_EQ(take_total_cycles(), 2u);
    EXPECT_EQ(take_cycle_call_count(), 2u);
    EXPECT_EQ(take_total_cycles(), 0u);  // read-and-clear
}

TEST_F(CycleCounter, NmiOffStillStartsTheVerticalBlankButRunsNoHostFrame) {
    ppu.ctrl = 0x00;
    ppu.status = 0x60;  // sprite-0 hit set, bit 5 set
    ppu.scroll_x = 9;
    ppu.scroll_y = 7;
    ppu.poll_count = 2;
    ppu.split_seen = 1;
    cpu_add_cycles(29781);
    EXPECT_EQ(ppu.status, 0xA0);  // vblank set, sprite-0 cleared, bit 5 kept
    EXPECT_EQ(ppu.scroll_x, 0);
    EXPECT_EQ(ppu.scroll_y, 0);
    EXPECT_EQ(ppu.poll_count, 0);
    EXPECT_EQ(ppu.split_seen, 0);
    EXPECT_EQ(nmi_runs(), 0);
    EXPECT_EQ(host_frame, 0u);
    EXPECT_EQ(vblank_depth, 0);
    EXPECT_EQ(work_ram[0x1A], 0);  // only a forced frame marks the overrun
}

TEST_F(CycleCounter, SplitCaptureTakesTheControlBitsAtFrameStart) {
    ppu.ctrl = 0x3F;
    ppu.split_scroll_x = 5;
    ppu.split_scroll_y = 6;
    cpu_add_cycles(29781);
    EXPECT_EQ(ppu.split_ctrl, 0x38);
    EXPECT_EQ(ppu.split_scroll_x, 0);
    EXPECT_EQ(ppu.split_scroll_y, 0);
}

// A handler that takes longer than a frame: at depth 2 the next frame is deferred, then forced
// at 44,672 cycles with depth 3, where the host frame runs no NMI and marks the overrun.
TEST_F(CycleCounter, LongNmiHandlerDefersThenForcesAFrameWithoutNmi) {
    ppu.ctrl = 0x80;
    int depth_seen_in_nmi = -1;
    bool pending_after_budget = false;
    stand_in_actions["func_E484"] = [&] {
        if (nmi_runs() > 1) return;  // the forced frame must not run the handler again
        depth_seen_in_nmi = vblank_depth;
        cpu_add_cycles(29781);
        pending_after_budget = vblank_pending == 1;
        EXPECT_EQ(work_ram[0x1A], 0);
        cpu_add_cycles(44672 - 29781 - 1);
        EXPECT_EQ(work_ram[0x1A], 0);  // one cycle short of the threshold
        cpu_add_cycles(1);
        stand_in_rti();
    };
    cpu_add_cycles(29781);
    EXPECT_EQ(depth_seen_in_nmi, 2);
    EXPECT_TRUE(pending_after_budget);
    EXPECT_EQ(nmi_runs(), 1);
    EXPECT_EQ(work_ram[0x1A], 1);
    EXPECT_EQ(work_ram[0x20], 1);
    EXPECT_EQ(host_frame, 1u);  // the forced frame did not count
    EXPECT_EQ(vblank_depth, 0);
    EXPECT_EQ(vblank_pending, 0);
    EXPECT_EQ(take_vblank_overrun_stats(), 1u);  // one forced frame, NMI on
}

TEST_F(CycleCounter, DeferralAtDepthOneForcesAFrameAtDepthTwo) {
    vblank_depth = 1;
    ppu.ctrl = 0x80;
    int depth_in_nmi = -1;
    stand_in_actions["func_E484"] = [&] {
        depth_in_nmi = vblank_depth;
        stand_in_rti();
    };
    cpu_add_cycles(29781);
    EXPECT_EQ(vblank_pending, 1);
    EXPECT_EQ(nmi_runs(), 0);
    cpu_add_cycles(44672 - 29781);
    // Depth 2 inside the frame start: the host frame counts it as a frame forced during the NMI.
    EXPECT_EQ(nmi_runs(), 0);
    EXPECT_EQ(work_ram[0x1A], 1);
    EXPECT_EQ(work_ram[0x20], 1);
    EXPECT_EQ(vblank_depth, 1);
    EXPECT_EQ(depth_in_nmi, -1);
}

TEST_F(CycleCounter, ForcedFrameWithNmiOffMarksTheGameAndCountsIt) {
    vblank_depth = 2;
    ppu.ctrl = 0x00;
    cpu_add_cycles(44672);
    EXPECT_EQ(work_ram[0x1A], 1);
    EXPECT_EQ(work_ram[0x20], 0);
    EXPECT_EQ(vblank_depth, 2);
    EXPECT_EQ(take_vblank_overrun_stats(), (1u << 24) | 1u);
}

TEST_F(CycleCounter, OverrunAtDepthThreeOnlyCounts) {
    vblank_depth = 3;
    ppu.ctrl = 0x80;
    cpu_add_cycles(50000);
    cpu_add_cycles(1);
    EXPECT_EQ(frame_cycles, 50001u);  // keeps growing
    EXPECT_EQ(nmi_runs(), 0);
    EXPECT_EQ(take_vblank_overrun_stats(), 2u << 16);
}

TEST_F(CycleCounter, PendingFrameRunsOnRequest) {
    vblank_depth = 1;
    ppu.ctrl = 0x00;
    cpu_add_cycles(29781);
    ASSERT_EQ(vblank_pending, 1);
    cpu_run_pending_vblank();
    EXPECT_EQ(vblank_pending, 0);
    EXPECT_EQ(frame_cycles, 0u);
    EXPECT_EQ(vblank_depth, 1);
    EXPECT_EQ(work_ram[0x1A], 1);  // the new depth was 2
    cpu_run_pending_vblank();      // nothing pending: nothing happens
    EXPECT_EQ(vblank_depth, 1);
}

TEST_F(CycleCounter, DepthStepNeverGoesBelowZero) {
    vblank_depth_step(0);
    EXPECT_EQ(get_vblank_depth(), 0);
    vblank_depth_step(1);
    vblank_depth_step(1);
    vblank_depth_step(0);
    EXPECT_EQ(get_vblank_depth(), 1);
}

TEST_F(CycleCounter, OverrunStatsSaturate) {
    forced_vblank_nmi_off_count = 300;
    vblank_overrun_count = 256;
    forced_vblank_count = 70000;
    EXPECT_EQ(take_vblank_overrun_stats(), 0xFFFFFFFFu);
    EXPECT_EQ(take_vblank_overrun_stats(), 0u);
}

// ---- nmi_enter -------------------------------------------------------------------------

class NmiEntry : public CycleCounter {};

TEST_F(NmiEntry, PushesTheInterruptFrameAndBalancesIt) {
    cpu.s = 0xFD;
    cpu.n = 1, cpu.v = 0, cpu.d = 1, cpu.i = 1, cpu.z = 0, cpu.c = 1;
    uint8_t pushed[3] = {};
    uint8_t s_in_handler = 0;
    stand_in_actions["func_E484"] = [&] {
        s_in_handler = cpu.s;
        pushed[0] = work_ram[0x1FD];
        pushed[1] = work_ram[0x1FC];
        pushed[2] = work_ram[0x1FB];
        cpu.n = cpu.d = cpu.i = cpu.c = 0;
        stand_in_rti();
    };
    work_ram[0x1FD] = work_ram[0x1FC] = 0xEE;
    nmi_enter();
    EXPECT_EQ(s_in_handler, 0xFA);
    EXPECT_EQ(pushed[0], 0x00);
    EXPECT_EQ(pushed[1], 0x00);
    EXPECT_EQ(pushed[2], 0x80 | 0x20 | 0x08 | 0x04 | 0x01);
    EXPECT_EQ(cpu.s, 0xFD);
    EXPECT_EQ(rti_resume_pc, 0);
    EXPECT_EQ(cpu.n, 1);  // restored from the pulled P
    EXPECT_EQ(cpu.c, 1);
    EXPECT_EQ(stand_in_calls, std::vector<std::string>{"func_E484"});
}

TEST_F(NmiEntry, FrameWrapsAroundTheStackPage) {
    cpu.s = 0x01;
    stand_in_actions["func_E484"] = [&] { EXPECT_EQ(cpu.s, 0xFE); };
    work_ram[0x101] = work_ram[0x100] = 0x55;
    nmi_enter();
    EXPECT_EQ(work_ram[0x101], 0x00);
    EXPECT_EQ(work_ram[0x100], 0x00);
    EXPECT_EQ(work_ram[0x1FF], 0x20);  // all flags clear
}

TEST_F(NmiEntry, RewrittenReturnAddressRunsAsRedirectAtDepthThree) {
    vblank_depth = 2;
    vblank_pending = 1;
    int depth_in_target = -1;
    stand_in_actions["func_E484"] = [&] {
        work_ram[0x100 + uint8_t(cpu.s + 2)] = 0x40;  // rewrite the return address to $C040
        work_ram[0x100 + uint8_t(cpu.s + 3)] = 0xC0;
        stand_in_rti();
    };
    stand_in_actions["func_C040"] = [&] { depth_in_target = vblank_depth; };
    nmi_enter();
    EXPECT_EQ(rti_resume_pc, 0xC040);
    EXPECT_EQ(depth_in_target, 3);
    EXPECT_EQ(vblank_depth, 2);
    EXPECT_EQ(vblank_pending, 0);
    EXPECT_EQ(stand_in_calls, (std::vector<std::string>{"func_E484", "func_C040"}));
}

TEST_F(NmiEntry, HostFrameKeepsTheInterruptedRegisters) {
    ppu.ctrl = 0x80;
    cpu.a = 0x11, cpu.x = 0x22, cpu.y = 0x33, cpu.s = 0xF0, cpu.z = 1;
    uint8_t s_in_handler = 0;
    stand_in_actions["func_E484"] = [&] {
        s_in_handler = cpu.s;
        cpu.a = cpu.x = cpu.y = 0;
        cpu.z = 0;
        stand_in_rti();
    };
    cpu_add_cycles(29781);
    EXPECT_EQ(s_in_handler, 0xF0 - 6);  // two interrupt frames: the host frame's and nmi_enter's
    EXPECT_EQ(cpu.a, 0x11);
    EXPECT_EQ(cpu.x, 0x22);
    EXPECT_EQ(cpu.y, 0x33);
    EXPECT_EQ(cpu.s, 0xF0);
    EXPECT_EQ(cpu.z, 1);
}

TEST_F(NmiEntry, IrqEntryChargesAndReportsTheBrk) {
    brk_policy_setting = BRK_DIAG;
    irq_enter();
    EXPECT_EQ(frame_cycles, 13u);
    EXPECT_STREQ(trace_name, "func_FFF0");
}

}  // namespace

// The cycle counter that drives the frames, and the interrupt entries into the game's code.
//
// Every translated instruction charges its cost here before its operation. When a frame's
// 29,780 cycles are used up the counter starts the vertical blank and, with NMI enabled, runs
// the host frame, which runs the game's NMI handler; nested frames are kept apart by
// vblank_depth: 0 main code, 1 host frame, 2 NMI handler, 3 RTI-redirect target or a frame
// forced while the NMI handler runs.
#pragma once

#include <cstdint>

#include "machine.h"

constexpr uint32_t FRAME_CYCLES = 29780;         // $7454: cycles of one frame
constexpr uint32_t FORCED_VBLANK_CYCLES = 44672;  // one and a half frames

extern uint32_t frame_cycles;
extern int32_t vblank_depth;
extern int32_t vblank_pending;
extern int32_t saved_vblank_depth;

// Statistics, only read through the take_* operations.
extern uint32_t vblank_trigger_count, total_cycles, cycle_call_count;
extern uint32_t forced_vblank_count, forced_vblank_nmi_off_count, vblank_overrun_count;

// The slow path of cpu_add_cycles: the frame budget is used up.
void cpu_frame_budget_spent();

// Called first whenever a frame's cycles run out, before anything of the vertical blank; null
// (nothing) in the game. A test harness that calls one translation may end a call that never
// returns (an idle loop) here, by throwing.
extern void (*frame_budget_hook)();

// Charges n cycles (n <= 0 counts as 1); may run a whole host frame before it returns.
inline void cpu_add_cycles(int32_t n) {
    if (n <= 0) n = 1;
    total_cycles += uint32_t(n);
    cycle_call_count += 1;
    frame_cycles += uint32_t(n);
    if (frame_cycles > FRAME_CYCLES) cpu_frame_budget_spent();
}

void cpu_run_pending_vblank();
void vblank_depth_step(int32_t enter);
int32_t get_vblank_depth();
void rti_redirect_enter();
void rti_redirect_leave();
void vblank_state_clear();

uint32_t take_vblank_trigger_count();
uint32_t take_total_cycles();
uint32_t take_cycle_call_count();
uint32_t take_vblank_overrun_stats();

// P as the runtime pushes it in an interrupt frame: bit 5 set, bit 4 clear.
uint8_t interrupt_status_byte();
// Pushes the three-byte interrupt frame (return address $0000, then P).
void push_interrupt_frame();

[[noreturn]] void reset_enter();
void nmi_enter();
void irq_enter();
int32_t run_nmi();
int32_t run_nmi_native();
int32_t run_nmi_stub();

// 2 selects the "--emulated" option, which this build does not have.
extern int32_t verify_mode;
[[noreturn]] void start_game();

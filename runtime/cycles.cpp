#include "cycles.h"

#include <cstdio>
#include <cstdlib>

#include "bus.h"
#include "dispatch.h"
#include "host_frame.h"
#include "machine.h"
#include "ppu.h"
#include "trace.h"
#include "translations.h"

uint32_t frame_cycles;
int32_t vblank_depth;
int32_t vblank_pending;
int32_t saved_vblank_depth;
uint16_t rti_resume_pc;

uint32_t vblank_trigger_count, total_cycles, cycle_call_count;
uint32_t forced_vblank_count, forced_vblank_nmi_off_count, vblank_overrun_count;

int32_t verify_mode;
void (*frame_budget_hook)();

// The vertical blank begins: the excess cycles are dropped, the PPU's per-frame fields reset,
// and with NMI enabled the host frame runs.
static void frame_start(int32_t depth_before, int32_t new_depth) {
    frame_cycles = 0;
    vblank_depth = new_depth;
    ppu.status = uint8_t((ppu.status & 0x3F) | 0x80);

    int32_t remembered_poll_count = ppu.poll_count;
    int32_t remembered_split_seen = ppu.split_seen;
    ppu.scroll_x = 0;
    ppu.scroll_y = 0;
    ppu.split_scroll_x = 0;
    ppu.split_scroll_y = 0;
    ppu.split_ctrl = ppu.ctrl & 0x38;
    ppu.poll_count = 0;
    ppu.split_seen = 0;

    if (ppu.ctrl & 0x80) {
        vblank_trigger_count += 1;
        on_vblank();
        vblank_depth = vblank_depth - 1;
    } else {
        if (new_depth > 1) work_ram[0x001A] = 1;
        vblank_depth = depth_before;
        on_frame_without_nmi();
    }

    if (light_gun_active) {
        ppu.poll_count = remembered_poll_count;
        ppu.split_seen = remembered_split_seen;
    }
}

void cpu_frame_budget_spent() {
    if (frame_budget_hook) frame_budget_hook();
    int32_t d = vblank_depth;
    if (d > 2) {
        vblank_overrun_count += 1;
        return;
    }
    if (d <= 0) {
        frame_start(d, 1);
        return;
    }
    vblank_pending = 1;
    if (frame_cycles < FORCED_VBLANK_CYCLES) return;
    forced_vblank_count += 1;
    if (!(ppu.ctrl & 0x80)) forced_vblank_nmi_off_count += 1;
    vblank_pending = 0;
    frame_start(d, d + 1);
}

void cpu_run_pending_vblank() {
    if (!vblank_pending) return;
    vblank_pending = 0;
    frame_start(vblank_depth, vblank_depth + 1);
}

void vblank_depth_step(int32_t enter) {
    if (enter) {
        vblank_depth += 1;
    } else if (vblank_depth > 0) {
        vblank_depth -= 1;
    }
}

int32_t get_vblank_depth() { return vblank_depth; }

void rti_redirect_enter() {
    vblank_pending = 0;
    saved_vblank_depth = vblank_depth;
    vblank_depth = 3;
}

void rti_redirect_leave() { vblank_depth = saved_vblank_depth; }

void vblank_state_clear() {
    vblank_depth = 0;
    vblank_pending = 0;
}

static uint32_t take(uint32_t& counter) {
    uint32_t value = counter;
    counter = 0;
    return value;
}

uint32_t take_vblank_trigger_count() { return take(vblank_trigger_count); }
uint32_t take_total_cycles() { return take(total_cycles); }
uint32_t take_cycle_call_count() { return take(cycle_call_count); }

uint32_t take_vblank_overrun_stats() {
    uint32_t nmi_off = forced_vblank_nmi_off_count < 255 ? forced_vblank_nmi_off_count : 255;
    uint32_t overruns = vblank_overrun_count < 255 ? vblank_overrun_count : 255;
    uint32_t forced = forced_vblank_count < 65535 ? forced_vblank_count : 65535;
    forced_vblank_nmi_off_count = vblank_overrun_count = forced_vblank_count = 0;
    return nmi_off << 24 | overruns << 16 | forced;
}

// ---- Interrupt entries ---------------------------------------------------------------------

uint8_t interrupt_status_byte() {
    return uint8_t(cpu.n << 7 | cpu.v << 6 | 0x20 | cpu.d << 3 | cpu.i << 2 | cpu.z << 1 | cpu.c);
}

void push_interrupt_frame() {
    uint8_t p = interrupt_status_byte();
    work_ram[0x100 + cpu.s] = 0x00;
    work_ram[0x100 + uint8_t(cpu.s - 1)] = 0x00;
    work_ram[0x100 + uint8_t(cpu.s - 2)] = p;
    cpu.s = uint8_t(cpu.s - 3);
}

void reset_enter() {
    func_FF50();
    // The reset code ends in an idle loop; should it ever return, there is nothing to resume.
    std::fprintf(stderr, "[runtime] FATAL: the reset code returned\n");
    std::exit(1);
}

// The handler may rewrite the return address on its stack; its RTI then leaves that address
// in rti_resume_pc and the code there runs as an RTI-redirect target.
void nmi_enter() {
    push_interrupt_frame();
    rti_resume_pc = 0;
    func_E484();
    if (rti_resume_pc != 0) {
        rti_redirect_enter();
        dispatch_call(rti_resume_pc);
        rti_redirect_leave();
    }
}

// A native copy of the translation of $FFF0: its first instruction, then the BRK at $FFF2.
void irq_enter() {
    trace_enter("func_FFF0");
    cpu_add_cycles(6);
    cpu_add_cycles(7);
    brk_policy(0xFFF2);
}

int32_t run_nmi_native() {
    nmi_enter();
    return 1;
}

int32_t run_nmi() { return run_nmi_native(); }
int32_t run_nmi_stub() { return 0; }

void start_game() {
    if (verify_mode == 2) {
        std::fprintf(stderr, "[Error] Reference emulator not compiled in, falling back to native\n");
    }
    // The game's first frame is measured from here: the processor time spent before (the
    // launcher, loading) is no frame of the game.
    watchdog_reset();
    reset_enter();
}

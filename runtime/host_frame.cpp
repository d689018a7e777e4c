#include "host_frame.h"

#include "cycles.h"
#include "machine.h"
#include "ppu.h"
#include "smoke.h"
#include "trace.h"

uint64_t host_frame;
int32_t turbo;

// Runs the game's NMI handler on an interrupt frame of its own, keeping the interrupted main
// code's registers and stack pointer untouched.
static void run_game_nmi() {
    if (ppu.ctrl & 0x80) {
        if (get_vblank_depth() <= 1) {
            CpuState saved = cpu;
            push_interrupt_frame();
            vblank_depth_step(1);
            run_nmi();
            vblank_depth_step(0);
            uint8_t reserved = cpu.reserved;
            cpu = saved;
            cpu.reserved = reserved;
        } else {
            // A frame forced while the NMI handler still runs: tell the game it overran.
            work_ram[0x001A] = 1;
            work_ram[0x0020] = 1;
        }
    } else {
        run_nmi();
    }
}

// The picture the renderer fills; kept here until the renderer is part of the host frame.
static uint32_t host_frame_buffer[256 * 240];

// The frame's core steps; host input, audio, picture and pacing join them in the program.
void on_vblank() {
    ppu.status = uint8_t((ppu.status & 0x1F) | 0x80);
    run_game_nmi();
    if (get_vblank_depth() > 1) return;
    watchdog_frame_started();
    if (smoke_frames) {
        smoke_step(host_frame_buffer);
        return;
    }
    host_frame += 1;
}

// The emulated console's state that the runtime owns for the whole run: the 6502 registers,
// the work RAM, the cartridge RAM, the pattern memory and the diagnostic policies, with the
// reset that gives them their start-up values.
#pragma once

#include <cstdint>
#include <cstdio>

// The 6502 registers. There is no status byte: P exists only when it is pushed on the stack.
struct CpuState {
    uint8_t a, x, y;
    uint8_t s;         // stack pointer; the stack byte it points to is work_ram[0x100 + s]
    uint8_t reserved;  // cleared at reset; written only by the save-state loader
    uint8_t n, v, d, i, z, c;  // flags, each 0 or 1
};
static_assert(sizeof(CpuState) == 11);

extern CpuState cpu;
extern uint16_t rti_resume_pc;    // the address every translated RTI pops (see cycles.h)
extern uint8_t work_ram[2048];    // CPU $0000-$07FF, mirrored through $1FFF
extern uint8_t cart_ram[8192];    // CPU $6000-$7FFF, battery-backed
extern uint8_t chr_memory[8192];  // PPU $0000-$1FFF
extern int32_t chr_is_rom;        // set by the runner when the iNES file declares CHR ROM

// Miss policy: 0 log-return, 1 fatal, 2 trap. BRK policy: 0 diag, 1 fatal, 2 trap.
enum { POLICY_LOG_RETURN = 0, POLICY_FATAL = 1, POLICY_TRAP = 2 };
enum { BRK_DIAG = 0, BRK_FATAL = 1, BRK_TRAP = 2 };
extern int32_t dispatch_miss_policy;
extern int32_t brk_policy_setting;

extern FILE* ppu_trace_file;  // "C:/temp/ppu_trace.csv", null when it did not open

// Puts the machine into its start-up values and reads the diagnostic policies from the
// environment (CORVATINE_DISPATCH_MISS, CORVATINE_BRK). Touches neither the PPU registers,
// the frame timing, the trace stack, the controller ports nor the mapper.
void runtime_reset();

void set_dispatch_miss_policy(int32_t policy);
void set_brk_policy(int32_t policy);

// Accessors for state that lives in other modules (save states, renderer).
void get_frame_timing(uint32_t* cycles, int32_t* depth);
void set_frame_timing(uint32_t cycles, int32_t depth);
void get_controller_ports(uint8_t* shift1, uint8_t* shift2, uint8_t* strobe);
void set_controller_ports(uint8_t shift1, uint8_t shift2, uint8_t strobe);

#include "trace.h"

#include <cstdio>
#include <cstdlib>

#include "cycles.h"
#include "dispatch.h"
#include "host_frame.h"
#include "machine.h"
#include "mapper.h"

const char* trace_stack[TRACE_STACK_SIZE];
int32_t trace_depth;
const char* trace_name = "(none)";

uint32_t last_brk_key = 0xFFFFFFFFu;

clock_t watchdog_baseline;
uint64_t watchdog_last_frame = ~uint64_t(0);
clock_t (*watchdog_clock)() = std::clock;
int32_t watchdog_polls_left = 1;
int32_t watchdog_frame_start_due;

// ---- Trace stack: labels past 16 are dropped, the depth stays consistent -------------------

void trace_enter(const char* label) {
    if (trace_depth <= TRACE_STACK_SIZE - 1) trace_stack[trace_depth++] = label;
    trace_name = label;
}

const char* trace_return() {
    if (trace_depth == 0) {
        trace_name = "(none)";
    } else {
        --trace_depth;
        trace_name = trace_depth == 0 ? "(none)" : trace_stack[trace_depth - 1];
    }
    return trace_name;
}

// ---- BRK ---------------------------------------------------------------------------------

void brk_policy(uint16_t pc) {
    uint32_t key = uint32_t(prg_bank) << 16 | pc;
    if (key != last_brk_key) {
        std::printf("[BRK] executed at $%04X bank=%d (frame %llu) \xE2\x80\x94 BRK is silently "
                    "skipped under DIAG; consider real implementation if this site matters.\n",
                    pc, prg_bank, (unsigned long long)host_frame);
        std::fflush(stdout);
        last_brk_key = key;
    }
    if (brk_policy_setting == BRK_FATAL) {
        std::fprintf(stderr, "[runtime] FATAL: BRK at $%04X (bank=%d, frame=%llu). Policy=fatal.\n",
                     pc, prg_bank, (unsigned long long)host_frame);
        std::fflush(stderr);
        std::fflush(stdout);
        std::exit(1);
    }
    if (brk_policy_setting == BRK_TRAP) {
        char message[64];
        std::snprintf(message, sizeof message, "BRK at $%04X (bank=%d)", pc, prg_bank);
        trap_hook(message);
    }
}

// ---- Watchdog ------------------------------------------------------------------------------

static void watchdog_report(double seconds) {
    std::fprintf(stderr, "\n=== WATCHDOG: Frame %llu exceeded %.1fs ===\n",
                 (unsigned long long)host_frame, seconds);
    std::fprintf(stderr, "Call stack (most recent first):\n");
    int listed = 0;
    for (int i = trace_depth - 1; i >= 0; --i) {
        const char* label = trace_stack[i] ? trace_stack[i] : "(null)";
        listed += std::snprintf(nullptr, 0, "[%d] %s\n", i, label);
        if (listed > 999) break;
        std::fprintf(stderr, "  [%d] %s\n", i, label);
    }
    std::fprintf(stderr, "CPU: A=%02X X=%02X Y=%02X S=%02X bank=%d\n", cpu.a, cpu.x, cpu.y, cpu.s,
                 prg_bank);
    std::fprintf(stderr, "=== Continuing (forced VBlank trigger) ===\n\n");
}

// Reading the processor time is a system call, far dearer than the loop step that polls, so
// the clock is read only at every 1,024th poll, and a new host frame does not read it at all:
// the next reading is taken as the frame's start. A report therefore comes at most 1,024
// polls after the 10 s are up, measured from at most 1,024 polls after the frame began; it
// still reports only a frame that ran longer than 10 s.
void loop_poll() {
    cpu_add_cycles(1);
    if (--watchdog_polls_left > 0) return;
    watchdog_polls_left = WATCHDOG_POLL_INTERVAL;
    clock_t now = watchdog_clock();
    if (watchdog_frame_start_due) {
        watchdog_frame_start_due = 0;
        watchdog_baseline = now;
        return;
    }
    double seconds = double(now - watchdog_baseline) / 1000000.0;
    if (!(seconds > 10.0)) return;
    if (host_frame == watchdog_last_frame) return;
    watchdog_last_frame = host_frame;
    watchdog_report(seconds);
    watchdog_baseline = watchdog_clock();
}

void watchdog_reset() {
    watchdog_baseline = watchdog_clock();
    watchdog_frame_start_due = 0;
}

void watchdog_frame_started() { watchdog_frame_start_due = 1; }

// Dispatch misses: addresses the game jumped to without a translation for the mapped bank, and
// table-jump indexes without a case. They are reported, kept for the developer (the ring, the
// unique list and the "extra_func" lines of dispatch_misses.log), then the policy applies.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dispatch.h"
#include "host_frame.h"
#include "machine.h"
#include "mapper.h"
#include "safe_file.h"
#include "startup.h"
#include "trace.h"

// Counts every dispatch miss and inline miss, repeats included; a miss that dispatch_ram_code
// handles is not counted.
int32_t dispatch_miss_count;
int32_t miss_unique_count;
uint16_t miss_unique_addrs[MISS_UNIQUE_MAX];
// Keys are never negative for banks from 0 to 32767, so the first miss is printed; the inline key,
// at most 0xFFFFFF, always differs from -1.
int32_t last_miss_key = -1;
int32_t last_inline_key = -1;
// A circular buffer: miss_ring_next is the slot written next, and miss_ring_count stops at 16,
// after which the oldest record is overwritten.
DispatchMissRecord miss_ring[MISS_RING_SIZE];
int32_t miss_ring_next, miss_ring_count;

void (*trap_hook_observer)(const char* message);

// The most recent miss, kept for inspection.
static uint16_t latest_miss_addr;
static int32_t latest_miss_bank;
static uint64_t latest_miss_frame;
static uint8_t latest_miss_s;
static uint8_t latest_miss_stack[16];
static char latest_miss_func[64], latest_miss_caller[64];
// dispatch_policy_steps counts only dispatch misses that reached the policy; inline_miss_total
// counts only inline misses.
static uint64_t dispatch_policy_steps, inline_miss_total;

const char* miss_class_text(MissClass c) {
    switch (c) {
    case ZERO_FILLED: return "ZERO_FILLED";
    case RTS_STUB: return "RTS_STUB";
    default: return "CODE";
    }
}

// All eight bytes being zero wins over RTS, so 60 00 00 00 00 00 00 00 is RTS_STUB and eight zeros
// are ZERO_FILLED; addresses past $FFFF wrap to $0000.
MissClass classify_miss_target(uint16_t addr) {
    bool all_zero = true;
    for (int i = 0; i < 8; ++i) {
        if (prg_read(uint16_t(addr + i)) != 0) all_zero = false;
    }
    if (all_zero) return ZERO_FILLED;
    if (prg_read(addr) == 0x60) return RTS_STUB;
    return CODE;
}

// The word on top of the 6502 stack, as the game's own pushes or an interrupt frame left it.
static uint16_t stack_call_site() {
    // The stack lives in page $0100 and S points below its top entry; the uint8_t casts wrap
    // within the page, so S=$FE reads the low byte at $01FF and the high byte at $0100.
    return uint16_t(work_ram[0x100 + uint8_t(cpu.s + 2)] << 8 | work_ram[0x100 + uint8_t(cpu.s + 1)]);
}

static void copy_label(char out[64], const char* label) {
    std::snprintf(out, 64, "%s", label ? label : "(none)");
}

// The innermost trace entry names the function and the one beneath it names the caller; with an
// empty trace stack, trace_name stands for the function and the caller is "(none)".
static void current_labels(char func[64], char caller[64]) {
    if (trace_depth >= 1) {
        copy_label(func, trace_stack[trace_depth - 1]);
        copy_label(caller, trace_depth >= 2 ? trace_stack[trace_depth - 2] : nullptr);
    } else {
        copy_label(func, trace_name);
        copy_label(caller, nullptr);
    }
}

static void record_miss(uint16_t addr, MissClass cls, uint16_t call_site) {
    DispatchMissRecord& r = miss_ring[miss_ring_next];
    r.addr = addr;
    r.bank = prg_bank;
    r.frame = host_frame;
    // With A=$12, X=$34 and Y=$56, regs holds $56 in bits 16-23, $34 in bits 8-15 and $12 in bits
    // 0-7.
    r.regs = uint32_t(cpu.a) | uint32_t(cpu.x) << 8 | uint32_t(cpu.y) << 16 |
             uint32_t(cpu.reserved) << 24;
    r.s = cpu.s;
    r.call_site = call_site;
    for (int i = 0; i < 8; ++i) r.target_bytes[i] = prg_read(uint16_t(addr + i));
    r.target_class = cls;
    current_labels(r.func_label, r.caller_label);
    // The sixteen bytes from S+1 upward wrap within page $0100 in the same way as stack_call_site.
    for (int i = 0; i < 16; ++i) r.stack_top[i] = work_ram[0x100 + uint8_t(cpu.s + 1 + i)];
    miss_ring_next = (miss_ring_next + 1) % MISS_RING_SIZE;
    if (miss_ring_count < MISS_RING_SIZE) ++miss_ring_count;

    latest_miss_addr = addr;
    latest_miss_bank = prg_bank;
    latest_miss_frame = host_frame;
    latest_miss_s = cpu.s;
    std::memcpy(latest_miss_stack, r.stack_top, 16);
    std::memcpy(latest_miss_func, r.func_label, 64);
    std::memcpy(latest_miss_caller, r.caller_label, 64);
}

// One "extra_func" line per distinct address of the run, at most twelve.
static void log_new_miss(uint16_t addr, const char* cls, uint16_t call_site) {
    // Once twelve addresses are listed, nothing more is logged or printed for the run; the address
    // alone is compared, so the same address in another bank is not logged again.
    if (miss_unique_count >= MISS_UNIQUE_MAX) return;
    for (int i = 0; i < miss_unique_count; ++i) {
        if (miss_unique_addrs[i] == addr) return;
    }
    miss_unique_addrs[miss_unique_count++] = addr;

    char path[300];
    int length = std::snprintf(path, sizeof path, "%sdispatch_misses.log", exe_dir_path);
    // A result of 300 or more means the path was cut short, so no line is written, though the
    // address stays listed and the notice below is still printed.
    if (length < 0 || size_t(length) >= sizeof path) {
        std::fprintf(stderr, "[Dispatch] Miss log path too long, line not written: %s\n",
                     exe_dir_path);
    } else {
        FileCheck check;
        if (FILE* log = file_open_stream_output(path, true, &check, MISS_LOG_FILE)) {
            std::fprintf(log, "extra_func %d 0x%04X  # target=%s A=%02X X=%02X Y=%02X call_site=$%04X\n",
                         prg_bank, addr, cls, cpu.a, cpu.x, cpu.y, call_site);
            std::fclose(log);
        } else if (check.error != FILE_OPEN_SYSTEM) {
            std::fprintf(stderr, "[Dispatch] %s is %s; line not written\n", path, check.reason().c_str());
        }
    }
    std::printf("[Dispatch] NEW miss logged: extra_func %d 0x%04X (frame %llu) target=%s\n",
                prg_bank, addr, (unsigned long long)host_frame, cls);
    std::fflush(stdout);
}

// POLICY_FATAL never returns; POLICY_TRAP hands a message of at most 127 characters to trap_hook
// and returns; any other policy returns at once, and the caller carries on.
static void apply_policy(const char* kind, uint16_t addr, const char* cls, uint16_t context) {
    if (dispatch_miss_policy == POLICY_FATAL) fatal_miss(kind, addr, prg_bank, cls, context);
    if (dispatch_miss_policy == POLICY_TRAP) {
        char message[128];
        std::snprintf(message, sizeof message, "%s miss at $%04X (bank=%d, class=%s, ctx=$%04X)",
                      kind, addr, prg_bank, cls, context);
        trap_hook(message);
    }
}

void dispatch_miss(uint16_t addr) {
    // An address that dispatch_ram_code handles is neither counted, recorded, logged nor put to
    // the policy.
    if (dispatch_ram_code(addr)) return;

    MissClass cls = classify_miss_target(addr);
    const char* cls_text = miss_class_text(cls);
    uint16_t call_site = stack_call_site();

    // The bank sits above the 16-bit address, so $C000 in bank 3 gives 0x0003C000; a run of misses
    // at one key prints once, while each one is still counted and recorded.
    int32_t key = int32_t(uint32_t(addr) | uint32_t(prg_bank) << 16);
    if (key != last_miss_key) {
        std::printf("[Dispatch] MISS: no func for $%04X bank=%d target=%s A=%02X X=%02X Y=%02X "
                    "call_site=$%04X\n",
                    addr, prg_bank, cls_text, cpu.a, cpu.x, cpu.y, call_site);
        last_miss_key = key;
    }
    ++dispatch_miss_count;
    record_miss(addr, cls, call_site);
    log_new_miss(addr, cls_text, call_site);

    ++dispatch_policy_steps;
    apply_policy("dispatch", addr, cls_text, call_site);
}

void inline_dispatch_miss(uint16_t site, uint8_t a) {
    // Site $9000 with A=5 gives 0x900005; inline misses go to neither the ring nor the log, and
    // the policy receives A as its context.
    int32_t key = int32_t(uint32_t(site) << 8 | a);
    if (key != last_inline_key) {
        std::printf("[Dispatch] INLINE MISS @$%04X A=%d (0x%02X)\n", site, a, a);
        last_inline_key = key;
    }
    ++dispatch_miss_count;
    ++inline_miss_total;
    apply_policy("inline_dispatch", site, "INLINE", a);
}

void fatal_miss(const char* kind, uint16_t addr, int32_t bank, const char* cls, uint16_t context) {
    std::fprintf(stderr,
                 "[runtime] FATAL: %s miss at $%04X (bank=%d, class=%s, ctx=$%04X, frame=%llu). "
                 "Policy=fatal.\n",
                 kind, addr, bank, cls, context, (unsigned long long)host_frame);
    std::fflush(stderr);
    std::fflush(stdout);
    // exit runs the process's exit handlers, unlike a plain abort.
    std::exit(1);
}

// The system's trap hook does nothing with the message; tests may watch it.
void trap_hook(const char* message) {
    if (trap_hook_observer) trap_hook_observer(message);
}

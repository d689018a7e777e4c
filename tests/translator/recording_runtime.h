// The runtime entry points as the differential test defines them: every call of a translation
// (or of the reference interpreter) into the runtime is appended to one event list, over a flat
// memory model: 2 KB of work RAM mirrored to $1FFF, plain memory at $2000-$5FFF, cartridge RAM
// at $6000-$7FFF, the PRG bank `test_prg_bank` at $8000 and the last bank at $C000. Any write to
// $8000-$FFFF maps the bank given by its low three bits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "machine.h"

// The cycle counter as the test defines it: a plain function that records the charge.
void cpu_add_cycles(int32_t n);

namespace recording {

enum class EventKind : uint8_t {
    Charge,         // cpu_add_cycles(first)
    Read,           // bus_read(first) gave second
    Write,          // bus_write(first, second)
    PointerRead,    // zp_read16(first) gave second
    JumpPointer,    // bus_read16_wrap(first) gave second (its two reads follow as Read events)
    TraceEnter,     // trace_enter(label)
    TraceReturn,
    LoopPoll,
    Brk,            // brk_policy(first)
    InlineMiss,     // inline_dispatch_miss(first, second)
    Txs,            // coroutine_on_txs()
    Dispatch,       // dispatch_call(first) with bank second mapped
};

struct Event {
    EventKind kind;
    uint32_t first = 0;
    uint32_t second = 0;
    std::string label;
    bool operator==(const Event& other) const = default;
};

std::string describe(const Event& event);

extern std::vector<Event> events;

// cpu_add_cycles throws BudgetSpent once this many charges have been recorded, so a loop that
// never ends stops at the same charge on both sides.
struct BudgetSpent {};
extern int charge_budget;
extern int charges_made;

// What dispatch_call does after recording the call: run the translation of the address under
// the mapped bank (natively or interpreted) and return 1, or return 0 for a miss.
extern int32_t (*dispatch_handler)(uint16_t addr);

// The machine state a run starts from and ends with.
struct MachineState {
    CpuState cpu;
    uint16_t rti_resume_pc;
    int32_t prg_bank;
    uint8_t work_ram[2048];
    uint8_t io_space[0x4000];  // $2000-$5FFF
    uint8_t cart_ram[0x2000];
    bool operator==(const MachineState& other) const = default;
};

void load_state(const MachineState& state);
MachineState save_state();
// The first difference between two states, or "" when they are equal.
std::string state_difference(const MachineState& expected, const MachineState& actual);

extern int32_t test_prg_bank;
// The cartridge's PRG banks, 16 KB each, the last one fixed at $C000.
void set_prg_image(const std::vector<uint8_t>& prg);

// Clears the event list and the charge count for a new run.
void begin_run(int budget);

}  // namespace recording

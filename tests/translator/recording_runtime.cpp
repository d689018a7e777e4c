/*
 * Implements the runtime entry points so that each call from a translation or the reference
 * interpreter is appended to `events`, over a flat memory model of work RAM, a $2000-$5FFF byte
 * array, cartridge RAM and a banked PRG image. A run is prepared with set_prg_image, begin_run and
 * load_state; the code then runs, and save_state captures where it ended. Two runs are compared by
 * their event lists and by state_difference. cpu_add_cycles counts charges and throws BudgetSpent
 * at the budget, and dispatch_call records the call before handing it to dispatch_handler.
 */
#include "recording_runtime.h"

#include <cstdio>
#include <cstring>

#include "bus.h"
#include "coroutine.h"
#include "dispatch.h"
#include "trace.h"

// The state that generated code reaches directly.
CpuState cpu;
uint16_t rti_resume_pc;
// Only 2 KB backs $0000-$1FFF: bus_read and bus_write mask with $7FF, so $0800, $1000 and $1800
// all reach the same byte as $0000.
uint8_t work_ram[2048];
uint8_t cart_ram[8192];

namespace recording {

std::vector<Event> events;
int charge_budget = 0;
// Counted by cpu_add_cycles and reset to 0 by begin_run; compared against charge_budget after each
// charge.
int charges_made = 0;
int32_t (*dispatch_handler)(uint16_t addr) = nullptr;
// The bank mapped at $8000-$BFFF. bus_write keeps only the low three bits of a value written at
// $8000 or above, so it holds 0-7 after such a write, and prg_byte reduces it modulo the bank
// count.
int32_t test_prg_bank = 0;

namespace {

// The $2000-$5FFF window as plain memory: a read gives what was last written or loaded, with no
// device behaviour.
uint8_t io_space[0x4000];
std::vector<uint8_t> prg_image;

// A null label becomes an empty string, so events compare equal by value through
// Event::operator==.
void record(EventKind kind, uint32_t first = 0, uint32_t second = 0, const char* label = nullptr) {
    Event e{kind, first, second, label ? std::string(label) : std::string()};
    events.push_back(std::move(e));
}

// From $C000 on the last 16 KB bank is read, below it bank `bank` modulo the bank count: with 8
// banks and bank 9, $8123 reads physical bank 1 at offset $0123. An image smaller than one bank
// reads $FF everywhere.
uint8_t prg_byte(int bank, uint16_t addr) {
    size_t banks = prg_image.size() / 0x4000;
    if (banks == 0) return 0xFF;
    size_t physical = addr >= 0xC000 ? banks - 1 : size_t(bank) % banks;
    return prg_image[physical * 0x4000 + (addr & 0x3FFF)];
}

// Reads without recording, so that bus_read adds exactly one event per access.
uint8_t plain_read(uint16_t addr) {
    if (addr < 0x2000) return work_ram[addr & 0x7FF];
    if (addr < 0x6000) return io_space[addr - 0x2000];
    if (addr < 0x8000) return cart_ram[addr - 0x6000];
    return prg_byte(test_prg_bank, addr);
}

}  // namespace

// Formats an event as the call it stands for, for mismatch messages; snprintf truncates anything
// past 159 characters, such as a long label.
std::string describe(const Event& e) {
    char text[160];
    switch (e.kind) {
    case EventKind::Charge: std::snprintf(text, sizeof text, "cpu_add_cycles(%u)", e.first); break;
    case EventKind::Read: std::snprintf(text, sizeof text, "bus_read($%04X) = $%02X", e.first, e.second); break;
    case EventKind::Write: std::snprintf(text, sizeof text, "bus_write($%04X, $%02X)", e.first, e.second); break;
    case EventKind::PointerRead:
        std::snprintf(text, sizeof text, "zp_read16($%02X) = $%04X", e.first, e.second);
        break;
    case EventKind::JumpPointer:
        std::snprintf(text, sizeof text, "bus_read16_wrap($%04X) = $%04X", e.first, e.second);
        break;
    case EventKind::TraceEnter: std::snprintf(text, sizeof text, "trace_enter(\"%s\")", e.label.c_str()); break;
    case EventKind::TraceReturn: std::snprintf(text, sizeof text, "trace_return()"); break;
    case EventKind::LoopPoll: std::snprintf(text, sizeof text, "loop_poll()"); break;
    case EventKind::Brk: std::snprintf(text, sizeof text, "brk_policy($%04X)", e.first); break;
    case EventKind::InlineMiss:
        std::snprintf(text, sizeof text, "inline_dispatch_miss($%04X, %u)", e.first, e.second);
        break;
    case EventKind::Txs: std::snprintf(text, sizeof text, "coroutine_on_txs()"); break;
    case EventKind::Dispatch:
        std::snprintf(text, sizeof text, "dispatch_call($%04X) with bank %u", e.first, e.second);
        break;
    }
    return text;
}

void set_prg_image(const std::vector<uint8_t>& prg) { prg_image = prg; }

void begin_run(int budget) {
    events.clear();
    charges_made = 0;
    charge_budget = budget;
}

void load_state(const MachineState& s) {
    cpu = s.cpu;
    rti_resume_pc = s.rti_resume_pc;
    test_prg_bank = s.prg_bank;
    std::memcpy(work_ram, s.work_ram, sizeof work_ram);
    std::memcpy(io_space, s.io_space, sizeof io_space);
    std::memcpy(cart_ram, s.cart_ram, sizeof cart_ram);
}

MachineState save_state() {
    MachineState s{};
    s.cpu = cpu;
    s.rti_resume_pc = rti_resume_pc;
    s.prg_bank = test_prg_bank;
    std::memcpy(s.work_ram, work_ram, sizeof work_ram);
    std::memcpy(s.io_space, io_space, sizeof io_space);
    std::memcpy(s.cart_ram, cart_ram, sizeof cart_ram);
    return s;
}

// Registers and flags first, then rti_resume_pc and prg_bank, then the three memory areas; only
// the first difference is reported.
std::string state_difference(const MachineState& e, const MachineState& a) {
    char text[160];
    struct Field {
        const char* name;
        unsigned expected, actual;
    } fields[] = {
        {"a", e.cpu.a, a.cpu.a}, {"x", e.cpu.x, a.cpu.x}, {"y", e.cpu.y, a.cpu.y}, {"s", e.cpu.s, a.cpu.s},
        {"reserved", e.cpu.reserved, a.cpu.reserved}, {"n", e.cpu.n, a.cpu.n}, {"v", e.cpu.v, a.cpu.v},
        {"d", e.cpu.d, a.cpu.d}, {"i", e.cpu.i, a.cpu.i}, {"z", e.cpu.z, a.cpu.z}, {"c", e.cpu.c, a.cpu.c},
        {"rti_resume_pc", e.rti_resume_pc, a.rti_resume_pc}, {"prg_bank", unsigned(e.prg_bank), unsigned(a.prg_bank)},
    };
    for (const Field& f : fields)
        if (f.expected != f.actual) {
            // The actual value is printed first: "a: $5, not $3" means the run gave 5 where 3 was
            // expected.
            std::snprintf(text, sizeof text, "%s: $%X, not $%X", f.name, f.actual, f.expected);
            return text;
        }
    auto compare = [&](const char* name, const uint8_t* x, const uint8_t* y, size_t size, unsigned base) {
        for (size_t i = 0; i < size; ++i)
            if (x[i] != y[i]) {
                // The offset plus base gives the CPU address, so cartridge RAM offset $10 reads as
                // byte $6010; work RAM uses base 0 and shows only $0000-$07FF.
                std::snprintf(text, sizeof text, "%s byte $%04X: $%02X, not $%02X", name, unsigned(base + i), y[i], x[i]);
                return false;
            }
        return true;
    };
    if (!compare("work RAM", e.work_ram, a.work_ram, sizeof e.work_ram, 0)) return text;
    if (!compare("$2000-$5FFF", e.io_space, a.io_space, sizeof e.io_space, 0x2000)) return text;
    if (!compare("cartridge RAM", e.cart_ram, a.cart_ram, sizeof e.cart_ram, 0x6000)) return text;
    return "";
}

}  // namespace recording

using namespace recording;

// ---- The entry points that the translations call ------------------------------------------

void cpu_add_cycles(int32_t n) {
    // The charge is recorded before the check, so the charge that spends the budget is the last
    // event: with budget 3 the third call records and then throws.
    record(EventKind::Charge, uint32_t(n));
    if (++charges_made >= charge_budget) throw BudgetSpent{};
}

int32_t bus_read(uint16_t addr) {
    uint8_t value = plain_read(addr);
    record(EventKind::Read, addr, value);
    return value;
}

void bus_write(uint16_t addr, uint8_t value) {
    // Recorded before the store, with the value as given; a write at $8000 or above changes no
    // memory, only the mapped bank.
    record(EventKind::Write, addr, value);
    if (addr < 0x2000) work_ram[addr & 0x7FF] = value;
    else if (addr < 0x6000) io_space[addr - 0x2000] = value;
    else if (addr < 0x8000) cart_ram[addr - 0x6000] = value;
    else test_prg_bank = value & 7;
}

uint16_t zp_read16(uint8_t zp) {
    // Reads work_ram directly, so no Read events follow; the high byte wraps inside page zero, so
    // zp $FF takes its high byte from $00.
    uint16_t value = uint16_t(work_ram[zp] | work_ram[uint8_t(zp + 1)] << 8);
    record(EventKind::PointerRead, zp, value);
    return value;
}

uint16_t bus_read16_wrap(uint16_t addr) {
    // The low byte first, then the high byte from the same page.
    size_t at = events.size();
    // Recorded first with a zero result so that this event precedes its two Read events; the
    // result is patched in by index afterwards, because the push_back calls inside bus_read can
    // reallocate the vector and would leave a reference dangling.
    record(EventKind::JumpPointer, addr, 0);
    uint8_t low = uint8_t(bus_read(addr));
    // The high byte keeps the page of the pointer: $12FF reads $12FF and then $1200.
    uint8_t high = uint8_t(bus_read(uint16_t((addr & 0xFF00) | ((addr + 1) & 0xFF))));
    events[at].second = uint32_t(low | high << 8);
    return uint16_t(low | high << 8);
}

void trace_enter(const char* label) { record(EventKind::TraceEnter, 0, 0, label); }

const char* trace_return() {
    record(EventKind::TraceReturn);
    return "(test)";
}

void loop_poll() { record(EventKind::LoopPoll); }

void brk_policy(uint16_t pc) { record(EventKind::Brk, pc); }

void inline_dispatch_miss(uint16_t site, uint8_t a) { record(EventKind::InlineMiss, site, a); }

void coroutine_on_txs() { record(EventKind::Txs); }

int32_t dispatch_call(uint16_t addr) {
    record(EventKind::Dispatch, addr, uint32_t(test_prg_bank));
    // With no handler set, every dispatch counts as a miss and gives 0.
    return dispatch_handler ? dispatch_handler(addr) : 0;
}

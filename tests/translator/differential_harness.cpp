/*
 * Loads the test cartridge once and runs a translation on either side: as native code looked up by
 * label, or through the reference interpreter. Both sides go through run_side, which loads the
 * start state into the recording runtime, starts the charge budget and installs that side's
 * dispatch handler. It then runs the body and collects the recorded events and the final state.
 * compare_runs turns two such records into one message, and random_state, zero_state and the event
 * builders supply starting states and expectations.
 */
#include "differential_harness.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

#include "dispatch.h"
#include "native_entries.h"
#include "deterministic_random.h"

namespace recording {
// GoogleTest finds this by argument-dependent lookup, so failing event comparisons print
// describe's text.
void PrintTo(const Event& event, std::ostream* out) { *out << describe(event); }
}  // namespace recording

namespace differential {

namespace {

std::map<std::string, void (*)()>& native_functions() {
    // Built on first use from native_entries and keyed by label; if a label appears twice, the
    // later entry's function is kept.
    static std::map<std::string, void (*)()> functions = [] {
        std::map<std::string, void (*)()> m;
        for (int i = 0; i < native_entry_count; ++i) m[native_entries[i].label] = native_entries[i].function;
        return m;
    }();
    return functions;
}

// dispatch_call of the generated code: the generated dispatch table with the test's bank.
int32_t dispatch_translated(uint16_t addr) {
    // The table covers $8000-$FFFF only, so lower addresses return 0 without calling anything.
    if (addr < 0x8000) return 0;
    const DispatchEntry& entry = dispatch_table[addr - 0x8000];
    Translation function = entry.direct;
    // A direct translation wins. Otherwise a banked entry uses the test's bank, only within 0-7;
    // for example, $B010 with bank 3 calls by_bank[3], and a null slot there returns 0.
    if (!function && entry.banked && recording::test_prg_bank >= 0 && recording::test_prg_bank <= 7)
        function = entry.banked->by_bank[recording::test_prg_bank];
    if (!function) return 0;
    function();
    return 1;
}

int32_t dispatch_reference(uint16_t addr) { return cartridge().interpreter->dispatch(addr, recording::test_prg_bank); }

Cartridge load() {
    Cartridge c;
    std::ifstream in(DIFF_ROM, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() < 16 || std::memcmp(file.data(), "NES\x1A", 4) != 0)
        throw std::runtime_error(std::string(DIFF_ROM) + " is not an iNES image");
    // PRG length is header byte 4 times $4000 after the 16-byte header; for example, 8 banks give
    // $20000 bytes.
    c.prg.assign(file.begin() + 16, file.begin() + 16 + size_t(file[4]) * 0x4000);
    std::string error;
    if (!load_manifest(DIFF_MANIFEST, c.manifest, &error)) throw std::runtime_error(error);
    c.interpreter = std::make_unique<reference::Interpreter>(c.prg, c.manifest);
    for (const TranslationRecord& t : c.manifest.translations) {
        c.labels.push_back(t.label);
        c.entry_addresses.push_back(t.entry.addr);
    }
    recording::set_prg_image(c.prg);
    return c;
}


template <typename Body>
RunRecord run_side(const MachineState& start, int budget, int32_t (*handler)(uint16_t), Body body) {
    RunRecord run;
    // The state is loaded before begin_run, and the handler stays installed only while the body
    // runs.
    recording::load_state(start);
    recording::begin_run(budget);
    recording::dispatch_handler = handler;
    try {
        body();
    } catch (const recording::BudgetSpent&) {
        run.budget_spent = true;
    } catch (const std::exception& e) {
        run.error = e.what();
    }
    recording::dispatch_handler = nullptr;
    // The clear after the move leaves the shared event list empty for the next run.
    run.events = std::move(recording::events);
    recording::events.clear();
    run.final = recording::save_state();
    return run;
}

}  // namespace

const Cartridge& cartridge() {
    // A function-local static: it loads on the first call only, and if load throws, a later call
    // tries again.
    static const Cartridge c = load();
    return c;
}

RunRecord run_translated(const std::string& label, const MachineState& start, int budget) {
    auto found = native_functions().find(label);
    if (found == native_functions().end()) throw std::runtime_error("no native function " + label);
    void (*function)() = found->second;
    return run_side(start, budget, dispatch_translated, [&] { function(); });
}

RunRecord run_reference(const std::string& label, const MachineState& start, int budget) {
    const Cartridge& c = cartridge();
    return run_side(start, budget, dispatch_reference, [&] { c.interpreter->call(label); });
}

std::string compare_runs(const RunRecord& translated, const RunRecord& reference) {
    // The reference error is checked first, so when both sides stop, the message names the
    // reference.
    if (!reference.error.empty()) return "the reference interpreter stopped: " + reference.error;
    if (!translated.error.empty()) return "the translated code stopped: " + translated.error;
    size_t common = std::min(translated.events.size(), reference.events.size());
    // i reaches common inclusively, so a run that is a prefix of the other still reports a
    // difference. With 5 translated and 4 reference events, i = 4 pairs event 4 with "(no more
    // events)".
    for (size_t i = 0; i <= common; ++i) {
        bool end_t = i == translated.events.size(), end_r = i == reference.events.size();
        if (end_t && end_r) break;
        if (!end_t && !end_r && translated.events[i] == reference.events[i]) continue;
        std::string text = "event " + std::to_string(i) + ": translated " +
                           (end_t ? std::string("(no more events)") : recording::describe(translated.events[i])) +
                           ", reference " +
                           (end_r ? std::string("(no more events)") : recording::describe(reference.events[i])) +
                           "\n  events before it:";
        // Up to 12 earlier events are listed from the reference run; these match the translated
        // run up to i.
        for (size_t k = i > 12 ? i - 12 : 0; k < i; ++k)
            text += "\n    " + std::to_string(k) + ": " + recording::describe(reference.events[k]);
        return text;
    }
    // Budget and final state are compared only once every event agrees.
    if (translated.budget_spent != reference.budget_spent) return "only one side ran out of its charge budget";
    std::string state = recording::state_difference(reference.final, translated.final);
    if (!state.empty()) return "final state: translated " + state;
    return "";
}

MachineState random_state(uint64_t seed) {
    Random r{seed};
    MachineState s{};
    // A small A half of the time, so that table jumps pick their cases.
    s.cpu.a = r.below(2) ? uint8_t(r.below(10)) : r.byte();
    s.cpu.x = r.byte();
    s.cpu.y = r.byte();
    static const uint8_t edges[] = {0xFC, 0xFD, 0xFE, 0xFF, 0x00, 0x01, 0x02};
    // A third of the time S is one of the edges around the wrap from $00 to $FF.
    s.cpu.s = r.below(3) == 0 ? edges[r.below(7)] : r.byte();
    s.cpu.reserved = r.byte();
    s.cpu.n = uint8_t(r.below(2));
    s.cpu.v = uint8_t(r.below(2));
    s.cpu.d = uint8_t(r.below(2));
    s.cpu.i = uint8_t(r.below(2));
    s.cpu.z = uint8_t(r.below(2));
    s.cpu.c = uint8_t(r.below(2));
    s.rti_resume_pc = uint16_t(r.next());
    s.prg_bank = r.below(8);
    for (uint8_t& b : s.work_ram) b = r.byte();
    for (uint8_t& b : s.io_space) b = r.byte();
    for (uint8_t& b : s.cart_ram) b = r.byte();
    const std::vector<uint16_t>& entries = cartridge().entry_addresses;
    // Replaces the 128 random words at $0300-$03FF with entry addresses, low byte first.
    for (int i = 0x300; i < 0x400; i += 2) {
        uint16_t target = entries[size_t(r.below(int(entries.size())))];
        s.work_ram[i] = uint8_t(target);
        s.work_ram[i + 1] = uint8_t(target >> 8);
    }
    return s;
}

MachineState zero_state() {
    MachineState s{};
    // Only S differs from the all-zero state.
    s.cpu.s = 0xFF;
    return s;
}

// The fields run kind, first, second, label; dispatched carries the bank in the second field.
Event charge(int cycles) { return Event{EventKind::Charge, uint32_t(cycles), 0, ""}; }
Event read(uint16_t addr, uint8_t value) { return Event{EventKind::Read, addr, value, ""}; }
Event write(uint16_t addr, uint8_t value) { return Event{EventKind::Write, addr, value, ""}; }
Event enter(const std::string& label) { return Event{EventKind::TraceEnter, 0, 0, label}; }
Event leave() { return Event{EventKind::TraceReturn, 0, 0, ""}; }
Event poll() { return Event{EventKind::LoopPoll, 0, 0, ""}; }
Event dispatched(uint16_t addr, int bank) { return Event{EventKind::Dispatch, addr, uint32_t(bank), ""}; }

}  // namespace differential

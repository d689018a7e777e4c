// Runs one translation of the test cartridge twice from the same machine state: once as the
// translator's generated code, once in the reference interpreter, recording every call into the
// runtime on each side.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "recording_runtime.h"
#include "reference_interpreter.h"

namespace recording {
void PrintTo(const Event& event, std::ostream* out);
}

namespace differential {

using recording::Event;
using recording::EventKind;
using recording::MachineState;

struct Cartridge {
    std::vector<uint8_t> prg;
    Manifest manifest;
    std::unique_ptr<reference::Interpreter> interpreter;
    std::vector<std::string> labels;           // every translation, stubs included
    std::vector<uint16_t> entry_addresses;     // their 6502 addresses
};

// The generated cartridge, loaded once.
const Cartridge& cartridge();

struct RunRecord {
    std::vector<Event> events;
    MachineState final{};
    bool budget_spent = false;
    std::string error;  // the reference interpreter met something it does not model
};

RunRecord run_translated(const std::string& label, const MachineState& start, int budget);
RunRecord run_reference(const std::string& label, const MachineState& start, int budget);

// "" when the two runs agree; otherwise the first difference, in full.
std::string compare_runs(const RunRecord& translated, const RunRecord& reference);

// A machine state with every byte from the seed; the words at $0300-$03FF are entry addresses
// of translations, so that indirect jumps through them reach code.
MachineState random_state(uint64_t seed);
// A quiet start: registers, flags and memory 0, s = $FF, bank 0.
MachineState zero_state();

// Event builders for expectations.
Event charge(int cycles);
Event read(uint16_t addr, uint8_t value);
Event write(uint16_t addr, uint8_t value);
Event enter(const std::string& label);
Event leave();
Event poll();
Event dispatched(uint16_t addr, int bank);

}  // namespace differential

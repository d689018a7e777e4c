// Runs behaviour cases (tests/rom/behaviour/README.md) against a cartridge's translations linked
// into the test: each case resets the machine, applies its settings, calls one translation by
// its label and compares what the call left. Returns one message per difference, each naming
// file:line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Loads the cartridge's PRG banks into the mapper; false with a message when the file is not an
// iNES image of the linked cartridge's layout.
bool load_behaviour_cartridge(const std::string& path, std::string* error);
// The same from an iNES image in memory (an image whose data bytes a check has changed).
bool load_behaviour_cartridge(const std::vector<uint8_t>& ines, const std::string& name, std::string* error);

// Which cartridge the cases run on, and so which prefixed expectations count. An expectation
// written rom:KEY=VALUE states what depends on bytes no description of the game's code states:
// it is checked on the game built from the user's ROM only. One written image:KEY=VALUE depends
// on bytes chosen for the images without the ROM (a table whose values only the ROM holds): it
// is checked on those images only. An image whose chosen bytes were changed checks neither: what
// it checks must hold on every ROM that the descriptions fit.
enum class CasesOn { the_rom, chosen_image, changed_image };

// The bytes of the cartridge's PRG ROM that one case's call read through the bus, as offsets into
// the PRG banks (bank * $4000 + address AND $3FFF), in rising order. The translations never fetch
// an opcode through the bus: every one of these is a byte the code reads as data (a table, an
// operand read back, the pointer of a JMP (ind)).
struct CaseReads {
    std::string where;  // file:line
    std::vector<uint32_t> prg;
};

// The order in which the cases of a file run: as written, last to first, or as written with each
// case run twice in a row.
enum class CaseOrder { as_written, reversed, each_twice };

// What one run of a case left (registers, flags, cycles, trace stack, misses, register writes,
// digests of the RAM and the picture unit's memories, the picture unit's registers and latches,
// the controller ports) and the messages of its run, one field each.
struct CaseOutcome {
    std::string where;  // file:line
    std::vector<std::string> fields;
};

// Runs the cases of a file's text; when `reads` is given, one record for each case that ran is
// added to it, and when `outcomes` is given, one for each run of a case.
std::vector<std::string> run_behaviour_cases(const std::string& text, const std::string& file,
                                             CasesOn on = CasesOn::the_rom, std::vector<CaseReads>* reads = nullptr,
                                             CaseOrder order = CaseOrder::as_written,
                                             std::vector<CaseOutcome>* outcomes = nullptr);

// One message for each case whose outcome in `then` differs from the one in `first` (the first
// field that differs), saying `how` it ran.
std::vector<std::string> outcome_differences(const std::vector<CaseOutcome>& first, const std::vector<CaseOutcome>& then,
                                             const std::string& how);

// Runs the cases as written (their messages come first), then in reverse order and each twice in
// a row, and adds a message for each case whose outcome differs between those runs: every case
// starts on a machine reset whole, so what it leaves may rest on nothing but its own line.
std::vector<std::string> run_behaviour_cases_in_every_order(const std::string& text, const std::string& file,
                                                            CasesOn on = CasesOn::the_rom,
                                                            std::vector<CaseReads>* reads = nullptr);

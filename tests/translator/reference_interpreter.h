// A 6502 interpreter that runs a cartridge's translations as the translation scheme defines
// them, instruction by instruction from the ROM bytes: each instruction's charge, its bus
// accesses and flags, JSR as a native call that pushes nothing, the table-jump switch, RTI into
// rti_resume_pc, loop polls at backward branches inside the span, the instruction limit, and
// which calls go direct and which through dispatch_call. It calls the same runtime entry points
// as generated code, so the two can be compared event by event.
//
// It knows the set of translations from the manifest (the translator's parser) and resolves
// dispatched addresses with the translator's dispatch-table builder; everything else is its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "dispatch_table_builder.h"
#include "manifest.h"
#include "reference_opcodes.h"

namespace reference {

// A manifest or a piece of code that this interpreter does not model (or that the translation
// scheme leaves open); the test reports it instead of guessing.
struct NotModelled : std::runtime_error {
    using std::runtime_error::runtime_error;
};

constexpr int FIXED_BANK = -1;

class Interpreter {
public:
    // prg: every 16 KB bank of the image, the last one being the fixed bank at $C000.
    Interpreter(std::vector<uint8_t> prg, const Manifest& manifest);

    // Runs a translation as a call of its native function would.
    void call(const std::string& label);
    // What dispatch_call does once it has recorded the call: the translation of the address
    // under the mapped bank, or 0 for a miss.
    int32_t dispatch(uint16_t addr, int32_t mapped_bank);

private:
    struct Decoded {
        uint16_t addr;
        uint8_t opcode;
        uint16_t operand;
        const Instruction* info;
    };
    struct Span {
        std::map<uint16_t, Decoded> instructions;
        std::optional<uint16_t> limit_at;  // the 2,048th instruction: charge and return
    };
    struct Unit {
        std::string name;
        int bank = FIXED_BANK;  // whose bytes $8000-$BFFF are
        std::vector<uint16_t> entries;
        bool computed = false;
        Span span;
    };
    struct Stub {
        std::string body;
        uint16_t entry;
    };

    uint8_t byte_at(int bank, uint32_t addr) const;
    Decoded decode_at(int bank, uint32_t addr) const;
    bool translation_exists(int bank, uint16_t addr) const;
    bool other_entry(const Unit& unit, uint32_t target) const;
    const Span& span_of(Unit& unit);
    void run(Unit& unit, uint16_t start);
    void table_jump(Unit& unit, const Decoded& site);
    void transfer(Unit& unit, uint16_t site, uint16_t target, std::optional<int> table_bank);
    std::string direct_label(Unit& unit, uint16_t site, uint16_t target, std::optional<int> table_bank);
    bool bank_switch_before(Unit& unit, uint16_t site);
    std::optional<int> bank_mapped_before(Unit& unit, uint16_t site);
    uint16_t effective_address(const Decoded& in);
    uint8_t operand_value(const Decoded& in);

    std::vector<uint8_t> prg_;
    std::map<std::string, Unit> units_;   // translations of their own, and shared bodies
    std::map<std::string, Stub> stubs_;
    std::set<std::pair<int, uint16_t>> translated_;  // (bank, entry address)
    std::map<std::pair<int, uint16_t>, int> table_cases_;  // (bank of the bytes, site) -> cases
    dispatch_builder::Table dispatch_;
};

}  // namespace reference

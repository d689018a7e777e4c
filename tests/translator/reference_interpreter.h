// A 6502 interpreter that runs a cartridge's translations as the translation scheme and the
// manifest define them, instruction by instruction from the ROM bytes: each instruction's charge,
// its bus accesses and flags, JSR as a native call that pushes nothing, the table-jump switch,
// RTI into rti_resume_pc, loop polls at backward branches inside the span, the instruction limit,
// which calls go direct and which through dispatch_call, and the manifest's exceptions: the
// decode families, split parts, routines run in line, body calls, call, branch, trace and end
// records. It calls the same runtime entry points as generated code, so the two can be compared
// event by event.
//
// It knows the set of translations from the manifest (the translator's parser) and resolves
// dispatched addresses with the translator's dispatch-table builder; everything else is its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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

    // Runs a translation (or a split part) as a call of its native function would.
    void call(const std::string& label);
    // What dispatch_call does once it has recorded the call: the translation of the address
    // under the mapped bank, or 0 for a miss.
    int32_t dispatch(uint16_t addr, int32_t mapped_bank);

private:
    struct Decoded {
        uint32_t addr = 0;
        uint8_t opcode = 0;
        uint16_t operand = 0;
        const Instruction* info = nullptr;
        int length = 1;
        int cycles = 2;
        bool charge_only = false;  // $1B decoded as one byte
        std::string part;          // a split part's start: the part is called here
        bool limit = false;
        bool end = false;
    };
    // One native function's code: a translation, a body, a split part or a routine in line.
    struct Code {
        enum class Kind { Translation, Body, Part, Inline } kind = Kind::Translation;
        std::string name;
        std::string trace_label;
        std::string routine;
        int bank = FIXED_BANK;
        const Family* family = nullptr;
        std::vector<uint32_t> entries;
        std::vector<std::string> scope;
        bool computed = false;
        std::map<uint32_t, Decoded> span;
        std::map<uint32_t, bool> held;  // branch and JMP sites: the target is kept in place
        std::set<uint32_t> idle;
        std::map<uint32_t, std::unique_ptr<Code>> copies;  // routines in line, by the site
        int depth = 0;
        std::map<uint32_t, std::set<uint32_t>> case_reach;  // a body's cases: what each entry's decode holds
    };

    uint8_t byte_at(const Code& code, uint32_t addr) const;
    Decoded decode_at(const Code& code, uint32_t addr) const;
    bool in_scope(const Code& code, const std::string& in) const;
    template <typename T>
    const T* record_at(const std::vector<T>& list, const Code& code, uint32_t addr) const;
    Loc loc_at(const Code& code, uint32_t addr) const;
    bool translation_at(const Loc& loc) const;
    const CallOverride* call_record(const Code& code, const Decoded& in) const;
    bool body_entry_jump(const Code& code, uint32_t target) const;
    bool other_entry(const Code& code, uint32_t addr) const;
    const PartRecord* part_entered(const Code& code, uint32_t addr) const;
    Decoded make(const Code& code, uint32_t addr) const;

    const std::map<uint32_t, Decoded>& span_of(Code& code);
    void walk(Code& code);
    void walk_from(Code& code, uint32_t entry, uint32_t lowest, const std::function<bool(uint32_t)>& inside);
    void runs(Code& code);

    bool held_by_record(const Code& code, const Decoded& in) const;
    const std::set<uint32_t>& case_reach_of(Code& code, uint32_t entry);
    bool kept_in_case(Code& code, const Decoded& in, uint32_t target, uint32_t entry);
    void run(Code& code, uint32_t start);
    void returns(const Code& code, const Decoded& in, int usual);
    void jsr(Code& code, const Decoded& in);
    void table_jump(Code& code, const Decoded& site);
    void transfer(Code& code, const Decoded& site, uint16_t target, std::optional<int> table_bank);
    void by_rule(Code& code, const Decoded& site, const TransferRule& rule, uint16_t target);
    void run_inline(Code& code, const Decoded& site, const std::string& routine, bool trace_own);
    const InlineRule* inline_rule(const Code& code, uint16_t target, bool jump) const;
    std::string direct_label(Code& code, const Decoded& site, uint16_t target, std::optional<int> table_bank);
    bool bank_switch_before(Code& code, uint32_t site);
    std::optional<int> bank_mapped_before(Code& code, uint32_t site);
    uint16_t effective_address(const Decoded& in);
    uint8_t operand_value(const Decoded& in);

    std::vector<uint8_t> prg_;
    Manifest manifest_;
    std::map<std::string, std::unique_ptr<Code>> codes_;  // translations, bodies and parts
    std::map<std::string, std::pair<std::string, uint32_t>> stubs_;  // stub -> body, entry
    std::map<Loc, const TableJumpRecord*> unit_tables_;
    dispatch_builder::Table dispatch_;
};

}  // namespace reference

// Analysis: which instructions a translation holds (its span) and, for every transfer, where
// control goes: on within the span, a direct native call, a copy of a routine in line, or a
// dispatched call. Every fact of the manifest that the analysis applies is checked against the
// image on the way: a fact that does not hold stops the translation with its file:line.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "manifest.h"
#include "opcodes.h"
#include "rom.h"

constexpr int INSTRUCTION_LIMIT = 2048;

// What a manifest may make the translator write, so that a manifest that would explode (routines
// in line inside routines in line, thousands of long decodes) is refused at once instead of
// being translated for minutes into gigabytes: copies of routines written in line nest at most
// MAX_INLINE_DEPTH deep, a unit holds at most MAX_INLINE_COPIES of them (copies inside copies
// included), and all units together hold at most MAX_INSTRUCTIONS instructions.
constexpr int MAX_INLINE_DEPTH = 8;
constexpr int MAX_INLINE_COPIES = 256;
constexpr size_t MAX_INSTRUCTIONS = 2000000;
constexpr uint16_t TABLE_JUMP_ROUTINE = 0xE5E2;
constexpr uint16_t BANK_SWITCH_ROUTINE = 0xFFAC;

struct Context {
    const Manifest& manifest;
    const Rom& rom;
    // The sites of the table jumps that the manifest names by the unit holding them, as the
    // analysis of that unit finds them.
    mutable std::map<Loc, const TableJumpRecord*> unit_table_sites = {};
    // The records of each list by their place, made on first use.
    mutable std::map<const void*, std::multimap<Loc, size_t>> site_index = {};
    mutable std::map<Loc, const PartRecord*> part_starts = {};
    mutable bool part_starts_made = false;

    mutable std::multimap<Loc, size_t> call_targets = {};
    mutable bool call_targets_made = false;

    // Records by what the analysis looks them up by: inline rules by their routine, part_held
    // records by their part, stubs by their body (in manifest order), made on first use.
    mutable std::multimap<std::string, size_t> inline_rules_by_label = {};
    mutable std::multimap<std::string, size_t> held_parts_by_part = {};
    mutable std::map<std::string, std::vector<const TranslationRecord*>> stubs_by_body = {};
    mutable bool lookups_made = false;

    void make_lookups() const {
        if (lookups_made) return;
        for (size_t i = 0; i < manifest.inlines.size(); ++i) inline_rules_by_label.emplace(manifest.inlines[i].label, i);
        for (size_t i = 0; i < manifest.parts_held.size(); ++i) held_parts_by_part.emplace(manifest.parts_held[i].part, i);
        for (const TranslationRecord& t : manifest.translations)
            if (!t.body.empty()) stubs_by_body[t.body].push_back(&t);
        lookups_made = true;
    }
    const std::vector<const TranslationRecord*>& stubs_of(const std::string& body) const {
        make_lookups();
        static const std::vector<const TranslationRecord*> none;
        auto found = stubs_by_body.find(body);
        return found == stubs_by_body.end() ? none : found->second;
    }

    // Held to the bounds above as the units are analysed.
    mutable size_t instructions = 0;  // decoded so far, in every unit and copy
    mutable std::string unit_name = {};  // the unit whose copies are being counted
    mutable int copies = 0;

    // The call records that name their target, by that target's address (a JSR names no bank).
    const std::multimap<Loc, size_t>& targets_of(const std::vector<CallOverride>& calls) const {
        if (!call_targets_made)
            for (size_t i = 0; i < calls.size(); ++i)
                if (calls[i].by_target) call_targets.emplace(Loc{calls[i].target.addr, FIXED}, i);
        call_targets_made = true;
        return call_targets;
    }

    template <typename T>
    const std::multimap<Loc, size_t>& sites_of(const std::vector<T>& list) const {
        std::multimap<Loc, size_t>& index = site_index[&list];
        if (index.empty())
            for (size_t i = 0; i < list.size(); ++i) index.emplace(list[i].site, i);
        return index;
    }
    const PartRecord* part_at(const Loc& start) const {
        if (!part_starts_made) {
            for (const auto& [label, part] : manifest.parts) part_starts[part.start] = &part;
            part_starts_made = true;
        }
        auto found = part_starts.find(start);
        return found == part_starts.end() ? nullptr : found->second;
    }
};

// How a JSR, JMP, branch exit or table-jump case reaches its target.
struct Transfer {
    enum Kind {
        Local,       // a jump inside the span
        Direct,      // a native call of `label` (a translation or a split part)
        Dispatched,  // dispatch_call with the address
        IdleLoop,    // the JMP to itself
        Inline,      // the routine's code in line: a call of the unit's helper `helper`
        Body,        // a shared body called with `index`, after trace_enter(label) when given
    } kind = Dispatched;
    uint32_t target = 0;
    std::string label;
    std::string body;
    int index = 0;
    int helper = -1;
};

struct TableCase {
    uint16_t target = 0;
    int cycles = 43;
    Transfer transfer;
};

struct Instr {
    uint32_t addr = 0;  // decode address (above $FFFF only past the end of the fixed bank)
    int bank = FIXED;   // the bank this byte belongs to
    uint8_t opcode = 0;
    uint16_t operand = 0;
    int length = 1;
    int cycles = 2;
    const Opcode* op = nullptr;
    std::string part;          // not an instruction: the tail call of the split part that starts here
    bool limit = false;        // the 2,048th instruction: charge, then return
    bool ends_stretch = false; // an 'end' record: return after it
    bool txs_hook = false;
    bool stack_return = false; // an RTS that returns through the 6502 stack (see StackReturnRecord)
    int exit_returns = -1;     // trace_return calls at this exit; -1 = the usual number
    Transfer transfer;         // JSR, JMP, a taken branch
    bool backward = false;     // a taken branch back inside the span
    std::vector<TableCase> table;  // a JSR to the table-jump routine
    uint16_t table_site_return = 0;

    uint32_t next() const { return addr + uint32_t(length); }
    bool falls_through() const;
    bool is_part_call() const { return !part.empty(); }
};

// One native function: a translation, a shared body with its entry indexes, a split part, or a
// routine's code written in line inside another unit (a static helper of that unit).
struct Unit {
    enum class Kind { Translation, Body, Part, Inline } kind = Kind::Translation;
    std::string name;         // the native function: func_XXXX[_bN], body_..., part_..., inline_...
    std::string trace_label;  // trace_enter on entry ("" for none)
    std::string routine;      // Inline: the label of the routine whose code it holds
    int bank = FIXED;         // the bank its bytes come from
    const Family* family = nullptr;
    std::map<int, uint32_t> entries;  // index -> address (one entry, index 0, but for a body)
    int out_of_range = 0;
    std::vector<std::string> scope;   // the names by which records reach it (in=)
    std::map<uint32_t, Instr> span;   // by address
    std::set<uint32_t> targets;       // addresses some goto reaches
    // A shared body decodes the code of all of its entries once, but each case decodes from its
    // own entry: a branch or JMP back below that entry leaves the case, though the code of a lower
    // entry holds it in place. By the entry address of each case that renders some transfer
    // otherwise than the shared code: the instructions from which it reaches such a transfer, in
    // a copy of the case's own, each with the case's transfer.
    std::map<uint32_t, std::map<uint32_t, Instr>> case_copies;
    std::vector<Unit> helpers;        // the in-line copies it calls
    int depth = 0;                    // nesting of in-line copies
};

// A table jump that the manifest names by its unit: finds the one JSR $E5E2 of that unit's own
// decode and places the record there, before any unit is analysed. Fails when the decode holds
// two.
bool place_unit_table(const Context& ctx, const Unit& unit, std::string* error);

// Decodes the unit's span and resolves its transfers. Fails with a message naming the unit or
// the manifest record whose fact does not hold.
bool analyse_unit(const Context& ctx, Unit& unit, std::string* error);

// After every unit is analysed: a record that no decode met states a fact the image does not
// hold. Fails with the first such record's file:line and what the image has at its place.
bool check_records_used(const Context& ctx, std::string* error);

// The instruction at `addr` as the decode from `entry` renders it: the case's own copy where it
// has one, else the unit's shared code; nullptr where the unit holds none there.
const Instr* instruction_of(const Unit& unit, uint32_t entry, uint32_t addr);

// The 6502 text of an instruction, for comments: "LDA $0300,X".
std::string disassemble(const Instr& instr);
// What the image holds at a place, decoded with the base rules: "JSR $E5E2", for messages.
std::string instruction_at(const Context& ctx, const Loc& loc);

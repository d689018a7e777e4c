/*
 * Interprets the cartridge's 6502 code straight from the PRG bytes as a reference for the
 * translations, making the runtime calls (bus_read, cpu_add_cycles, trace_enter, dispatch_call and
 * the rest) that a translation is expected to make. The constructor builds a Code for each body,
 * translation and part in the manifest, plus the dispatch table from the translations' labels.
 * Each Code's span of decoded instructions is computed once on first use, by walk or by runs,
 * which also decide which branches and JMPs are held in place and which JMPs are idle loops. run
 * then steps through the span, with manifest records overriding the default choices, and throws
 * NotModelled where the model stops.
 */
#include "reference_interpreter.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "bus.h"
#include "coroutine.h"
#include "dispatch.h"
#include "machine.h"
#include "recording_runtime.h"
#include "trace.h"

namespace reference {

namespace {

// The most instructions decoded from one entry (walk) or in one run (runs); the instruction that
// reaches it is marked limit, and run charges it and ends the code there.
constexpr int LIMIT = 2048;
constexpr uint16_t TABLE_JUMP = 0xE5E2;
// A JSR to this address counts as a bank switch for direct_label and bank_mapped_before.
constexpr uint16_t BANK_SWITCH = 0xFFAC;

std::string hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value & 0xFFFF);
    return text;
}

// Fixed-bank code has no suffix: FIXED_BANK with $C123 gives func_C123, bank 3 with $8123 gives
// func_8123_b3.
std::string label_for(int bank, uint16_t addr) {
    return "func_" + hex4(addr) + (bank == FIXED_BANK ? "" : "_b" + std::to_string(bank));
}

// The low operand byte is a signed offset from the address after the two-byte branch, and the
// result keeps 17 bits so decodes past $FFFF keep their place: a branch at $8010 with operand $FC
// goes to $8012 - 4 = $800E.
uint32_t branch_target(uint32_t addr, uint16_t operand) {
    return uint32_t(int32_t(addr + 2) + int8_t(uint8_t(operand))) & 0x1FFFF;
}

// ---- Flags and arithmetic on the CPU state ----------------------------------------------------

void set_nz(uint8_t value) {
    cpu.n = uint8_t(value >> 7);
    cpu.z = uint8_t(value == 0 ? 1 : 0);
}

uint8_t flags_pushed() {
    // Bits 5 and 4 ($30) are set in every pushed byte; cpu.reserved is not consulted.
    uint8_t p = 0x30;
    if (cpu.n) p |= 0x80;
    if (cpu.v) p |= 0x40;
    if (cpu.d) p |= 0x08;
    if (cpu.i) p |= 0x04;
    if (cpu.z) p |= 0x02;
    if (cpu.c) p |= 0x01;
    return p;
}

// Bits 5 and 4 of the pulled byte are dropped; only the six flags are stored.
void flags_pulled(uint8_t p) {
    cpu.n = (p & 0x80) ? 1 : 0;
    cpu.v = (p & 0x40) ? 1 : 0;
    cpu.d = (p & 0x08) ? 1 : 0;
    cpu.i = (p & 0x04) ? 1 : 0;
    cpu.z = (p & 0x02) ? 1 : 0;
    cpu.c = (p & 0x01) ? 1 : 0;
}

// Binary only, cpu.d is not consulted. V is set when both inputs share a sign and the result's
// differs: $50 + $50 with carry clear gives $A0, C=0, V=1, N=1.
void add_with_carry(uint8_t operand) {
    uint8_t before = cpu.a;
    int sum = before + operand + cpu.c;
    cpu.a = uint8_t(sum & 0xFF);
    cpu.c = sum > 0xFF ? 1 : 0;
    bool same_sign_in = ((before ^ operand) & 0x80) == 0;
    bool sign_changed = ((before ^ cpu.a) & 0x80) != 0;
    cpu.v = same_sign_in && sign_changed ? 1 : 0;
    set_nz(cpu.a);
}

// Carry clear means a borrow of one: $50 - $B0 with carry set gives $A0, with C=0 since the
// difference is negative, and V=1 since the inputs' signs differ and the result's sign changed.
void subtract_with_borrow(uint8_t operand) {
    uint8_t before = cpu.a;
    int difference = int(before) - int(operand) - (cpu.c ? 0 : 1);
    cpu.a = uint8_t(difference & 0xFF);
    cpu.c = difference >= 0 ? 1 : 0;
    bool signs_differ_in = ((before ^ operand) & 0x80) != 0;
    bool sign_changed = ((before ^ cpu.a) & 0x80) != 0;
    cpu.v = signs_differ_in && sign_changed ? 1 : 0;
    set_nz(cpu.a);
}

void compare(uint8_t reg, uint8_t operand) {
    // Carry is an unsigned reg >= operand; N and Z come from the 8-bit difference, so comparing
    // $10 with $20 gives C=0, N=1.
    cpu.c = reg >= operand ? 1 : 0;
    set_nz(uint8_t(reg - operand));
}

// Serves INC and DEC of memory or A too, which leave carry alone; any op past the first five is
// treated as DEC.
uint8_t shift(Op op, uint8_t value) {
    uint8_t result = 0;
    switch (op) {
    case Op::ASL: result = uint8_t(value << 1); cpu.c = value >> 7; break;
    case Op::LSR: result = uint8_t(value >> 1); cpu.c = value & 1; break;
    case Op::ROL: result = uint8_t(value << 1 | (cpu.c ? 1 : 0)); cpu.c = value >> 7; break;
    case Op::ROR: result = uint8_t(value >> 1 | (cpu.c ? 0x80 : 0)); cpu.c = value & 1; break;
    case Op::INC: result = uint8_t(value + 1); break;
    default: result = uint8_t(value - 1); break;  // DEC
    }
    set_nz(result);
    return result;
}

void push(uint8_t value) {
    // The stack lives in page 1 of work_ram and S wraps in 8 bits; push and pull bypass bus_read
    // and bus_write, so they record no events.
    work_ram[0x100 + cpu.s] = value;
    cpu.s = uint8_t(cpu.s - 1);
}

uint8_t pull() {
    cpu.s = uint8_t(cpu.s + 1);
    return work_ram[0x100 + cpu.s];
}

// branch_flag 0-3 selects N, V, C and otherwise Z; the branch is taken when that flag equals
// branch_when.
bool branch_taken(const Instruction& info) {
    uint8_t flag = 0;
    switch (info.branch_flag) {
    case 0: flag = cpu.n; break;
    case 1: flag = cpu.v; break;
    case 2: flag = cpu.c; break;
    default: flag = cpu.z; break;
    }
    return (flag ? 1 : 0) == info.branch_when;
}

}  // namespace

// Bodies are added first so that translations with a body can add their entry addresses to it; a
// translation without a body becomes its own Code, traced under its label.
Interpreter::Interpreter(std::vector<uint8_t> prg, const Manifest& m) : prg_(std::move(prg)), manifest_(m) {
    std::vector<dispatch_builder::TranslationLabel> labels;
    auto add_code = [&](const std::string& name, Code::Kind kind, int bank, const std::string& family) {
        auto code = std::make_unique<Code>();
        code->name = name;
        code->kind = kind;
        code->bank = bank;
        code->family = &manifest_.families.at(family);
        code->scope = {name};
        // The returned pointer stays valid as codes_ grows, since each Code lives on the heap
        // behind its unique_ptr.
        return &*(codes_[name] = std::move(code));
    };
    for (const auto& [name, body] : manifest_.bodies) add_code(name, Code::Kind::Body, body.bank, body.family);
    for (const TranslationRecord& t : manifest_.translations) {
        dispatch_builder::TranslationLabel parsed;
        dispatch_builder::parse_label(t.label, parsed);
        labels.push_back(parsed);
        if (!t.body.empty()) {
            // A translation with a body is only a stub: call runs that body from the stub's entry
            // between trace_enter and trace_return. An entry shared by several stubs is listed
            // once.
            stubs_[t.label] = {t.body, t.entry.addr};
            Code& body = *codes_.at(t.body);
            if (std::find(body.entries.begin(), body.entries.end(), t.entry.addr) == body.entries.end())
                body.entries.push_back(t.entry.addr);
        } else {
            Code* code = add_code(t.label, Code::Kind::Translation, t.entry.bank, t.family);
            code->trace_label = t.label;
            code->entries = {t.entry.addr};
        }
    }
    // Every case address of a body becomes an entry too, so the body's span is decoded from it.
    for (const auto& [name, body] : manifest_.bodies)
        for (const auto& [index, loc] : body.cases) {
            Code& code = *codes_.at(name);
            if (std::find(code.entries.begin(), code.entries.end(), loc.addr) == code.entries.end())
                code.entries.push_back(loc.addr);
        }
    for (const auto& [label, part] : manifest_.parts) {
        const TranslationRecord* owner = manifest_.find(part.owner);
        // A part takes its owner's family and adds the owner's name to its scope, so records
        // limited to the owner also apply inside the part.
        Code* code = add_code(label, Code::Kind::Part, part.start.bank, owner->family);
        code->entries = {part.start.addr};
        code->scope.push_back(part.owner);
    }
    // A table jump named by its unit: the one JSR $E5E2 of that unit's decode.
    for (const auto& [unit, table] : manifest_.unit_table_jumps) {
        Code& code = *codes_.at(unit);
        // Computes the unit's span here, during construction; every JSR to TABLE_JUMP in it that
        // is not a part is keyed by its Loc, and table_jump looks here after the by-site records.
        for (const auto& [addr, in] : span_of(code))
            if (in.part.empty() && in.info->op == Op::JSR && in.operand == TABLE_JUMP)
                unit_tables_[loc_at(code, addr)] = &table;
    }
    std::string error;
    // A label set that dispatch_builder cannot build makes the constructor itself throw, with the
    // builder's error text.
    if (!dispatch_builder::build_table(labels, dispatch_, &error)) throw NotModelled(error);
}

// ---- The bytes ----------------------------------------------------------------------------------

// Code of bank N sees its own bytes at $8000-$BFFF and the fixed bank from $C000 on; past $FFFF
// the fixed bank again from $C000, or $FF bytes, as the family says.
uint8_t Interpreter::byte_at(const Code& code, uint32_t addr) const {
    // A fold example: $10002 reads $C002, since ($10002 - $C000) & $3FFF is $0002.
    if (addr > 0xFFFF) {
        if (code.family->past_bank_end_ff) return 0xFF;
        addr = 0xC000 + ((addr - 0xC000) & 0x3FFF);
    }
    if (addr < 0x8000) throw NotModelled("a decode reached below $8000");
    size_t banks = prg_.size() / 0x4000;
    // Code of FIXED_BANK reads the last bank even below $C000.
    size_t physical = addr >= 0xC000 || code.bank == FIXED_BANK ? banks - 1 : size_t(code.bank);
    return prg_.at(physical * 0x4000 + (addr & 0x3FFF));
}

Interpreter::Decoded Interpreter::decode_at(const Code& code, uint32_t addr) const {
    Decoded d;
    d.addr = addr;
    // Operand bytes go through byte_at as well, so an instruction straddling $FFFF takes its
    // operand from past the end as the family says.
    d.opcode = byte_at(code, addr);
    d.info = &decode(d.opcode);
    d.length = d.info->length;
    d.cycles = d.info->cycles;
    if (d.opcode == 0x1B) {
        // SLO abs,Y charges only: one byte and two cycles, or its full three bytes and seven.
        bool full = code.family->opcode_1b_length == 3;
        d.length = full ? 3 : 1;
        d.cycles = full ? 7 : 2;
        d.charge_only = true;
    }
    if (d.length >= 2) d.operand = byte_at(code, addr + 1);
    if (d.length == 3) d.operand = uint16_t(d.operand | byte_at(code, addr + 2) << 8);
    return d;
}

Loc Interpreter::loc_at(const Code& code, uint32_t addr) const {
    // The address is cut to 16 bits, so a decode at $10002 gets Loc $0002 in FIXED; record_at and
    // call_record refuse such addresses before calling this.
    return Loc{uint16_t(addr), addr >= 0xC000 ? FIXED : code.bank};
}

bool Interpreter::in_scope(const Code& code, const std::string& in) const {
    // An empty `in` applies everywhere; otherwise only in code whose scope lists that name: its
    // own, a part's owner, or the names enclosing an inline copy.
    return in.empty() || std::find(code.scope.begin(), code.scope.end(), in) != code.scope.end();
}

template <typename T>
const T* Interpreter::record_at(const std::vector<T>& list, const Code& code, uint32_t addr) const {
    // Decodes past $FFFF never match a record.
    if (addr > 0xFFFF) return nullptr;
    Loc here = loc_at(code, addr);
    const T* unscoped = nullptr;
    for (const T& r : list) {
        if (!(r.site == here) || !in_scope(code, r.in)) continue;
        if (!r.in.empty()) return &r;  // a record limited to this code goes first
        if (!unscoped) unscoped = &r;
    }
    return unscoped;
}

bool Interpreter::translation_at(const Loc& loc) const { return manifest_.has_translation(loc); }

// The call record of a JSR or JMP: one at its place, else one that names its target.
const CallOverride* Interpreter::call_record(const Code& code, const Decoded& in) const {
    // By-site records are scanned first; only when none applies are the by-target ones tried.
    if (in.addr > 0xFFFF) return nullptr;
    Loc here = loc_at(code, in.addr);
    const CallOverride* unscoped = nullptr;
    for (const CallOverride& c : manifest_.calls) {
        if (c.by_target || !(c.site == here) || !in_scope(code, c.in)) continue;
        if (!c.in.empty()) return &c;
        if (!unscoped) unscoped = &c;
    }
    if (unscoped) return unscoped;
    // By-target records apply only to a JSR or JMP that is not a part, with a target at $8000 or
    // above, and never to a JSR of TABLE_JUMP, which table_jump handles unless a by-site record
    // names it.
    if (!in.part.empty() || (in.info->op != Op::JSR && in.info->op != Op::JMP) || in.operand < 0x8000) return nullptr;
    if (in.info->op == Op::JSR && in.operand == TABLE_JUMP) return nullptr;
    for (const CallOverride& c : manifest_.calls) {
        if (!c.by_target || c.target.addr != in.operand || !in_scope(code, c.in)) continue;
        if (!c.in.empty()) return &c;
        if (!unscoped) unscoped = &c;
    }
    return unscoped;
}

// A JMP of a shared body to another of its entries, in a family that calls those entries.
bool Interpreter::body_entry_jump(const Code& code, uint32_t target) const {
    return code.kind == Code::Kind::Body && code.family->body_entry_jumps_call &&
           std::find(code.entries.begin(), code.entries.end(), target) != code.entries.end();
}

// True for an address in $8000-$FFFF that is not one of this code's entries but has a translation
// of its own at this code's Loc for it.
bool Interpreter::other_entry(const Code& code, uint32_t addr) const {
    if (addr > 0xFFFF || addr < 0x8000) return false;
    if (std::find(code.entries.begin(), code.entries.end(), addr) != code.entries.end()) return false;
    return translation_at(loc_at(code, addr));
}

// A part that starts here replaces the instruction in the span, unless this code is that part, or
// a parts_held record in scope keeps the part's code in line.
const PartRecord* Interpreter::part_entered(const Code& code, uint32_t addr) const {
    if (addr > 0xFFFF) return nullptr;
    Loc here = loc_at(code, addr);
    for (const auto& [label, part] : manifest_.parts) {
        if (!(part.start == here) || (code.kind == Code::Kind::Part && code.name == label)) continue;
        for (const PartHeldRecord& held : manifest_.parts_held)
            if (held.part == label && in_scope(code, held.in)) return nullptr;
        return &part;
    }
    return nullptr;
}

// A part's start becomes a placeholder with only its address and label; other addresses are
// decoded, with end set where an ends record stops control.
Interpreter::Decoded Interpreter::make(const Code& code, uint32_t addr) const {
    if (const PartRecord* part = part_entered(code, addr)) {
        Decoded d;
        d.addr = addr;
        d.part = part->label;
        return d;
    }
    Decoded d = decode_at(code, addr);
    d.end = record_at(manifest_.ends, code, addr) != nullptr;
    return d;
}

namespace {

// $8000-$BFFF and $C000-$FFFF (with what a decode reads past $FFFF) are two windows: a branch
// or JMP from one into the other leaves the code unless a record holds it; a switchable bank's
// code that has run on into the fixed bank comes back to its own bank in place.
bool crosses_windows(int code_bank, uint32_t site, uint32_t target) {
    // Switchable-bank code at $BFF0 branching to $C010 leaves; the same code having run on to
    // $C005 and jumping back to $8100 stays, since its target is below $C000. Fixed-bank code
    // leaves whenever the two windows differ.
    if (target < 0x8000 || (site >= 0xC000) == (target >= 0xC000)) return false;
    return code_bank == FIXED_BANK || target >= 0xC000;
}

// Whether control can run on to the next instruction: a JSR returns unless it is a table jump,
// whose tail call ends the code; RTS, RTI, BRK and both JMP forms do not.
bool goes_on(const Instruction& info, uint16_t operand) {
    if (info.op == Op::JSR) return operand != TABLE_JUMP;
    return info.op != Op::RTS && info.op != Op::RTI && info.op != Op::BRK && info.op != Op::JMP &&
           info.op != Op::JMPIndirect;
}

}  // namespace

// ---- The span -------------------------------------------------------------------------------------

const std::map<uint32_t, Interpreter::Decoded>& Interpreter::span_of(Code& code) {
    // Computed once and cached; walk or runs also fill held and idle as they go.
    if (code.computed) return code.span;
    code.computed = true;
    if (code.family->decode == DecodeMode::Walk) walk(code);
    else runs(code);
    return code.span;
}

// Each instruction to its successors; JMP targets as they are met; branch targets after the
// straight path, lowest branch first, each held target's path decoded before the next branch.
void Interpreter::walk(Code& code) {
    // Targets below the lowest entry are never held in place.
    uint32_t lowest = *std::min_element(code.entries.begin(), code.entries.end());
    // True when addr lies inside the bytes of an instruction already decoded, past its first byte:
    // an overlapping decode.
    std::function<bool(uint32_t)> inside = [&](uint32_t addr) {
        for (const auto& [a, in] : code.span)
            if (a < addr && addr < a + uint32_t(in.length) && in.part.empty()) return true;
        return false;
    };
    // Each entry in turn, with a limit of its own.
    std::vector<uint32_t> entries = code.entries;
    std::sort(entries.begin(), entries.end());
    for (uint32_t entry : entries) walk_from(code, entry, lowest, inside);
}

void Interpreter::walk_from(Code& code, uint32_t entry, uint32_t lowest, const std::function<bool(uint32_t)>& inside) {
    const Family& f = *code.family;
    // The work list is a stack; branches wait in a set until the straight path is done, and the
    // count starts again for each entry.
    std::vector<uint32_t> work = {entry};
    std::set<uint32_t> branches;
    int count = 0;
    for (;;) {
        while (!work.empty()) {
            uint32_t addr = work.back();
            work.pop_back();
            // Addresses already decoded, from this entry or an earlier one, are not redone and not
            // counted again.
            if (code.span.count(addr)) continue;
            Decoded in = make(code, addr);
            in.limit = ++count == LIMIT;
            code.span[addr] = in;
            // Reaching LIMIT ends the walk from this entry at once, leaving its pending branches
            // undecided.
            if (in.limit) return;
            if (!in.part.empty()) continue;
            if (in.info->op == Op::JMP && !in.charge_only) {
                uint32_t t = in.operand;
                const CallOverride* rule = call_record(code, in);
                // A JMP target can start code in place only at or above the lowest entry and, in
                // families with dispatch_overlapping_targets, not inside another decoded
                // instruction.
                bool start = t >= lowest && !(f.dispatch_overlapping_targets && inside(t));
                bool hold = false;
                // The order decides: a call record first; then a window crossing leaves; a JMP to
                // itself that is no other entry is an idle loop and stays unheld; a JMP to another
                // entry of a body that calls its entries leaves; a JMP to another translation's
                // entry stays only as jmp_to_entry says, BackwardLocal only for a target at or
                // below the site.
                if (rule) hold = rule->rule.mode == CallMode::Local;
                else if (crosses_windows(code.bank, addr, t)) hold = false;
                else if (t == addr && !other_entry(code, t)) code.idle.insert(addr);
                else if (body_entry_jump(code, t)) hold = false;
                else if (other_entry(code, t))
                    hold = start && (f.jmp_to_entry == JmpToEntry::Local ||
                                     (f.jmp_to_entry == JmpToEntry::BackwardLocal && t <= addr));
                else hold = start;
                code.held[addr] = hold;
                if (hold) work.push_back(t);
            }
            if (in.info->op == Op::Branch && !in.charge_only) branches.insert(addr);
            // Charge-only instructions always run on; the others stop here after RTS, RTI, BRK,
            // JMP or a table jump.
            if (!in.charge_only && !goes_on(*in.info, in.operand)) continue;
            if (!in.end) work.push_back(addr + uint32_t(in.length));
        }
        // The lowest pending branch is decided, and a held target is decoded through the work loop
        // before the next branch is taken.
        if (branches.empty()) return;
        uint32_t site = *branches.begin();
        branches.erase(branches.begin());
        uint32_t t = branch_target(site, code.span.at(site).operand);
        bool hold;
        // A record decides first; a target already decoded stays in place; a new one must be in
        // range, no other translation's entry, no overlap in families that dispatch those, and not
        // forward in families with dispatch_forward_targets.
        if (const BranchOverride* rule = record_at(manifest_.branches, code, site)) hold = rule->hold;
        else if (crosses_windows(code.bank, site, t)) hold = false;
        else if (code.span.count(t)) hold = true;
        else
            hold = t >= lowest && t <= 0xFFFF && !other_entry(code, t) && !(f.dispatch_overlapping_targets && inside(t)) &&
                   !(f.dispatch_forward_targets && t > site);
        code.held[site] = hold;
        if (hold && !code.span.count(t)) work.push_back(t);
    }
}

// One run of instructions from each entry, decoded as far as control or a forward branch needs;
// branch targets that are instructions of the runs stay in place, the others leave.
void Interpreter::runs(Code& code) {
    uint32_t lowest = *std::min_element(code.entries.begin(), code.entries.end());
    const Family& f = *code.family;
    bool sweep = f.decode == DecodeMode::Sweep;
    // starts holds every decoded instruction, run each run's next address and count, and run_of
    // the run that decoded each address.
    std::map<uint32_t, Decoded> starts;
    std::map<uint32_t, std::pair<uint32_t, int>> run;  // entry -> (next address, instructions)
    std::map<uint32_t, uint32_t> run_of;
    // Decodes a run onward until its next address passes `upto` or it holds LIMIT instructions,
    // stepping over and counting instructions already decoded; a part ends the run by setting its
    // count to LIMIT. extend(e, e) decodes just the instruction at e.
    auto extend = [&](uint32_t entry, uint32_t upto) {
        auto& [next, count] = run[entry];
        while (next <= upto && count < LIMIT) {
            auto known = starts.find(next);
            if (known != starts.end()) {
                if (!known->second.part.empty()) return;
                next += uint32_t(known->second.length);
                ++count;
                continue;
            }
            Decoded in = make(code, next);
            in.limit = ++count == LIMIT;
            starts[next] = in;
            run_of[next] = entry;
            if (!in.part.empty()) {
                count = LIMIT;
                return;
            }
            next += uint32_t(in.length);
        }
    };
    // The run that decoded addr, or addr itself when none did, so a run started at a held target
    // extends as its own.
    auto owner = [&](uint32_t addr) { return run_of.count(addr) ? run_of[addr] : addr; };
    for (uint32_t entry : code.entries) {
        run[entry] = {entry, 0};
        extend(entry, entry);
    }
    std::set<uint32_t> work(code.entries.begin(), code.entries.end());
    std::set<uint32_t> jumps;
    for (;;) {
        while (!work.empty()) {
            uint32_t addr = *work.begin();
            work.erase(work.begin());
            // Only addresses that some run decoded enter the span, each copied from starts once.
            if (code.span.count(addr) || !starts.count(addr)) continue;
            const Decoded& in = code.span[addr] = starts.at(addr);
            if (in.limit || !in.part.empty()) continue;
            bool plain = in.charge_only;
            // Falling through extends the owning run one instruction further, and that next
            // instruction joins the work.
            if (!in.end && (plain || goes_on(*in.info, in.operand))) {
                extend(owner(addr), addr + uint32_t(in.length));
                if (starts.count(addr + uint32_t(in.length))) work.insert(addr + uint32_t(in.length));
            }
            if (!plain && in.info->op == Op::Branch) {
                uint32_t t = branch_target(addr, in.operand);
                bool hold = false;
                if (const BranchOverride* rule = record_at(manifest_.branches, code, addr)) {
                    hold = rule->hold;
                    // A record-held target not yet decoded starts a run of its own.
                    if (hold && !starts.count(t)) {
                        run[t] = {t, 0};
                        extend(t, t);
                    }
                } else if (t >= lowest && t <= 0x1FFFF && !crosses_windows(code.bank, addr, t)) {
                    // A forward target extends the branching run up to it; either way the branch
                    // is held only if some run has an instruction starting exactly at the target,
                    // so a target in the middle of an instruction leaves.
                    if (t > addr) extend(owner(addr), t);
                    hold = starts.count(t) > 0;
                }
                code.held[addr] = hold;
                if (hold) work.insert(t);
            }
            if (!plain && in.info->op == Op::JMP) jumps.insert(addr);
        }
        // JMPs are decided after the branches, since their start test needs the decoded set; one
        // held JMP to undecoded code reruns the work loop, and JMPs already decided are skipped on
        // later passes.
        bool more = false;
        for (uint32_t site : jumps) {
            if (code.held.count(site) || code.idle.count(site)) continue;
            uint32_t t = code.span.at(site).operand;
            bool start = starts.count(t) > 0 && t >= lowest;
            bool hold = false;
            if (const CallOverride* rule = call_record(code, code.span.at(site))) hold = rule->rule.mode == CallMode::Local;
            else if (crosses_windows(code.bank, site, t)) hold = false;
            else if (t == site && !other_entry(code, t)) code.idle.insert(site);
            else if (sweep || body_entry_jump(code, t)) hold = false;
            else if (other_entry(code, t))
                hold = start && (f.jmp_to_entry == JmpToEntry::Local || (f.jmp_to_entry == JmpToEntry::BackwardLocal && t <= site));
            else hold = start;
            code.held[site] = hold;
            if (hold && !code.span.count(t)) {
                work.insert(t);
                more = true;
            }
        }
        if (!more) return;
    }
}

// ---- Calls ----------------------------------------------------------------------------------

void Interpreter::call(const std::string& label) {
    // A stub is bracketed here by trace_enter and trace_return; other codes trace_enter only when
    // they have a trace_label, and their trace_return comes from returns at the exit they reach,
    // such as one for RTS.
    auto stub = stubs_.find(label);
    if (stub != stubs_.end()) {
        trace_enter(label.c_str());
        run(*codes_.at(stub->second.first), stub->second.second);
        trace_return();
        return;
    }
    auto found = codes_.find(label);
    if (found == codes_.end()) throw NotModelled("no translation or part " + label);
    Code& code = *found->second;
    if (!code.trace_label.empty()) trace_enter(code.trace_label.c_str());
    // Starts at the first entry, the only one for a translation or part.
    run(code, code.entries[0]);
}

int32_t Interpreter::dispatch(uint16_t addr, int32_t mapped_bank) {
    // Gives 1 after running the translation that resolve picks for the address under the mapped
    // bank, or 0 when resolve gives a negative index.
    int index = dispatch_builder::resolve(dispatch_, addr, mapped_bank);
    if (index < 0) return 0;
    call(dispatch_.labels[size_t(index)].text);
    return 1;
}

// A JSR $FFAC at a lower address of the span: the code has switched banks before the site.
bool Interpreter::bank_switch_before(Code& code, uint32_t site) {
    // The span is ordered by address, so the scan stops at the site.
    for (const auto& [addr, in] : span_of(code)) {
        if (addr >= site) break;
        if (in.part.empty() && in.info->op == Op::JSR && in.operand == BANK_SWITCH) return true;
    }
    return false;
}

// The bank that the last bank switch before the site mapped, when that switch is LDA #n, JSR
// $FFAC; nothing when the last switch maps a bank that the code does not show.
std::optional<int> Interpreter::bank_mapped_before(Code& code, uint32_t site) {
    const auto& span = span_of(code);
    std::optional<uint32_t> last_switch;
    for (const auto& [addr, in] : span) {
        if (addr >= site) break;
        if (in.part.empty() && in.info->op == Op::JSR && in.operand == BANK_SWITCH) last_switch = addr;
    }
    if (!last_switch) return std::nullopt;
    // The LDA immediate must be decoded in this span exactly two bytes before the JSR: LDA #$03 at
    // $8100 and JSR at $8102 give bank 3.
    auto load = span.find(*last_switch - 2);
    if (load == span.end() || !load->second.part.empty() || load->second.opcode != 0xA9) return std::nullopt;
    return int(load->second.operand & 0xFF);
}

// The translation called natively for a transfer from `site` to `target`, or "" when the call
// goes through dispatch_call.
std::string Interpreter::direct_label(Code& code, const Decoded& site, uint16_t target, std::optional<int> table_bank) {
    // Fixed-bank targets are called natively when translated, and targets below $8000 always
    // dispatch. A $8000-$BFFF target needs a known bank: the table's, else the site's own, and
    // only from a switchable bank, outside the range run from cartridge RAM, with no bank switch
    // earlier in the span.
    if (target >= 0xC000) return translation_at(Loc{target, FIXED}) ? label_for(FIXED_BANK, target) : "";
    if (target < 0x8000) return "";
    if (table_bank) return translation_at(Loc{target, *table_bank}) ? label_for(*table_bank, target) : "";
    int site_bank = site.addr >= 0xC000 ? FIXED_BANK : code.bank;
    if (site_bank == FIXED_BANK) return "";
    if (site_bank == 1 && site.addr >= 0xA500 && site.addr <= 0xB86F) return "";  // run from cartridge RAM
    if (bank_switch_before(code, site.addr)) return "";
    return translation_at(Loc{target, site_bank}) ? label_for(site_bank, target) : "";
}

void Interpreter::transfer(Code& code, const Decoded& site, uint16_t target, std::optional<int> table_bank) {
    std::string label = direct_label(code, site, target, table_bank);
    if (label.empty()) dispatch_call(target);
    else call(label);
}

// Each site gets its own copy of the routine's Code, cached in code.copies, in the routine's bank
// with the caller's family and scope plus the routine, so scoped records apply and inline_rule
// never inlines a routine into itself; copies nest at most six deep.
void Interpreter::run_inline(Code& code, const Decoded& site, const std::string& routine, bool trace_own) {
    const TranslationRecord* record = manifest_.find(routine);
    if (!record->body.empty()) {
        call(routine);  // a stub in line is the stub
        return;
    }
    std::unique_ptr<Code>& copy = code.copies[site.addr];
    if (!copy) {
        copy = std::make_unique<Code>();
        copy->kind = Code::Kind::Inline;
        copy->name = code.name + "/" + routine;
        copy->trace_label = trace_own ? routine : "";
        copy->routine = routine;
        copy->bank = record->entry.bank;
        copy->family = code.family;
        copy->entries = {record->entry.addr};
        copy->scope = code.scope;
        copy->scope.push_back(routine);
        copy->depth = code.depth + 1;
        if (copy->depth > 6) throw NotModelled("routines in line too deep");
    }
    if (!copy->trace_label.empty()) trace_enter(copy->trace_label.c_str());
    run(*copy, copy->entries[0]);
}

void Interpreter::by_rule(Code& code, const Decoded& site, const TransferRule& rule, uint16_t target) {
    // Body runs a body from the case's address with an optional trace_enter; Direct calls the
    // named label or one built from the target and the rule's bank, fixed from $C000; Local only
    // means held in place, so reaching it here throws.
    switch (rule.mode) {
    case CallMode::Dispatched: dispatch_call(target); return;
    case CallMode::Inline: run_inline(code, site, rule.label, rule.trace_own); return;
    case CallMode::Body: {
        if (!rule.label.empty()) trace_enter(rule.label.c_str());
        run(*codes_.at(rule.body), manifest_.bodies.at(rule.body).cases.at(rule.index).addr);
        return;
    }
    case CallMode::Direct:
        if (!rule.label.empty()) call(rule.label);
        else call(label_for(target >= 0xC000 ? FIXED_BANK : rule.bank, target));
        return;
    case CallMode::Local: throw NotModelled("a local call");
    }
}

void Interpreter::jsr(Code& code, const Decoded& in) {
    // A call record goes first, then an inline rule, then the default transfer.
    if (const CallOverride* rule = call_record(code, in)) {
        by_rule(code, in, rule->rule, in.operand);
        return;
    }
    if (const InlineRule* rule = inline_rule(code, in.operand, false)) {
        run_inline(code, in, rule->label, rule->trace_own);
        return;
    }
    transfer(code, in, in.operand, std::nullopt);
}

// The rule that runs the routine at the target in line here: one limited to this code first,
// then one for every decode; never inside the routine's own code; a JMP only by a rule for jumps.
const InlineRule* Interpreter::inline_rule(const Code& code, uint16_t target, bool jump) const {
    if (target < 0x8000) return nullptr;
    std::string label = label_for(target >= 0xC000 ? FIXED_BANK : code.bank, target);
    if (std::find(code.scope.begin(), code.scope.end(), label) != code.scope.end()) return nullptr;
    const InlineRule* found = nullptr;
    for (const InlineRule& rule : manifest_.inlines) {
        if (rule.label != label || !in_scope(code, rule.in) || (jump && !rule.jumps)) continue;
        // A scoped rule replaces an unscoped one found earlier; among rules of one kind the first
        // found stays.
        if (!found || (found->in.empty() && !rule.in.empty())) found = &rule;
    }
    return found;
}

// JSR $E5E2 followed by a word table: the routine's effect done in line, then a tail call.
void Interpreter::table_jump(Code& code, const Decoded& site) {
    Loc here = loc_at(code, site.addr);
    const TableJumpRecord* record = nullptr;
    auto by_site = manifest_.table_jumps.find(here);
    if (by_site != manifest_.table_jumps.end()) record = &by_site->second;
    else if (unit_tables_.count(here)) record = unit_tables_.at(here);
    if (!record) throw NotModelled(code.name + ": a table jump without its record");
    // A holds the case index; an index at or past the case count is reported through
    // inline_dispatch_miss, with no charge, writes or trace_return.
    uint8_t k = cpu.a;
    if (k >= record->cases) {
        inline_dispatch_miss(uint16_t(site.addr), k);
        return;
    }
    // The table starts after the JSR's three bytes: for a JSR at $9000, return_address is $9002
    // and case k's low byte is at $9003 + 2k, so k = 2 reads $9007 and $9008.
    uint32_t return_address = site.addr + 2;
    uint32_t low_at = return_address + 1u + 2u * k, high_at = low_at + 1;
    uint16_t target = uint16_t(byte_at(code, low_at) | byte_at(code, high_at) << 8);
    // The writes to $00-$03 and the settings of A, Y, C, N and Z reproduce the routine's visible
    // effects instead of running it: for k = 2, Y becomes 6 and A the target's high byte.
    bus_write(0x00, uint8_t(return_address & 0xFF));
    bus_write(0x01, uint8_t((return_address >> 8) & 0xFF));
    bus_write(0x02, uint8_t(target & 0xFF));
    bus_write(0x03, uint8_t(target >> 8));
    cpu.a = uint8_t(target >> 8);
    cpu.y = uint8_t(2 * k + 2);
    cpu.c = 0;
    set_nz(cpu.a);
    // A fixed charge, plus one for each table byte on a later page than return_address.
    int cycles = 43;
    if ((low_at >> 8) > (return_address >> 8)) ++cycles;
    if ((high_at >> 8) > (return_address >> 8)) ++cycles;
    cpu_add_cycles(cycles);
    // mapped_bank -2 means the record names no bank, so it comes from an LDA #n, JSR BANK_SWITCH
    // before the site, if there is one.
    std::optional<int> bank = record->mapped_bank != -2 ? std::optional<int>(record->mapped_bank)
                                                         : bank_mapped_before(code, site.addr);
    // A case rule of this code's unit goes before one of every decode.
    const TransferRule* chosen = nullptr;
    for (const ScopedCaseRule& scoped : record->scoped_overrides)
        if (scoped.index == k && in_scope(code, scoped.in)) {
            chosen = &scoped.rule;
            break;
        }
    auto rule = record->overrides.find(k);
    if (!chosen && rule != record->overrides.end()) chosen = &rule->second;
    if (chosen) {
        TransferRule r = *chosen;
        // A Direct rule with neither label nor bank takes the bank found above for a
        // switchable-bank target, and keeps -2 when none was found.
        if (r.mode == CallMode::Direct && r.label.empty() && r.bank == -2 && target < 0xC000) r.bank = bank.value_or(-2);
        by_rule(code, site, r, target);
    } else if (record->banked_dispatched && target >= 0x8000 && target < 0xC000) {
        dispatch_call(target);
    } else {
        transfer(code, site, target, bank);
    }
    // No trace_return after the tail call unless a trace record at the site asks for some.
    returns(code, site, 0);
}

// ---- Operands -------------------------------------------------------------------------------

uint16_t Interpreter::effective_address(const Decoded& in) {
    // Zero-page indexing wraps in page zero ($F0 with X = $20 gives $10); absolute indexing wraps
    // at 16 bits; (zp),Y adds Y to the pointer from zp_read16, which records a PointerRead.
    uint16_t operand = in.operand;
    switch (in.info->mode) {
    case Mode::ZeroPage: return operand & 0xFF;
    case Mode::ZeroPageX: return (operand + cpu.x) & 0xFF;
    case Mode::ZeroPageY: return (operand + cpu.y) & 0xFF;
    case Mode::Absolute: return operand;
    case Mode::AbsoluteX: return uint16_t(operand + cpu.x);
    case Mode::AbsoluteY: return uint16_t(operand + cpu.y);
    case Mode::IndirectX: return zp_read16(uint8_t(operand + cpu.x));
    case Mode::IndirectY: return uint16_t(zp_read16(uint8_t(operand)) + cpu.y);
    default: throw NotModelled("an operand without an address");
    }
}

uint8_t Interpreter::operand_value(const Decoded& in) {
    if (in.info->mode == Mode::Immediate) return uint8_t(in.operand);
    return uint8_t(bus_read(effective_address(in)));
}

// ---- The instructions -----------------------------------------------------------------------

// The trace_return calls of an exit: as a trace record says, else the usual number.
void Interpreter::returns(const Code& code, const Decoded& in, int usual) {
    // usual is 1 for RTS and RTI and 0 elsewhere; a trace record at the site replaces it, with 0
    // as well.
    const TraceOverride* rule = record_at(manifest_.traces, code, in.addr);
    for (int i = rule ? rule->returns : usual; i > 0; --i) trace_return();
}

// ---- A body's case ----------------------------------------------------------------------------------
// A body's span holds its lowest entry's code in place, but the case of a higher entry decodes
// from that entry: a branch or JMP back below it is no transfer inside the case, unless a record
// holds it there or its target is code that the case itself comes to.

bool Interpreter::held_by_record(const Code& code, const Decoded& in) const {
    // A branch is held by a branch record with hold set, a JMP by a call record in Local mode.
    if (in.info->op == Op::Branch) {
        const BranchOverride* rule = record_at(manifest_.branches, code, in.addr);
        return rule && rule->hold;
    }
    const CallOverride* rule = call_record(code, in);
    return rule && rule->rule.mode == CallMode::Local;
}

// Iterates to a fixed point: each pass follows fall-through and kept transfers from the entry,
// taking a target below the entry only if the previous pass reached it or a record holds it;
// passes repeat until the set stops changing, and the result is cached per entry.
const std::set<uint32_t>& Interpreter::case_reach_of(Code& code, uint32_t entry) {
    auto known = code.case_reach.find(entry);
    if (known != code.case_reach.end()) return known->second;
    const auto& span = span_of(code);
    std::set<uint32_t> reach;
    for (;;) {
        std::set<uint32_t> next;
        std::vector<uint32_t> work = {entry};
        while (!work.empty()) {
            uint32_t addr = work.back();
            work.pop_back();
            auto found = span.find(addr);
            if (found == span.end() || !next.insert(addr).second) continue;
            const Decoded& in = found->second;
            if (in.limit || !in.part.empty()) continue;
            bool transfer = !in.charge_only && (in.info->op == Op::Branch || in.info->op == Op::JMP);
            if (transfer) {
                uint32_t target = in.info->op == Op::Branch ? branch_target(addr, in.operand) : in.operand;
                auto held = code.held.find(addr);
                // An undecided branch counts as in place; a JMP needs a decision holding it, and
                // idle JMPs are not followed.
                bool in_place = in.info->op == Op::Branch ? held == code.held.end() || held->second
                                                          : held != code.held.end() && held->second;
                bool kept = in_place && span.count(target) &&
                            (target >= entry || held_by_record(code, in) || reach.count(target));
                if (kept && !code.idle.count(addr)) work.push_back(target);
            }
            if ((in.charge_only || goes_on(*in.info, in.operand)) && !in.end) work.push_back(addr + uint32_t(in.length));
        }
        if (next == reach) break;
        reach = std::move(next);
    }
    return code.case_reach[entry] = reach;
}

bool Interpreter::kept_in_case(Code& code, const Decoded& in, uint32_t target, uint32_t entry) {
    // Only bodies limit transfers; targets at or above the case's start and record-held ones are
    // always kept.
    if (code.kind != Code::Kind::Body || target >= entry || held_by_record(code, in))
        return true;
    return case_reach_of(code, entry).count(target) > 0;
}

// Interprets from start until an exit, where returns issues the trace_return calls; start also
// serves as the case entry for kept_in_case. Each instruction is charged its cycles before it
// acts, except a stack return.
void Interpreter::run(Code& code, uint32_t start) {
    const auto& span = span_of(code);
    uint32_t pc = start;
    for (;;) {
        auto found = span.find(pc);
        if (found == span.end()) throw NotModelled(code.name + ": control reached $" + hex4(pc) + " outside the span");
        const Decoded& in = found->second;
        // A part placeholder hands control to the part, and this code ends after it.
        if (!in.part.empty()) {
            call(in.part);
            returns(code, in, 0);
            return;
        }
        const Instruction& info = *in.info;
        if (info.op == Op::RTS && record_at(manifest_.stack_returns, code, pc)) {
            // A return through the 6502 stack: no charge, the pulled address + 1 dispatched.
            uint8_t low = pull();
            uint8_t high = pull();
            dispatch_call(uint16_t((high << 8 | low) + 1));
            returns(code, in, 0);
            return;
        }
        cpu_add_cycles(in.cycles);
        // The instruction at the decode limit is charged but not executed, and the code ends
        // there.
        if (in.limit) {
            returns(code, in, 0);
            return;
        }
        uint32_t next = pc + uint32_t(in.length);
        // Charge-only instructions have no effect beyond their cycles.
        if (in.charge_only) {
            if (in.end) {
                returns(code, in, 0);
                return;
            }
            pc = next;
            continue;
        }
        switch (info.op) {
        case Op::LDA: cpu.a = operand_value(in); set_nz(cpu.a); break;
        case Op::LDX: cpu.x = operand_value(in); set_nz(cpu.x); break;
        case Op::LDY: cpu.y = operand_value(in); set_nz(cpu.y); break;
        case Op::LAX: cpu.a = cpu.x = operand_value(in); set_nz(cpu.a); break;
        case Op::AND: cpu.a &= operand_value(in); set_nz(cpu.a); break;
        case Op::ORA: cpu.a |= operand_value(in); set_nz(cpu.a); break;
        case Op::EOR: cpu.a ^= operand_value(in); set_nz(cpu.a); break;
        case Op::ADC: add_with_carry(operand_value(in)); break;
        case Op::SBC: subtract_with_borrow(operand_value(in)); break;
        case Op::CMP: compare(cpu.a, operand_value(in)); break;
        case Op::CPX: compare(cpu.x, operand_value(in)); break;
        case Op::CPY: compare(cpu.y, operand_value(in)); break;
        case Op::BIT: {
            uint8_t value = operand_value(in);
            cpu.z = (cpu.a & value) == 0 ? 1 : 0;
            cpu.n = value >> 7;
            cpu.v = (value >> 6) & 1;
            break;
        }
        case Op::ReadNop: (void)operand_value(in); break;
        case Op::STA: bus_write(effective_address(in), cpu.a); break;
        case Op::STX: bus_write(effective_address(in), cpu.x); break;
        case Op::STY: bus_write(effective_address(in), cpu.y); break;
        case Op::SAX: bus_write(effective_address(in), uint8_t(cpu.a & cpu.x)); break;
        case Op::ASL: case Op::LSR: case Op::ROL: case Op::ROR: case Op::INC: case Op::DEC:
            if (info.mode == Mode::Accumulator) {
                cpu.a = shift(info.op, cpu.a);
            } else {
                uint16_t addr = effective_address(in);
                uint8_t value = uint8_t(bus_read(addr));
                bus_write(addr, shift(info.op, value));
            }
            break;
        // These opcodes change nothing here beyond their charge.
        case Op::SLO: case Op::RLA: case Op::SRE: case Op::RRA: case Op::DCP: case Op::ISC:
        case Op::Unstable: case Op::Nop: break;
        case Op::INX: cpu.x = uint8_t(cpu.x + 1); set_nz(cpu.x); break;
        case Op::INY: cpu.y = uint8_t(cpu.y + 1); set_nz(cpu.y); break;
        case Op::DEX: cpu.x = uint8_t(cpu.x - 1); set_nz(cpu.x); break;
        case Op::DEY: cpu.y = uint8_t(cpu.y - 1); set_nz(cpu.y); break;
        case Op::TAX: cpu.x = cpu.a; set_nz(cpu.x); break;
        case Op::TAY: cpu.y = cpu.a; set_nz(cpu.y); break;
        case Op::TXA: cpu.a = cpu.x; set_nz(cpu.a); break;
        case Op::TYA: cpu.a = cpu.y; set_nz(cpu.a); break;
        case Op::TSX: cpu.x = cpu.s; set_nz(cpu.x); break;
        case Op::TXS: {
            cpu.s = cpu.x;
            Loc here = loc_at(code, pc);
            // S is updated either way; coroutine_on_txs is called only at sites listed in
            // txs_hooks.
            for (const TxsHookRecord& hook : manifest_.txs_hooks)
                if (pc <= 0xFFFF && hook.site == here) {
                    coroutine_on_txs();
                    break;
                }
            break;
        }
        case Op::CLC: cpu.c = 0; break;
        case Op::SEC: cpu.c = 1; break;
        case Op::CLI: cpu.i = 0; break;
        case Op::SEI: cpu.i = 1; break;
        case Op::CLV: cpu.v = 0; break;
        case Op::CLD: cpu.d = 0; break;
        case Op::SED: cpu.d = 1; break;
        case Op::PHA: push(cpu.a); break;
        case Op::PHP: push(flags_pushed()); break;
        case Op::PLA: cpu.a = pull(); set_nz(cpu.a); break;
        case Op::PLP: flags_pulled(pull()); break;
        case Op::Branch: {
            if (!branch_taken(info)) break;
            uint32_t target = branch_target(pc, in.operand);
            auto held = code.held.find(pc);
            // A taken branch stays in this code only if not decided as leaving, with a decoded
            // target the case keeps; a backward one, such as $8020 back to $8010, adds 2 cycles
            // and a loop_poll each pass.
            if ((held == code.held.end() || held->second) && span.count(target) && kept_in_case(code, in, target, start)) {
                if (target <= pc) {
                    cpu_add_cycles(2);
                    loop_poll();
                }
                pc = target;
                continue;
            }
            const BranchOverride* rule = record_at(manifest_.branches, code, pc);
            // The routine library's copy in cartridge RAM branches inside the copy.
            auto in_library = [](uint32_t a) { return a >= 0xA500 && a <= 0xB86F; };
            // Applies only to bank 1's code with both site and target in that range and a bank-1
            // translation at the target.
            bool library = code.family->library_branches_direct && code.bank == 1 && pc < 0xC000 && in_library(pc) &&
                           in_library(target) && translation_at(Loc{uint16_t(target), 1});
            // Otherwise the branch leaves: a direct record calls the target's translation, a
            // library branch calls bank 1's, else it dispatches; the code then ends.
            if (rule && rule->direct) call(label_for(loc_at(code, target).bank, uint16_t(target)));
            else if (library) call(label_for(1, uint16_t(target)));
            else dispatch_call(uint16_t(target));
            returns(code, in, 0);
            return;
        }
        case Op::JSR:
            // A table jump with a call record of its own is run as an ordinary JSR.
            if (in.operand == TABLE_JUMP && !call_record(code, in)) {
                table_jump(code, in);
                return;
            }
            jsr(code, in);
            break;
        case Op::RTS: returns(code, in, 1); return;
        case Op::RTI: {
            // P and the return address are read above S without pull, then S rises by three: S =
            // $F0 reads $1F1-$1F3 and becomes $F3. The address goes to rti_resume_pc instead of
            // being jumped to.
            uint8_t p = work_ram[0x100 + uint8_t(cpu.s + 1)];
            uint8_t low = work_ram[0x100 + uint8_t(cpu.s + 2)];
            uint8_t high = work_ram[0x100 + uint8_t(cpu.s + 3)];
            flags_pulled(p);
            cpu.s = uint8_t(cpu.s + 3);
            rti_resume_pc = uint16_t(low | high << 8);
            returns(code, in, 1);
            return;
        }
        case Op::BRK:
            brk_policy(uint16_t(pc));
            returns(code, in, 0);
            return;
        case Op::JMP: {
            uint16_t target = in.operand;
            if (code.idle.count(pc)) {
                // The idle loop: a JMP to itself charges 2 per pass for ever.
                for (;;) cpu_add_cycles(2);
            }
            auto held = code.held.find(pc);
            // A JMP kept in place costs nothing more unless local_jmp_cycles is 5, which charges
            // 2; a leaving JMP charges 2 before its transfer.
            if (held != code.held.end() && held->second && span.count(target) && kept_in_case(code, in, target, start)) {
                if (code.family->local_jmp_cycles == 5) cpu_add_cycles(2);
                pc = target;
                continue;
            }
            cpu_add_cycles(2);
            if (const CallOverride* rule = call_record(code, in)) {
                by_rule(code, in, rule->rule, target);
            } else if (const InlineRule* rule = inline_rule(code, target, true)) {
                run_inline(code, in, rule->label, rule->trace_own);
            } else if (body_entry_jump(code, target)) {
                // The entry's stub (one of this bank first); else the body at the entry behind
                // the label of its address, and a trace_return after it.
                const TranslationRecord* stub = nullptr;
                // The first matching stub is taken, replaced by a later one of this code's bank.
                for (const TranslationRecord& t : manifest_.translations)
                    if (t.body == code.name && t.entry.addr == target && (!stub || t.entry.bank == code.bank)) stub = &t;
                if (stub) {
                    call(stub->label);
                } else {
                    if (translation_at(loc_at(code, target))) trace_enter(label_for(loc_at(code, target).bank, target).c_str());
                    // Runs the body from that entry as a nested case, then issues one trace_return
                    // and ends.
                    run(code, target);
                    returns(code, in, 1);
                    return;
                }
            } else {
                transfer(code, in, target, std::nullopt);
            }
            returns(code, in, 0);
            return;
        }
        case Op::JMPIndirect: {
            // With jmp_indirect_zero_page, a pointer below $100 is read by zp_read16, wrapping in
            // page zero; otherwise by bus_read16_wrap, wrapping in its page.
            uint16_t target = code.family->jmp_indirect_zero_page && in.operand < 0x100 ? zp_read16(uint8_t(in.operand))
                                                                                        : bus_read16_wrap(in.operand);
            cpu_add_cycles(2);
            dispatch_call(target);
            returns(code, in, 0);
            return;
        }
        }
        // An ends record stops control after the instruction has acted.
        if (in.end) {
            returns(code, in, 0);
            return;
        }
        pc = next;
    }
}

}  // namespace reference

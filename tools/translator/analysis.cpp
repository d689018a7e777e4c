#include "analysis.h"

#include <algorithm>
#include <cstdio>

bool Instr::falls_through() const {
    if (is_part_call() || limit || ends_stretch) return false;
    switch (op->kind) {
    case Kind::Rts:
    case Kind::Rti:
    case Kind::Brk:
    case Kind::Jmp:
    case Kind::JmpIndirect: return false;
    case Kind::Jsr: return operand != TABLE_JUMP_ROUTINE;
    default: return true;
    }
}

namespace {

// A one-byte form of $1B that only charges two cycles, for families that decode it so.
const Opcode short_1b = {"SLO", Mode::Implied, 2, Kind::ChargeOnly, false};
// The place where a split part starts, as the decode of another unit meets it.
const Opcode part_entry = {"PART", Mode::Implied, 0, Kind::ChargeOnly, false};

std::string ordinal(int n) {
    const char* suffix = n % 100 >= 11 && n % 100 <= 13 ? "th" : n % 10 == 1 ? "st" : n % 10 == 2 ? "nd" : n % 10 == 3 ? "rd" : "th";
    return std::to_string(n) + suffix;
}

std::string hex4(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, value > 0xFFFF ? "$%05X" : "$%04X", value);
    return text;
}

Transfer transfer_to(Transfer::Kind kind, uint32_t target) {
    Transfer t;
    t.kind = kind;
    t.target = target;
    return t;
}

// Where a branch or JMP goes, decided while the span is decoded.
enum class Decision { Hold, Leave };

// The CPU sees two windows of code: the fixed bank at $C000-$FFFF (and again past $FFFF, where a
// decode wraps or reads $FF) and, at $8000-$BFFF, whichever bank is mapped when the code runs. A
// branch or JMP from one window into the other leaves the unit unless a record holds it: held in
// place, the other window's code would run under this unit's family and records, or, into
// $8000-$BFFF, under a bank that the code cannot know. A decode that falls through from $BFFF
// into $C000 is not a transfer and goes on, and a switchable bank's decode that has run on into
// the fixed bank comes back to its own bank's bytes in place: that bank is the one mapped while
// it runs.
bool crosses_windows(int unit_bank, uint32_t site, uint32_t target) {
    if (target < 0x8000 || (site >= 0xC000) == (target >= 0xC000)) return false;
    return unit_bank == FIXED || target >= 0xC000;
}

// Bank 1's routine library ($A500-$B86F) runs from its copy in cartridge RAM, $3870 lower
// ($6C90-$7FFF): a call of the copy's address may name the bank-1 routine that it runs.
static bool library_copy_of(const Loc& routine, uint32_t target) {
    return routine.bank == 1 && routine.addr >= 0xA500 && routine.addr <= 0xB86F && target == routine.addr - 0x3870u;
}

// Whether what a call or case rule names fits the target that the image gives: the routine it
// calls or writes in line, or whose label a body call traces, begins there; so does the body's
// entry; bank= chooses among translations of $8000-$BFFF. "" when it fits, else how it does not,
// to follow "the call at $X is JSR $Y, ".
std::string rule_misfit(const Manifest& m, const TransferRule& rule, uint32_t target) {
    if (rule.mode == CallMode::Dispatched || rule.mode == CallMode::Local) return "";
    if (!rule.label.empty()) {
        const TranslationRecord* t = m.find(rule.label);
        auto part = m.parts.find(rule.label);
        Loc at = t ? t->entry : part != m.parts.end() ? part->second.start : Loc{0, FIXED};
        bool found = t || part != m.parts.end();
        if (!found || (at.addr != target && !library_copy_of(at, target))) return "not to " + rule.label;
    }
    if (rule.mode == CallMode::Body) {
        uint16_t entry = m.bodies.at(rule.body).cases.at(rule.index).addr;
        if (entry != target)
            return "not to entry " + std::to_string(rule.index) + " of " + rule.body + " at " + hex4(entry);
    }
    if (rule.mode == CallMode::Direct && rule.bank != -2 && (target < 0x8000 || target > 0xBFFF))
        return "where bank= chooses nothing: it chooses among translations of $8000-$BFFF";
    return "";
}

// The translation that a direct call without label= runs: the target's in the fixed bank, or in
// bank= in $8000-$BFFF. "" with *problem set when there is none.
std::string direct_callee(const Manifest& m, const TransferRule& rule, uint32_t target, std::string* problem) {
    if (target > 0xFFFF || target < 0x8000) {
        *problem = "no translation at " + hex4(target) + " to call";
        return "";
    }
    Loc to{uint16_t(target), target >= 0xC000 ? FIXED : rule.bank};
    if (to.bank == -2) {
        *problem = "a direct call into $8000-$BFFF needs bank= or label=";
        return "";
    }
    if (!m.has_translation(to)) {
        *problem = "no translation " + label_of(to) + " for a direct call";
        return "";
    }
    return label_of(to);
}

struct Analyser {
    Analyser(const Context& c, Unit& u, std::string* e) : ctx(c), unit(u), error(e) {}

    const Context& ctx;
    Unit& unit;
    std::string* error;
    uint32_t lowest_entry = 0xFFFFFFFF;
    std::map<uint32_t, Decision> decisions;  // branch and JMP sites
    std::set<uint32_t> idle_loops;
    // Linear and sweep decodes: the instruction starts of the runs from each entry.
    std::map<uint32_t, Instr> starts;
    std::map<uint32_t, uint32_t> run_end;    // entry -> the next address its run decodes
    std::map<uint32_t, int> run_count;       // entry -> instructions of its run
    std::map<uint32_t, uint32_t> run_of;     // instruction start -> the entry of its run
    mutable std::vector<uint32_t> bank_switch_sites;
    mutable bool bank_switches_made = false;

    bool fail(const std::string& message) {
        *error = unit.name + ": " + message;
        return false;
    }
    bool fail_at(const Origin& origin, const std::string& message) {
        *error = origin.where() + ": " + message + " (in " + unit.name + ")";
        return false;
    }

    const Family& family() const { return *unit.family; }
    bool past_end_ff() const { return family().past_bank_end_ff; }
    int bank_at(uint32_t addr) const { return Rom::bank_at(unit.bank, addr); }
    Loc loc_at(uint32_t addr) const { return Loc{uint16_t(addr), bank_at(addr)}; }

    bool in_scope(const std::string& in) const {
        return in.empty() || std::find(unit.scope.begin(), unit.scope.end(), in) != unit.scope.end();
    }

    // The record of a list that applies at this address of this unit: one scoped to the unit
    // (or to a unit it is written into) before one of every decode.
    template <typename T>
    const T* find_override(const std::vector<T>& list, uint32_t addr) const {
        if (addr > 0xFFFF || list.empty()) return nullptr;
        auto [first, last] = ctx.sites_of(list).equal_range(loc_at(addr));
        const T* unscoped = nullptr;
        for (auto it = first; it != last; ++it) {
            const T& o = list[it->second];
            if (!in_scope(o.in)) continue;
            if (!o.in.empty()) return &o;
            if (!unscoped) unscoped = &o;
        }
        return unscoped;
    }

    bool own_entry(uint32_t addr) const {
        for (const auto& [index, entry] : unit.entries)
            if (entry == addr) return true;
        return false;
    }

    // The entry address of a translation other than this unit.
    bool other_entry(uint32_t addr) const {
        if (addr > 0xFFFF || own_entry(addr)) return false;
        Loc loc = loc_at(addr);
        if (loc.addr < 0x8000) return false;
        return ctx.manifest.has_translation(loc);
    }

    // The call record of a JSR or JMP: the one at its place, else one that names its target.
    const CallOverride* call_override(const Instr& in) const {
        if (in.addr > 0xFFFF || ctx.manifest.calls.empty()) return nullptr;
        const std::vector<CallOverride>& calls = ctx.manifest.calls;
        auto [first, last] = ctx.sites_of(calls).equal_range(loc_at(in.addr));
        const CallOverride* unscoped = nullptr;
        for (auto it = first; it != last; ++it) {
            const CallOverride& o = calls[it->second];
            if (o.by_target || !in_scope(o.in)) continue;
            if (!o.in.empty()) return &o;
            if (!unscoped) unscoped = &o;
        }
        if (unscoped) return unscoped;
        if (in.is_part_call() || (in.op->kind != Kind::Jsr && in.op->kind != Kind::Jmp)) return nullptr;
        if (in.operand < 0x8000 || (in.op->kind == Kind::Jsr && in.operand == TABLE_JUMP_ROUTINE)) return nullptr;
        auto [from, to] = ctx.targets_of(calls).equal_range(Loc{in.operand, FIXED});
        for (auto it = from; it != to; ++it) {
            const CallOverride& o = calls[it->second];
            if (!in_scope(o.in)) continue;
            if (!o.in.empty()) return &o;
            if (!unscoped) unscoped = &o;
        }
        return unscoped;
    }

    // A JMP of a shared body to another of its entries, in a family that calls those entries.
    bool calls_body_entry(uint32_t target) const {
        return unit.kind == Unit::Kind::Body && family().body_entry_jumps_call && target <= 0xFFFF && own_entry(target);
    }

    // ---- decoding ----

    Instr decode(uint32_t addr) const {
        Instr in;
        in.addr = addr;
        in.bank = bank_at(addr);
        in.opcode = ctx.rom.byte(unit.bank, addr, past_end_ff());
        in.op = &opcode_table[in.opcode];
        if (in.opcode == 0x1B && family().opcode_1b_length == 1) in.op = &short_1b;
        in.length = mode_length(in.op->mode);
        in.cycles = in.op->cycles;
        if (in.length >= 2) in.operand = ctx.rom.byte(unit.bank, addr + 1, past_end_ff());
        if (in.length == 3) in.operand |= uint16_t(ctx.rom.byte(unit.bank, addr + 2, past_end_ff()) << 8);
        return in;
    }

    // A split part's start: the decode calls the part there, unless this unit is the part or
    // keeps the part's code in line.
    const PartRecord* part_entered_at(uint32_t addr) const {
        if (addr > 0xFFFF) return nullptr;
        const PartRecord* part = ctx.part_at(loc_at(addr));
        if (!part) return nullptr;
        if (unit.kind == Unit::Kind::Part && unit.name == part->label) return nullptr;
        if (decodes_owner_of(*part)) part->used = true;
        ctx.make_lookups();
        auto [first, last] = ctx.held_parts_by_part.equal_range(part->label);
        for (auto it = first; it != last; ++it) {
            const PartHeldRecord& held = ctx.manifest.parts_held[it->second];
            if (in_scope(held.in)) {
                held.used = true;
                return nullptr;
            }
        }
        return part;
    }

    // This is the decode of the part's owner: its own, its body's (for an entry stub) or a copy
    // of it written in line.
    bool decodes_owner_of(const PartRecord& part) const {
        if (unit.name == part.owner || unit.routine == part.owner) return true;
        const TranslationRecord* owner = ctx.manifest.find(part.owner);
        return owner && !owner->body.empty() && unit.name == owner->body;
    }

    Instr make(uint32_t addr) const {
        if (const PartRecord* part = part_entered_at(addr)) {
            Instr in;
            in.addr = addr;
            in.bank = bank_at(addr);
            in.op = &part_entry;
            in.cycles = 0;
            in.part = part->label;
            return in;
        }
        Instr in = decode(addr);
        if (const EndRecord* end = find_override(ctx.manifest.ends, addr)) {
            end->used = true;
            in.ends_stretch = true;
        }
        return in;
    }

    uint32_t branch_target(const Instr& in) const {
        return uint32_t(int32_t(in.addr + 2) + int8_t(uint8_t(in.operand))) & 0x1FFFF;
    }

    bool is_branch(const Instr& in) const { return !in.is_part_call() && in.op->kind == Kind::Branch; }
    bool is_jmp(const Instr& in) const { return !in.is_part_call() && in.op->kind == Kind::Jmp; }

    // An address that lies inside an instruction of the span, after its first byte.
    bool inside_instruction(uint32_t addr) const {
        auto it = unit.span.upper_bound(addr);
        if (it == unit.span.begin()) return false;
        --it;
        return it->first < addr && addr < it->second.next() && !it->second.is_part_call();
    }

    // ---- walk: each instruction's successors, then the branch targets the unit holds ----

    bool decide_branch_walk(const Instr& in) {
        uint32_t target = branch_target(in);
        Decision d = Decision::Leave;
        if (const BranchOverride* o = find_override(ctx.manifest.branches, in.addr)) {
            o->used = true;
            if (o->hold && target < 0x8000) return held_outside_rom(o->origin, in, target);
            d = o->hold ? Decision::Hold : Decision::Leave;
        } else if (crosses_windows(unit.bank, in.addr, target)) {
            d = Decision::Leave;
        } else if (unit.span.count(target)) {
            d = Decision::Hold;
        } else {
            bool holdable = target >= lowest_entry && target <= 0xFFFF && !other_entry(target) &&
                            !(family().dispatch_overlapping_targets && inside_instruction(target)) &&
                            !(family().dispatch_forward_targets && target > in.addr);
            d = holdable ? Decision::Hold : Decision::Leave;
        }
        decisions[in.addr] = d;
        return true;
    }

    // A branch or JMP held in place by a record, whose target is no code of the cartridge.
    bool held_outside_rom(const Origin& origin, const Instr& in, uint32_t target) {
        return fail_at(origin, "the transfer at " + hex4(in.addr) + " is held in place, but its target " + hex4(target) +
                                   " lies below $8000");
    }

    bool decide_jmp(const Instr& in, bool target_is_start) {
        uint32_t target = in.operand;
        Decision d = Decision::Leave;
        if (const CallOverride* o = call_override(in)) {
            if (o->rule.mode == CallMode::Local && target < 0x8000) return held_outside_rom(o->origin, in, target);
            if (o->rule.mode == CallMode::Local) d = Decision::Hold;
        } else if (crosses_windows(unit.bank, in.addr, target)) {
            d = Decision::Leave;
        } else if (target == in.addr && !other_entry(target)) {
            idle_loops.insert(in.addr);
        } else if (family().decode == DecodeMode::Sweep) {
            d = Decision::Leave;  // a JMP of a swept decode always leaves it
        } else if (calls_body_entry(target)) {
            d = Decision::Leave;
        } else if (other_entry(target)) {
            switch (family().jmp_to_entry) {
            case JmpToEntry::Call: break;
            case JmpToEntry::Local: d = target_is_start ? Decision::Hold : Decision::Leave; break;
            case JmpToEntry::BackwardLocal:
                d = target_is_start && target <= in.addr ? Decision::Hold : Decision::Leave;
                break;
            }
        } else if (target_is_start) {
            d = Decision::Hold;
        }
        decisions[in.addr] = d;
        return true;
    }

    // Each entry of the unit in turn, in address order, the instruction limit counted for each (a
    // shared body's entries all reach their code, however much the others decoded), or, where
    // the family says so, one limit for all of a body's code, counted on from entry to entry.
    bool decode_walk() {
        std::set<uint32_t> entries;  // in address order
        for (const auto& [index, entry] : unit.entries) entries.insert(entry);
        int body_decoded = 0;
        for (uint32_t entry : entries) {
            int entry_decoded = 0;
            int& decoded = family().body_limit_shared ? body_decoded : entry_decoded;
            if (decoded >= INSTRUCTION_LIMIT && !unit.span.count(entry))
                return fail("the entry " + hex4(entry) + " lies past the " + std::to_string(INSTRUCTION_LIMIT) +
                            "-instruction limit that all of the body's code shares");
            if (!walk_from(entry, decoded)) return false;
        }
        return true;
    }

    bool walk_from(uint32_t entry, int& decoded) {
        std::vector<uint32_t> work = {entry};
        std::set<uint32_t> branches;  // branch sites whose target is not decided yet
        bool limit_reached = decoded >= INSTRUCTION_LIMIT;
        for (;;) {
            while (!work.empty() && !limit_reached) {
                uint32_t addr = work.back();
                work.pop_back();
                if (unit.span.count(addr)) continue;
                Instr in = make(addr);
                if (++decoded == INSTRUCTION_LIMIT) {
                    in.limit = true;
                    limit_reached = true;
                }
                unit.span[addr] = in;
                if (in.limit || in.is_part_call()) continue;
                if (is_jmp(in)) {
                    uint32_t target = in.operand;
                    bool start = target >= lowest_entry && target <= 0xFFFF &&
                                 !(family().dispatch_overlapping_targets && inside_instruction(target));
                    if (!decide_jmp(in, start)) return false;
                    if (decisions[addr] == Decision::Hold) work.push_back(target);
                }
                if (is_branch(in)) branches.insert(addr);
                if (in.falls_through()) work.push_back(in.next());
            }
            if (limit_reached || branches.empty()) break;
            // The lowest undecided branch next: its target, when held, is decoded with its
            // straight path before the branches after it are decided.
            uint32_t site = *branches.begin();
            branches.erase(branches.begin());
            const Instr& in = unit.span.at(site);
            if (!decide_branch_walk(in)) return false;
            uint32_t target = branch_target(in);
            if (decisions[site] == Decision::Hold && !unit.span.count(target)) work.push_back(target);
        }
        return true;
    }

    // ---- linear and sweep: one run of instructions from each entry ----
    // A sweep's run goes on through every return and jump; only the instructions that control
    // reaches are rendered, so the run is decoded as far as control or a forward branch needs.

    // Decodes the run of `entry` on until it holds an instruction at or past `upto` (or its
    // instruction limit).
    void extend(uint32_t entry, uint32_t upto) {
        uint32_t& end = run_end[entry];
        int& count = run_count[entry];
        while (end <= upto && count < INSTRUCTION_LIMIT) {
            auto known = starts.find(end);
            if (known != starts.end()) {
                // Another entry's run has this instruction: the two runs are one from here.
                if (known->second.is_part_call()) return;
                end = known->second.next();
                ++count;
                continue;
            }
            Instr in = make(end);
            if (++count == INSTRUCTION_LIMIT) in.limit = true;
            starts[end] = in;
            run_of[end] = entry;
            if (in.is_part_call()) {
                count = INSTRUCTION_LIMIT;  // the run goes on in the part
                return;
            }
            end = in.next();
        }
    }

    uint32_t run_entry(uint32_t addr) const {
        auto it = run_of.find(addr);
        return it == run_of.end() ? addr : it->second;
    }

    bool decide_branch_linear(const Instr& in) {
        uint32_t target = branch_target(in);
        Decision d = Decision::Leave;
        if (const BranchOverride* o = find_override(ctx.manifest.branches, in.addr)) {
            o->used = true;
            if (o->hold && target < 0x8000) return held_outside_rom(o->origin, in, target);
            if (o->hold && !starts.count(target)) {
                // Held although the run does not come there: a run of its own from the target.
                run_end[target] = target;
                run_count[target] = 0;
                extend(target, target);
            }
            d = o->hold ? Decision::Hold : Decision::Leave;
        } else if (target >= lowest_entry && target <= 0x1FFFF && !crosses_windows(unit.bank, in.addr, target)) {
            if (target > in.addr) extend(run_entry(in.addr), target);
            bool start = starts.count(target) > 0;
            bool past_straight_path = target > in.addr && !unit.span.count(target);
            d = start && !(family().dispatch_forward_targets && past_straight_path) ? Decision::Hold : Decision::Leave;
        }
        decisions[in.addr] = d;
        return true;
    }

    bool decode_runs() {
        for (const auto& [index, entry] : unit.entries) {
            run_end[entry] = entry;
            run_count[entry] = 0;
            extend(entry, entry);
        }
        std::set<uint32_t> work;
        for (const auto& [index, entry] : unit.entries) work.insert(entry);
        std::set<uint32_t> jmps;
        for (;;) {
            while (!work.empty()) {
                uint32_t addr = *work.begin();
                work.erase(work.begin());
                if (unit.span.count(addr) || !starts.count(addr)) continue;
                const Instr& in = unit.span[addr] = starts.at(addr);
                if (in.limit || in.is_part_call()) continue;
                if (in.falls_through()) {
                    extend(run_entry(addr), in.next());
                    if (starts.count(in.next())) work.insert(in.next());
                }
                if (is_branch(in)) {
                    if (!decide_branch_linear(in)) return false;
                    if (decisions[addr] == Decision::Hold) work.insert(branch_target(in));
                }
                if (is_jmp(in)) jmps.insert(addr);
            }
            // JMPs go to instructions of the runs as they stand once no branch leads further.
            bool more = false;
            for (uint32_t site : jmps) {
                if (decisions.count(site)) continue;
                const Instr& in = unit.span.at(site);
                if (!decide_jmp(in, starts.count(in.operand) > 0 && in.operand >= lowest_entry)) return false;
                if (decisions[site] == Decision::Hold && !unit.span.count(in.operand)) {
                    work.insert(in.operand);
                    more = true;
                }
            }
            if (!more) break;
        }
        return true;
    }

    bool decode_span() {
        for (const auto& [index, entry] : unit.entries) lowest_entry = std::min(lowest_entry, entry);
        switch (family().decode) {
        case DecodeMode::Walk: return decode_walk();
        case DecodeMode::Linear:
        case DecodeMode::Sweep: return decode_runs();  // they differ only in where a JMP goes
        }
        return false;
    }

    // ---- transfers ----

    // Bank 1's routine library runs from cartridge RAM with whatever bank the caller mapped.
    static bool in_library(uint32_t addr) { return addr >= 0xA500 && addr <= 0xB86F; }
    static bool in_library_stretch(const Instr& site) { return site.bank == 1 && in_library(site.addr); }

    // The JSRs to the bank-switch routine of the span, in address order (made once the span is
    // decoded, on first use).
    const std::vector<uint32_t>& bank_switches() const {
        if (!bank_switches_made) {
            for (const auto& [a, in] : unit.span)
                if (!in.is_part_call() && in.op->kind == Kind::Jsr && in.operand == BANK_SWITCH_ROUTINE)
                    bank_switch_sites.push_back(a);
            bank_switches_made = true;
        }
        return bank_switch_sites;
    }

    bool bank_switch_before(uint32_t addr) const {
        return !bank_switches().empty() && bank_switches().front() < addr;
    }

    // The bank that the routine mapped before the site: the last JSR $FFAC before it decides,
    // and only an LDA #n right before that JSR names the bank (any other switch leaves it
    // unknown, -1).
    int bank_mapped_before(uint32_t site) const {
        const std::vector<uint32_t>& switches = bank_switches();
        auto after = std::lower_bound(switches.begin(), switches.end(), site);
        if (after == switches.begin()) return -1;
        uint32_t last_switch = *std::prev(after);
        auto load = unit.span.find(last_switch - 2);
        if (load == unit.span.end() || load->second.opcode != 0xA9 || load->second.next() != last_switch) return -1;
        return load->second.operand & 0xFF;
    }

    // Step by step as the 6502 would reach the target: the translation called natively when it
    // is known at translation time, else the dispatcher with the address.
    Transfer call_transfer(const Instr& site, uint32_t target, int mapped_bank) const {
        Transfer t;
        t.target = target;
        t.kind = Transfer::Dispatched;
        if (target > 0xFFFF || target < 0x8000) return t;
        Loc to{uint16_t(target), FIXED};
        if (target >= 0xC000) {
            if (ctx.manifest.has_translation(to)) {
                t.kind = Transfer::Direct;
                t.label = label_of(to);
            }
            return t;
        }
        int bank = mapped_bank;
        if (bank < 0 && site.bank != FIXED && !in_library_stretch(site) && !bank_switch_before(site.addr))
            bank = site.bank;
        if (bank < 0) return t;
        to.bank = bank;
        if (ctx.manifest.has_translation(to)) {
            t.kind = Transfer::Direct;
            t.label = label_of(to);
        }
        return t;
    }

    // A routine's code written in line: a helper unit of this one, decoded with this unit's
    // family from the routine's entry.
    // The copies of a table jump's cases share its site: their names carry the case too.
    bool make_helper(const std::string& routine, bool trace_own, uint32_t site, const Origin& origin, Transfer& t,
                     int table_case = -1) {
        const TranslationRecord* record = ctx.manifest.find(routine);
        if (!record) return fail_at(origin, routine + " is not a translation");
        if (!record->body.empty()) {
            // An entry stub in line is what a call of the stub does.
            t.kind = Transfer::Direct;
            t.label = routine;
            return true;
        }
        if (std::find(unit.scope.begin(), unit.scope.end(), routine) != unit.scope.end())
            return fail_at(origin, "the routine " + routine + " would be written in line inside itself");
        if (unit.depth >= MAX_INLINE_DEPTH)
            return fail_at(origin, routine + " would be written in line " + std::to_string(unit.depth + 1) +
                                       " deep, past the limit of " + std::to_string(MAX_INLINE_DEPTH) +
                                       " copies written one inside another");
        if (++ctx.copies > MAX_INLINE_COPIES)
            return fail_at(origin, "a copy of " + routine + " in line would be the " + ordinal(ctx.copies) + " in " +
                                       ctx.unit_name + ", past the limit of " + std::to_string(MAX_INLINE_COPIES) +
                                       " copies written in line in one unit");
        Unit helper;
        helper.kind = Unit::Kind::Inline;
        char suffix[32];
        if (table_case >= 0) std::snprintf(suffix, sizeof suffix, "_%04X_case%d", site & 0xFFFF, table_case);
        else std::snprintf(suffix, sizeof suffix, "_%04X", site & 0xFFFF);
        helper.name = (unit.kind == Unit::Kind::Inline ? unit.name : "inline_" + unit.name) + suffix;
        // Several cases of one table jump may run routines in line: each copy gets its own name.
        std::string base = helper.name;
        for (int n = 2; std::any_of(unit.helpers.begin(), unit.helpers.end(),
                                    [&](const Unit& h) { return h.name == helper.name; });
             ++n)
            helper.name = base + "_" + std::to_string(n);
        helper.trace_label = trace_own ? routine : "";
        helper.routine = routine;
        helper.bank = record->entry.bank;
        helper.family = unit.family;
        helper.entries[0] = record->entry.addr;
        helper.scope = unit.scope;
        helper.scope.push_back(routine);
        helper.depth = unit.depth + 1;
        if (!analyse_unit(ctx, helper, error)) return false;
        t.kind = Transfer::Inline;
        t.helper = int(unit.helpers.size());
        t.label = routine;
        unit.helpers.push_back(std::move(helper));
        return true;
    }

    // A call, JMP or case by a manifest rule.
    bool apply_rule(const TransferRule& rule, const Origin& origin, uint32_t site, uint32_t target, Transfer& t,
                    int table_case = -1) {
        t = Transfer{};
        t.target = target;
        std::string misfit = rule_misfit(ctx.manifest, rule, target);
        if (!misfit.empty()) {
            std::string transfer = table_case >= 0 ? "case " + std::to_string(table_case) + " of the table jump at " +
                                                         loc_text(loc_at(site)) + " leads to " + hex4(target)
                                                   : "the call at " + loc_text(loc_at(site)) + " is " +
                                                         disassemble(unit.span.at(site));
            return fail_at(origin, transfer + ", " + misfit);
        }
        switch (rule.mode) {
        case CallMode::Dispatched: t.kind = Transfer::Dispatched; return true;
        case CallMode::Local: return fail_at(origin, "mode=local stands only at a JMP");
        case CallMode::Inline: return make_helper(rule.label, rule.trace_own, site, origin, t, table_case);
        case CallMode::Body:
            t.kind = Transfer::Body;
            t.body = rule.body;
            t.index = rule.index;
            t.label = rule.label;
            return true;
        case CallMode::Direct: {
            std::string label = rule.label, problem;
            if (label.empty() && (label = direct_callee(ctx.manifest, rule, target, &problem)).empty())
                return fail_at(origin, problem);
            t.kind = Transfer::Direct;
            t.label = label;
            return true;
        }
        }
        return true;
    }

    // The rule that writes the routine at the target in line here: one limited to this unit
    // first, else one for every decode; a JMP only by a rule that covers jumps.
    const InlineRule* inline_rule_for(uint32_t target, bool jump) const {
        if (target > 0xFFFF || target < 0x8000 || ctx.manifest.inlines.empty()) return nullptr;
        Loc to{uint16_t(target), target >= 0xC000 ? FIXED : unit.bank};
        std::string label = label_of(to);
        const InlineRule* found = nullptr;
        ctx.make_lookups();
        auto [first, last] = ctx.inline_rules_by_label.equal_range(label);
        for (auto it = first; it != last; ++it) {
            const InlineRule& rule = ctx.manifest.inlines[it->second];
            if (!in_scope(rule.in) || (jump && !rule.jumps)) continue;
            if (!found || (found->in.empty() && !rule.in.empty())) found = &rule;
        }
        return found;
    }

    // The routine's own decode calls itself only through the dispatcher or a JMP.
    bool inline_here(const InlineRule* rule) const {
        return rule && std::find(unit.scope.begin(), unit.scope.end(), rule->label) == unit.scope.end();
    }

    // The record of a table jump: by its site, or by the unit whose own decode holds it (placed
    // before any unit is analysed, see place_unit_tables).
    const TableJumpRecord* table_record(const Loc& site) const {
        auto by_site = ctx.manifest.table_jumps.find(site);
        if (by_site != ctx.manifest.table_jumps.end()) return &by_site->second;
        auto placed = ctx.unit_table_sites.find(site);
        return placed != ctx.unit_table_sites.end() ? placed->second : nullptr;
    }

    // The first case rule in the manifest's order for case k in this unit's decode (or in a
    // decode it is written into).
    const ScopedCaseRule* scoped_case_rule(const TableJumpRecord& table, int k) const {
        size_t first = table.scoped_overrides.size();
        for (const std::string& name : unit.scope) {
            auto found = table.scoped_index.find({k, name});
            if (found != table.scoped_index.end()) first = std::min(first, found->second);
        }
        return first < table.scoped_overrides.size() ? &table.scoped_overrides[first] : nullptr;
    }

    bool resolve_table(Instr& in) {
        Loc site = loc_at(in.addr);
        const TableJumpRecord* record = table_record(site);
        if (!record) {
            if (!error->empty()) return false;
            return fail("the table jump at " + loc_text(site) + " has no table_jump record");
        }
        const TableJumpRecord& table = *record;
        table.used = true;
        int mapped = table.mapped_bank != -2 ? table.mapped_bank : bank_mapped_before(in.addr);
        uint32_t base = in.addr + 2;  // the return address the routine pops
        in.table_site_return = uint16_t(base);
        for (int k = 0; k < table.cases; ++k) {
            uint32_t low_at = base + 1 + 2 * uint32_t(k), high_at = low_at + 1;
            TableCase c;
            c.target = uint16_t(ctx.rom.byte(unit.bank, low_at, past_end_ff()) |
                                ctx.rom.byte(unit.bank, high_at, past_end_ff()) << 8);
            c.cycles = 43 + ((low_at >> 8) > (base >> 8)) + ((high_at >> 8) > (base >> 8));
            c.transfer = call_transfer(in, c.target, mapped);
            if (table.banked_dispatched && c.target >= 0x8000 && c.target < 0xC000) c.transfer.kind = Transfer::Dispatched;
            // A case rule of this unit's decode comes before one of every decode.
            const TransferRule* rule = nullptr;
            const Origin* origin = nullptr;
            const ScopedCaseRule* scoped = scoped_case_rule(table, k);
            if (scoped) {
                scoped->used = true;
                rule = &scoped->rule;
                origin = &scoped->origin;
            }
            auto general = table.overrides.find(k);
            if (!rule && general != table.overrides.end()) {
                rule = &general->second;
                origin = &table.override_origins.at(k);
            }
            if (rule) {
                TransferRule r = *rule;
                if (r.mode == CallMode::Direct && r.label.empty() && r.bank == -2 && c.target < 0xC000) {
                    if (mapped < 0)
                        return fail_at(*origin, "case " + std::to_string(k) + " has no bank to call directly: give bank=");
                    r.bank = mapped;
                }
                if (!apply_rule(r, *origin, in.addr, c.target, c.transfer, k)) return false;
            }
            in.table.push_back(c);
        }
        return true;
    }

    bool resolve_jsr(Instr& in) {
        if (in.operand == TABLE_JUMP_ROUTINE) {
            if (const CallOverride* o = call_override(in))
                return fail_at(o->origin, "a call record at the table jump " + loc_text(loc_at(in.addr)));
            return resolve_table(in);
        }
        if (const CallOverride* o = call_override(in)) {
            o->used = true;
            return apply_rule(o->rule, o->origin, in.addr, in.operand, in.transfer);
        }
        const InlineRule* rule = inline_rule_for(in.operand, false);
        if (inline_here(rule)) {
            rule->used = true;
            in.transfer.target = in.operand;
            return make_helper(rule->label, rule->trace_own, in.addr, rule->origin, in.transfer);
        }
        in.transfer = call_transfer(in, in.operand, -1);
        return true;
    }

    bool resolve_jmp(Instr& in) {
        uint32_t addr = in.addr, target = in.operand;
        if (idle_loops.count(addr)) {
            in.transfer = transfer_to(Transfer::IdleLoop, target);
            return true;
        }
        const CallOverride* o = call_override(in);
        if (o) o->used = true;
        if (decisions[addr] == Decision::Hold) {
            if (!unit.span.count(target)) {
                if (o) return fail_at(o->origin, "the target " + hex4(target) + " of the local jump is not in the span");
                in.transfer = call_transfer(in, target, -1);
                return true;
            }
            in.transfer = transfer_to(Transfer::Local, target);
            unit.targets.insert(target);
            return true;
        }
        if (o) return apply_rule(o->rule, o->origin, addr, target, in.transfer);
        const InlineRule* rule = inline_rule_for(target, true);
        if (inline_here(rule)) {
            rule->used = true;
            in.transfer.target = target;
            return make_helper(rule->label, rule->trace_own, addr, rule->origin, in.transfer);
        }
        if (calls_body_entry(target)) return body_entry_call(in);
        in.transfer = call_transfer(in, target, -1);
        return true;
    }

    // A JMP to another entry of this body as a call of that entry: its stub (one of this bank
    // first) when it has one; else the body with the entry's index after trace_enter of the
    // label of the entry's address (when that has a translation), and one trace_return at the
    // exit unless a trace record says otherwise. The body returns after the call.
    bool body_entry_call(Instr& in) {
        uint32_t target = in.operand;
        int index = -1;
        for (const auto& [k, entry] : unit.entries)
            if (entry == target) index = k;
        const TranslationRecord* stub = nullptr;
        for (const TranslationRecord* t : ctx.stubs_of(unit.name))
            if (t->index == index && (!stub || t->entry.bank == unit.bank)) stub = t;
        in.transfer = Transfer{};
        in.transfer.target = target;
        if (stub) {
            in.transfer.kind = Transfer::Direct;
            in.transfer.label = stub->label;
            return true;
        }
        in.transfer.kind = Transfer::Body;
        in.transfer.body = unit.name;
        in.transfer.index = index;
        Loc at = loc_at(target);
        if (ctx.manifest.has_translation(at)) in.transfer.label = label_of(at);
        if (in.exit_returns < 0) in.exit_returns = 1;
        return true;
    }

    bool resolve_branch(Instr& in) {
        uint32_t target = branch_target(in);
        // A branch left undecided when the decode stopped at the instruction limit stays inside
        // wherever its target was decoded.
        auto d = decisions.find(in.addr);
        bool hold = d == decisions.end() || d->second == Decision::Hold;
        if (hold && unit.span.count(target)) {
            in.transfer = transfer_to(Transfer::Local, target);
            in.backward = target <= in.addr;
            unit.targets.insert(target);
            return true;
        }
        in.transfer = transfer_to(Transfer::Dispatched, target);
        const BranchOverride* o = find_override(ctx.manifest.branches, in.addr);
        if (o && o->direct) {
            // Left by a native tail call of the target's translation instead of the dispatcher.
            if (target > 0xFFFF || target < 0x8000)
                return fail_at(o->origin, "the branch at " + loc_text(loc_at(in.addr)) + " leads to " + hex4(target) +
                                              ", where no translation can be called directly");
            Loc at = loc_at(target);
            std::string label = label_of(at);
            if (!o->label.empty() && o->label != label)
                return fail_at(o->origin, "the branch at " + loc_text(loc_at(in.addr)) + " leads to " + hex4(target) +
                                              ", not to " + o->label);
            if (!ctx.manifest.has_translation(at))
                return fail_at(o->origin, "no translation " + label + " for the direct branch at " + loc_text(loc_at(in.addr)));
            in.transfer.kind = Transfer::Direct;
            in.transfer.label = label;
            return true;
        }
        // The library's copy in cartridge RAM branches inside the copy: bank 1's translation.
        Loc to{uint16_t(target), 1};
        if (family().library_branches_direct && in_library_stretch(in) && in_library(target) &&
            ctx.manifest.has_translation(to)) {
            in.transfer.kind = Transfer::Direct;
            in.transfer.label = label_of(to);
        }
        return true;
    }

    // The records that name an instruction by its place, checked against what it is.
    bool apply_site_records(Instr& in) {
        uint32_t addr = in.addr;
        if (addr > 0xFFFF) return true;
        Loc here = loc_at(addr);
        bool exit = in.limit || in.ends_stretch || in.is_part_call() ||
                    (in.op->kind != Kind::Jsr ? !in.falls_through() || in.op->kind == Kind::Branch
                                              : in.operand == TABLE_JUMP_ROUTINE);
        const TraceOverride* o = find_override(ctx.manifest.traces, addr);
        // At a part's start, a record of its owner counts the owner's call of the part, not the
        // part's own first instruction.
        if (o && unit.kind == Unit::Kind::Part && addr == unit.entries.at(0) && o->in != unit.name && !o->in.empty())
            o = nullptr;
        if (o) {
            if (!exit)
                return fail_at(o->origin, "the trace record's place " + loc_text(here) + " is no exit: it holds " +
                                              disassemble(in));
            o->used = true;
            in.exit_returns = o->returns;
        }
        if (in.is_part_call()) return true;
        if (const StackReturnRecord* o = find_override(ctx.manifest.stack_returns, addr)) {
            if (in.op->kind != Kind::Rts)
                return fail_at(o->origin, "the stack return's place " + loc_text(here) + " holds " + disassemble(in) +
                                              ", not an RTS");
            o->used = true;
            in.stack_return = true;
        }
        if (const CallOverride* o = call_override(in)) {
            bool call = in.op->kind == Kind::Jsr || in.op->kind == Kind::Jmp;
            if (!call)
                return fail_at(o->origin, "the call record's place " + loc_text(here) + " holds " + disassemble(in) +
                                              ", not a JSR or JMP");
            if (o->rule.mode == CallMode::Local && in.op->kind != Kind::Jmp)
                return fail_at(o->origin, "mode=local at " + loc_text(here) + ", which holds " + disassemble(in));
        }
        if (const BranchOverride* o = find_override(ctx.manifest.branches, addr)) {
            if (in.op->kind != Kind::Branch)
                return fail_at(o->origin, "the branch record's place " + loc_text(here) + " holds " + disassemble(in));
            if (o->target >= 0 && (branch_target(in) & 0xFFFF) != uint32_t(o->target))
                return fail_at(o->origin, "the branch at " + loc_text(here) + " is " + disassemble(in) + ", not to " +
                                              hex4(uint32_t(o->target)));
        }
        auto [first_hook, last_hook] = ctx.sites_of(ctx.manifest.txs_hooks).equal_range(here);
        for (auto it = first_hook; it != last_hook; ++it) {
            const TxsHookRecord& hook = ctx.manifest.txs_hooks[it->second];
            if (std::string(in.op->mnemonic) != "TXS")
                return fail_at(hook.origin, "the TXS hook's place " + loc_text(here) + " holds " + disassemble(in));
            hook.used = true;
            in.txs_hook = true;
        }
        auto [first_pin, last_pin] = ctx.sites_of(ctx.manifest.pins).equal_range(here);
        for (auto it = first_pin; it != last_pin; ++it) {
            const PinRecord& pin = ctx.manifest.pins[it->second];
            if (!in_scope(pin.in)) continue;
            if (in.opcode != pin.opcode) {
                char text[160];
                std::snprintf(text, sizeof text, "the opcode at %s is $%02X (%s), not $%02X", loc_text(here).c_str(),
                              in.opcode, disassemble(in).c_str(), pin.opcode);
                return fail_at(pin.origin, text);
            }
            pin.used = true;
        }
        return true;
    }

    bool resolve() {
        std::vector<uint32_t> addresses;
        for (const auto& [addr, in] : unit.span) addresses.push_back(addr);
        for (uint32_t addr : addresses) {
            Instr& in = unit.span.at(addr);
            if (!apply_site_records(in)) return false;
            if (in.limit || in.is_part_call()) continue;
            bool ok = true;
            switch (in.op->kind) {
            case Kind::Branch: ok = resolve_branch(in); break;
            case Kind::Jmp: ok = resolve_jmp(in); break;
            case Kind::Jsr: ok = resolve_jsr(in); break;
            default: break;
            }
            if (!ok) return false;
        }
        // Fall-through into an instruction that is not the next one in address order.
        uint32_t previous_end = 0;
        bool first = true;
        for (const auto& [addr, in] : unit.span) {
            if (!first && addr != previous_end) unit.targets.insert(addr);
            first = false;
            previous_end = in.next();
        }
        for (const auto& [addr, in] : unit.span)
            if (in.falls_through() && unit.span.count(in.next())) {
                auto next = unit.span.find(in.next());
                if (std::next(unit.span.find(addr)) != next) unit.targets.insert(in.next());
            }
        // A body enters through its switch on the entry index; a translation that does not begin
        // with its lowest instruction jumps to its entry first.
        for (const auto& [index, entry] : unit.entries)
            if (unit.kind == Unit::Kind::Body || unit.span.begin()->first != entry) unit.targets.insert(entry);
        return make_case_copies();
    }

    // ---- each case of a shared body from its own entry ----
    // The body's code is decoded once for all of its entries, and the shared code holds a branch
    // or JMP whose target the lowest entry's decode holds. A case entered higher up decodes from
    // its own entry: there a target below the entry is no code of the case, and the transfer
    // leaves it as it would leave a translation of that entry alone.

    // A branch or JMP that the shared code holds in place.
    static bool held_in_place(const Instr& in) {
        return !in.is_part_call() && !in.limit && (in.op->kind == Kind::Branch || in.op->kind == Kind::Jmp) &&
               in.transfer.kind == Transfer::Local;
    }

    // A record holds the transfer in place in every decode that it applies to, below the entry too.
    bool held_by_record(const Instr& in) const {
        if (in.op->kind == Kind::Branch) {
            const BranchOverride* o = find_override(ctx.manifest.branches, in.addr);
            return o && o->hold;
        }
        const CallOverride* o = call_override(in);
        return o && o->rule.mode == CallMode::Local;
    }

    // Where control goes on from an instruction of the case's decode: the next instruction, and
    // the target of a transfer the case holds.
    template <typename Holds>
    void successors(const Instr& in, const Holds& holds, std::vector<uint32_t>& out) const {
        if (in.falls_through() && unit.span.count(in.next())) out.push_back(in.next());
        if (held_in_place(in) && holds(in)) out.push_back(in.transfer.target);
    }

    // Whether the case from `entry`, which reaches `reached`, holds a transfer of the shared code
    // in place: one back below the entry only where a record holds it or its target is code that
    // the case holds itself (brought in by such a record), as a translation of the entry alone
    // would have it.
    bool case_holds(const Instr& in, uint32_t entry, const std::set<uint32_t>& reached) const {
        return in.transfer.target >= entry || held_by_record(in) || reached.count(in.transfer.target) > 0;
    }

    // The instructions that the case from `entry` reaches.
    std::set<uint32_t> case_reach(uint32_t entry) const {
        std::set<uint32_t> reached;
        auto holds = [&](const Instr& in) { return case_holds(in, entry, reached); };
        for (size_t before = SIZE_MAX; reached.size() != before;) {
            before = reached.size();
            std::set<uint32_t> now;
            std::vector<uint32_t> work = {entry};
            while (!work.empty()) {
                uint32_t addr = work.back();
                work.pop_back();
                if (!unit.span.count(addr) || !now.insert(addr).second) continue;
                successors(unit.span.at(addr), holds, work);
            }
            reached = std::move(now);
        }
        return reached;
    }

    // The transfer of a case's copy that leaves the case: resolved as the decode of its entry
    // alone resolves a branch or JMP whose target it does not hold.
    bool leave_in_case(Instr& in) {
        in.transfer = Transfer{};
        in.backward = false;
        Decision kept = decisions[in.addr];
        decisions[in.addr] = Decision::Leave;
        bool ok = in.op->kind == Kind::Branch ? resolve_branch(in) : resolve_jmp(in);
        decisions[in.addr] = kept;
        return ok;
    }

    // For each case whose decode leaves where the shared code holds: the copy of the instructions
    // from which the case reaches such a transfer (the rest it runs in the shared code).
    bool make_case_copies() {
        if (unit.kind != Unit::Kind::Body) return true;
        std::set<uint32_t> entries;
        for (const auto& [index, entry] : unit.entries) entries.insert(entry);
        for (uint32_t entry : entries) {
            if (entry == lowest_entry || !unit.span.count(entry)) continue;
            std::set<uint32_t> reached = case_reach(entry);
            auto holds = [&](const Instr& in) { return case_holds(in, entry, reached); };
            std::map<uint32_t, std::vector<uint32_t>> predecessors;
            std::vector<uint32_t> work;
            for (uint32_t addr : reached) {
                const Instr& in = unit.span.at(addr);
                std::vector<uint32_t> next;
                successors(in, holds, next);
                for (uint32_t to : next) predecessors[to].push_back(addr);
                if (held_in_place(in) && !holds(in)) work.push_back(addr);
            }
            if (work.empty()) continue;
            std::map<uint32_t, Instr>& copies = unit.case_copies[entry];
            while (!work.empty()) {
                uint32_t addr = work.back();
                work.pop_back();
                if (copies.count(addr)) continue;
                copies[addr] = unit.span.at(addr);
                for (uint32_t from : predecessors[addr]) work.push_back(from);
            }
            for (auto& [addr, in] : copies)
                if (held_in_place(in) && !holds(in) && !leave_in_case(in)) return false;
            // The shared code's labels where a copy goes on in it.
            for (const auto& [addr, in] : copies) {
                std::vector<uint32_t> next;
                successors(in, [](const Instr&) { return true; }, next);
                for (uint32_t to : next)
                    if (!copies.count(to)) unit.targets.insert(to);
            }
            ctx.instructions += copies.size();
        }
        return true;
    }
};

}  // namespace

bool place_unit_table(const Context& ctx, const Unit& named, std::string* error) {
    auto record = ctx.manifest.unit_table_jumps.find(named.name);
    if (record == ctx.manifest.unit_table_jumps.end()) return true;
    Unit unit = named;
    if (unit.scope.empty()) unit.scope.push_back(unit.name);
    Analyser a(ctx, unit, error);
    if (!a.decode_span()) return false;
    std::vector<uint32_t> sites;
    for (const auto& [addr, in] : unit.span)
        if (!in.is_part_call() && !in.limit && in.op->kind == Kind::Jsr && in.operand == TABLE_JUMP_ROUTINE)
            sites.push_back(addr);
    if (sites.size() > 1) {
        *error = record->second.origin.where() + ": " + named.name + " holds table jumps at " +
                 loc_text(a.loc_at(sites[0])) + " and " + loc_text(a.loc_at(sites[1])) + ": give the site";
        return false;
    }
    if (sites.size() == 1) ctx.unit_table_sites[a.loc_at(sites[0])] = &record->second;
    return true;
}

bool analyse_unit(const Context& ctx, Unit& unit, std::string* error) {
    if (unit.scope.empty()) unit.scope.push_back(unit.name);
    if (unit.kind != Unit::Kind::Inline) {
        ctx.unit_name = unit.name;
        ctx.copies = 0;
    }
    Analyser a(ctx, unit, error);
    if (!a.decode_span()) return false;
    if (unit.span.empty()) return a.fail("no instruction decoded");
    ctx.instructions += unit.span.size();
    if (ctx.instructions > MAX_INSTRUCTIONS)
        return a.fail("the translations would hold more than " + std::to_string(MAX_INSTRUCTIONS) +
                      " instructions, copies written in line included, the most the translator makes");
    return a.resolve();
}

const Instr* instruction_of(const Unit& unit, uint32_t entry, uint32_t addr) {
    auto copies = unit.case_copies.find(entry);
    if (copies != unit.case_copies.end()) {
        auto copy = copies->second.find(addr);
        if (copy != copies->second.end()) return &copy->second;
    }
    auto shared = unit.span.find(addr);
    return shared == unit.span.end() ? nullptr : &shared->second;
}

std::string instruction_at(const Context& ctx, const Loc& loc) {
    Instr in;
    in.addr = loc.addr;
    in.opcode = ctx.rom.byte(loc.bank, loc.addr, false);
    in.op = &opcode_table[in.opcode];
    in.length = mode_length(in.op->mode);
    if (in.length >= 2) in.operand = ctx.rom.byte(loc.bank, loc.addr + 1u, false);
    if (in.length == 3) in.operand |= uint16_t(ctx.rom.byte(loc.bank, loc.addr + 2u, false) << 8);
    return disassemble(in);
}

// Records no decode met, one small check per kind. One scoped to a unit states a fact of that
// unit's decode, which does not hold. An unscoped one states facts of the image's bytes at its
// place, which are read there: the instruction its kind names, and what it says of that
// instruction's target; an end or a pin also states an instruction of some decode, which no
// decode holds.
namespace {

struct UnmetRecords {
    const Context& ctx;
    std::string* error;

    const Manifest& m() const { return ctx.manifest; }
    bool fail(const Origin& o, const std::string& message) const {
        *error = o.where() + ": " + message;
        return false;
    }

    uint8_t byte(const Loc& loc, uint32_t offset = 0) const { return ctx.rom.byte(loc.bank, loc.addr + offset, false); }
    uint16_t word(const Loc& loc, uint32_t offset) const { return uint16_t(byte(loc, offset) | byte(loc, offset + 1) << 8); }
    Kind kind(const Loc& loc) const { return opcode_table[byte(loc)].kind; }
    uint16_t branch_target(const Loc& loc) const { return uint16_t(loc.addr + 2 + int8_t(byte(loc, 1))); }
    bool table_jump(const Loc& loc) const { return byte(loc) == 0x20 && word(loc, 1) == TABLE_JUMP_ROUTINE; }
    std::string holds(const Loc& loc) const { return " (the image holds " + instruction_at(ctx, loc) + " there)"; }

    // An exit of any decode that meets the place: an instruction that does not go on to the next
    // one, a branch, a table jump, a part's start or the end of a stretch.
    bool exit(const Loc& loc) const {
        Kind k = kind(loc);
        if (k == Kind::Rts || k == Kind::Rti || k == Kind::Brk || k == Kind::Jmp || k == Kind::JmpIndirect ||
            k == Kind::Branch || table_jump(loc) || ctx.part_at(loc))
            return true;
        auto [first, last] = ctx.sites_of(m().ends).equal_range(loc);
        return first != last;
    }

    // A record of a place that no decode met: one of a unit says its decode has what it does
    // not (`missing` there); one of any decode needs the image to hold its instruction there
    // (`holds_it`), which `record` and `not_it` describe when it does not.
    template <typename Record>
    bool site_record(const Record& r, const std::string& missing, bool holds_it, const std::string& record,
                     const std::string& not_it) const {
        if (!r.in.empty())
            return fail(r.origin, "the decode of " + r.in + " " + missing + " at " + loc_text(r.site) + holds(r.site));
        return holds_it || fail(r.origin, record + " " + loc_text(r.site) + " " + not_it + holds(r.site));
    }

    bool table_jumps() const {
        for (const auto& [site, table] : m().table_jumps)
            if (!table.used && !table_jump(site))
                return fail(table.origin, "the table jump's place " + loc_text(site) + " holds no JSR $E5E2" + holds(site));
        for (const auto& [unit, table] : m().unit_table_jumps)
            if (!table.used) return fail(table.origin, "the decode of " + unit + " holds no JSR $E5E2");
        return true;
    }

    bool table_cases() const {
        auto scoped_cases_used = [&](const TableJumpRecord& table, const std::string& where) {
            for (const ScopedCaseRule& scoped : table.scoped_overrides)
                if (!scoped.used)
                    return fail(scoped.origin, "the decode of " + scoped.in + " holds no table jump of " + where);
            return true;
        };
        for (const auto& [site, table] : m().table_jumps) {
            if (!scoped_cases_used(table, loc_text(site))) return false;
            if (table.used) continue;
            // A switch no decode holds: each case rule against the word the case reads.
            for (const auto& [k, rule] : table.overrides) {
                uint16_t target = word(site, 3 + 2 * uint32_t(k));
                std::string misfit = rule_misfit(m(), rule, target);
                if (!misfit.empty())
                    return fail(table.override_origins.at(k), "case " + std::to_string(k) + " of the table jump at " +
                                                                  loc_text(site) + " leads to " + hex4(target) + ", " + misfit);
            }
        }
        for (const auto& [unit, table] : m().unit_table_jumps)
            if (!scoped_cases_used(table, unit)) return false;
        return true;
    }

    bool parts() const {
        for (const auto& [label, part] : m().parts)
            if (!part.used)
                return fail(part.origin, "start=" + loc_text(part.start) + " is not an instruction of the decode of " +
                                             part.owner + holds(part.start));
        for (const PartHeldRecord& held : m().parts_held)
            if (!held.used)
                return fail(held.origin, "the decode of " + held.in + " does not reach the start of " + held.part);
        return true;
    }

    bool inline_rules() const {
        for (const InlineRule& rule : m().inlines) {
            if (rule.used) continue;
            std::string calls = rule.jumps ? "JSR or JMP to " : "JSR to ";
            if (!rule.in.empty()) return fail(rule.origin, "the decode of " + rule.in + " holds no " + calls + rule.label);
            return fail(rule.origin, "no decode holds a " + calls + rule.label);
        }
        return true;
    }

    bool calls() const {
        for (const CallOverride& c : m().calls) {
            if (c.used) continue;
            if (c.by_target)
                return fail(c.origin, (c.in.empty() ? std::string("no decode holds a JSR or JMP to ")
                                                    : "the decode of " + c.in + " holds no JSR or JMP to ") +
                                          loc_text(c.target));
            if (!c.in.empty())
                return fail(c.origin,
                            "the decode of " + c.in + " holds no JSR or JMP at " + loc_text(c.site) + holds(c.site));
            Kind k = kind(c.site);
            if (k != Kind::Jsr && k != Kind::Jmp)
                return fail(c.origin, "the call record's place " + loc_text(c.site) + " holds no JSR or JMP" + holds(c.site));
            uint16_t target = word(c.site, 1);
            std::string misfit = rule_misfit(m(), c.rule, target);
            if (!misfit.empty())
                return fail(c.origin, "the call at " + loc_text(c.site) + " is " + instruction_at(ctx, c.site) + ", " + misfit);
            std::string problem;
            if (c.rule.mode == CallMode::Direct && c.rule.label.empty() && direct_callee(m(), c.rule, target, &problem).empty())
                return fail(c.origin, problem + " at " + loc_text(c.site));
        }
        return true;
    }

    bool branches() const {
        for (const BranchOverride& b : m().branches) {
            if (b.used) continue;
            if (!site_record(b, "holds no branch", kind(b.site) == Kind::Branch, "the branch record's place", "holds no branch"))
                return false;
            uint16_t to = branch_target(b.site);
            if (b.target >= 0 && to != b.target)
                return fail(b.origin, "the branch record's place " + loc_text(b.site) + " branches elsewhere than " +
                                          hex4(uint32_t(b.target)) + holds(b.site));
            if (!b.direct) continue;
            // Left by a native tail call: of the translation at the target, the one label= names.
            Loc at{to, to >= 0xC000 ? FIXED : b.site.bank};
            if (to < 0x8000 || !m().has_translation(at))
                return fail(b.origin, "the branch at " + loc_text(b.site) + " leads to " + hex4(to) +
                                          ", where no translation can be called directly");
            if (!b.label.empty() && b.label != label_of(at))
                return fail(b.origin, "the branch at " + loc_text(b.site) + " leads to " + hex4(to) + ", not to " + b.label);
        }
        return true;
    }

    bool traces() const {
        for (const TraceOverride& t : m().traces)
            if (!t.used && !site_record(t, "has no exit", exit(t.site), "the trace record's place", "is no exit")) return false;
        return true;
    }

    bool stack_returns() const {
        for (const StackReturnRecord& t : m().stack_returns)
            if (!t.used && !site_record(t, "has no RTS", kind(t.site) == Kind::Rts, "the stack return's place", "holds no RTS"))
                return false;
        return true;
    }

    bool ends() const {
        for (const EndRecord& e : m().ends)
            if (!e.used)
                return fail(e.origin, loc_text(e.site) + " is not an instruction of " +
                                          (e.in.empty() ? std::string("any decode") : "the decode of " + e.in) + holds(e.site));
        return true;
    }

    bool txs_hooks() const {
        for (const TxsHookRecord& h : m().txs_hooks)
            if (!h.used && std::string(opcode_table[byte(h.site)].mnemonic) != "TXS")
                return fail(h.origin, "the TXS hook's place " + loc_text(h.site) + " holds no TXS" + holds(h.site));
        return true;
    }

    bool pins() const {
        for (const PinRecord& p : m().pins) {
            if (p.used) continue;
            if (byte(p.site) != p.opcode) {
                char text[64];
                std::snprintf(text, sizeof text, " is $%02X, not $%02X", byte(p.site), p.opcode);
                return fail(p.origin, "the opcode at " + loc_text(p.site) + text + holds(p.site));
            }
            return fail(p.origin, loc_text(p.site) + " is not an instruction of " +
                                      (p.in.empty() ? std::string("any decode") : "the decode of " + p.in) + holds(p.site));
        }
        return true;
    }
};

}  // namespace

bool check_records_used(const Context& ctx, std::string* error) {
    UnmetRecords unmet{ctx, error};
    return unmet.table_jumps() && unmet.table_cases() && unmet.parts() && unmet.inline_rules() && unmet.calls() &&
           unmet.branches() && unmet.traces() && unmet.stack_returns() && unmet.ends() && unmet.txs_hooks() &&
           unmet.pins();
}

std::string disassemble(const Instr& in) {
    if (in.is_part_call()) return in.part;
    char text[48];
    const char* m = in.op->mnemonic;
    unsigned v = in.operand;
    switch (in.op->mode) {
    case Mode::Implied:
        if (in.opcode == 0x1B) std::snprintf(text, sizeof text, "%s (1 byte)", m);
        else std::snprintf(text, sizeof text, "%s", m);
        break;
    case Mode::Accumulator: std::snprintf(text, sizeof text, "%s A", m); break;
    case Mode::Immediate: std::snprintf(text, sizeof text, "%s #$%02X", m, v); break;
    case Mode::ZeroPage: std::snprintf(text, sizeof text, "%s $%02X", m, v); break;
    case Mode::ZeroPageX: std::snprintf(text, sizeof text, "%s $%02X,X", m, v); break;
    case Mode::ZeroPageY: std::snprintf(text, sizeof text, "%s $%02X,Y", m, v); break;
    case Mode::Absolute: std::snprintf(text, sizeof text, "%s $%04X", m, v); break;
    case Mode::AbsoluteX: std::snprintf(text, sizeof text, "%s $%04X,X", m, v); break;
    case Mode::AbsoluteY: std::snprintf(text, sizeof text, "%s $%04X,Y", m, v); break;
    case Mode::Indirect: std::snprintf(text, sizeof text, "%s ($%04X)", m, v); break;
    case Mode::IndirectX: std::snprintf(text, sizeof text, "%s ($%02X,X)", m, v); break;
    case Mode::IndirectY: std::snprintf(text, sizeof text, "%s ($%02X),Y", m, v); break;
    case Mode::Relative:
        std::snprintf(text, sizeof text, "%s $%04X", m,
                      unsigned(int32_t(in.addr + 2) + int8_t(uint8_t(v))) & 0xFFFF);
        break;
    }
    return text;
}

/*
 * Condenses the decode from one entry address of a unit into a DecodeSummary. reached_from
 * collects every address control can get to by falling through or by local branches and JMPs.
 * straight_path follows only fall-through and local JMPs. summarise counts and classifies the
 * first set and adds up cycles along the second. add_exits and transfer_text turn each
 * instruction's ways out into the strings the summaries compare.
 */
#include "summary.h"

#include <cstdio>

std::string summary_address(uint32_t addr) {
    char text[16];
    // Five hex digits only above 16 bits: 0xE45F gives "$E45F", 0x1E45F gives "$1E45F".
    std::snprintf(text, sizeof text, addr > 0xFFFF ? "$%05X" : "$%04X", addr);
    return text;
}

namespace {

std::string transfer_text(const Unit& unit, const Transfer& t) {
    switch (t.kind) {
    case Transfer::Direct: return t.label;
    // at() throws on a helper index outside the unit's helpers.
    case Transfer::Inline: return "inline:" + unit.helpers.at(size_t(t.helper)).routine;
    case Transfer::Body: return t.body + "(" + std::to_string(t.index) + ")";
    default: return summary_address(t.target);
    }
}

// The exits of one instruction, as the summaries name them.
void add_exits(const Unit& unit, const Instr& in, std::set<std::string>& exits) {
    // A part call or a limit yields its one exit and returns early, so it adds no opcode exit and
    // no end-of-stretch mark.
    if (in.is_part_call()) {
        exits.insert("part:" + in.part);
        return;
    }
    if (in.limit) {
        exits.insert("limit");
        return;
    }
    switch (in.op->kind) {
    case Kind::Rts: exits.insert(in.stack_return ? "stack" : "rts"); break;
    case Kind::Rti: exits.insert("rti"); break;
    case Kind::Brk: exits.insert("brk:" + summary_address(in.addr)); break;
    case Kind::JmpIndirect: exits.insert("jmpind:(" + summary_address(in.operand) + ")"); break;
    case Kind::Jmp:
        // Local targets stay inside the decode and add no exit.
        if (in.transfer.kind == Transfer::IdleLoop) exits.insert("idle");
        else if (in.transfer.kind != Transfer::Local) exits.insert("jmp:" + transfer_text(unit, in.transfer));
        break;
    case Kind::Branch:
        if (in.transfer.kind != Transfer::Local) exits.insert("branch:" + transfer_text(unit, in.transfer));
        break;
    case Kind::Jsr:
        // A JSR with table cases, or to the table routine, exits through the table, named by the
        // JSR's own address; any other JSR returns and adds nothing.
        if (!in.table.empty() || in.operand == TABLE_JUMP_ROUTINE) exits.insert("table:" + summary_address(in.addr));
        break;
    default: break;
    }
    if (in.ends_stretch) exits.insert("end:" + summary_address(in.addr));
}

// The 2 cycles that a JMP or JMP (ind) charges after its own count before control moves on: every
// one but a jump held in place in a family that charges it 3 only, and the idle loop.
int further_charge(const Unit& unit, const Instr& in) {
    if (in.limit) return 0;
    if (in.op->kind == Kind::JmpIndirect) return 2;
    if (in.op->kind != Kind::Jmp || in.transfer.kind == Transfer::IdleLoop) return 0;
    // A family whose local JMP costs 5 charges the 2 further cycles; any other count charges none.
    if (in.transfer.kind == Transfer::Local) return unit.family->local_jmp_cycles == 5 ? 2 : 0;
    return 2;
}

}  // namespace

std::set<uint32_t> reached_from(const Unit& unit, uint32_t entry) {
    std::set<uint32_t> reached;
    std::vector<uint32_t> work = {entry};
    while (!work.empty()) {
        uint32_t addr = work.back();
        work.pop_back();
        const Instr* found = instruction_of(unit, entry, addr);
        // A missing instruction or an address already reached ends that path, so loops terminate;
        // part-call starts still enter the set.
        if (!found || !reached.insert(addr).second) continue;
        const Instr& in = *found;
        if (in.falls_through()) work.push_back(in.next());
        // Only local branch and JMP targets are pushed; other transfers leave the decode.
        if (!in.is_part_call() && !in.limit && in.transfer.kind == Transfer::Local &&
            (in.op->kind == Kind::Branch || in.op->kind == Kind::Jmp))
            work.push_back(in.transfer.target);
    }
    return reached;
}

std::vector<uint32_t> straight_path(const Unit& unit, uint32_t entry) {
    std::vector<uint32_t> path;
    std::set<uint32_t> seen;
    // Stops when an address repeats: a local JMP back to the entry ends the path after one pass.
    for (uint32_t addr = entry; seen.insert(addr).second;) {
        const Instr* found = instruction_of(unit, entry, addr);
        if (!found) break;
        const Instr& in = *found;
        // A part call ends the path without being counted.
        if (in.is_part_call()) break;
        path.push_back(addr);
        if (in.limit) break;
        if (in.op->kind == Kind::Jmp && in.transfer.kind == Transfer::Local) {
            addr = in.transfer.target;
            continue;
        }
        if (!in.falls_through()) break;
        addr = in.next();
    }
    return path;
}

DecodeSummary summarise(const Unit& unit, uint32_t entry) {
    DecodeSummary s;
    std::set<uint32_t> reached = reached_from(unit, entry);
    for (uint32_t addr : reached) {
        // Every address in reached came from this same lookup, so the pointer is not null.
        const Instr& in = *instruction_of(unit, entry, addr);
        // Part calls give exits only, not instruction counts or bounds.
        if (in.is_part_call()) {
            add_exits(unit, in, s.exits);
            continue;
        }
        ++s.instructions;
        // The set iterates in ascending order, so first and last are the lowest and highest
        // counted addresses.
        if (s.instructions == 1) s.first = addr;
        s.last = addr;
        s.limit = s.limit || in.limit;
        add_exits(unit, in, s.exits);
        if (in.limit) continue;
        if (in.op->kind == Kind::Branch && in.transfer.kind == Transfer::Local && in.backward) ++s.back_edges;
        if (in.op->kind == Kind::Jsr) {
            for (const TableCase& c : in.table)
                if (c.transfer.kind == Transfer::Inline) s.inlined.insert(unit.helpers.at(size_t(c.transfer.helper)).routine);
            // A table JSR's own target is neither a call nor a dispatch.
            if (!in.table.empty() || in.operand == TABLE_JUMP_ROUTINE) continue;
            if (in.transfer.kind == Transfer::Dispatched) s.dispatches.insert(summary_address(in.transfer.target));
            else if (in.transfer.kind == Transfer::Inline) s.inlined.insert(unit.helpers.at(size_t(in.transfer.helper)).routine);
            else s.calls.insert(transfer_text(unit, in.transfer));
        }
        if (in.op->kind == Kind::Jmp && in.transfer.kind == Transfer::Inline)
            s.inlined.insert(unit.helpers.at(size_t(in.transfer.helper)).routine);
    }
    for (uint32_t addr : straight_path(unit, entry)) {
        const Instr& in = *instruction_of(unit, entry, addr);
        ++s.straight;
        // A stack-return instruction adds no base cycles, yet its further charge still counts.
        if (!in.stack_return) s.straight_cycles += in.cycles;
        s.straight_charged += (in.stack_return ? 0 : in.cycles) + further_charge(unit, in);
    }
    return s;
}

#include "analysis.h"

#include <algorithm>
#include <cstdio>

bool Instr::falls_through() const {
    if (limit || ends_stretch) return false;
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

struct Analyser {
    const Context& ctx;
    Unit& unit;
    std::string* error;
    uint32_t lowest_entry = 0xFFFFFFFF;

    bool fail(const std::string& message) {
        *error = unit.name + ": " + message;
        return false;
    }

    bool past_end_ff() const { return unit.family->past_bank_end_ff; }
    int bank_at(uint32_t addr) const { return Rom::bank_at(unit.bank, addr); }
    Loc loc_at(uint32_t addr) const { return Loc{uint16_t(addr), bank_at(addr)}; }

    // Overrides apply where their scope is empty or names this unit.
    template <typename T>
    const T* find_override(const std::vector<T>& list, uint32_t addr) const {
        if (addr > 0xFFFF) return nullptr;
        Loc here = loc_at(addr);
        for (const T& o : list)
            if (o.site == here && (o.in.empty() || o.in == unit.name)) return &o;
        return nullptr;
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

    Instr decode(uint32_t addr) const {
        Instr in;
        in.addr = addr;
        in.bank = bank_at(addr);
        in.opcode = ctx.rom.byte(unit.bank, addr, past_end_ff());
        in.op = &opcode_table[in.opcode];
        if (in.opcode == 0x1B && unit.family->opcode_1b_length == 1) in.op = &short_1b;
        in.length = mode_length(in.op->mode);
        in.cycles = in.op->cycles;
        if (in.length >= 2) in.operand = ctx.rom.byte(unit.bank, addr + 1, past_end_ff());
        if (in.length == 3) in.operand |= uint16_t(ctx.rom.byte(unit.bank, addr + 2, past_end_ff()) << 8);
        return in;
    }

    uint32_t branch_target(const Instr& in) const {
        return uint32_t(int32_t(in.addr + 2) + int8_t(uint8_t(in.operand))) & 0x1FFFF;
    }

    bool holdable(uint32_t target) const { return target >= lowest_entry && !other_entry(target); }

    // The targets of branches and JMPs that the decode takes into the span.
    bool held_target(const Instr& in, uint32_t& target) const {
        if (in.op->kind == Kind::Branch) {
            target = branch_target(in);
            if (const BranchOverride* o = find_override(ctx.manifest.branches, in.addr)) return o->hold;
            return holdable(target);
        }
        if (in.op->kind == Kind::Jmp) {
            target = in.operand;
            if (target == in.addr) return false;  // the idle loop
            if (const CallOverride* o = find_override(ctx.manifest.calls, in.addr))
                return o->mode == CallMode::Local;
            return holdable(target);
        }
        return false;
    }

    bool decode_span() {
        for (const auto& [index, entry] : unit.entries) lowest_entry = std::min(lowest_entry, entry);
        std::vector<uint32_t> work;
        for (auto it = unit.entries.rbegin(); it != unit.entries.rend(); ++it) work.push_back(it->second);
        int count = 0;
        while (!work.empty()) {
            uint32_t addr = work.back();
            work.pop_back();
            if (unit.span.count(addr)) continue;
            Instr in = decode(addr);
            if (find_override(ctx.manifest.ends, addr)) in.ends_stretch = true;
            if (++count == INSTRUCTION_LIMIT) {
                in.limit = true;
                unit.span[addr] = in;
                break;
            }
            uint32_t target = 0;
            if (held_target(in, target)) work.push_back(target);
            if (in.falls_through()) work.push_back(in.next());
            unit.span[addr] = in;
        }
        return true;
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

    // Bank 1's routine library runs from cartridge RAM with whatever bank the caller mapped.
    static bool in_library_stretch(const Instr& site) {
        return site.bank == 1 && site.addr >= 0xA500 && site.addr <= 0xB86F;
    }

    bool bank_switch_before(uint32_t addr) const {
        for (const auto& [a, in] : unit.span) {
            if (a >= addr) break;
            if (in.op->kind == Kind::Jsr && in.operand == BANK_SWITCH_ROUTINE) return true;
        }
        return false;
    }

    // The bank that the routine mapped before the site: the last JSR $FFAC before it decides,
    // and only an LDA #n right before that JSR names the bank (any other switch leaves it
    // unknown, -1).
    int bank_mapped_before(uint32_t site) const {
        const Instr* last_switch = nullptr;
        for (const auto& [a, in] : unit.span) {
            if (a >= site) break;
            if (in.op->kind == Kind::Jsr && in.operand == BANK_SWITCH_ROUTINE) last_switch = &in;
        }
        if (!last_switch) return -1;
        auto load = unit.span.find(last_switch->addr - 2);
        if (load == unit.span.end() || load->second.opcode != 0xA9 || load->second.next() != last_switch->addr)
            return -1;
        return load->second.operand & 0xFF;
    }

    bool apply_call_override(const Instr& in, Transfer& t) const {
        const CallOverride* o = find_override(ctx.manifest.calls, in.addr);
        if (!o) return true;
        if (o->mode == CallMode::Inline) {
            *error = unit.name + ": " + o->origin.where() + ": in-line routines are not rendered yet";
            return false;
        }
        if (o->mode == CallMode::Dispatched) {
            t.kind = Transfer::Dispatched;
        } else if (o->mode == CallMode::Direct) {
            Loc to{uint16_t(t.target), t.target >= 0xC000 ? FIXED : o->bank};
            if (to.bank == -2 || !ctx.manifest.has_translation(to)) {
                *error = unit.name + ": " + o->origin.where() + ": no translation " + label_of(to) +
                         " for a direct call";
                return false;
            }
            t.kind = Transfer::Direct;
            t.label = label_of(to);
        }
        return true;
    }

    bool resolve_table(Instr& in) {
        Loc site = loc_at(in.addr);
        auto record = ctx.manifest.table_jumps.find(site);
        if (record == ctx.manifest.table_jumps.end())
            return fail("the table jump at " + loc_text(site) + " has no table_jump record");
        const TableJumpRecord& table = record->second;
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
            auto o = table.overrides.find(k);
            if (o != table.overrides.end()) {
                if (o->second.mode == CallMode::Inline)
                    return fail(table.origin.where() + ": in-line table cases are not rendered yet");
                if (o->second.mode == CallMode::Dispatched) {
                    c.transfer.kind = Transfer::Dispatched;
                } else {
                    int bank = c.target >= 0xC000 ? FIXED : o->second.bank != -2 ? o->second.bank : mapped;
                    Loc to{c.target, bank};
                    if (bank == -2 || bank == -1 || !ctx.manifest.has_translation(to))
                        return fail(table.origin.where() + ": case " + std::to_string(k) +
                                    " has no translation to call directly");
                    c.transfer.kind = Transfer::Direct;
                    c.transfer.label = label_of(to);
                }
            }
            in.table.push_back(c);
        }
        return true;
    }

    bool resolve() {
        for (auto& [addr, in] : unit.span) {
            if (const TraceOverride* o = find_override(ctx.manifest.traces, addr)) in.exit_returns = o->returns;
            if (in.op->mnemonic == std::string("TXS")) {
                Loc here = loc_at(addr);
                in.txs_hook = std::find(ctx.manifest.txs_hooks.begin(), ctx.manifest.txs_hooks.end(), here) !=
                              ctx.manifest.txs_hooks.end();
            }
            if (in.limit) continue;
            switch (in.op->kind) {
            case Kind::Branch: {
                uint32_t target = branch_target(in);
                const BranchOverride* o = find_override(ctx.manifest.branches, addr);
                bool leave = o && !o->hold;
                if (!leave && unit.span.count(target)) {
                    in.transfer = {Transfer::Local, target, ""};
                    in.backward = target <= addr;
                    unit.targets.insert(target);
                } else {
                    in.transfer = {Transfer::Dispatched, target, ""};
                }
                break;
            }
            case Kind::Jmp: {
                uint32_t target = in.operand;
                if (target == addr && !other_entry(target)) {
                    in.transfer = {Transfer::IdleLoop, target, ""};
                    break;
                }
                const CallOverride* o = find_override(ctx.manifest.calls, addr);
                bool local = o ? o->mode == CallMode::Local : !other_entry(target);
                if (local && unit.span.count(target)) {
                    in.transfer = {Transfer::Local, target, ""};
                    unit.targets.insert(target);
                    break;
                }
                if (local && o) return fail(o->origin.where() + ": the local jump's target is not in the span");
                in.transfer = call_transfer(in, target, -1);
                if (!apply_call_override(in, in.transfer)) return false;
                break;
            }
            case Kind::Jsr:
                if (in.operand == TABLE_JUMP_ROUTINE) {
                    if (!resolve_table(in)) return false;
                } else {
                    in.transfer = call_transfer(in, in.operand, -1);
                    if (!apply_call_override(in, in.transfer)) return false;
                }
                break;
            default: break;
            }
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
            if (unit.is_body || unit.span.begin()->first != entry) unit.targets.insert(entry);
        return true;
    }
};

}  // namespace

bool analyse_unit(const Context& ctx, Unit& unit, std::string* error) {
    if (unit.family->linear_sweep || unit.family->dispatch_forward_targets) {
        *error = unit.name + ": " + unit.family->origin.where() + ": family " + unit.family->name +
                 ": the linear sweep and dispatched forward targets are not rendered yet";
        return false;
    }
    Analyser a{ctx, unit, error};
    return a.decode_span() && a.resolve();
}

std::string disassemble(const Instr& in) {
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

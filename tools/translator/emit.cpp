/*
 * Writes one analysed unit as C++. Each instruction of its span, in address order, becomes a
 * comment, a cycle charge and calls into the runtime (op_*, read8/write8, dispatch_call,
 * trace_enter/trace_return), with a label only where some goto lands. Emitter holds the function
 * text, a separate string of file-scope charge tables, and the block being written (the shared
 * span or a case's own copies) with that block's label suffix and goto targets. emit_function
 * points the block at the span and then at each case's copies, and emit_block writes them. After
 * each instruction, emit_continuation adds a goto or return where the next instruction does not
 * follow. emit_unit puts a unit's in-line helpers first, then its tables, then its function.
 */
#include "emit.h"

#include <cstdio>
#include <map>
#include <set>

namespace {

// digits is only a minimum width: hex(0x5) gives "0x0005", hex(0x12, 2) gives "0x12", and a wider
// value keeps all its digits.
std::string hex(uint32_t value, int digits = 4) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

// Goto labels are named by decode address, so 0xC123 gives "L_C123"; a case's copies append their
// suffix to this name.
std::string label_name(uint32_t addr) {
    char text[16];
    std::snprintf(text, sizeof text, addr > 0xFFFF ? "L_%05X" : "L_%04X", addr);
    return text;
}

// Every charge in the output, including those inside loops and switch cases, is written through
// this one call form.
std::string charge(int cycles) { return "cpu_add_cycles(" + std::to_string(cycles) + ");"; }

// Tables are kept apart from out because emit_unit places them before the function that reads
// them.
struct Emitter {
    Emitter(const Context& c, const Unit& u) : ctx(c), unit(u) {}

    const Context& ctx;
    const Unit& unit;
    std::string out;
    std::string tables;  // file-scope charge tables of this unit

    // The code being written: the unit's shared code, or a case's copies of its own, whose labels
    // carry the case (L_8530_case22), with the labels some goto reaches.
    const std::map<uint32_t, Instr>* block = nullptr;
    std::string block_suffix;
    const std::set<uint32_t>* block_targets = nullptr;

    // A target held by the current block gets the block's suffix, e.g. L_8530_case22. Any other
    // address gets the plain label of the shared code, which is how a case's copy jumps back into
    // the shared span.
    std::string goto_label(uint32_t addr) const {
        return block->count(addr) ? label_name(addr) + block_suffix : label_name(addr);
    }

    void line(const std::string& text) { out += "    " + text + "\n"; }

    // ---- operands ----

    std::string address(const Instr& in) const {
        // Builds the effective-address expression for the memory modes; every other mode yields an
        // empty string, and value() handles Immediate itself.
        unsigned v = in.operand;
        switch (in.op->mode) {
        case Mode::ZeroPage: return hex(v, 2);
        case Mode::ZeroPageX: return "zp_x(" + hex(v, 2) + ")";
        case Mode::ZeroPageY: return "zp_y(" + hex(v, 2) + ")";
        case Mode::Absolute: return hex(v);
        case Mode::AbsoluteX: return "abs_x(" + hex(v) + ")";
        case Mode::AbsoluteY: return "abs_y(" + hex(v) + ")";
        case Mode::IndirectX: return "ind_x(" + hex(v, 2) + ")";
        case Mode::IndirectY: return "ind_y(" + hex(v, 2) + ")";
        default: return "";
        }
    }

    std::string value(const Instr& in) const {
        // An immediate operand is masked to its low byte before printing.
        if (in.op->mode == Mode::Immediate) return hex(in.operand & 0xFF, 2);
        return "read8(" + address(in) + ")";
    }

    // ---- exits: how many trace_return calls, then the native return ----

    void emit_returns(const Instr& in, int usual) {
        // exit_returns overrides the caller's usual count only when it is set (0 or more); -1
        // keeps the usual count.
        int count = in.exit_returns >= 0 ? in.exit_returns : usual;
        for (int i = 0; i < count; ++i) line("trace_return();");
    }

    void emit_exit(const Instr& in, int usual_returns) {
        emit_returns(in, usual_returns);
        line("return;");
    }

    // The statements of a call: a native call, a routine's code in line (the unit's helper), a
    // shared body, or the dispatcher.
    std::string call_text(const Transfer& t) const {
        switch (t.kind) {
        case Transfer::Direct: return t.label + "();";
        // helper indexes into unit.helpers; .at throws std::out_of_range for -1 or an index past
        // the end.
        case Transfer::Inline: return unit.helpers.at(size_t(t.helper)).name + "();";
        case Transfer::Body: {
            std::string text = t.body + "(" + std::to_string(t.index) + ");";
            // A shared body's call is preceded by trace_enter only when the transfer carries a
            // label.
            return t.label.empty() ? text : "trace_enter(\"" + t.label + "\"); " + text;
        }
        // Every other kind, Dispatched included, goes through the dispatcher with the target
        // address.
        default: return "dispatch_call(" + hex(t.target) + ");";
        }
    }

    void emit_tail_call(const Instr& in, const Transfer& t) {
        line(call_text(t));
        // A tail call writes no trace_return unless the instruction's exit_returns asks for some.
        emit_exit(in, 0);
    }

    // ---- instructions ----

    void emit_load(const Instr& in) {
        std::string m = in.op->mnemonic;
        // Any load mnemonic other than LDA, LDX or LDY is written as op_lax.
        std::string fn = m == "LDA" ? "op_lda" : m == "LDX" ? "op_ldx" : m == "LDY" ? "op_ldy" : "op_lax";
        line(fn + "(" + value(in) + ");");
    }

    void emit_store(const Instr& in) {
        std::string m = in.op->mnemonic;
        // Any store other than STA, STX or STY writes A AND X.
        std::string reg = m == "STA" ? "cpu.a" : m == "STX" ? "cpu.x" : m == "STY" ? "cpu.y" : "uint8_t(cpu.a & cpu.x)";
        line("write8(" + address(in) + ", " + reg + ");");
    }

    void emit_read(const Instr& in) {
        std::string m = in.op->mnemonic;
        if (m == "CMP") line("op_compare(cpu.a, " + value(in) + ");");
        else if (m == "CPX") line("op_compare(cpu.x, " + value(in) + ");");
        else if (m == "CPY") line("op_compare(cpu.y, " + value(in) + ");");
        else if (m == "BIT") line("op_bit(" + value(in) + ");");
        else {
            // The remaining reads map to a lower-cased runtime name, e.g. "ADC" becomes op_adc.
            std::string fn = "op_" + m;
            for (char& c : fn) c = char(std::tolower(c));
            line(fn + "(" + value(in) + ");");
        }
    }

    void emit_modify(const Instr& in) {
        std::string fn = std::string("op_") + in.op->mnemonic;
        for (char& c : fn) c = char(std::tolower(c));
        // Zero-page and absolute addresses are constants, so they are printed twice. Indexed modes
        // compute ea once, so one address expression serves both the read and the write.
        if (in.op->mode == Mode::Accumulator) {
            line("cpu.a = " + fn + "(cpu.a);");
        } else if (in.op->mode == Mode::ZeroPage || in.op->mode == Mode::Absolute) {
            line("write8(" + address(in) + ", " + fn + "(read8(" + address(in) + ")));");
        } else {
            line("{ uint16_t ea = " + address(in) + "; write8(ea, " + fn + "(read8(ea))); }");
        }
    }

    void emit_implied(const Instr& in) {
        static const std::map<std::string, std::string> operations = {
            {"TAX", "op_tax();"}, {"TAY", "op_tay();"}, {"TXA", "op_txa();"}, {"TYA", "op_tya();"},
            {"TSX", "op_tsx();"}, {"TXS", "op_txs();"}, {"INX", "cpu.x = op_inc(cpu.x);"},
            {"INY", "cpu.y = op_inc(cpu.y);"}, {"DEX", "cpu.x = op_dec(cpu.x);"},
            {"DEY", "cpu.y = op_dec(cpu.y);"}, {"CLC", "cpu.c = 0;"}, {"SEC", "cpu.c = 1;"},
            {"CLI", "cpu.i = 0;"}, {"SEI", "cpu.i = 1;"}, {"CLV", "cpu.v = 0;"}, {"CLD", "cpu.d = 0;"},
            {"SED", "cpu.d = 1;"}, {"PHA", "op_pha();"}, {"PHP", "op_php();"}, {"PLA", "op_pla();"},
            {"PLP", "op_plp();"},
        };
        // .at throws for an implied mnemonic missing from this table.
        line(operations.at(in.op->mnemonic));
        if (in.txs_hook) line("coroutine_on_txs();");
    }

    const char* condition(const Instr& in) const {
        // These are the 6502 branch opcodes; the default case covers the remaining one, $F0, which
        // tests cpu.z.
        switch (in.opcode) {
        case 0x10: return "!cpu.n";
        case 0x30: return "cpu.n";
        case 0x50: return "!cpu.v";
        case 0x70: return "cpu.v";
        case 0x90: return "!cpu.c";
        case 0xB0: return "cpu.c";
        case 0xD0: return "!cpu.z";
        default: return "cpu.z";
        }
    }

    void emit_branch(const Instr& in) {
        std::string test = std::string("if (") + condition(in) + ") ";
        const Transfer& t = in.transfer;
        // A forward local branch is a plain goto. A backward one charges 2 extra cycles and calls
        // loop_poll before jumping. A branch leaving the span calls its target and returns.
        if (t.kind == Transfer::Local && !in.backward) {
            line(test + "goto " + goto_label(t.target) + ";");
        } else if (t.kind == Transfer::Local) {
            line(test + "{");
            line("    cpu_add_cycles(2);");
            line("    loop_poll();");
            line("    goto " + goto_label(t.target) + ";");
            line("}");
        } else {
            line(test + "{");
            line("    " + call_text(t));
            int returns = in.exit_returns >= 0 ? in.exit_returns : 0;
            for (int i = 0; i < returns; ++i) line("    trace_return();");
            line("    return;");
            line("}");
        }
    }

    void emit_jmp(const Instr& in) {
        const Transfer& t = in.transfer;
        // The jump to itself loops forever, charging 2 cycles each pass.
        if (t.kind == Transfer::IdleLoop) {
            line("for (;;) cpu_add_cycles(2);");
            return;
        }
        if (t.kind == Transfer::Local) {
            // A local JMP charges 2 more cycles only for a family whose local_jmp_cycles is 5. A
            // JMP leaving the span always charges 2 before its tail call.
            if (unit.family->local_jmp_cycles == 5) line(charge(2));
            line("goto " + goto_label(t.target) + ";");
            return;
        }
        line(charge(2));
        emit_tail_call(in, t);
    }

    void emit_jmp_indirect(const Instr& in) {
        line("{");
        // zp_read16 is used only when the family asks for it and the pointer lies in zero page;
        // otherwise the pointer is read with bus_read16_wrap.
        if (unit.family->jmp_indirect_zero_page && in.operand < 0x100)
            line("    uint16_t target = zp_read16(" + hex(in.operand, 2) + ");");
        else
            line("    uint16_t target = bus_read16_wrap(" + hex(in.operand) + ");");
        line("    cpu_add_cycles(2);");
        line("    dispatch_call(target);");
        line("}");
        emit_exit(in, 0);
    }

    void emit_table_jump(const Instr& in) {
        // Case k charges that case's cycles, records the site's return address, k and the target,
        // then calls and returns. Any A past the last case goes to inline_dispatch_miss with the
        // site's address.
        line("switch (cpu.a) {");
        for (size_t k = 0; k < in.table.size(); ++k) {
            const TableCase& c = in.table[k];
            line("case " + std::to_string(k) + ":");
            line("    table_jump_state(" + hex(in.table_site_return) + ", " + std::to_string(k) + ", " +
                 hex(c.target) + ");");
            line("    " + charge(c.cycles));
            line("    " + call_text(c.transfer));
            int returns = in.exit_returns >= 0 ? in.exit_returns : 0;
            for (int i = 0; i < returns; ++i) line("    trace_return();");
            line("    return;");
        }
        line("default:");
        line("    inline_dispatch_miss(" + hex(in.addr) + ", cpu.a);");
        line("    return;");
        line("}");
    }

    void emit_operation(const Instr& in) {
        switch (in.op->kind) {
        case Kind::Load: emit_load(in); break;
        case Kind::Store: emit_store(in); break;
        case Kind::Read: emit_read(in); break;
        case Kind::Modify: emit_modify(in); break;
        case Kind::ReadDiscard: line("(void)read8(" + address(in) + ");"); break;
        case Kind::ChargeOnly: break;
        case Kind::Implied: emit_implied(in); break;
        case Kind::Branch: emit_branch(in); break;
        case Kind::Jsr:
            // A JSR to the table-jump routine is written as a table jump even when its table is
            // empty, which leaves only the default case.
            if (!in.table.empty() || in.operand == TABLE_JUMP_ROUTINE) emit_table_jump(in);
            else line(call_text(in.transfer));
            break;
        case Kind::Rts:
            // Pulls the low byte, then the high byte, and dispatches to their address plus one.
            // E.g. pulling $34 then $12 dispatches to $1235. emit_block writes no charge for such
            // an RTS.
            if (in.stack_return) {
                // The return address that the 6502 stack holds, plus one, through the dispatcher.
                line("{");
                line("    uint8_t low = stack_pull();");
                line("    uint8_t high = stack_pull();");
                line("    dispatch_call(uint16_t((high << 8 | low) + 1));");
                line("}");
                emit_exit(in, 0);
            } else {
                emit_exit(in, 1);
            }
            break;
        case Kind::Rti:
            line("op_rti();");
            emit_exit(in, 1);
            break;
        case Kind::Brk:
            // brk_policy receives only the low 16 bits of the decode address.
            line("brk_policy(" + hex(in.addr & 0xFFFF) + ");");
            emit_exit(in, 0);
            break;
        case Kind::Jmp: emit_jmp(in); break;
        case Kind::JmpIndirect: emit_jmp_indirect(in); break;
        }
    }

    void emit_comment(const Instr& in) {
        char text[24];
        std::snprintf(text, sizeof text, in.addr > 0xFFFF ? "// $%05X: " : "// $%04X: ", in.addr);
        line(text + disassemble(in));
    }

    // ---- runs of instructions that only charge cycles, written as a loop ----

    bool charge_only(const Instr& in) const {
        // Part calls, limit instructions and 'end' records are kept out of runs, because each
        // needs an exit written after it.
        return !in.is_part_call() && in.op->kind == Kind::ChargeOnly && !in.limit && !in.ends_stretch;
    }

    // The number of instructions from `it` that form one run of charges.
    size_t run_length(std::map<uint32_t, Instr>::const_iterator it) const {
        // Counts instructions that are adjacent in address and charge-only. The run stops at a
        // goto target other than its first instruction, since a label cannot sit inside the loop.
        // E.g. NOPs at $8000-$8002 followed by an LDA give 3.
        size_t length = 0;
        uint32_t expected = it->first;
        for (; it != block->end(); ++it, ++length) {
            const Instr& in = it->second;
            if (in.addr != expected || !charge_only(in)) break;
            if (length > 0 && block_targets->count(in.addr)) break;
            expected = in.next();
        }
        return length;
    }

    void emit_run(std::map<uint32_t, Instr>::const_iterator it, size_t length) {
        const Instr& first = it->second;
        std::vector<int> charges;
        uint32_t last_addr = first.addr;
        for (size_t i = 0; i < length; ++i, ++it) {
            charges.push_back(it->second.cycles);
            last_addr = it->second.addr;
        }
        char text[96];
        std::snprintf(text, sizeof text, "// $%04X-$%04X: %zu instructions that only charge cycles, from ",
                      first.addr, last_addr, length);
        line(text + disassemble(first));
        bool uniform = true;
        for (int c : charges) uniform = uniform && c == charges[0];
        // Six charges of 2 become one loop of six cpu_add_cycles(2). Mixed charges go into a table
        // named charges_<unit>_<addr><suffix>, printed 24 values per line, which the loop walks.
        if (uniform) {
            line("for (int i = 0; i < " + std::to_string(length) + "; ++i) " + charge(charges[0]));
            return;
        }
        char name[64];
        std::snprintf(name, sizeof name, "charges_%s_%04X%s", unit.name.c_str(), first.addr, block_suffix.c_str());
        tables += "static const uint8_t " + std::string(name) + "[] = {";
        for (size_t i = 0; i < charges.size(); ++i)
            tables += (i % 24 == 0 ? "\n    " : " ") + std::to_string(charges[i]) + ",";
        tables += "\n};\n";
        line(std::string("for (uint8_t cycles : ") + name + ") cpu_add_cycles(cycles);");
    }

    // ---- the function ----

    // The label a case of a body enters at: its copy's, where it runs one.
    std::string entry_label(int index) const {
        // A case whose copies hold its own entry starts at the suffixed label; any other case
        // starts in the shared code.
        uint32_t addr = unit.entries.at(index);
        auto copies = unit.case_copies.find(addr);
        if (copies == unit.case_copies.end() || !copies->second.count(addr)) return label_name(addr);
        return label_name(addr) + case_suffix(addr);
    }

    // A case's copies carry the lowest index that enters at its address.
    std::string case_suffix(uint32_t entry) const {
        // unit.entries is ordered by index, so the first match is the lowest index that enters at
        // this address.
        for (const auto& [index, addr] : unit.entries)
            if (addr == entry) return "_case" + std::to_string(index);
        return "";
    }

    void emit_entry_switch() {
        line("switch (entry) {");
        // An entry index with no case goes to the out_of_range entry's label; .at throws if
        // out_of_range is not itself an index.
        for (const auto& [index, addr] : unit.entries)
            line("case " + std::to_string(index) + ": goto " + entry_label(index) + ";");
        line("default: goto " + entry_label(unit.out_of_range) + ";");
        line("}");
    }

    // Where the decode meets a split part's start: the rest is the part's.
    void emit_part_call(const Instr& in) {
        char text[24];
        std::snprintf(text, sizeof text, "// $%04X: ", in.addr & 0xFFFF);
        line(text + in.part + " from here");
        line(in.part + "();");
        emit_exit(in, 0);
    }

    void emit_block() {
        for (auto it = block->begin(); it != block->end();) {
            const Instr& in = it->second;
            // Only addresses in block_targets get a label, so the output has no unused labels.
            if (block_targets->count(in.addr)) out += goto_label(in.addr) + ":\n";
            if (in.is_part_call()) {
                emit_part_call(in);
                ++it;
                continue;
            }
            size_t run = run_length(it);
            const Instr* last = &in;
            // A run of four or more becomes one loop; last then moves to the run's final
            // instruction, so the continuation reflects where the run ends.
            if (run >= 4) {
                emit_run(it, run);
                for (size_t i = 0; i < run; ++i, ++it) last = &it->second;
            } else {
                emit_comment(in);
                // Every instruction is charged before its operation, except an RTS that returns
                // through the stack.
                if (!in.stack_return) line(charge(in.cycles));
                // At the instruction limit the charge is written, then the function returns
                // without running the instruction.
                if (in.limit) {
                    emit_exit(in, 0);
                } else {
                    emit_operation(in);
                }
                ++it;
            }
            emit_continuation(*last, it);
        }
    }

    // The labels inside a case's copies that a goto reaches: its entry, the targets of its
    // transfers held in place, and a next instruction that does not follow in address order.
    static std::set<uint32_t> copy_targets(uint32_t entry, const std::map<uint32_t, Instr>& copies) {
        // The entry is always a target. The targets of local transfers held in the copies and a
        // copied successor that is not next in map order need labels too.
        std::set<uint32_t> targets = {entry};
        for (auto it = copies.begin(); it != copies.end(); ++it) {
            const Instr& in = it->second;
            if (!in.is_part_call() && !in.limit && in.transfer.kind == Transfer::Local && copies.count(in.transfer.target))
                targets.insert(in.transfer.target);
            auto next = std::next(it);
            if (in.falls_through() && copies.count(in.next()) && (next == copies.end() || next->first != in.next()))
                targets.insert(in.next());
        }
        return targets;
    }

    void emit_function() {
        out += unit_prototype(unit) + " {\n";
        if (unit.kind == Unit::Kind::Body) {
            emit_entry_switch();
        } else {
            if (!unit.trace_label.empty()) line("trace_enter(\"" + unit.trace_label + "\");");
            // When the span begins below the entry, e.g. at the target of a backward branch, the
            // function first jumps to the entry.
            if (unit.span.begin()->first != unit.entries.at(0)) line("goto " + label_name(unit.entries.at(0)) + ";");
        }
        block = &unit.span;
        block_targets = &unit.targets;
        emit_block();
        // Case copies follow the shared code inside the same function, so gotos between the two
        // stay within one function body.
        for (const auto& [entry, copies] : unit.case_copies) {
            std::set<uint32_t> targets = copy_targets(entry, copies);
            char text[96];
            std::snprintf(text, sizeof text, "// The case of $%04X, where a branch or JMP back below $%04X leaves it:", entry,
                          entry);
            line(text);
            block = &copies;
            block_suffix = case_suffix(entry);
            block_targets = &targets;
            emit_block();
            // Cleared so that later labels are not written with this case's suffix.
            block_suffix.clear();
        }
        out += "}\n";
    }

    // After an instruction that falls through: nothing when its successor comes next.
    void emit_continuation(const Instr& in, std::map<uint32_t, Instr>::const_iterator next) {
        // An 'end' record exits here; at the limit the exit was already written in emit_block.
        if (in.ends_stretch && !in.limit) {
            emit_exit(in, 0);
            return;
        }
        if (!in.falls_through()) return;
        if (next != block->end() && next->first == in.next()) return;
        // A successor held neither by this block nor by the shared span was never decoded, so the
        // function returns instead.
        if (block->count(in.next()) || unit.span.count(in.next())) line("goto " + goto_label(in.next()) + ";");
        else line("return;  // the decode stopped at the instruction limit");
    }
};

}  // namespace

std::string unit_prototype(const Unit& unit) {
    switch (unit.kind) {
    // A body takes its entry index, and an in-line copy is static to the file of the unit that
    // holds it.
    case Unit::Kind::Body: return "void " + unit.name + "(int entry)";
    case Unit::Kind::Inline: return "static void " + unit.name + "()";
    default: return "void " + unit.name + "()";
    }
}

std::string emit_unit(const Context& ctx, const Unit& unit) {
    // The routines written in line come first: each is a static function of its own.
    std::string helpers;
    // Helpers are emitted recursively before their user, so a static helper is always defined
    // before the call to it.
    for (const Unit& helper : unit.helpers) helpers += emit_unit(ctx, helper);
    Emitter e(ctx, unit);
    e.emit_function();
    return helpers + e.tables + e.out;
}

// The stub brackets the body call with its own trace_enter and trace_return and passes the case
// index that selects its entry.
std::string emit_stub(const TranslationRecord& stub, const Unit& body, int index) {
    return "void " + stub.label + "() {\n    trace_enter(\"" + stub.label + "\");\n    " + body.name + "(" +
           std::to_string(index) + ");\n    trace_return();\n}\n";
}

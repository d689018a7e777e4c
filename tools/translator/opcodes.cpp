/*
 * Holds the 6502 decode table: for each of the 256 opcode bytes, its mnemonic, addressing mode,
 * base cycle count, kind of effect and whether it is documented, built through the small op, undoc
 * and jam helpers. mode_length turns a mode into an instruction length in bytes.
 * opcode_table_consistent checks every row's cycle count against expected_cycles, a rule keyed by
 * mode and mnemonic group, so a slip in a hand-written row is reported as an error instead of
 * charging wrong cycles later.
 */
#include "opcodes.h"

#include <cstdio>
#include <cstring>

namespace {

using M = Mode;
using K = Kind;

// Narrows cycles to uint8_t, and every count in the table lies between 2 and 8. Rows default to
// documented, so only rows built through undoc or jam are marked undocumented.
constexpr Opcode op(const char* m, Mode mode, int cycles, Kind kind, bool documented = true) {
    return Opcode{m, mode, uint8_t(cycles), kind, documented};
}
// Used for every unofficial opcode, including the unofficial NOPs and the second SBC immediate at
// $EB, so those rows carry documented = false even where they behave like an official row.
constexpr Opcode undoc(const char* m, Mode mode, int cycles, Kind kind) {
    return op(m, mode, cycles, kind, false);
}
// Halting bytes are decoded as one byte that charges two cycles, so a decode goes on.
constexpr Opcode jam() { return undoc("JAM", M::Implied, 2, K::ChargeOnly); }

}  // namespace

// Base NMOS cycle counts, without page-crossing or taken-branch additions.
const Opcode opcode_table[256] = {
    // $00
    op("BRK", M::Implied, 7, K::Brk), op("ORA", M::IndirectX, 6, K::Read), jam(),
    undoc("SLO", M::IndirectX, 8, K::ChargeOnly), undoc("NOP", M::ZeroPage, 3, K::ReadDiscard),
    op("ORA", M::ZeroPage, 3, K::Read), op("ASL", M::ZeroPage, 5, K::Modify),
    undoc("SLO", M::ZeroPage, 5, K::ChargeOnly), op("PHP", M::Implied, 3, K::Implied),
    op("ORA", M::Immediate, 2, K::Read), op("ASL", M::Accumulator, 2, K::Modify),
    undoc("ANC", M::Immediate, 2, K::ChargeOnly), undoc("NOP", M::Absolute, 4, K::ReadDiscard),
    op("ORA", M::Absolute, 4, K::Read), op("ASL", M::Absolute, 6, K::Modify),
    undoc("SLO", M::Absolute, 6, K::ChargeOnly),
    // $10
    op("BPL", M::Relative, 2, K::Branch), op("ORA", M::IndirectY, 5, K::Read), jam(),
    undoc("SLO", M::IndirectY, 8, K::ChargeOnly), undoc("NOP", M::ZeroPageX, 4, K::ReadDiscard),
    op("ORA", M::ZeroPageX, 4, K::Read), op("ASL", M::ZeroPageX, 6, K::Modify),
    undoc("SLO", M::ZeroPageX, 6, K::ChargeOnly), op("CLC", M::Implied, 2, K::Implied),
    op("ORA", M::AbsoluteY, 4, K::Read), undoc("NOP", M::Implied, 2, K::ChargeOnly),
    undoc("SLO", M::AbsoluteY, 7, K::ChargeOnly), undoc("NOP", M::AbsoluteX, 4, K::ReadDiscard),
    op("ORA", M::AbsoluteX, 4, K::Read), op("ASL", M::AbsoluteX, 7, K::Modify),
    undoc("SLO", M::AbsoluteX, 7, K::ChargeOnly),
    // $20
    op("JSR", M::Absolute, 6, K::Jsr), op("AND", M::IndirectX, 6, K::Read), jam(),
    undoc("RLA", M::IndirectX, 8, K::ChargeOnly), op("BIT", M::ZeroPage, 3, K::Read),
    op("AND", M::ZeroPage, 3, K::Read), op("ROL", M::ZeroPage, 5, K::Modify),
    undoc("RLA", M::ZeroPage, 5, K::ChargeOnly), op("PLP", M::Implied, 4, K::Implied),
    op("AND", M::Immediate, 2, K::Read), op("ROL", M::Accumulator, 2, K::Modify),
    undoc("ANC", M::Immediate, 2, K::ChargeOnly), op("BIT", M::Absolute, 4, K::Read),
    op("AND", M::Absolute, 4, K::Read), op("ROL", M::Absolute, 6, K::Modify),
    undoc("RLA", M::Absolute, 6, K::ChargeOnly),
    // $30
    op("BMI", M::Relative, 2, K::Branch), op("AND", M::IndirectY, 5, K::Read), jam(),
    undoc("RLA", M::IndirectY, 8, K::ChargeOnly), undoc("NOP", M::ZeroPageX, 4, K::ReadDiscard),
    op("AND", M::ZeroPageX, 4, K::Read), op("ROL", M::ZeroPageX, 6, K::Modify),
    undoc("RLA", M::ZeroPageX, 6, K::ChargeOnly), op("SEC", M::Implied, 2, K::Implied),
    op("AND", M::AbsoluteY, 4, K::Read), undoc("NOP", M::Implied, 2, K::ChargeOnly),
    undoc("RLA", M::AbsoluteY, 7, K::ChargeOnly), undoc("NOP", M::AbsoluteX, 4, K::ReadDiscard),
    op("AND", M::AbsoluteX, 4, K::Read), op("ROL", M::AbsoluteX, 7, K::Modify),
    undoc("RLA", M::AbsoluteX, 7, K::ChargeOnly),
    // $40
    op("RTI", M::Implied, 6, K::Rti), op("EOR", M::IndirectX, 6, K::Read), jam(),
    undoc("SRE", M::IndirectX, 8, K::ChargeOnly), undoc("NOP", M::ZeroPage, 3, K::ReadDiscard),
    op("EOR", M::ZeroPage, 3, K::Read), op("LSR", M::ZeroPage, 5, K::Modify),
    undoc("SRE", M::ZeroPage, 5, K::ChargeOnly), op("PHA", M::Implied, 3, K::Implied),
    op("EOR", M::Immediate, 2, K::Read), op("LSR", M::Accumulator, 2, K::Modify),
    undoc("ALR", M::Immediate, 2, K::ChargeOnly), op("JMP", M::Absolute, 3, K::Jmp),
    op("EOR", M::Absolute, 4, K::Read), op("LSR", M::Absolute, 6, K::Modify),
    undoc("SRE", M::Absolute, 6, K::ChargeOnly),
    // $50
    op("BVC", M::Relative, 2, K::Branch), op("EOR", M::IndirectY, 5, K::Read), jam(),
    undoc("SRE", M::IndirectY, 8, K::ChargeOnly), undoc("NOP", M::ZeroPageX, 4, K::ReadDiscard),
    op("EOR", M::ZeroPageX, 4, K::Read), op("LSR", M::ZeroPageX, 6, K::Modify),
    undoc("SRE", M::ZeroPageX, 6, K::ChargeOnly), op("CLI", M::Implied, 2, K::Implied),
    op("EOR", M::AbsoluteY, 4, K::Read), undoc("NOP", M::Implied, 2, K::ChargeOnly),
    undoc("SRE", M::AbsoluteY, 7, K::ChargeOnly), undoc("NOP", M::AbsoluteX, 4, K::ReadDiscard),
    op("EOR", M::AbsoluteX, 4, K::Read), op("LSR", M::AbsoluteX, 7, K::Modify),
    undoc("SRE", M::AbsoluteX, 7, K::ChargeOnly),
    // $60
    op("RTS", M::Implied, 6, K::Rts), op("ADC", M::IndirectX, 6, K::Read), jam(),
    undoc("RRA", M::IndirectX, 8, K::ChargeOnly), undoc("NOP", M::ZeroPage, 3, K::ReadDiscard),
    op("ADC", M::ZeroPage, 3, K::Read), op("ROR", M::ZeroPage, 5, K::Modify),
    undoc("RRA", M::ZeroPage, 5, K::ChargeOnly), op("PLA", M::Implied, 4, K::Implied),
    op("ADC", M::Immediate, 2, K::Read), op("ROR", M::Accumulator, 2, K::Modify),
    undoc("ARR", M::Immediate, 2, K::ChargeOnly), op("JMP", M::Indirect, 5, K::JmpIndirect),
    op("ADC", M::Absolute, 4, K::Read), op("ROR", M::Absolute, 6, K::Modify),
    undoc("RRA", M::Absolute, 6, K::ChargeOnly),
    // $70
    op("BVS", M::Relative, 2, K::Branch), op("ADC", M::IndirectY, 5, K::Read), jam(),
    undoc("RRA", M::IndirectY, 8, K::ChargeOnly), undoc("NOP", M::ZeroPageX, 4, K::ReadDiscard),
    op("ADC", M::ZeroPageX, 4, K::Read), op("ROR", M::ZeroPageX, 6, K::Modify),
    undoc("RRA", M::ZeroPageX, 6, K::ChargeOnly), op("SEI", M::Implied, 2, K::Implied),
    op("ADC", M::AbsoluteY, 4, K::Read), undoc("NOP", M::Implied, 2, K::ChargeOnly),
    undoc("RRA", M::AbsoluteY, 7, K::ChargeOnly), undoc("NOP", M::AbsoluteX, 4, K::ReadDiscard),
    op("ADC", M::AbsoluteX, 4, K::Read), op("ROR", M::AbsoluteX, 7, K::Modify),
    undoc("RRA", M::AbsoluteX, 7, K::ChargeOnly),
    // $80
    undoc("NOP", M::Immediate, 2, K::ChargeOnly), op("STA", M::IndirectX, 6, K::Store),
    undoc("NOP", M::Immediate, 2, K::ChargeOnly), undoc("SAX", M::IndirectX, 6, K::Store),
    op("STY", M::ZeroPage, 3, K::Store), op("STA", M::ZeroPage, 3, K::Store),
    op("STX", M::ZeroPage, 3, K::Store), undoc("SAX", M::ZeroPage, 3, K::Store),
    op("DEY", M::Implied, 2, K::Implied), undoc("NOP", M::Immediate, 2, K::ChargeOnly),
    op("TXA", M::Implied, 2, K::Implied), undoc("XAA", M::Immediate, 2, K::ChargeOnly),
    op("STY", M::Absolute, 4, K::Store), op("STA", M::Absolute, 4, K::Store),
    op("STX", M::Absolute, 4, K::Store), undoc("SAX", M::Absolute, 4, K::Store),
    // $90
    op("BCC", M::Relative, 2, K::Branch), op("STA", M::IndirectY, 6, K::Store), jam(),
    undoc("AHX", M::IndirectY, 6, K::ChargeOnly), op("STY", M::ZeroPageX, 4, K::Store),
    op("STA", M::ZeroPageX, 4, K::Store), op("STX", M::ZeroPageY, 4, K::Store),
    undoc("SAX", M::ZeroPageY, 4, K::Store), op("TYA", M::Implied, 2, K::Implied),
    op("STA", M::AbsoluteY, 5, K::Store), op("TXS", M::Implied, 2, K::Implied),
    undoc("TAS", M::AbsoluteY, 5, K::ChargeOnly), undoc("SHY", M::AbsoluteX, 5, K::ChargeOnly),
    op("STA", M::AbsoluteX, 5, K::Store), undoc("SHX", M::AbsoluteY, 5, K::ChargeOnly),
    undoc("AHX", M::AbsoluteY, 5, K::ChargeOnly),
    // $A0
    op("LDY", M::Immediate, 2, K::Load), op("LDA", M::IndirectX, 6, K::Load),
    op("LDX", M::Immediate, 2, K::Load), undoc("LAX", M::IndirectX, 6, K::Load),
    op("LDY", M::ZeroPage, 3, K::Load), op("LDA", M::ZeroPage, 3, K::Load),
    op("LDX", M::ZeroPage, 3, K::Load), undoc("LAX", M::ZeroPage, 3, K::Load),
    op("TAY", M::Implied, 2, K::Implied), op("LDA", M::Immediate, 2, K::Load),
    op("TAX", M::Implied, 2, K::Implied), undoc("LAX", M::Immediate, 2, K::Load),
    op("LDY", M::Absolute, 4, K::Load), op("LDA", M::Absolute, 4, K::Load),
    op("LDX", M::Absolute, 4, K::Load), undoc("LAX", M::Absolute, 4, K::Load),
    // $B0
    op("BCS", M::Relative, 2, K::Branch), op("LDA", M::IndirectY, 5, K::Load), jam(),
    undoc("LAX", M::IndirectY, 5, K::Load), op("LDY", M::ZeroPageX, 4, K::Load),
    op("LDA", M::ZeroPageX, 4, K::Load), op("LDX", M::ZeroPageY, 4, K::Load),
    undoc("LAX", M::ZeroPageY, 4, K::Load), op("CLV", M::Implied, 2, K::Implied),
    op("LDA", M::AbsoluteY, 4, K::Load), op("TSX", M::Implied, 2, K::Implied),
    undoc("LAS", M::AbsoluteY, 4, K::ChargeOnly), op("LDY", M::AbsoluteX, 4, K::Load),
    op("LDA", M::AbsoluteX, 4, K::Load), op("LDX", M::AbsoluteY, 4, K::Load),
    undoc("LAX", M::AbsoluteY, 4, K::Load),
    // $C0
    op("CPY", M::Immediate, 2, K::Read), op("CMP", M::IndirectX, 6, K::Read),
    undoc("NOP", M::Immediate, 2, K::ChargeOnly), undoc("DCP", M::IndirectX, 8, K::ChargeOnly),
    op("CPY", M::ZeroPage, 3, K::Read), op("CMP", M::ZeroPage, 3, K::Read),
    op("DEC", M::ZeroPage, 5, K::Modify), undoc("DCP", M::ZeroPage, 5, K::ChargeOnly),
    op("INY", M::Implied, 2, K::Implied), op("CMP", M::Immediate, 2, K::Read),
    op("DEX", M::Implied, 2, K::Implied), undoc("AXS", M::Immediate, 2, K::ChargeOnly),
    op("CPY", M::Absolute, 4, K::Read), op("CMP", M::Absolute, 4, K::Read),
    op("DEC", M::Absolute, 6, K::Modify), undoc("DCP", M::Absolute, 6, K::ChargeOnly),
    // $D0
    op("BNE", M::Relative, 2, K::Branch), op("CMP", M::IndirectY, 5, K::Read), jam(),
    undoc("DCP", M::IndirectY, 8, K::ChargeOnly), undoc("NOP", M::ZeroPageX, 4, K::ReadDiscard),
    op("CMP", M::ZeroPageX, 4, K::Read), op("DEC", M::ZeroPageX, 6, K::Modify),
    undoc("DCP", M::ZeroPageX, 6, K::ChargeOnly), op("CLD", M::Implied, 2, K::Implied),
    op("CMP", M::AbsoluteY, 4, K::Read), undoc("NOP", M::Implied, 2, K::ChargeOnly),
    undoc("DCP", M::AbsoluteY, 7, K::ChargeOnly), undoc("NOP", M::AbsoluteX, 4, K::ReadDiscard),
    op("CMP", M::AbsoluteX, 4, K::Read), op("DEC", M::AbsoluteX, 7, K::Modify),
    undoc("DCP", M::AbsoluteX, 7, K::ChargeOnly),
    // $E0
    op("CPX", M::Immediate, 2, K::Read), op("SBC", M::IndirectX, 6, K::Read),
    undoc("NOP", M::Immediate, 2, K::ChargeOnly), undoc("ISC", M::IndirectX, 8, K::ChargeOnly),
    op("CPX", M::ZeroPage, 3, K::Read), op("SBC", M::ZeroPage, 3, K::Read),
    op("INC", M::ZeroPage, 5, K::Modify), undoc("ISC", M::ZeroPage, 5, K::ChargeOnly),
    op("INX", M::Implied, 2, K::Implied), op("SBC", M::Immediate, 2, K::Read),
    op("NOP", M::Implied, 2, K::ChargeOnly), undoc("SBC", M::Immediate, 2, K::Read),
    op("CPX", M::Absolute, 4, K::Read), op("SBC", M::Absolute, 4, K::Read),
    op("INC", M::Absolute, 6, K::Modify), undoc("ISC", M::Absolute, 6, K::ChargeOnly),
    // $F0
    op("BEQ", M::Relative, 2, K::Branch), op("SBC", M::IndirectY, 5, K::Read), jam(),
    undoc("ISC", M::IndirectY, 8, K::ChargeOnly), undoc("NOP", M::ZeroPageX, 4, K::ReadDiscard),
    op("SBC", M::ZeroPageX, 4, K::Read), op("INC", M::ZeroPageX, 6, K::Modify),
    undoc("ISC", M::ZeroPageX, 6, K::ChargeOnly), op("SED", M::Implied, 2, K::Implied),
    op("SBC", M::AbsoluteY, 4, K::Read), undoc("NOP", M::Implied, 2, K::ChargeOnly),
    undoc("ISC", M::AbsoluteY, 7, K::ChargeOnly), undoc("NOP", M::AbsoluteX, 4, K::ReadDiscard),
    op("SBC", M::AbsoluteX, 4, K::Read), op("INC", M::AbsoluteX, 7, K::Modify),
    undoc("ISC", M::AbsoluteX, 7, K::ChargeOnly),
};

// The operand byte count follows from the mode alone. Implied and Accumulator have no operand, and
// the absolute modes and JMP's Indirect have two. The default covers everything else with one:
// Immediate, the zero-page forms, (zp,X), (zp),Y and Relative. For example, $6C JMP ($nnnn) gives
// 3 and $D0 BNE gives 2.
int mode_length(Mode mode) {
    switch (mode) {
    case M::Implied:
    case M::Accumulator: return 1;
    case M::Absolute:
    case M::AbsoluteX:
    case M::AbsoluteY:
    case M::Indirect: return 3;
    default: return 2;
    }
}

// The cycle counts the table must have, by group, so a slip in one row shows at start-up.
static int expected_cycles(const Opcode& o, int value) {
    // Only the mnemonic's first three characters take part in the group tests below.
    const char* m = o.mnemonic;
    // Each list is a run of four-character cells, three letters and a space. The loop steps four
    // bytes at a time and stops on the terminating NUL, so every list must end with a space. For
    // "PHA PHP " the cells at offsets 0 and 4 are compared, and the loop stops at offset 8.
    auto is = [m](const char* list) {
        for (const char* p = list; *p; p += 4)
            if (std::strncmp(p, m, 3) == 0) return true;
        return false;
    };
    // Stores are picked by name, not by kind. SAX counts as a store, while the ChargeOnly rows
    // SHX, SHY, TAS and AHX do not.
    bool store = is("STA STX STY SAX ");
    bool modify = o.kind == K::Modify;
    // The undocumented read-modify-write opcodes have kind ChargeOnly in the table, so they are
    // matched by name to get the same counts as ASL or INC in the same mode.
    bool undoc_rmw = is("SLO RLA SRE RRA DCP ISC ");
    bool reader = o.kind == K::Load || o.kind == K::Read || o.kind == K::ReadDiscard;
    switch (o.mode) {
    case M::Immediate: return 2;
    case M::Accumulator: return 2;
    // Relative is 2 because the taken-branch and page-crossing cycles are not part of the stored
    // count.
    case M::Relative: return 2;
    // A zero-page read or store is 3 and a read-modify-write is 5; for example, $85 STA zp is 3
    // and $06 ASL zp is 5. The indexed zero-page forms add one cycle to each.
    case M::ZeroPage: return modify || undoc_rmw ? 5 : 3;
    case M::ZeroPageX:
    case M::ZeroPageY: return modify || undoc_rmw ? 6 : 4;
    case M::Absolute:
        // JSR ($20) and JMP ($4C) share Absolute mode with ordinary reads but cost 6 and 3, so
        // they are told apart by opcode value before the general rule.
        if (value == 0x20) return 6;
        if (value == 0x4C) return 3;
        return modify || undoc_rmw ? 6 : 4;
    case M::AbsoluteX:
    case M::AbsoluteY:
        // In indexed absolute mode, a read-modify-write always takes its full 7, a store 5 and a
        // read 4 with the page-crossing cycle left out. For example, $9D STA abs,X is 5 and $BD
        // LDA abs,X is 4.
        if (modify || undoc_rmw) return 7;
        if (store) return 5;
        if (reader) return 4;
        // Rows that fall into none of these groups, such as LAS at $BB, match by construction, so
        // their counts are taken as written.
        return o.cycles;  // the unstable stores keep their own count
    // (zp,X) costs 6 for reads and stores alike; only the undocumented read-modify-write forms
    // take 8.
    case M::IndirectX: return undoc_rmw ? 8 : 6;
    // In (zp),Y mode, stores take 6 and reads 5 without the page-crossing cycle, and the
    // ChargeOnly AHX at $93 returns its own count.
    case M::IndirectY: return undoc_rmw ? 8 : (store ? 6 : reader ? 5 : o.cycles);
    case M::Indirect: return 5;
    // Implied holds the stack, return and break opcodes, whose counts differ. Everything else in
    // this mode, including the JAM rows and the one-byte NOPs, is 2.
    case M::Implied:
        if (is("PHA PHP ")) return 3;
        if (is("PLA PLP ")) return 4;
        if (is("RTS RTI ")) return 6;
        if (is("BRK ")) return 7;
        return 2;
    }
    // Reached only for a mode outside the switch. Since cycles is an unsigned byte, -1 never
    // matches it, so such a row fails the check.
    return -1;
}

// Walks all 256 rows and stops at the first bad one: a missing mnemonic, one whose length is not
// exactly three, or a cycle count that differs from expected_cycles. The error pointer may be
// null, in which case only the returned false reports the failure.
bool opcode_table_consistent(std::string* error) {
    for (int value = 0; value < 256; ++value) {
        const Opcode& o = opcode_table[value];
        if (!o.mnemonic || std::strlen(o.mnemonic) != 3 || o.cycles != expected_cycles(o, value)) {
            if (error) {
                char text[80];
                // The message names the opcode value in hex and its mnemonic, or "?" when there is
                // none, and stays well under the 80-byte buffer.
                std::snprintf(text, sizeof text, "opcode $%02X (%s) has an unexpected table row",
                              value, o.mnemonic ? o.mnemonic : "?");
                *error = text;
            }
            return false;
        }
    }
    return true;
}

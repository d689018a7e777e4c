/*
 * Builds a 256-entry 6502 decode table by splitting each opcode byte into aaa (bits 7-5), bbb
 * (bits 4-2) and cc (bits 1-0), then handing each cc row to its own decoder. A decoder chooses the
 * op, mode and name. Length always follows from the mode. Cycles come from a group-by-mode table
 * through grouped(), or from an explicit count through fixed() for instructions outside that
 * table. The table is built on the first decode() call, and every later call returns a reference
 * into it; is_control and is_documented classify ops and bytes on top of it.
 */
#include "reference_opcodes.h"

#include <array>
#include <stdexcept>

namespace reference {

namespace {

// The cycle charge by group and addressing mode (the NMOS base counts, no page-crossing or
// taken-branch additions). 0 marks a combination that no opcode has.
enum Group { Reading, Storing, Modifying, UndocumentedModify };

// Any mode without a column (Implied, Indirect, Relative), or a zero cell, throws logic_error, so
// grouped() may only be called for combinations the table holds. For example, Modifying with
// AbsoluteX gives table[2][4] = 7.
int group_cycles(Group group, Mode mode) {
    //                      imm zp zpxy abs absxy indx indy acc
    static const int table[4][8] = {
        /* Reading */      {2, 3, 4, 4, 4, 6, 5, 0},
        /* Storing */      {0, 3, 4, 4, 5, 6, 6, 0},
        /* Modifying */    {0, 5, 6, 6, 7, 0, 0, 2},
        /* Undoc RMW */    {0, 5, 6, 6, 7, 8, 8, 0},
    };
    int column = -1;
    switch (mode) {
    case Mode::Immediate: column = 0; break;
    case Mode::ZeroPage: column = 1; break;
    case Mode::ZeroPageX:
    case Mode::ZeroPageY: column = 2; break;
    case Mode::Absolute: column = 3; break;
    case Mode::AbsoluteX:
    case Mode::AbsoluteY: column = 4; break;
    case Mode::IndirectX: column = 5; break;
    case Mode::IndirectY: column = 6; break;
    case Mode::Accumulator: column = 7; break;
    default: break;
    }
    int cycles = column >= 0 ? table[group][column] : 0;
    if (cycles == 0) throw std::logic_error("no cycle count for this group and mode");
    return cycles;
}

// Immediate, the zero-page forms, the indexed-indirect forms and Relative all fall to the default
// of two bytes.
int length_of(Mode mode) {
    switch (mode) {
    case Mode::Implied:
    case Mode::Accumulator: return 1;
    case Mode::Absolute:
    case Mode::AbsoluteX:
    case Mode::AbsoluteY:
    case Mode::Indirect: return 3;
    default: return 2;
    }
}

// Everything not listed, including LAX, BIT and ReadNop, is charged the Reading counts.
Group group_of(Op op) {
    switch (op) {
    case Op::STA: case Op::STX: case Op::STY: case Op::SAX: return Storing;
    case Op::ASL: case Op::LSR: case Op::ROL: case Op::ROR: case Op::INC: case Op::DEC: return Modifying;
    case Op::SLO: case Op::RLA: case Op::SRE: case Op::RRA: case Op::DCP: case Op::ISC: return UndocumentedModify;
    default: return Reading;
    }
}

Instruction grouped(Op op, Mode mode, const char* name) {
    return Instruction{op, mode, uint8_t(length_of(mode)), uint8_t(group_cycles(group_of(op), mode)), name, 0, 0};
}

Instruction fixed(Op op, Mode mode, int cycles, const char* name) {
    return Instruction{op, mode, uint8_t(length_of(mode)), uint8_t(cycles), name, 0, 0};
}

// A halting byte: decoded as one byte that charges two cycles.
Instruction halt() { return Instruction{Op::Unstable, Mode::Implied, 1, 2, "JAM", 0, 0}; }

// Columns bbb of the two "ALU" rows (cc = 01 and cc = 11).
const Mode alu_modes[8] = {Mode::IndirectX, Mode::ZeroPage, Mode::Immediate, Mode::Absolute,
                           Mode::IndirectY, Mode::ZeroPageX, Mode::AbsoluteY, Mode::AbsoluteX};

Instruction decode_cc01(int aaa, int bbb) {
    static const Op ops[8] = {Op::ORA, Op::AND, Op::EOR, Op::ADC, Op::STA, Op::LDA, Op::CMP, Op::SBC};
    static const char* names[8] = {"ORA", "AND", "EOR", "ADC", "STA", "LDA", "CMP", "SBC"};
    Mode mode = alu_modes[bbb];
    // $89 (aaa 4, bbb 2) would be STA immediate, whose Storing cell is 0 and would throw in
    // grouped(), so it becomes a two-byte NOP charging 2.
    if (ops[aaa] == Op::STA && mode == Mode::Immediate) return fixed(Op::Nop, Mode::Immediate, 2, "NOP");
    return grouped(ops[aaa], mode, names[aaa]);
}

Instruction decode_cc11(int aaa, int bbb) {
    static const Op ops[8] = {Op::SLO, Op::RLA, Op::SRE, Op::RRA, Op::SAX, Op::LAX, Op::DCP, Op::ISC};
    static const char* names[8] = {"SLO", "RLA", "SRE", "RRA", "SAX", "LAX", "DCP", "ISC"};
    Mode mode = alu_modes[bbb];
    // In the immediate column, $0B and $2B both give ANC, and $EB (aaa 7) is an SBC charged like
    // the documented one.
    if (mode == Mode::Immediate) {
        switch (aaa) {
        case 0: case 1: return fixed(Op::Unstable, Mode::Immediate, 2, "ANC");
        case 2: return fixed(Op::Unstable, Mode::Immediate, 2, "ALR");
        case 3: return fixed(Op::Unstable, Mode::Immediate, 2, "ARR");
        case 4: return fixed(Op::Unstable, Mode::Immediate, 2, "XAA");
        case 5: return grouped(Op::LAX, Mode::Immediate, "LAX");
        case 6: return fixed(Op::Unstable, Mode::Immediate, 2, "AXS");
        default: return grouped(Op::SBC, Mode::Immediate, "SBC");
        }
    }
    // SAX and LAX index with Y where the row has X. For example, $B7 (aaa 5, bbb 5) becomes LAX
    // zp,Y and is charged the zp,X/Y cell, 4.
    bool sax_or_lax = aaa == 4 || aaa == 5;
    if (sax_or_lax && mode == Mode::ZeroPageX) mode = Mode::ZeroPageY;
    if (sax_or_lax && mode == Mode::AbsoluteX) mode = Mode::AbsoluteY;
    if (aaa == 4) {
        if (bbb == 4) return fixed(Op::Unstable, Mode::IndirectY, 6, "AHX");
        if (bbb == 6) return fixed(Op::Unstable, Mode::AbsoluteY, 5, "TAS");
        if (bbb == 7) return fixed(Op::Unstable, Mode::AbsoluteY, 5, "AHX");
    }
    if (aaa == 5 && bbb == 6) return fixed(Op::Unstable, Mode::AbsoluteY, 4, "LAS");
    // SLO abs,Y is taken as one byte that charges two cycles, so a decode that starts inside
    // an SBC #$1B falls back into step.
    if (aaa == 0 && bbb == 6) return Instruction{Op::SLO, Mode::Implied, 1, 2, "SLO", 0, 0};
    return grouped(ops[aaa], mode, names[aaa]);
}

Instruction decode_cc10(int aaa, int bbb) {
    static const Op ops[8] = {Op::ASL, Op::ROL, Op::LSR, Op::ROR, Op::STX, Op::LDX, Op::DEC, Op::INC};
    static const char* names[8] = {"ASL", "ROL", "LSR", "ROR", "STX", "LDX", "DEC", "INC"};
    // The even columns do not follow the shift pattern. At bbb 0, $A2 is LDX immediate, $82, $C2
    // and $E2 are two-byte NOPs, and aaa 0-3 halt.
    switch (bbb) {
    case 0:
        if (aaa == 5) return grouped(Op::LDX, Mode::Immediate, "LDX");
        if (aaa >= 4) return fixed(Op::Nop, Mode::Immediate, 2, "NOP");
        return halt();
    case 2: {
        static const Op implied[4] = {Op::TXA, Op::TAX, Op::DEX, Op::Nop};
        static const char* implied_names[4] = {"TXA", "TAX", "DEX", "NOP"};
        // $8A TXA, $AA TAX, $CA DEX and $EA NOP; is_documented accepts only this NOP.
        if (aaa >= 4) return fixed(implied[aaa - 4], Mode::Implied, 2, implied_names[aaa - 4]);
        // aaa 0-3 give the accumulator shifts, for example $0A ASL A, charged 2 by the Modifying
        // accumulator cell.
        return grouped(ops[aaa], Mode::Accumulator, names[aaa]);
    }
    case 4: return halt();
    case 6:
        if (aaa == 4) return fixed(Op::TXS, Mode::Implied, 2, "TXS");
        if (aaa == 5) return fixed(Op::TSX, Mode::Implied, 2, "TSX");
        // Covers $1A, $3A, $5A, $7A, $DA and $FA, all one-byte NOPs.
        return fixed(Op::Nop, Mode::Implied, 2, "NOP");
    default: break;
    }
    // Only the entries for bbb 1, 3, 5 and 7 are read; the switch above has returned for every
    // even bbb.
    static const Mode modes[8] = {Mode::Immediate, Mode::ZeroPage, Mode::Accumulator, Mode::Absolute,
                                  Mode::Implied, Mode::ZeroPageX, Mode::Implied, Mode::AbsoluteX};
    Mode mode = modes[bbb];
    bool x_register = aaa == 4 || aaa == 5;  // STX and LDX index with Y
    if (x_register && mode == Mode::ZeroPageX) mode = Mode::ZeroPageY;
    if (x_register && mode == Mode::AbsoluteX) mode = Mode::AbsoluteY;
    // $9E would otherwise decode as STX abs,Y.
    if (aaa == 4 && bbb == 7) return fixed(Op::Unstable, Mode::AbsoluteY, 5, "SHX");
    return grouped(ops[aaa], mode, names[aaa]);
}

Instruction branch(int aaa) {
    static const char* names[8] = {"BPL", "BMI", "BVC", "BVS", "BCC", "BCS", "BNE", "BEQ"};
    static const uint8_t flags[4] = {0, 1, 2, 3};  // n v c z
    // aaa >> 1 picks the flag pair (BPL/BMI n, BVC/BVS v, BCC/BCS c, BNE/BEQ z), and aaa & 1 is
    // the value that takes the branch. For example, $F0 has aaa 7, giving flag 3 (z) with
    // branch_when 1.
    return Instruction{Op::Branch, Mode::Relative, 2, 2, names[aaa], flags[aaa >> 1], uint8_t(aaa & 1)};
}

Instruction decode_cc00(int aaa, int bbb) {
    switch (bbb) {
    case 0: {
        switch (aaa) {
        case 0: return fixed(Op::BRK, Mode::Implied, 7, "BRK");
        case 1: return fixed(Op::JSR, Mode::Absolute, 6, "JSR");
        case 2: return fixed(Op::RTI, Mode::Implied, 6, "RTI");
        case 3: return fixed(Op::RTS, Mode::Implied, 6, "RTS");
        case 4: return fixed(Op::Nop, Mode::Immediate, 2, "NOP");
        case 5: return grouped(Op::LDY, Mode::Immediate, "LDY");
        case 6: return grouped(Op::CPY, Mode::Immediate, "CPY");
        default: return grouped(Op::CPX, Mode::Immediate, "CPX");
        }
    }
    case 2: {
        static const Op ops[8] = {Op::PHP, Op::PLP, Op::PHA, Op::PLA, Op::DEY, Op::TAY, Op::INY, Op::INX};
        static const char* names[8] = {"PHP", "PLP", "PHA", "PLA", "DEY", "TAY", "INY", "INX"};
        static const int cycles[8] = {3, 4, 3, 4, 2, 2, 2, 2};
        return fixed(ops[aaa], Mode::Implied, cycles[aaa], names[aaa]);
    }
    case 4: return branch(aaa);
    case 6: {
        static const Op ops[8] = {Op::CLC, Op::SEC, Op::CLI, Op::SEI, Op::TYA, Op::CLV, Op::CLD, Op::SED};
        static const char* names[8] = {"CLC", "SEC", "CLI", "SEI", "TYA", "CLV", "CLD", "SED"};
        return fixed(ops[aaa], Mode::Implied, 2, names[aaa]);
    }
    default: break;
    }
    // bbb 1 zp, 3 abs, 5 zp,X, 7 abs,X
    static const Mode modes[8] = {Mode::Immediate, Mode::ZeroPage, Mode::Implied, Mode::Absolute,
                                  Mode::Relative, Mode::ZeroPageX, Mode::Implied, Mode::AbsoluteX};
    Mode mode = modes[bbb];
    // $4C and $6C take fixed counts; grouped() would charge them as reads, or throw for Indirect.
    if (aaa == 2 && bbb == 3) return fixed(Op::JMP, Mode::Absolute, 3, "JMP");
    if (aaa == 3 && bbb == 3) return fixed(Op::JMPIndirect, Mode::Indirect, 5, "JMP");
    // BIT exists only at $24 and $2C; aaa 1 with bbb 5 or 7 falls through to ReadNop.
    if (aaa == 1 && (bbb == 1 || bbb == 3)) return grouped(Op::BIT, mode, "BIT");
    if (aaa == 4) {
        if (bbb == 7) return fixed(Op::Unstable, Mode::AbsoluteX, 5, "SHY");
        return grouped(Op::STY, mode, "STY");
    }
    if (aaa == 5) return grouped(Op::LDY, mode, "LDY");
    if ((aaa == 6 || aaa == 7) && (bbb == 1 || bbb == 3)) return grouped(aaa == 6 ? Op::CPY : Op::CPX, mode, aaa == 6 ? "CPY" : "CPX");
    // Every remaining column-1/3/5/7 slot reads and drops its operand. For example, $04 is charged
    // the Reading zp count of 3, and $1C the abs,X count of 4.
    return grouped(Op::ReadNop, mode, "NOP");
}

std::array<Instruction, 256> build() {
    std::array<Instruction, 256> table{};
    for (int opcode = 0; opcode < 256; ++opcode) {
        // For example, $B1 = 101 100 01 gives aaa 5, bbb 4, cc 1, which decodes as LDA (zp),Y
        // charging 5.
        int aaa = opcode >> 5, bbb = (opcode >> 2) & 7, cc = opcode & 3;
        switch (cc) {
        case 0: table[size_t(opcode)] = decode_cc00(aaa, bbb); break;
        case 1: table[size_t(opcode)] = decode_cc01(aaa, bbb); break;
        case 2: table[size_t(opcode)] = decode_cc10(aaa, bbb); break;
        default: table[size_t(opcode)] = decode_cc11(aaa, bbb); break;
        }
    }
    return table;
}

}  // namespace

const Instruction& decode(uint8_t opcode) {
    // A function-local static, so the table is built once, on the first call, and the returned
    // references stay valid for the program's lifetime.
    static const std::array<Instruction, 256> table = build();
    return table[opcode];
}

// Branches, subroutine calls and returns, BRK and both JMPs; every other op continues to the next
// byte.
bool is_control(Op op) {
    switch (op) {
    case Op::Branch: case Op::JSR: case Op::RTS: case Op::RTI: case Op::BRK: case Op::JMP: case Op::JMPIndirect:
        return true;
    default: return false;
    }
}

bool is_documented(uint8_t opcode) {
    const Instruction& in = decode(opcode);
    // Every cc = 11 byte counts as undocumented, even $EB, which decodes as SBC.
    if ((opcode & 3) == 3 || in.op == Op::Unstable || in.op == Op::ReadNop) return false;
    // Among the bytes that decode to Nop, only $EA is documented; $1A, $80 and the other Nop bytes
    // are not.
    if (in.op == Op::Nop) return opcode == 0xEA;
    return true;
}

}  // namespace reference

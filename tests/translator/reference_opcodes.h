// The reference interpreter's own view of the 6502 instruction set: what each opcode does,
// its addressing mode, its length and the cycles a translated instruction charges. Built from
// the opcode matrix (aaabbbcc) rather than listed byte by byte, so that it shares nothing with
// the translator's table that it is checked against.
#pragma once

#include <cstdint>

namespace reference {

enum class Mode : uint8_t {
    Implied, Accumulator, Immediate, ZeroPage, ZeroPageX, ZeroPageY,
    Absolute, AbsoluteX, AbsoluteY, Indirect, IndirectX, IndirectY, Relative,
};

enum class Op : uint8_t {
    // Reading instructions
    LDA, LDX, LDY, LAX, ADC, SBC, AND, ORA, EOR, CMP, CPX, CPY, BIT,
    ReadNop,      // reads its operand once and drops it
    // Storing instructions
    STA, STX, STY, SAX,
    // Read-modify-write (memory) or accumulator shifts
    ASL, LSR, ROL, ROR, INC, DEC,
    // Undocumented read-modify-write: decoded with full length, charge only
    SLO, RLA, SRE, RRA, DCP, ISC,
    // Opcodes whose behaviour is left to the implementer beyond their charge: charge only
    Unstable,
    // Register, flag and stack instructions
    INX, INY, DEX, DEY, TAX, TAY, TXA, TYA, TSX, TXS,
    CLC, SEC, CLI, SEI, CLV, CLD, SED, PHA, PHP, PLA, PLP,
    Nop,          // implied or immediate: nothing at all
    // Control
    Branch, JSR, RTS, RTI, BRK, JMP, JMPIndirect,
};

struct Instruction {
    Op op;
    Mode mode;
    uint8_t length;
    uint8_t cycles;
    const char* name;
    // Branches: which flag (0 n, 1 v, 2 c, 3 z) and the value that takes the branch.
    uint8_t branch_flag;
    uint8_t branch_when;
};

// The instruction that a byte starts. Every byte decodes to something.
const Instruction& decode(uint8_t opcode);

bool is_control(Op op);
bool is_documented(uint8_t opcode);

}  // namespace reference

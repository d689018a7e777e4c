// The 6502 opcode table: mnemonic, addressing mode, length, base cycle count and what the
// translated instruction does, for all 256 opcodes, documented and undocumented.
#pragma once

#include <cstdint>
#include <string>

enum class Mode : uint8_t {
    Implied, Accumulator, Immediate, ZeroPage, ZeroPageX, ZeroPageY,
    Absolute, AbsoluteX, AbsoluteY, Indirect, IndirectX, IndirectY, Relative,
};

// What the translation of an instruction does after charging its cycles.
enum class Kind : uint8_t {
    Load,         // read the operand into registers (LDA LDX LDY LAX, and $AB)
    Store,        // write a register (STA STX STY SAX)
    Read,         // read-and-operate on A or flags (ADC SBC AND ORA EOR CMP CPX CPY BIT)
    Modify,       // read-modify-write or accumulator shift (ASL LSR ROL ROR INC DEC)
    ReadDiscard,  // reading NOPs: one bus read, value dropped
    ChargeOnly,   // charges its cycles and does nothing else
    Implied,      // register, flag and stack instructions without an operand
    Branch,
    Jsr, Rts, Rti, Brk, Jmp, JmpIndirect,
};

struct Opcode {
    const char* mnemonic;
    Mode mode;
    uint8_t cycles;
    Kind kind;
    bool documented;
};

extern const Opcode opcode_table[256];

int mode_length(Mode mode);
// Checks the table once at start-up: every opcode present with a consistent mode and cycles.
bool opcode_table_consistent(std::string* error);

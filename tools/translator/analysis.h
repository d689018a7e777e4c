// Analysis: which instructions a translation holds (its span) and, for every transfer, where
// control goes: on within the span, a direct native call, or a dispatched call.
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
constexpr uint16_t TABLE_JUMP_ROUTINE = 0xE5E2;
constexpr uint16_t BANK_SWITCH_ROUTINE = 0xFFAC;

struct Context {
    const Manifest& manifest;
    const Rom& rom;
};

// How a JSR, JMP, branch exit or table-jump case reaches its target.
struct Transfer {
    enum Kind { Local, Direct, Dispatched, IdleLoop } kind = Dispatched;
    uint32_t target = 0;
    std::string label;  // Direct: the translation called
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
    bool limit = false;        // the 2,048th instruction: charge, then return
    bool ends_stretch = false; // an 'end' record: return after it
    bool txs_hook = false;
    int exit_returns = -1;     // trace_return calls at this exit; -1 = the usual number
    Transfer transfer;         // JSR, JMP, a taken branch
    bool backward = false;     // a taken branch back inside the span
    std::vector<TableCase> table;  // a JSR to the table-jump routine
    uint16_t table_site_return = 0;

    uint32_t next() const { return addr + uint32_t(length); }
    bool falls_through() const;
};

// One native function: a translation, or a shared body with its entry indexes.
struct Unit {
    std::string name;        // func_XXXX[_bN] or body_XXXX[_bN]
    bool is_body = false;
    int bank = FIXED;        // the bank its bytes come from
    const Family* family = nullptr;
    std::map<int, uint32_t> entries;  // index -> address (a translation: index 0 only)
    int out_of_range = 0;
    std::map<uint32_t, Instr> span;   // by address
    std::set<uint32_t> targets;       // addresses some goto reaches
};

// Decodes the unit's span and resolves its transfers. Fails with a message naming the unit.
bool analyse_unit(const Context& ctx, Unit& unit, std::string* error);

// The 6502 text of an instruction, for comments: "LDA $0300,X".
std::string disassemble(const Instr& instr);

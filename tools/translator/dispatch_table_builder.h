// Builds the dispatcher's constant table from a cartridge's set of translation labels, and
// writes it as C++.
//
// The rule, for every address of $8000-$FFFF:
//   $C000-$FFFF: direct entry of the fixed-bank translation func_XXXX, else a miss.
//   $8000-$BFFF: with S = the banks that have func_XXXX_bN,
//     S empty: a miss (also where func_(XXXX+$4000) exists);
//     one bank: a direct entry, whatever bank is mapped;
//     two or more: a banked entry; bank 7 mapped without a bank-7 translation falls back to
//     the fixed-bank translation of the address + $4000 where that exists.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace dispatch_builder {

constexpr int FIXED_BANK = -1;

struct TranslationLabel {
    uint16_t address = 0;
    int bank = FIXED_BANK;  // 0-7 for $8000-$BFFF, FIXED_BANK for $C000-$FFFF
    std::string text;       // "func_E484", "func_9825_b0"
};

// Parses "func_XXXX" (address $C000-$FFFF) or "func_XXXX_bN" (address $8000-$BFFF, N 0-7).
bool parse_label(const std::string& text, TranslationLabel& out);
std::string label_text(uint16_t address, int bank);

enum class EntryKind : uint8_t { Miss, Direct, Banked };

struct Entry {
    EntryKind kind = EntryKind::Miss;
    int direct = -1;                 // index into the label list
    std::array<int, 8> by_bank{};    // label index per mapped bank, -1 for a miss
    bool fixed_fallback = false;     // by_bank[7] is the fixed-bank translation of address + $4000
    int bank_count = 0;              // size of S for $8000-$BFFF entries
};

struct Table {
    std::vector<TranslationLabel> labels;
    std::vector<Entry> entries;  // 0x8000 entries, index = address - $8000
};

// Fails (with a message in *error) on a label given twice.
bool build_table(const std::vector<TranslationLabel>& labels, Table& out, std::string* error);

// The label index that the dispatcher runs for an address and mapped bank, or -1 for a miss.
int resolve(const Table& table, uint16_t address, int mapped_bank);

// Writes the C++ unit that defines dispatch_table, with a prototype of every translation.
std::string emit_cpp(const Table& table);

}  // namespace dispatch_builder

// The stated layout: the bytes and instructions of the game's code that its descriptions state,
// at their own addresses, kept as text under tests/rom/layout/ (format in its README.md). They
// are laid into one image with the synthetic generator filling the rest, so that the decode rows
// and behaviour cases of the translations that lie in them run without the game's ROM.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "manifest.h"

constexpr int LAYOUT_BANKS = 8;            // physical 16 KB PRG banks; bank 7 is the fixed bank
constexpr int LAYOUT_BANK_SIZE = 0x4000;

// A byte of the image: its physical bank and its offset in that bank.
struct LayoutPlace {
    int bank = 0;
    int offset = 0;
    bool operator<(const LayoutPlace& o) const { return bank != o.bank ? bank < o.bank : offset < o.offset; }
    bool operator==(const LayoutPlace& o) const { return bank == o.bank && offset == o.offset; }
};
LayoutPlace layout_place(const Loc& loc);

struct StatedByte {
    uint8_t value = 0;
    bool starts_instruction = false;  // the first byte of an instruction written as one
    bool operand = false;             // a later byte of an instruction written as one
    // Laid only by items marked `chosen`: a value the images without the ROM need but that no
    // description states, so an expectation that rests on it holds on those images alone.
    bool chosen = false;
    std::string origin;               // file:line
};

struct StatedLayout {
    std::map<LayoutPlace, StatedByte> bytes;
    bool stated(const LayoutPlace& p) const { return bytes.count(p) > 0; }
    bool stated(const Loc& loc) const { return stated(layout_place(loc)); }
    bool chosen(const LayoutPlace& p) const {
        auto it = bytes.find(p);
        return it != bytes.end() && it->second.chosen;
    }
};

// The two ways in which the checks change every chosen byte of an image, so that an expectation
// that rests on one shows itself: each byte plus $13, or each byte XOR $FF.
enum class ChosenChange { plus_13, xor_ff };

// A copy of an image's 8 PRG banks (the fixed bank last) with every chosen byte of the layout
// changed the given way; the other bytes as they are.
std::vector<uint8_t> change_chosen_bytes(const std::vector<uint8_t>& prg, const StatedLayout& layout, ChosenChange how);

// A copy of an image's PRG banks with the bytes at the given offsets (bank * $4000 + address AND
// $3FFF) changed the given way.
std::vector<uint8_t> change_bytes(const std::vector<uint8_t>& prg, const std::vector<uint32_t>& offsets, ChosenChange how);

// The layout's chosen bytes as offsets into the PRG banks, by the line that lays each first
// (file:line), in rising order.
std::map<std::string, std::vector<uint32_t>> chosen_bytes_by_line(const StatedLayout& layout);

// Assembles one instruction written as the translator's comments write it ("LDA $0300,X",
// "BNE $C123", "ASL A") at `addr`. Where several opcodes have the mnemonic and mode, the
// documented one is taken; an undocumented form with several opcodes must be written as bytes.
bool assemble_instruction(const std::string& text, uint16_t addr, std::vector<uint8_t>& out, std::string* error);

// Adds one file's lines to the layout. A byte laid twice with two values is an error naming both
// lines; the same value twice is not.
bool parse_layout(const std::string& text, const std::string& file, StatedLayout& layout, std::string* error);

// Every *.txt of a directory, in name order.
bool load_layout(const std::string& dir, StatedLayout& layout, std::string* error);

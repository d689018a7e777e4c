// What one translation's decode amounts to, in the terms the game's descriptions use: how many
// instructions it holds, its straight path and its cycles, its exits, its calls. The checks of
// the game's ROM compare these with tables; the translator's tests use them on fixtures.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "analysis.h"

struct DecodeSummary {
    int instructions = 0;       // reached from the entry (an in-line copy's own not counted)
    uint32_t first = 0, last = 0;  // lowest and highest address of those
    int straight = 0;           // the straight path: every branch falls through, JMPs held in place are followed
    int straight_cycles = 0;    // the base cycles of the straight path
    int straight_charged = 0;   // what the translation charges on it: the base cycles and the further
                                // 2 of each JMP and JMP (ind) that charges them
    int back_edges = 0;         // branches held backward
    bool limit = false;         // the instruction limit is among the instructions reached
    std::set<std::string> exits;       // "rts", "rti", "brk:$E45F", "jmp:func_E70C", "jmp:$8000", ...
    std::set<std::string> calls;       // labels called directly by a JSR
    std::set<std::string> dispatches;  // "$7013": JSR targets through the dispatcher
    std::set<std::string> inlined;     // routines written in line
};

// Every instruction of a unit that control reaches from an entry address (a split part's start
// among them, as the place where the part is called). A case of a shared body runs its own copies
// where it has them (Unit::case_copies).
std::set<uint32_t> reached_from(const Unit& unit, uint32_t entry);

// The straight path of a unit's decode from an entry (every branch falls through, JMPs held in
// place are followed): the addresses of its instructions.
std::vector<uint32_t> straight_path(const Unit& unit, uint32_t entry);

// The summary of the decode from one entry address of a unit.
DecodeSummary summarise(const Unit& unit, uint32_t entry);

// Text of an address as the summaries write it: "$E45F".
std::string summary_address(uint32_t addr);

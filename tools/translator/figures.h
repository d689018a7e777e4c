// The figures of a translation set and its dispatch table, computed from the manifest alone.
#pragma once

#include <array>
#include <map>
#include <string>

#include "dispatch_table_builder.h"
#include "manifest.h"

struct Figures {
    int translations = 0;
    int fixed = 0;                         // translations of the fixed bank
    std::array<int, 8> per_bank{};         // translations of banks 0-7 at $8000-$BFFF
    int direct_high = 0, direct_low = 0;   // direct entries at $C000-$FFFF and $8000-$BFFF
    int banked = 0;
    int miss_high = 0, miss_low = 0;
    std::map<int, int> banked_by_size;     // number of banks -> banked entries
    int banked_with_fallback = 0;          // banked entries whose bank 7 runs func_(A+$4000)
    int single_with_fixed = 0;             // one-bank entries with a fixed-bank translation at A+$4000
    int single_over_fixed = 0;             // those whose one bank is not 7: with bank 7 mapped they
                                           // run another bank's translation, not the fixed bank's
    int bankless_with_fixed = 0;           // miss entries of $8000-$BFFF with one at A+$4000
    int unreachable = 0;                   // translations no entry runs
    int reached_twice = 0;                 // translations more than one entry runs
    std::map<std::string, int> per_subsystem;
};

Figures compute_figures(const Manifest& manifest, const dispatch_builder::Table& table);
bool build_dispatch_model(const Manifest& manifest, dispatch_builder::Table& table, std::string* error);
std::string format_figures(const Figures& f);

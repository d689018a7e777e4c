// A small cartridge laid out in memory for the translator's tests: eight 16 KB banks of NOPs,
// bytes put where a test needs them, a manifest text, and the translation of the two.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "manifest.h"
#include "rom.h"
#include "summary.h"
#include "translate.h"

struct Fixture {
    std::vector<uint8_t> prg = std::vector<uint8_t>(8 * 0x4000, 0xEA);
    std::string manifest = "rom prg_banks=8 mapper=1\nfamily code\n";
    Manifest m;
    Rom rom;
    TranslationResult result;

    // Bytes at an address of the fixed bank ($C000-$FFFF) or of bank `bank` ($8000-$BFFF).
    void put(uint16_t addr, const std::vector<uint8_t>& bytes, int bank = FIXED);
    void add(const std::string& lines) { manifest += lines; }

    // Translates; "" on success, else the error.
    std::string translate_all();

    const Unit* unit(const std::string& name) const;
    DecodeSummary summary(const std::string& label) const;
    // The C++ text of one native function (its helpers' not included).
    std::string code(const std::string& name) const;
};

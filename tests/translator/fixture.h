// A small cartridge laid out in memory for the translator's tests: eight 16 KB banks of one filler
// byte, bytes put where a test needs them, a manifest text, and the translation of the two.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "manifest.h"
#include "rom.h"
#include "summary.h"
#include "translate.h"

struct Fixture {
    // The first lines of every manifest the tests write.
    static constexpr const char* head = "rom prg_banks=8 mapper=1\nfamily code\n";

    explicit Fixture(uint8_t fill = 0xEA) : prg(8 * 0x4000, fill) {}

    std::vector<uint8_t> prg;
    std::string manifest = head;
    Manifest m;
    Rom rom;
    TranslationResult result;

    // Bytes at an address of the fixed bank ($C000-$FFFF) or of bank `bank` ($8000-$BFFF).
    void put(uint16_t addr, const std::vector<uint8_t>& bytes, int bank = FIXED);
    void add(const std::string& lines) { manifest += lines; }

    // Translates the manifest as it stands; "" on success, else the error (file "m.txt").
    std::string translate_all();
    // The standard head, then the records.
    std::string translate(const std::string& records);
    // A whole manifest text of the test's own.
    std::string translate_text(const std::string& text);

    const Unit* unit(const std::string& name) const;
    DecodeSummary summary(const std::string& label) const;
    // The C++ text of one native function, by name (its helpers' not included).
    std::string code(const std::string& name) const;
    // Every generated file, one after the other.
    std::string source() const;
};

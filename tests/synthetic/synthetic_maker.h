// The synthetic image of a manifest: a cartridge in which every fact of the manifest holds, laid
// around the bytes of a stated layout (when one is given) and filled with pseudo-random code, so
// that the whole manifest can be translated, compiled and run without the game's own ROM.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "manifest.h"
#include "stated_layout.h"

constexpr uint64_t SYNTHETIC_DEFAULT_SEED = 0x5E7A'0000'C0DE'0001ull;
constexpr int SYNTHETIC_DEFAULT_EXIT_PERCENT = 14;

struct SyntheticImage {
    std::vector<uint8_t> prg;            // 8 banks of 16 KB, the fixed bank last
    // Per byte of prg: stated, or what a fact that names a place states there. Table words, a
    // pinned opcode's operand bytes, a branch's offset where no target is named, a traced exit
    // and a call record's JSR or JMP are not kept (their records state a kind, not bytes), nor
    // what the generator lays for facts without a place.
    std::vector<bool> kept;
    std::string summary;                 // what was placed, for the build's log
    std::vector<std::string> conflicts;  // facts that could not be placed
};

// False when a fact cannot be placed (two facts on one byte, a place no entry reaches by falling
// through) or the manifest is not of an 8-bank mapper-1 cartridge; out.conflicts says which.
bool make_synthetic_image(const Manifest& manifest, const StatedLayout* layout, uint64_t seed, int exit_percent,
                          SyntheticImage& out);

// The iNES file of a synthetic image: 8 PRG banks, CHR RAM, mapper 1 with a battery.
std::vector<uint8_t> synthetic_ines_file(const std::vector<uint8_t>& prg);

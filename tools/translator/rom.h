// The cartridge image as the translator reads it: the iNES header and the PRG banks, with the
// 6502 address of every byte in a given bank.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "manifest.h"

struct Rom {
    std::vector<uint8_t> file;  // the whole iNES file
    int prg_banks = 0;          // 16 KB banks
    int chr_banks = 0;          // 8 KB banks
    int mapper = 0;
    uint32_t crc32 = 0;         // of the file without its 16-byte header

    // The byte that code of `bank` sees at `addr` (a 17-bit address, so a decode can run past
    // $FFFF): $8000-$BFFF of a switchable bank, $C000-$FFFF the fixed (last) bank. A decode of a
    // switchable bank that runs past $BFFF goes on in the fixed bank; past $FFFF it wraps to
    // $C000, or reads $FF when `past_end_ff`.
    uint8_t byte(int bank, uint32_t addr, bool past_end_ff) const;
    // The bank that the byte at a decode address belongs to: FIXED from $C000 on.
    static int bank_at(int bank, uint32_t addr) { return addr >= 0xC000 ? FIXED : bank; }
};

// The largest file taken for an iNES image: 255 PRG and 255 CHR banks, a trainer and slack.
constexpr int64_t ROM_IMAGE_MAX_BYTES = 16ll * 1024 * 1024;

// Reads and checks an iNES file: a regular file of at most ROM_IMAGE_MAX_BYTES, the magic, a PRG
// image that is all there. On failure *error names the file and says why.
bool load_rom(const std::string& path, Rom& out, std::string* error);
bool parse_rom(std::vector<uint8_t> file, Rom& out, std::string* error);

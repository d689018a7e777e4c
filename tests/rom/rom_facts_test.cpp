// Facts about the game's ROM that the game's code relies on and the runtime and translator
// build on: the cartridge's layout, the CPU vectors, and the fixed-address routines. They need
// the user's own image: set CORVATINE_ROM=path/to/rom.nes; without it they are skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "rom.h"

namespace {

class GameRom : public ::testing::Test {
protected:
    void SetUp() override {
        const char* path = std::getenv("CORVATINE_ROM");
        if (!path || !path[0]) GTEST_SKIP() << "CORVATINE_ROM is not set: no game ROM to check";
        std::string error;
        ASSERT_TRUE(load_rom(path, rom, &error)) << error;
    }

    // Bytes of the fixed bank at $C000-$FFFF.
    std::vector<uint8_t> fixed(uint16_t address, size_t count) const {
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < count; ++i) bytes.push_back(rom.byte(FIXED, address + uint32_t(i), false));
        return bytes;
    }

    Rom rom;
};

TEST_F(GameRom, CartridgeLayout) {
    EXPECT_EQ(rom.prg_banks, 8);
    EXPECT_EQ(rom.chr_banks, 0);  // CHR RAM
    EXPECT_EQ(rom.mapper, 1);
}

TEST_F(GameRom, VectorsPointToTheResetNmiAndIrqCode) {
    EXPECT_EQ(fixed(0xFFFA, 6), (std::vector<uint8_t>{0x84, 0xE4, 0x50, 0xFF, 0xF0, 0xFF}));
}

TEST_F(GameRom, FixedAddressRoutines) {
    // The reset code's stack reset: LDX #$FF, TXS at $FF59.
    EXPECT_EQ(fixed(0xFF57, 3), (std::vector<uint8_t>{0xA2, 0xFF, 0x9A}));
    // The idle loop: JMP $E45B at $E45B.
    EXPECT_EQ(fixed(0xE45B, 3), (std::vector<uint8_t>{0x4C, 0x5B, 0xE4}));
    // The table-jump routine at $E5E2-$E5F6: ASL A, TAY, PLA, STA $00, PLA, STA $01, INY,
    // LDA ($00),Y, STA $02, INY, LDA ($00),Y, STA $03, JMP ($0002).
    EXPECT_EQ(fixed(0xE5E2, 21),
              (std::vector<uint8_t>{0x0A, 0xA8, 0x68, 0x85, 0x00, 0x68, 0x85, 0x01, 0xC8, 0xB1, 0x00,
                                    0x85, 0x02, 0xC8, 0xB1, 0x00, 0x85, 0x03, 0x6C, 0x02, 0x00}));
    // The IRQ target: one instruction, then a BRK at $FFF2.
    EXPECT_EQ(rom.byte(FIXED, 0xFFF2, false), 0x00);
}

}  // namespace

// Facts about the game's ROM that the game's code relies on and the runtime and translator
// build on: the cartridge's layout, the CPU vectors, and the fixed-address routines. They need
// the user's own image: set CORVATINE_ROM=path/to/rom.nes; without it they are skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "game_rom.h"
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

    // Every fact of the group holds in the image.
    void expect_facts(GameRomFactGroup group) const {
        int checked = 0;
        for (const GameRomFact& fact : game_rom_facts()) {
            if (fact.group != group) continue;
            EXPECT_EQ(fact.found(fact, rom), fact.expected) << fact.what;
            ++checked;
        }
        EXPECT_GT(checked, 0);
    }

    Rom rom;
};

// The facts are the ones that tell the game's ROM from any other before it is translated
// (game_rom.h).
TEST_F(GameRom, CartridgeLayout) { expect_facts(GameRomFactGroup::CARTRIDGE_LAYOUT); }

TEST_F(GameRom, VectorsPointToTheResetNmiAndIrqCode) { expect_facts(GameRomFactGroup::VECTORS); }

TEST_F(GameRom, FixedAddressRoutines) { expect_facts(GameRomFactGroup::FIXED_ADDRESS_ROUTINES); }

}  // namespace

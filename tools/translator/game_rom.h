// What the game's cartridge is known by before anything of it is translated: the facts stated
// of its whole image (the cartridge's layout, the CPU vectors, the routines that sit at fixed
// addresses). Every one holds in the game's ROM; a file that breaks one is another cartridge,
// and is told so in one line rather than by the first manifest fact it contradicts.
#pragma once

#include <string>
#include <vector>

#include "rom.h"

enum class GameRomFactGroup { CARTRIDGE_LAYOUT, VECTORS, FIXED_ADDRESS_ROUTINES };

struct GameRomFact {
    GameRomFactGroup group;
    std::string what;      // "the vectors at $FFFA-$FFFF"
    std::string expected;  // as found() writes what an image holds
    // What the image holds of the fact, in the form of `expected`: equal when the fact holds.
    std::string (*found)(const GameRomFact& fact, const Rom& rom);
    int first_bank = FIXED;  // for bytes: the banks they are looked for in (FIXED: the fixed bank)
    int last_bank = FIXED;
    uint16_t address = 0;
    std::vector<uint8_t> bytes;
};

// The facts, in the order a message names them: layout, vectors, fixed-address routines.
const std::vector<GameRomFact>& game_rom_facts();

// The facts that the image breaks, in that order.
std::vector<const GameRomFact*> game_rom_differences(const Rom& rom);

// One line saying that the file at path is not the game's ROM, naming the first facts it
// breaks; empty when it breaks none.
std::string not_the_game_rom(const std::string& path, const Rom& rom);

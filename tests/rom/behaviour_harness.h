// Runs behaviour cases (tests/rom/behaviour/README.md) against a cartridge's translations linked
// into the test: each case resets the machine, applies its settings, calls one translation by
// its label and compares what the call left. Returns one message per difference, each naming
// file:line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Loads the cartridge's PRG banks into the mapper; false with a message when the file is not an
// iNES image of the linked cartridge's layout.
bool load_behaviour_cartridge(const std::string& path, std::string* error);

// An expectation written rom:KEY=VALUE states what depends on bytes no description of the game's
// code states: it is checked only when `on_the_rom` (the game built from the user's ROM).
// One written image:KEY=VALUE depends on bytes chosen for the images without the ROM (a table
// whose values only the ROM holds): it is checked only when not `on_the_rom`.
std::vector<std::string> run_behaviour_cases(const std::string& text, const std::string& file, bool on_the_rom = true);

/*
 * Holds the list of facts the game's ROM image must meet and checks an image against them. Each
 * fact pairs an expected text with a found function that writes what the image holds in the same
 * form, so a fact holds exactly when the two strings are equal. game_rom_differences runs found
 * for every fact in list order, and not_the_game_rom turns the first differences into one message.
 */
#include "game_rom.h"

#include <cstdio>

namespace {

// Writes each byte as two uppercase hex digits separated by single spaces; for example, {0xA2,
// 0xFF, 0x9A} becomes "A2 FF 9A". An empty vector gives an empty string.
std::string hex_bytes(const std::vector<uint8_t>& bytes) {
    std::string text;
    for (uint8_t byte : bytes) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", byte);
        if (!text.empty()) text += ' ';
        text += hex;
    }
    return text;
}

std::string prg_banks(const GameRomFact&, const Rom& rom) { return std::to_string(rom.prg_banks); }
std::string chr_banks(const GameRomFact&, const Rom& rom) { return std::to_string(rom.chr_banks); }
std::string mapper(const GameRomFact&, const Rom& rom) { return std::to_string(rom.mapper); }

// The fact's bytes as the image holds them in each of its banks; the first bank that holds
// others is named. A switchable bank the image lacks holds nothing.
std::string bytes_at(const GameRomFact& fact, const Rom& rom) {
    for (int bank = fact.first_bank; bank <= fact.last_bank; ++bank) {
        const bool fixed = bank == FIXED;
        // Switchable banks are taken to run from 0 to prg_banks - 2. With 8 banks, bank 7 and up
        // report "no bank N", and that text never equals a hex string.
        if (!fixed && bank >= rom.prg_banks - 1) return "no bank " + std::to_string(bank);
        std::vector<uint8_t> held;
        for (size_t i = 0; i < fact.bytes.size(); ++i) held.push_back(rom.byte(bank, fact.address + uint32_t(i), false));
        // A matching bank moves on to the next one, so only the first bank that does not match is
        // named. The fact's expected text is returned only when every bank matches.
        if (held == fact.bytes) continue;
        return hex_bytes(held) + (fixed ? "" : " in bank " + std::to_string(bank));
    }
    return fact.expected;
}

GameRomFact layout(const char* what, int value, std::string (*found)(const GameRomFact&, const Rom&)) {
    return {GameRomFactGroup::CARTRIDGE_LAYOUT, what, std::to_string(value), found, FIXED, FIXED, 0, {}};
}

GameRomFact code(GameRomFactGroup group, const char* what, int first_bank, int last_bank, uint16_t address,
                 std::vector<uint8_t> bytes) {
    // The hex text is made before the return, because the return's initializer moves bytes into
    // the fact.
    std::string expected = hex_bytes(bytes);
    return {group, what, expected, bytes_at, first_bank, last_bank, address, std::move(bytes)};
}

GameRomFact fixed_code(const char* what, uint16_t address, std::vector<uint8_t> bytes) {
    return code(GameRomFactGroup::FIXED_ADDRESS_ROUTINES, what, FIXED, FIXED, address, std::move(bytes));
}

}  // namespace

// The list is built once, on the first call, and lives for the rest of the program, so the
// pointers that game_rom_differences returns stay valid.
const std::vector<GameRomFact>& game_rom_facts() {
    static const std::vector<GameRomFact> facts = {
        layout("PRG banks of 16 KB", 8, prg_banks),
        layout("CHR ROM banks (the game has CHR RAM)", 0, chr_banks),
        layout("mapper", 1, mapper),
        // NMI $E484, RESET $FF50, IRQ $FFF0.
        code(GameRomFactGroup::VECTORS, "the vectors at $FFFA-$FFFF", FIXED, FIXED, 0xFFFA,
             {0x84, 0xE4, 0x50, 0xFF, 0xF0, 0xFF}),
        fixed_code("the reset code's LDX #$FF, TXS at $FF57", 0xFF57, {0xA2, 0xFF, 0x9A}),
        // Every switchable bank ends with a copy of the reset code, whose TXS sits at $BF59.
        code(GameRomFactGroup::FIXED_ADDRESS_ROUTINES, "the LDX #$FF, TXS at $BF57 of each switchable bank", 0, 6,
             0xBF57, {0xA2, 0xFF, 0x9A}),
        fixed_code("the idle loop's JMP $E45B at $E45B", 0xE45B, {0x4C, 0x5B, 0xE4}),
        // ASL A, TAY, PLA, STA $00, PLA, STA $01, INY, LDA ($00),Y, STA $02, INY, LDA ($00),Y,
        // STA $03, JMP ($0002).
        fixed_code("the table-jump routine at $E5E2-$E5F6", 0xE5E2,
                   {0x0A, 0xA8, 0x68, 0x85, 0x00, 0x68, 0x85, 0x01, 0xC8, 0xB1, 0x00, 0x85, 0x02, 0xC8, 0xB1,
                    0x00, 0x85, 0x03, 0x6C, 0x02, 0x00}),
        // The IRQ target: one instruction, then a BRK.
        fixed_code("the IRQ target's BRK at $FFF2", 0xFFF2, {0x00}),
    };
    return facts;
}

std::vector<const GameRomFact*> game_rom_differences(const Rom& rom) {
    std::vector<const GameRomFact*> differences;
    for (const GameRomFact& fact : game_rom_facts())
        if (fact.found(fact, rom) != fact.expected) differences.push_back(&fact);
    return differences;
}

std::string not_the_game_rom(const std::string& path, const Rom& rom) {
    constexpr size_t NAMED = 3;
    const std::vector<const GameRomFact*> differences = game_rom_differences(rom);
    if (differences.empty()) return "";
    std::string line = path + " is not the game's ROM (The Ballad of Orwen): ";
    for (size_t i = 0; i < differences.size() && i < NAMED; ++i) {
        const GameRomFact& fact = *differences[i];
        // found is called again here to get the image's own text for the message.
        line += (i ? "; " : "") + fact.what + ": " + fact.found(fact, rom) + ", not " + fact.expected;
    }
    // With five differences, three are named and "; and 2 more facts differ" is added. With three
    // or fewer, more is zero and nothing is added.
    if (const size_t more = differences.size() > NAMED ? differences.size() - NAMED : 0)
        line += more == 1 ? "; and 1 more fact differs" : "; and " + std::to_string(more) + " more facts differ";
    return line;
}

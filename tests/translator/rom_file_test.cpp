// The translator's reading of the user's ROM file: only a regular file of a size an iNES image
// can have is read; anything else is refused with a message and status 1, and a FIFO or a
// device never holds the build. Another cartridge than the game's is told in one line before
// the game's translation.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "game_rom.h"
#include "hostile_files.h"
#include "manifest.h"
#include "rom.h"
#include "temp_dir.h"

namespace {

std::vector<uint8_t> one_bank_image() {
    std::vector<uint8_t> image = {'N', 'E', 'S', 0x1A, 1, 0, 0x10, 0};
    image.resize(16 + 0x4000, 0xEA);
    return image;
}

std::string load_error(const std::string& path) {
    Rom rom;
    std::string error;
    if (load_rom(path, rom, &error)) return "";
    return error;
}

TEST(TranslatorRomFile, OnlyARegularFileOfAPlausibleSizeIsRead) {
    TempDir dir;
    write_bytes(dir.path("good.nes"), one_bank_image());
    Rom rom;
    std::string error;
    ASSERT_TRUE(load_rom(dir.path("good.nes"), rom, &error)) << error;
    EXPECT_EQ(rom.prg_banks, 1);
    EXPECT_EQ(rom.mapper, 1);
    EXPECT_EQ(rom.byte(FIXED, 0xC000, false), 0xEA);

    make_sparse_file(dir.path("huge.nes"), off_t(1) << 30);
    write_bytes(dir.path("text.nes"), {'h', 'i'});
    struct Case {
        const char* name;
        std::string path;
        std::string error;
    } cases[] = {
        {"missing", dir.path("missing.nes"), dir.path("missing.nes") + ": cannot open (No such file or directory)"},
        {"a directory", dir.root().string(), dir.root().string() + ": not a regular file"},
        {"a device", "/dev/null", "/dev/null: not a regular file"},
        {"too large", dir.path("huge.nes"), dir.path("huge.nes") + ": too large for an iNES image (1073741824 bytes)"},
        {"not iNES", dir.path("text.nes"),
         dir.path("text.nes") + ": not an iNES image (the file does not start with \"NES\\x1A\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(load_error(c.path), c.error);
    }

    std::string fifo = dir.path("fifo.nes");
    make_fifo(fifo);
    std::string fifo_error;
    EXPECT_TRUE(returns_promptly([&] { fifo_error = load_error(fifo); }, fifo));
    EXPECT_EQ(fifo_error, fifo + ": not a regular file");
}

// The program itself: a message and status 1, where a directory once ended it on an uncaught
// exception.
TEST(TranslatorRomFile, TheTranslatorRefusesWithStatusOne) {
    TempDir dir;
    for (const std::string& rom : {dir.root().string(), std::string("/dev/null")}) {
        SCOPED_TRACE(rom);
        std::string command = std::string(TRANSLATOR) + " --rom '" + rom + "' --manifest '" + CART_MANIFEST +
                              "' --out '" + dir.path("out") + "' 2> '" + dir.path("err.txt") + "'";
        int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(read_text(dir.path("err.txt")), "corvatine_translator: " + rom + ": not a regular file\n");
    }
}

}  // namespace

// ---- The game's ROM told from another cartridge ------------------------------------------------

// An image of the game's layout in which every fact of the game's ROM holds, and nothing else is
// laid.
std::vector<uint8_t> image_of_the_game_facts() {
    std::vector<uint8_t> image(16 + 8 * 0x4000, 0xFF);
    const uint8_t header[8] = {'N', 'E', 'S', 0x1A, 8, 0, 0x12, 0};
    std::copy(std::begin(header), std::end(header), image.begin());
    std::fill(image.begin() + 8, image.begin() + 16, 0);
    for (const GameRomFact& fact : game_rom_facts()) {
        for (int bank = fact.first_bank; bank <= fact.last_bank && !fact.bytes.empty(); ++bank) {
            size_t offset = 16 + size_t(bank == FIXED ? 7 : bank) * 0x4000 + (fact.address & 0x3FFF);
            std::copy(fact.bytes.begin(), fact.bytes.end(), image.begin() + ptrdiff_t(offset));
        }
    }
    return image;
}

// The byte of the image at a 6502 address of a bank (FIXED: the last one).
uint8_t& at(std::vector<uint8_t>& image, int bank, uint16_t address) {
    int banks = image[4];
    return image[16 + size_t(bank == FIXED ? banks - 1 : bank) * 0x4000 + (address & 0x3FFF)];
}

TEST(GameRomIdentity, TheFirstFactsAnImageBreaksAreNamed) {
    const std::string refused = "x.nes is not the game's ROM (The Ballad of Orwen): ";
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> change;
        std::string message;  // after `refused`; empty: the image is taken for the game's
    } cases[] = {
        {"every fact holds", [](std::vector<uint8_t>&) {}, ""},
        {"another mapper", [](std::vector<uint8_t>& image) { image[6] = 0x42; }, "mapper: 4, not 1"},
        {"CHR ROM",
         [](std::vector<uint8_t>& image) {
             image[5] = 1;
             image.resize(image.size() + 0x2000);
         },
         "CHR ROM banks (the game has CHR RAM): 1, not 0"},
        {"the NMI vector", [](std::vector<uint8_t>& image) { at(image, FIXED, 0xFFFA) = 0x00; },
         "the vectors at $FFFA-$FFFF: 00 E4 50 FF F0 FF, not 84 E4 50 FF F0 FF"},
        {"one bank's copy of the reset code", [](std::vector<uint8_t>& image) { at(image, 3, 0xBF59) = 0xEA; },
         "the LDX #$FF, TXS at $BF57 of each switchable bank: A2 FF EA in bank 3, not A2 FF 9A"},
        {"the table jump's JMP ($0002)", [](std::vector<uint8_t>& image) { at(image, FIXED, 0xE5F4) = 0x4C; },
         "the table-jump routine at $E5E2-$E5F6: 0A A8 68 85 00 68 85 01 C8 B1 00 85 02 C8 B1 00 85 03 4C 02 "
         "00, not 0A A8 68 85 00 68 85 01 C8 B1 00 85 02 C8 B1 00 85 03 6C 02 00"},
        {"the IRQ target's BRK", [](std::vector<uint8_t>& image) { at(image, FIXED, 0xFFF2) = 0x40; },
         "the IRQ target's BRK at $FFF2: 40, not 00"},
        // Banks 6 and 7 kept as banks 0 and 1: the copy of the reset code is found in bank 0.
        {"two banks, and more",
         [](std::vector<uint8_t>& image) {
             image.erase(image.begin() + 16, image.begin() + 16 + 6 * 0x4000);
             image[4] = 2;
             image[6] = 0x02;
             at(image, FIXED, 0xFF59) = 0x00;
             at(image, FIXED, 0xE45B) = 0x00;
         },
         "PRG banks of 16 KB: 2, not 8; mapper: 0, not 1; the reset code's LDX #$FF, TXS at $FF57: A2 FF 00, "
         "not A2 FF 9A; and 2 more facts differ"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> image = image_of_the_game_facts();
        c.change(image);
        Rom rom;
        std::string error;
        ASSERT_TRUE(parse_rom(image, rom, &error)) << error;
        EXPECT_EQ(not_the_game_rom("x.nes", rom), c.message.empty() ? "" : refused + c.message);
    }
}

// The translator's check before the game's translation: the test cartridge, laid out like the
// game where the runtime relies on fixed addresses, is told from it in one line; the synthetic
// image of the game's manifest passes it, and an image that passes it but contradicts a fact of
// the manifest is refused by that fact, at its file:line.
TEST(GameRomIdentity, TheTranslatorTellsAnotherCartridgeBeforeTranslating) {
    TempDir dir;
    Manifest manifest;
    std::string error;
    ASSERT_TRUE(load_manifest(GAME_MANIFEST, manifest, &error)) << error;
    ASSERT_FALSE(manifest.pins.empty());
    const PinRecord& pin = manifest.pins.front();
    std::vector<uint8_t> contradicting = read_bytes(SYNTHETIC_ROM);
    contradicting[16 + size_t(pin.site.bank == FIXED ? 7 : pin.site.bank) * 0x4000 + (pin.site.addr & 0x3FFF)] =
        uint8_t(pin.opcode ^ 0x01);
    write_bytes(dir.path("contradicting.nes"), contradicting);

    auto translator = [&](const std::string& arguments) {
        int status = std::system((std::string(TRANSLATOR) + " " + arguments + " > '" + dir.path("out.txt") + "' 2> '" +
                                  dir.path("err.txt") + "'")
                                     .c_str());
        EXPECT_TRUE(WIFEXITED(status));
        return WEXITSTATUS(status);
    };
    EXPECT_EQ(translator(std::string("--check-game-rom '") + CART_IMAGE + "'"), 1);
    EXPECT_EQ(read_text(dir.path("err.txt")),
              std::string("corvatine_translator: ") + CART_IMAGE +
                  " is not the game's ROM (The Ballad of Orwen): the LDX #$FF, TXS at $BF57 of each switchable bank: "
                  "FF FF FF in bank 0, not A2 FF 9A\n");
    for (const std::string& rom : {std::string(SYNTHETIC_ROM), dir.path("contradicting.nes")}) {
        SCOPED_TRACE(rom);
        EXPECT_EQ(translator("--check-game-rom '" + rom + "'"), 0);
        EXPECT_EQ(read_text(dir.path("err.txt")), "");
    }
    EXPECT_EQ(translator("--rom '" + dir.path("contradicting.nes") + "' --manifest '" + GAME_MANIFEST + "' --out '" +
                         dir.path("code") + "'"),
              1);
    const std::string err = read_text(dir.path("err.txt"));
    EXPECT_EQ(err.rfind("corvatine_translator: " + pin.origin.where() + ": the opcode at ", 0), 0u) << err;
    EXPECT_EQ(err.find("is not the game's ROM"), std::string::npos) << err;
}

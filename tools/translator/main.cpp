// corvatine_translator: turns a cartridge's 6502 code into C++.
//
//   corvatine_translator --rom ROM.nes --manifest DIR --out DIR [--files N]
//
// Reads the iNES image and the manifest of the cartridge's translations, and writes into the
// output directory: translations.h (prototypes), translations_NN.cpp (the translations in
// address order, split over N files so they compile in parallel), dispatch_table.cpp and
// rom_digest.cpp (the CRC-32 of the translated image, the program's expected ROM digest), and
// last translation.stamp, which says that the files are one complete set. Nothing is written
// unless everything translates; files whose text is unchanged keep their time stamps. Runs into
// one output directory write one after the other (translation.lock there), each removing first
// the temporaries that killed runs (with any --files) left there.
//
//   corvatine_translator --check-game-rom ROM.nes
//
// only reads the image and says in one line, with status 1, when it is not the game's ROM (see
// game_rom.h); the game's build runs it before the translation.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "game_rom.h"
#include "manifest.h"
#include "opcodes.h"
#include "output_file.h"
#include "rom.h"
#include "translate.h"

namespace {

struct Options {
    std::string rom, manifest, out;
    int files = 8;
};

bool parse_options(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i], value = argv[i + 1];
        if (key == "--rom") o.rom = value;
        else if (key == "--manifest") o.manifest = value;
        else if (key == "--out") o.out = value;
        else if (key == "--files") o.files = std::atoi(value.c_str());
        else return false;
    }
    return (argc % 2) == 1 && !o.rom.empty() && !o.manifest.empty() && !o.out.empty() && o.files >= 1 &&
           o.files <= MAX_SOURCE_FILES;
}

// Whether the file is the game's ROM: it must be read as an image, and break none of the game's
// facts.
int check_game_rom(const std::string& path) {
    Rom rom;
    std::string error;
    if (!load_rom(path, rom, &error)) {
        std::fprintf(stderr, "corvatine_translator: %s\n", printable(error).c_str());
        return 1;
    }
    std::string refusal = not_the_game_rom(path, rom);
    if (refusal.empty()) return 0;
    std::fprintf(stderr, "corvatine_translator: %s\n", printable(refusal).c_str());
    return 1;
}

void say_waiting(const std::string& dir) {
    std::fprintf(stderr, "corvatine_translator: waiting for another translator run that writes into %s\n",
                 printable(dir).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // A write past the file size limit (ulimit -f) fails with EFBIG and is reported, the previous
    // files kept, as on a full disk; by default the system would end the run there, silently.
    std::signal(SIGXFSZ, SIG_IGN);
    if (argc == 3 && std::strcmp(argv[1], "--check-game-rom") == 0) return check_game_rom(argv[2]);
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::fprintf(stderr, "usage: corvatine_translator --rom ROM.nes --manifest DIR --out DIR [--files N]\n"
                             "       corvatine_translator --check-game-rom ROM.nes\n");
        return 2;
    }
    std::string error;
    if (!opcode_table_consistent(&error)) {
        std::fprintf(stderr, "corvatine_translator: %s\n", printable(error).c_str());
        return 1;
    }
    Manifest manifest;
    Rom rom;
    if (!load_manifest(options.manifest, manifest, &error) || !load_rom(options.rom, rom, &error) ||
        !check_rom_against_manifest(rom, manifest, options.rom, &error)) {
        std::fprintf(stderr, "corvatine_translator: %s\n", printable(error).c_str());
        return 1;
    }

    TranslationResult result;
    if (!translate(manifest, rom, options.files, result, &error)) {
        std::fprintf(stderr, "corvatine_translator: %s\n", printable(error).c_str());
        return 1;
    }
    std::vector<std::pair<std::string, std::string>> files;
    for (const GeneratedFile& file : result.files) files.emplace_back(file.name, file.text);
    if (!write_file_set(options.out, files, &error, say_waiting, is_generated_file_name)) {
        std::fprintf(stderr, "corvatine_translator: %s\n", printable(error).c_str());
        return 1;
    }
    std::printf("corvatine_translator: %zu translations, %zu native functions, %zu instructions\n",
                manifest.translations.size(), result.functions, result.instructions);
    return 0;
}

// The whole translation of a cartridge: from its image and manifest to the text of the generated
// files, in memory. The command-line translator writes these files; tests and checks call it
// directly and look at the analysed units.
#pragma once

#include <string>
#include <vector>

#include "analysis.h"
#include "manifest.h"
#include "rom.h"

struct GeneratedFile {
    std::string name;  // "translations.h", "translations_00.cpp", ...
    std::string text;
};

struct TranslationResult {
    std::vector<Unit> units;         // every translation of its own, shared body and split part
    std::vector<GeneratedFile> files;
    size_t instructions = 0;         // in all units, in-line copies included
    size_t functions = 0;            // native functions, in-line copies included
};

// The most source files a translation is split over: translations_00.cpp to translations_63.cpp.
constexpr int MAX_SOURCE_FILES = 64;

// Whether translate() gives a generated file this name, with any number of source files up to
// MAX_SOURCE_FILES: the names that a run with any --files may have written into its output
// directory, and whose temporaries it may have left there when it was killed.
bool is_generated_file_name(const std::string& name);

// Checks the image against the manifest's cartridge record, analyses every unit (checking every
// fact of the manifest against the image) and emits the sources split over `source_files`
// files. On failure *error names the record or unit and what is wrong; nothing is produced.
bool translate(const Manifest& manifest, const Rom& rom, int source_files, TranslationResult& out,
               std::string* error);

// The image is the cartridge the manifest describes: its CRC-32 when given, its PRG banks and mapper.
bool check_rom_against_manifest(const Rom& rom, const Manifest& manifest, const std::string& path, std::string* error);

// The game's manifest, translated from the synthetic image, against the translator's bounds: it
// must stay well inside them, so that the bounds refuse only manifests that would explode.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "analysis.h"
#include "manifest.h"
#include "rom.h"
#include "translate.h"

namespace {

// Counts every helper at every level. A unit with two helpers, one of which has three of its own,
// gives 5.
int copies_in(const Unit& unit) {
    int n = int(unit.helpers.size());
    for (const Unit& helper : unit.helpers) n += copies_in(helper);
    return n;
}

// Takes the largest depth field found anywhere in the tree, the unit's own included, rather than
// counting levels.
int depth_of(const Unit& unit) {
    int deepest = unit.depth;
    for (const Unit& helper : unit.helpers) deepest = std::max(deepest, depth_of(helper));
    return deepest;
}

TEST(GameManifestBounds, StayWellInsideTheTranslatorsBounds) {
    Manifest manifest;
    Rom rom;
    TranslationResult result;
    std::string error;
    ASSERT_TRUE(load_manifest(GAME_MANIFEST_DIR, manifest, &error)) << error;
    ASSERT_TRUE(load_rom(SYNTHETIC_ROM, rom, &error)) << error;
    ASSERT_TRUE(translate(manifest, rom, 16, result, &error)) << error;

    // Only .txt files, at any depth under the manifest directory, count toward its size.
    int64_t manifest_bytes = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(GAME_MANIFEST_DIR))
        if (entry.path().extension() == ".txt") manifest_bytes += int64_t(entry.file_size());
    int most_copies = 0, deepest = 0;
    for (const Unit& unit : result.units) {
        most_copies = std::max(most_copies, copies_in(unit));
        deepest = std::max(deepest, depth_of(unit));
    }
    // Printed before the checks, so each margin shows in the log even when every check passes.
    std::printf("manifest %lld of %lld bytes; copies in line in one unit %d of %d, nested %d of %d deep; "
                "instructions %zu of %zu\n",
                static_cast<long long>(manifest_bytes), static_cast<long long>(MANIFEST_MAX_BYTES), most_copies,
                MAX_INLINE_COPIES, deepest, MAX_INLINE_DEPTH, result.instructions, MAX_INSTRUCTIONS);
    // The limits are a quarter of the byte, copy and instruction bounds and half of the depth
    // bound, using integer division. For example, with a depth bound of 9, nesting up to 4 passes.
    EXPECT_LE(manifest_bytes, MANIFEST_MAX_BYTES / 4);
    EXPECT_LE(most_copies, MAX_INLINE_COPIES / 4);
    EXPECT_LE(deepest, MAX_INLINE_DEPTH / 2);
    EXPECT_LE(result.instructions, MAX_INSTRUCTIONS / 4);
}

}  // namespace

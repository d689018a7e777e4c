// The decode tables of the game's translations (tests/rom/decode/*.txt, one per part of the
// game) against the translator's decode of the user's ROM with the game's manifest. Without
// CORVATINE_ROM they are skipped. The format is described in tests/rom/decode/README.md.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "decode_table.h"
#include "manifest.h"
#include "rom.h"
#include "summary.h"
#include "translate.h"

namespace {

struct GameTranslation {
    Manifest manifest;
    Rom rom;
    TranslationResult result;
};

// The game translated from the user's ROM, once for every table.
const GameTranslation& game() {
    static std::unique_ptr<GameTranslation> translated;
    if (translated) return *translated;
    translated = std::make_unique<GameTranslation>();
    std::string error;
    const char* path = std::getenv("CORVATINE_ROM");
    if (!load_manifest(GAME_MANIFEST_DIR, translated->manifest, &error) || !load_rom(path, translated->rom, &error) ||
        !translate(translated->manifest, translated->rom, 1, translated->result, &error))
        ADD_FAILURE() << error;
    return *translated;
}

class DecodeTables : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        const char* path = std::getenv("CORVATINE_ROM");
        if (!path || !path[0]) GTEST_SKIP() << "CORVATINE_ROM is not set: no game ROM to check";
    }
};

TEST_P(DecodeTables, MatchTheTranslatorsDecode) {
    const GameTranslation& g = game();
    ASSERT_FALSE(g.result.units.empty());
    std::ifstream in(std::string(DECODE_TABLE_DIR) + "/" + GetParam());
    std::stringstream text;
    text << in.rdbuf();
    std::vector<std::string> differences = check_decode_table(g.manifest, g.result, text.str(), GetParam(), &g.rom);
    for (const std::string& d : differences) ADD_FAILURE() << d;
}

// The translations of the fixed bank's data tables meet only the opcodes their rules list.
TEST(DataDecodes, MeetOnlyTheListedOpcodes) {
    const char* path = std::getenv("CORVATINE_ROM");
    if (!path || !path[0]) GTEST_SKIP() << "CORVATINE_ROM is not set: no game ROM to check";
    const GameTranslation& g = game();
    ASSERT_FALSE(g.result.units.empty());
    std::map<std::string, const Unit*> by_name;
    for (const Unit& u : g.result.units) by_name[u.name] = &u;
    UnitLookup lookup = [&](const std::string& name) -> const Unit* {
        auto found = by_name.find(name);
        return found == by_name.end() ? nullptr : found->second;
    };
    for (const std::string& place : data_decodes_unlisted_opcodes(g.manifest, lookup)) ADD_FAILURE() << place;
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DecodeTables);
INSTANTIATE_TEST_SUITE_P(Game, DecodeTables, testing::ValuesIn(decode_table_files(DECODE_TABLE_DIR)),
                         [](const testing::TestParamInfo<std::string>& info) { return check_file_test_name(info.param); });

}  // namespace

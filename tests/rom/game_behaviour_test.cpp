// The behaviour cases of the game's translations (tests/rom/behaviour/*.txt), run on the game
// built from the user's ROM. Without a ROM in the build they are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "decode_table.h"
#ifdef GAME_ROM
#include "behaviour_harness.h"
#endif

namespace {

class GameBehaviour : public testing::TestWithParam<std::string> {};

TEST_P(GameBehaviour, CasesHold) {
#ifndef GAME_ROM
    GTEST_SKIP() << "CORVATINE_ROM is not set: the build has no game to run";
#else
    std::string error;
    ASSERT_TRUE(load_behaviour_cartridge(GAME_ROM, &error)) << error;
    std::ifstream in(std::string(BEHAVIOUR_DIR) + "/" + GetParam());
    std::stringstream text;
    text << in.rdbuf();
    // As written, in reverse order and each case twice in a row: no outcome may differ.
    for (const std::string& difference : run_behaviour_cases_in_every_order(text.str(), GetParam()))
        ADD_FAILURE() << difference;
#endif
}

INSTANTIATE_TEST_SUITE_P(Game, GameBehaviour, testing::ValuesIn(decode_table_files(BEHAVIOUR_DIR)),
                         [](const testing::TestParamInfo<std::string>& info) { return check_file_test_name(info.param); });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(GameBehaviour);

}  // namespace

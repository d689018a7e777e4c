// The behaviour cases of the game's translations (tests/rom/behaviour/*.txt), run on the game
// built from the user's ROM. Without a ROM in the build they are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifdef GAME_ROM
#include "behaviour_harness.h"
#endif

namespace {

std::vector<std::string> case_files() {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(BEHAVIOUR_DIR))
        if (entry.path().extension() == ".txt") files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    return files;
}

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
    for (const std::string& difference : run_behaviour_cases(text.str(), GetParam())) ADD_FAILURE() << difference;
#endif
}

INSTANTIATE_TEST_SUITE_P(Game, GameBehaviour, testing::ValuesIn(case_files()),
                         [](const testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param.substr(0, info.param.find('.'));
                             std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
                             return name;
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(GameBehaviour);

}  // namespace

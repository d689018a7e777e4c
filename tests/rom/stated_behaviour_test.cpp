// The behaviour cases of the game's translations (tests/rom/behaviour/*.txt) on the one image
// (one_image.h), without the game's ROM: the game's manifest translated from that image is linked
// into this program, and every case whose call runs only stated code is run as it is with the
// ROM.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "behaviour_harness.h"
#include "decode_table.h"
#include "one_image.h"

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The label a case line calls; empty for a comment or a blank line.
std::string case_label(const std::string& line) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string label;
    words >> label;
    return label;
}

// The program runs the code translated from the image the build made: the same image as the one
// made here.
TEST(StatedBehaviour, TheLinkedGameIsTranslatedFromTheOneImage) {
    const OneImage& o = one_image();
    ASSERT_TRUE(o.error.empty()) << o.error;
    EXPECT_EQ(read_file(SYNTHETIC_ROM), std::string(o.rom.file.begin(), o.rom.file.end()));
}

class StatedBehaviour : public testing::TestWithParam<std::string> {};

TEST_P(StatedBehaviour, CasesOnStatedBytesHold) {
    const OneImage& o = one_image();
    ASSERT_TRUE(o.error.empty()) << o.error;
    std::string error;
    ASSERT_TRUE(load_behaviour_cartridge(SYNTHETIC_ROM, &error)) << error;
    // The cases whose calls run only stated code; the others become comments, so that the line
    // numbers stay.
    std::istringstream lines(read_file(std::string(BEHAVIOUR_DIR) + "/" + GetParam()));
    std::string text, line;
    int cases = 0, run = 0;
    while (std::getline(lines, line)) {
        std::string label = case_label(line), why;
        if (!label.empty()) {
            ++cases;
            if (call_on_stated_bytes(o, label, &why)) ++run;
            else line = "# " + line;
        }
        text += line + "\n";
    }
    for (const std::string& difference : run_behaviour_cases(text, GetParam(), false)) ADD_FAILURE() << difference;
    std::printf("%s: %d cases, %d on stated bytes\n", GetParam().c_str(), cases, run);
}

// Every case runs without the game's ROM: its call runs only stated code.
TEST_P(StatedBehaviour, EveryCaseRunsOnStatedBytes) {
    const OneImage& o = one_image();
    ASSERT_TRUE(o.error.empty()) << o.error;
    std::istringstream lines(read_file(std::string(BEHAVIOUR_DIR) + "/" + GetParam()));
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        std::string label = case_label(line), why;
        if (!label.empty() && !call_on_stated_bytes(o, label, &why))
            ADD_FAILURE() << GetParam() << ":" << number << ": " << label << " runs code that is not stated: " << why;
    }
}

INSTANTIATE_TEST_SUITE_P(Game, StatedBehaviour, testing::ValuesIn(decode_table_files(BEHAVIOUR_DIR)),
                         [](const testing::TestParamInfo<std::string>& info) { return check_file_test_name(info.param); });

}  // namespace

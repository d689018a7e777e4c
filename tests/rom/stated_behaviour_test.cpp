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

// An apu: expectation compares the last value written to the register: the DMC player starting
// the sample $80 writes $4010 from the byte after its three tables (the first byte of the STY
// $4001 at $9C03), the output level $7F, and $4015 twice, $0F and then $1F.
TEST(StatedBehaviour, ApuExpectationsCompareTheLastWrite) {
    const OneImage& o = one_image();
    ASSERT_TRUE(o.error.empty()) << o.error;
    std::string error;
    ASSERT_TRUE(load_behaviour_cartridge(SYNTHETIC_ROM, &error)) << error;
    const std::string start = "func_9B85_b0 bank=0 ram:$0601=$80 -> ";
    EXPECT_EQ(run_behaviour_cases(start + "apu:$4010=$8C apu:$4011=$7F apu:$4015=$1F\n", "cases.txt", CasesOn::chosen_image),
              std::vector<std::string>{});
    std::vector<std::string> expected = {
        "cases.txt:1: apu:$4010: expected $0C, found $8C",
        "cases.txt:1: apu:$4015: expected $0F, found $1F",
        "cases.txt:1: apu:$4000: expected $30, found no write",
    };
    EXPECT_EQ(run_behaviour_cases(start + "apu:$4010=$0C apu:$4015=$0F apu:$4000=$30\n", "cases.txt", CasesOn::chosen_image), expected);
}

class StatedBehaviour : public testing::TestWithParam<std::string> {};

// The file's cases whose calls run only stated code; the others become comments, so that the
// line numbers stay.
std::string cases_on_stated_bytes(const OneImage& o, const std::string& file, int* cases, int* run) {
    std::istringstream lines(read_file(std::string(BEHAVIOUR_DIR) + "/" + file));
    std::string text, line;
    while (std::getline(lines, line)) {
        std::string label = case_label(line), why;
        if (!label.empty()) {
            ++*cases;
            if (call_on_stated_bytes(o, label, &why)) ++*run;
            else line = "# " + line;
        }
        text += line + "\n";
    }
    return text;
}

TEST_P(StatedBehaviour, CasesOnStatedBytesHold) {
    const OneImage& o = one_image();
    ASSERT_TRUE(o.error.empty()) << o.error;
    std::string error;
    ASSERT_TRUE(load_behaviour_cartridge(SYNTHETIC_ROM, &error)) << error;
    int cases = 0, run = 0;
    std::string text = cases_on_stated_bytes(o, GetParam(), &cases, &run);
    for (const std::string& difference : run_behaviour_cases(text, GetParam(), CasesOn::chosen_image))
        ADD_FAILURE() << difference;
    std::printf("%s: %d cases, %d on stated bytes\n", GetParam().c_str(), cases, run);
}

// The cases hold on every ROM that the descriptions fit, not only on the bytes chosen for the
// image: with every chosen byte changed, in two ways, every expectation not written image: holds
// as before.
TEST_P(StatedBehaviour, CasesHoldWithTheChosenBytesChanged) {
    const OneImage& o = one_image();
    ASSERT_TRUE(o.error.empty()) << o.error;
    int cases = 0, run = 0;
    std::string text = cases_on_stated_bytes(o, GetParam(), &cases, &run);
    const std::pair<ChosenChange, const char*> changes[] = {{ChosenChange::plus_13, "chosen bytes +$13"},
                                                            {ChosenChange::xor_ff, "chosen bytes XOR $FF"}};
    for (const auto& [how, name] : changes) {
        std::vector<uint8_t> changed = change_chosen_bytes(o.image.prg, o.layout, how);
        ASSERT_NE(changed, o.image.prg) << "the layout marks no byte as chosen";
        std::string error;
        ASSERT_TRUE(load_behaviour_cartridge(synthetic_ines_file(changed), name, &error)) << error;
        for (const std::string& difference : run_behaviour_cases(text, GetParam(), CasesOn::changed_image))
            ADD_FAILURE() << "with the " << name << ": " << difference;
    }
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

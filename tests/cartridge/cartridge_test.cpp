// The whole path on the test cartridge: assembled, translated, compiled and run headless for
// ten frames. The expected values are those its source states at its end.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct CartState {
    std::map<std::string, long> values;
    std::vector<int> ram;
};

CartState run_cartridge(int frames) {
    std::string state = testing::TempDir() + "cart_state_" + std::to_string(getpid()) + ".txt";
    std::string command = std::string(CART_RUNNER) + " " + CART_IMAGE + " " + std::to_string(frames) +
                          " " + state + " > /dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    CartState s;
    std::ifstream in(state);
    std::string word;
    while (in >> word) {
        if (word == "ram") {
            for (int i = 0; i < 2048 && in >> word; ++i) s.ram.push_back(std::stoi(word, nullptr, 16));
        } else if (word == "cart_ram") {
            break;
        } else {
            in >> s.values[word];
        }
    }
    std::remove(state.c_str());
    return s;
}

TEST(TestCartridge, TenFramesLeaveWhatTheSourceStates) {
    CartState s = run_cartridge(10);
    ASSERT_EQ(s.ram.size(), 2048u);
    EXPECT_EQ(s.values["frames"], 10);
    struct Byte {
        int addr, expected;
        const char* name;
    } bytes[] = {
        {0x10, 10, "frame"},          {0x14, 1, "mode"},           {0x15, 10, "sub"},
        {0x20, 8, "mode0_count"},     {0x21, 1, "mode1_count"},    {0x22, 1, "mode2_count"},
        {0x23, 5, "even_count"},      {0x24, 0x15, "odd_value"},   {0x25, 10, "bank3_count"},
        {0x26, 20, "bank3_twice"},    {0x30, 0xE6, "lib_byte0"},   {0x31, 0x25, "lib_byte1"},
        {0x32, 20, "lib_count"},      {0x33, 10, "pair_count"},    {0x34, 0, "decoy_count"},
        {0xF8, 0, "pad"},             {0xFF, 0x80, "ctrl_shadow"},
    };
    for (const Byte& b : bytes) EXPECT_EQ(s.ram[b.addr], b.expected) << b.name;
    // The table jumps leave their pointers behind: the banked step's return address $E729 and
    // its odd case's target $8010.
    EXPECT_EQ(s.ram[0x00], 0x29);
    EXPECT_EQ(s.ram[0x01], 0xE7);
    EXPECT_EQ(s.ram[0x02], 0x10);
    EXPECT_EQ(s.ram[0x03], 0x80);
    // The library routine that calls the other one left through its branch to the other's RTS,
    // bank 1's translation, with bank 3 mapped (decoy_count above), and the bank stayed 3.
    EXPECT_EQ(s.values["nmi_cycles"], 645);
    EXPECT_EQ(s.values["bank"], 3);
}

}  // namespace

// Runtime reset, the policies from the environment and the CRC-32 routine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "crc32.h"
#include "machine.h"
#include "ppu.h"
#include "stand_ins.h"

namespace {

// Each test starts from reset_runtime_for_test with neither CORVATINE_DISPATCH_MISS nor
// CORVATINE_BRK set. TearDown repeats SetUp, so a setenv or policy change made by one test cannot
// carry into the next.
class Reset : public ::testing::Test {
protected:
    void SetUp() override {
        reset_runtime_for_test();
        unsetenv("CORVATINE_DISPATCH_MISS");
        unsetenv("CORVATINE_BRK");
    }
    void TearDown() override { SetUp(); }

    // Runs runtime_reset with stderr captured and returns whatever it printed. Tests compare the
    // result with "" to confirm that a reset with accepted settings prints no warning.
    std::string reset_stderr() {
        testing::internal::CaptureStderr();
        runtime_reset();
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(Reset, StartUpValues) {
    // Fills the memories and registers with nonzero values, so each zero checked below must have
    // been written by runtime_reset.
    std::memset(work_ram, 0x77, sizeof work_ram);
    cpu.a = 9;
    cpu.reserved = 4;
    ppu.ctrl = 0x90;
    ppu.status = 0x80;
    std::memset(oam, 1, sizeof oam);
    std::memset(palette_ram, 1, sizeof palette_ram);
    std::memset(nametable_ram, 1, sizeof nametable_ram);
    std::memset(chr_memory, 1, sizeof chr_memory);
    EXPECT_EQ(reset_stderr(), "");
    EXPECT_EQ(cpu.s, 0xFD);
    EXPECT_EQ(cpu.i, 1);
    EXPECT_EQ(cpu.a | cpu.x | cpu.y | cpu.reserved | cpu.n | cpu.v | cpu.d | cpu.z | cpu.c, 0);
    EXPECT_EQ(work_ram[0], 0);
    EXPECT_EQ(work_ram[2047], 0);
    // cart_ram is filled with 0xFF while the other memories are zeroed. Checking the first and
    // last index covers both ends of each array.
    EXPECT_EQ(cart_ram[0], 0xFF);
    EXPECT_EQ(cart_ram[8191], 0xFF);
    EXPECT_EQ(oam[255], 0);
    EXPECT_EQ(palette_ram[31], 0);
    EXPECT_EQ(nametable_ram[4095], 0);
    EXPECT_EQ(chr_memory[8191], 0);
    EXPECT_EQ(ppu.ctrl, 0x90);  // the PPU registers are left alone
    EXPECT_EQ(ppu.status, 0x80);
}

TEST_F(Reset, ChrRomSurvives) {
    // With chr_is_rom set, runtime_reset leaves chr_memory untouched, so the CHR bytes survive at
    // both ends.
    chr_is_rom = 1;
    chr_memory[0] = 0xAA;
    chr_memory[8191] = 0xBB;
    runtime_reset();
    EXPECT_EQ(chr_memory[0], 0xAA);
    EXPECT_EQ(chr_memory[8191], 0xBB);
}

TEST_F(Reset, PolicyEnvironment) {
    struct Case {
        const char* miss;
        const char* brk;
        int32_t expected_miss, expected_brk;
        const char* message;
    } cases[] = {
        {"fatal", "trap", 1, 2, ""},
        {"trap", "diag", 2, 0, ""},
        {"log-return", "fatal", 0, 1, ""},
        {"", "", 0, 0, ""},
        {"FATAL", nullptr, 0, 0,
         "[runtime] CORVATINE_DISPATCH_MISS='FATAL' not recognized (expected "
         "log-return|fatal|trap); using log-return\n"},
        {nullptr, "FATAL", 0, 0,
         "[runtime] CORVATINE_BRK='FATAL' not recognized (expected diag|fatal|trap); using diag\n"},
    };
    // Both policies are zeroed before each case, so the value checked after the reset comes only
    // from that case's environment. The mapping is fatal=1 and trap=2 for both variables. Matching
    // is case-sensitive: "FATAL" only produces a warning.
    for (const Case& c : cases) {
        dispatch_miss_policy = 0;
        brk_policy_setting = 0;
        if (c.miss) setenv("CORVATINE_DISPATCH_MISS", c.miss, 1);
        else unsetenv("CORVATINE_DISPATCH_MISS");
        if (c.brk) setenv("CORVATINE_BRK", c.brk, 1);
        else unsetenv("CORVATINE_BRK");
        EXPECT_EQ(reset_stderr(), c.message);
        EXPECT_EQ(dispatch_miss_policy, c.expected_miss) << (c.miss ? c.miss : "(unset)");
        EXPECT_EQ(brk_policy_setting, c.expected_brk) << (c.brk ? c.brk : "(unset)");
    }
}

TEST_F(Reset, UnrecognisedTextKeepsThePreviousPolicy) {
    // Starts from a nonzero setting so the test shows that unrecognised text leaves the earlier
    // value of 2 in place.
    brk_policy_setting = 2;
    setenv("CORVATINE_BRK", "loud", 1);
    reset_stderr();
    EXPECT_EQ(brk_policy_setting, 2);
}

TEST_F(Reset, SetterOverridesTheEnvironment) {
    setenv("CORVATINE_DISPATCH_MISS", "trap", 1);
    runtime_reset();
    EXPECT_EQ(dispatch_miss_policy, 2);
    // A setter call after the reset replaces the value the reset read from the environment.
    set_dispatch_miss_policy(0);
    EXPECT_EQ(dispatch_miss_policy, 0);
}

TEST(Crc32, KnownValues) {
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc32(check, sizeof check), 0xCBF43926u);
    EXPECT_EQ(crc32(check, 0), 0u);
    const uint8_t zero = 0;
    EXPECT_EQ(crc32(&zero, 1), 0xD202EF8Du);
    EXPECT_EQ(crc32_update(crc32_update(0, check, 4), check + 4, 5), 0xCBF43926u);
}

}  // namespace

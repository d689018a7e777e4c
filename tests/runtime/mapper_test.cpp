// The cartridge mapper: MMC1's serial protocol and banks, MMC3, GxROM and the saved record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dispatch.h"
#include "host_frame.h"
#include "machine.h"
#include "mapper.h"
#include "savestate.h"
#include "stand_ins.h"
#include "temp_dir.h"

namespace {

// A PRG image of `banks` 16 KB banks whose first byte names the bank.
std::vector<uint8_t> numbered_prg(int banks) {
    std::vector<uint8_t> prg(size_t(banks) * 0x4000);
    for (int b = 0; b < banks; ++b) {
        prg[size_t(b) * 0x4000] = uint8_t(b);
        prg[size_t(b) * 0x4000 + 0x2000] = uint8_t(0x80 | b);  // second 8 KB half
    }
    return prg;
}

// A CHR image of 1 KB banks whose every byte is the bank number.
std::vector<uint8_t> numbered_chr(int banks_8k) {
    std::vector<uint8_t> chr(size_t(banks_8k) * 0x2000);
    for (size_t i = 0; i < chr.size(); ++i) chr[i] = uint8_t(i / 0x400);
    return chr;
}

void mmc1_serial_write(uint16_t addr, uint8_t value5) {
    for (int i = 0; i < 5; ++i) mapper_write(addr, uint8_t((value5 >> i) & 1));
}

class Mmc1 : public ::testing::Test {
protected:
    std::vector<uint8_t> prg = numbered_prg(8);
    void SetUp() override {
        reset_runtime_for_test();
        ASSERT_TRUE(mapper_init(prg.data(), 8, 1, 0));
    }
};

TEST_F(Mmc1, ResetValues) {
    MapperState s;
    mapper_save(&s);
    EXPECT_EQ(s.mapper, 1);
    EXPECT_EQ(s.mmc1_shift, 0x10);
    EXPECT_EQ(s.mmc1_control, 0x1C);
    EXPECT_EQ(s.prg_bank, 0);
    EXPECT_EQ(mapper_mirroring(), MIRROR_HORIZONTAL);
    EXPECT_EQ(prg_read(0x8000), 0);
    EXPECT_EQ(prg_read(0xC000), 7);
}

TEST_F(Mmc1, FirstWrittenBitBecomesBitZero) {
    mmc1_serial_write(0x8000, 0x0F);
    const uint8_t bits[] = {0, 1, 1, 0, 0};
    for (uint8_t bit : bits) mapper_write(0xE000, bit);
    EXPECT_EQ(prg_bank, 6);
    EXPECT_EQ(mapper_mirroring(), MIRROR_HORIZONTAL);
    EXPECT_EQ(prg_read(0x8000), 6);
    EXPECT_EQ(prg_read(0xC000), 7);
}

TEST_F(Mmc1, ResetBitDiscardsCollectedBitsAndSetsPrgMode) {
    mmc1_serial_write(0x8000, 0x02);  // control: vertical, 32 KB mode
    mapper_write(0xE000, 1);
    mapper_write(0xE000, 1);
    mapper_write(0xE000, 0x80);
    MapperState s;
    mapper_save(&s);
    EXPECT_EQ(s.mmc1_control, 0x0E);  // other bits kept, bits 2-3 gained
    EXPECT_EQ(s.mmc1_count, 0);
    EXPECT_EQ(s.mmc1_shift, 0x10);
    mmc1_serial_write(0xE000, 0x03);
    EXPECT_EQ(prg_bank, 3);
}

TEST_F(Mmc1, OnlyTheFifthWriteChoosesTheRegister) {
    for (int i = 0; i < 4; ++i) mapper_write(0x8000, (0x05 >> i) & 1);
    mapper_write(0xE000, 0);
    EXPECT_EQ(prg_bank, 5);
    MapperState s;
    mapper_save(&s);
    EXPECT_EQ(s.mmc1_control, 0x1C);
    EXPECT_EQ(s.mmc1_prg, 0x05);
}

TEST_F(Mmc1, PrgModes) {
    struct Case {
        uint8_t control, value;
        int expected_bank;
    } cases[] = {
        {0x0C, 0x05, 5},  // 16 KB, switchable $8000
        {0x08, 0x05, 0},  // 16 KB mode 2: $8000 fixed to bank 0
        {0x00, 0x05, 4},  // 32 KB: the low bit is ignored
        {0x04, 0x07, 6},
        {0x0C, 0x1F, 7},   // bit 4 (RAM enable) ignored; bank 15 of 8 is bank 7
    };
    for (const Case& c : cases) {
        set_prg_bank(-1);
        mmc1_serial_write(0x8000, c.control);
        mmc1_serial_write(0xE000, c.value);
        EXPECT_EQ(prg_bank, c.expected_bank) << int(c.control) << " " << int(c.value);
        EXPECT_EQ(prg_read(0xC000), 7) << "the fixed bank stays the last in every mode";
    }
}

// A bank beyond the image is reduced where it is chosen: the bus, the dispatcher and a save
// state written then all agree on the bank that is mapped.
TEST_F(Mmc1, BankBeyondTheImageIsReducedWhereItIsChosen) {
    mmc1_serial_write(0x8000, 0x0C);
    mmc1_serial_write(0xE000, 0x0B);  // bank 11 of 8
    EXPECT_EQ(prg_bank, 3);
    EXPECT_EQ(prg_read(0x8000), 3);
    EXPECT_EQ(prg_read(0xA000), 0x83);
    stand_in_calls.clear();
    EXPECT_EQ(dispatch_call(0x8015), 1);
    EXPECT_EQ(stand_in_calls, std::vector<std::string>{"func_8015_b3"});

    TempDir dir;
    std::string state = dir.path("bank11.sav");
    testing::internal::CaptureStdout();
    ASSERT_EQ(save_state_write(state.c_str()), 1);
    mmc1_serial_write(0xE000, 0x01);
    EXPECT_EQ(save_state_load(state.c_str()), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(prg_bank, 3);

    MapperState s;
    mapper_save(&s);
    s.prg_bank = -13;  // a loaded state with a nonsense bank
    mapper_restore(&s);
    EXPECT_EQ(prg_read(0x8000), 3);
}

TEST_F(Mmc1, ControlSetsMirroringAtOnceAndPrgWriteReappliesIt) {
    mmc1_serial_write(0x8000, 0x0E);
    EXPECT_EQ(mapper_mirroring(), MIRROR_VERTICAL);
    mmc1_serial_write(0x8000, 0x0F);
    EXPECT_EQ(mapper_mirroring(), MIRROR_HORIZONTAL);
    mmc1_serial_write(0x8000, 0x0C);
    EXPECT_EQ(mapper_mirroring(), MIRROR_SINGLE_0);
    MapperState s;
    mapper_save(&s);
    s.mirroring = 2;
    mapper_restore(&s);
    mmc1_serial_write(0xE000, 0x00);  // same bank as mapped: mirroring still from the control
    EXPECT_EQ(mapper_mirroring(), MIRROR_SINGLE_0);
}

TEST_F(Mmc1, ChrRegistersWithoutChrRomChangeNoMemory) {
    chr_memory[0] = 0x42;
    mmc1_serial_write(0xA000, 0x03);
    mmc1_serial_write(0xC000, 0x04);
    MapperState s;
    mapper_save(&s);
    EXPECT_EQ(s.mmc1_chr0, 3);
    EXPECT_EQ(s.mmc1_chr1, 4);
    EXPECT_EQ(chr_memory[0], 0x42);
}

TEST(Mmc1Chr, EightAndFourKilobyteModes) {
    reset_runtime_for_test();
    auto prg = numbered_prg(2);
    auto chr = numbered_chr(2);  // 16 1 KB banks
    ASSERT_TRUE(mapper_init(prg.data(), 2, 1, 0));
    mapper_init_chr(chr.data(), 2);
    EXPECT_EQ(chr_memory[0], 0);
    mmc1_serial_write(0x8000, 0x0C);  // 8 KB mode
    mmc1_serial_write(0xA000, 0x03);  // bank 3 >> 1 = 1
    EXPECT_EQ(chr_memory[0], 8);
    EXPECT_EQ(chr_memory[0x1FFF], 15);
    mmc1_serial_write(0x8000, 0x1C);  // 4 KB mode
    mmc1_serial_write(0xC000, 0x05);  // 4 KB bank 5 of 4 wraps to 1
    EXPECT_EQ(chr_memory[0x0000], 12);  // 4 KB bank 3
    EXPECT_EQ(chr_memory[0x1000], 4);
}

TEST(MapperInit, RefusesAnImageWithoutPrg) {
    reset_runtime_for_test();
    uint8_t byte = 0;
    EXPECT_FALSE(mapper_init(&byte, 0, 1, 0));
    EXPECT_FALSE(mapper_init(nullptr, 2, 1, 0));
}

TEST(MapperInit, VerticalFlagAndOtherMappers) {
    reset_runtime_for_test();
    auto prg = numbered_prg(4);
    ASSERT_TRUE(mapper_init(prg.data(), 4, 0, 1));
    EXPECT_EQ(mapper_mirroring(), MIRROR_VERTICAL);
    mapper_write(0x8000, 0xFF);  // no registers
    EXPECT_EQ(prg_read(0x8000), 0);
    EXPECT_EQ(prg_read(0xC000), 3);
    EXPECT_EQ(prg_read(0x7FFF), 0);
}

// ---- MMC3 --------------------------------------------------------------------------------

class Mmc3 : public ::testing::Test {
protected:
    std::vector<uint8_t> prg = numbered_prg(4);  // 8 banks of 8 KB
    std::vector<uint8_t> chr = numbered_chr(2);  // 16 banks of 1 KB
    void SetUp() override {
        reset_runtime_for_test();
        ASSERT_TRUE(mapper_init(prg.data(), 4, 4, 0));
        mapper_init_chr(chr.data(), 2);
    }
};

TEST_F(Mmc3, PrgWindowsFollowR6R7AndTheMode) {
    mapper_write(0x8000, 6);
    mapper_write(0x8001, 3);
    mapper_write(0x8000, 7);
    mapper_write(0x8001, 4);
    EXPECT_EQ(prg_read(0x8000), 0x81);  // 8 KB bank 3 = second half of 16 KB bank 1
    EXPECT_EQ(prg_read(0xA000), 2);
    EXPECT_EQ(prg_read(0xC000), 3);     // second last
    EXPECT_EQ(prg_read(0xE000), 0x83);  // last
    EXPECT_EQ(prg_bank, 1);
    mapper_write(0x8000, 0x40 | 7);  // PRG mode 1 swaps $8000 and $C000
    EXPECT_EQ(prg_read(0x8000), 3);
    EXPECT_EQ(prg_read(0xC000), 0x81);
    mapper_write(0x8000, 0x40 | 6);
    mapper_write(0x8001, 11);  // wraps modulo 8
    EXPECT_EQ(prg_read(0xC000), 0x81);
}

TEST_F(Mmc3, ChrBanksAndInversion) {
    mapper_write(0x8000, 0);
    mapper_write(0x8001, 5);  // R0 & $FE = 4: 2 KB at $0000
    mapper_write(0x8000, 2);
    mapper_write(0x8001, 9);  // R2: 1 KB at $1000
    EXPECT_EQ(chr_memory[0x0000], 4);
    EXPECT_EQ(chr_memory[0x0400], 5);
    EXPECT_EQ(chr_memory[0x1000], 9);
    // Changing only bit 7 re-copies CHR but not PRG.
    uint8_t prg_before = prg_read(0x8000);
    mapper_write(0x8000, 0x80 | 2);
    EXPECT_EQ(chr_memory[0x0000], 9);
    EXPECT_EQ(chr_memory[0x1000], 4);
    EXPECT_EQ(prg_read(0x8000), prg_before);
}

TEST_F(Mmc3, MirroringAndIgnoredRegister) {
    mapper_write(0xA000, 1);
    EXPECT_EQ(mapper_mirroring(), 3);
    mapper_write(0xA001, 0);
    EXPECT_EQ(mapper_mirroring(), 3);
    mapper_write(0xA000, 0);
    EXPECT_EQ(mapper_mirroring(), 2);
    int32_t writes;
    uint8_t last;
    uint64_t frame;
    mmc3_mirror_stats(&writes, &last, &frame);
    EXPECT_EQ(writes, 2);
}

TEST_F(Mmc3, ScanlineCounter) {
    mapper_write(0xC000, 2);  // latch
    mapper_write(0xC001, 0);  // reload
    mapper_write(0xE001, 0);  // enable
    EXPECT_EQ(mmc3_clock_scanline(), 0);  // reloaded to 2
    EXPECT_EQ(mmc3_clock_scanline(), 0);  // 1
    EXPECT_EQ(mmc3_clock_scanline(), 1);  // 0: fires
    EXPECT_EQ(mmc3_clock_scanline(), 0);  // reloaded
    mapper_write(0xE000, 0);
    EXPECT_EQ(mmc3_clock_scanline(), 0);
    EXPECT_EQ(mmc3_clock_scanline(), 0);  // counter 0 but disabled
}

TEST_F(Mmc3, LatchZeroFiresOnEveryClockWhileEnabled) {
    mapper_write(0xC000, 0);
    mapper_write(0xE001, 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(mmc3_clock_scanline(), 1);
}

TEST_F(Mmc3, RestoreReappliesBanks) {
    mapper_write(0x8000, 6);
    mapper_write(0x8001, 5);
    MapperState s;
    mapper_save(&s);
    mapper_write(0x8001, 0);
    EXPECT_EQ(prg_read(0x8000), 0);
    mapper_restore(&s);
    EXPECT_EQ(prg_read(0x8000), 0x82);
}

TEST_F(Mmc1, PrgBanksOfTheImageByIndex) {
    for (int32_t bank = 0; bank < 8; ++bank) {
        ASSERT_NE(prg_bank_data(bank), nullptr);
        EXPECT_EQ(prg_bank_data(bank), prg.data() + bank * 0x4000);
        EXPECT_EQ(prg_bank_data(bank)[0x2000], 0x80 | bank);
    }
    EXPECT_EQ(prg_bank_data(8), nullptr);
    EXPECT_EQ(prg_bank_data(-1), nullptr);
}

// ---- GxROM -------------------------------------------------------------------------------

TEST(GxRom, PrgAndChrSelection) {
    reset_runtime_for_test();
    auto prg = numbered_prg(8);  // four 32 KB banks
    auto chr = numbered_chr(4);
    ASSERT_TRUE(mapper_init(prg.data(), 8, 66, 0));
    EXPECT_EQ(prg_bank, 6);  // the first half of the last 32 KB bank
    mapper_init_chr(chr.data(), 4);
    EXPECT_EQ(chr_memory[0], 0);

    mapper_write(0x8000, 0x12);
    EXPECT_EQ(prg_bank, 2);
    EXPECT_EQ(prg_read(0x8000), 2);
    EXPECT_EQ(prg_read(0xC000), 3);
    EXPECT_EQ(chr_memory[0], 16);  // 8 KB bank 2
    mapper_write(0x8000, 0x13);  // only the CHR bits change
    EXPECT_EQ(prg_bank, 2);
    EXPECT_EQ(chr_memory[0], 24);

    // Two 32 KB banks: the fourth is the second again.
    auto small = numbered_prg(4);
    ASSERT_TRUE(mapper_init(small.data(), 4, 66, 0));
    mapper_write(0x8000, 0x30);
    EXPECT_EQ(prg_bank, 2);
    EXPECT_EQ(prg_read(0x8000), 2);
    EXPECT_EQ(prg_read(0xC000), 3);
}

// ---- The saved record --------------------------------------------------------------------

TEST(MapperStateRecord, ByteLayout) {
    MapperState s{};
    s.mapper = 1;
    s.mmc1_shift = 0x12;
    s.mmc1_count = 3;
    s.mmc1_control = 0x0F;
    s.mmc1_chr0 = 1;
    s.mmc1_chr1 = 2;
    s.mmc1_prg = 5;
    s.prg_bank = 5;
    s.mirroring = 3;
    s.mmc3_select = 0xC7;
    for (int i = 0; i < 8; ++i) s.mmc3_regs[i] = uint8_t(0xA0 + i);
    s.mmc3_irq_latch = 0x33;
    s.mmc3_irq_counter = 0x44;
    s.mmc3_irq_reload = 1;
    s.mmc3_irq_enable = 1;
    uint8_t bytes[MAPPER_STATE_SIZE];
    mapper_state_to_bytes(s, bytes);
    const uint8_t expected[MAPPER_STATE_SIZE] = {
        1, 0, 0, 0, 0x12, 0, 0, 0, 3, 0, 0, 0, 0x0F, 1, 2, 5, 5, 0, 0, 0, 3, 0, 0, 0,
        0xC7, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0x33, 0x44, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(std::memcmp(bytes, expected, MAPPER_STATE_SIZE), 0);
    MapperState back;
    mapper_state_from_bytes(bytes, back);
    uint8_t again[MAPPER_STATE_SIZE];
    mapper_state_to_bytes(back, again);
    EXPECT_EQ(std::memcmp(bytes, again, MAPPER_STATE_SIZE), 0);
}

}  // namespace

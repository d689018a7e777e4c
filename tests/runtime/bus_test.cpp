// Address decoding of the CPU bus, the controller ports and the sprite DMA.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bus.h"
#include "cycles.h"
#include "machine.h"
#include "mapper.h"
#include "ppu.h"
#include "stand_ins.h"

namespace {

// Two 16 KB banks whose bytes name their bank and offset, so a read tells where it came from.
class Bus : public ::testing::Test {
protected:
    std::vector<uint8_t> prg = std::vector<uint8_t>(2 * 0x4000);

    void SetUp() override {
        reset_runtime_for_test();
        for (size_t i = 0; i < prg.size(); ++i) prg[i] = uint8_t((i / 0x4000) * 0x80 + (i & 0x7F));
        ASSERT_TRUE(mapper_init(prg.data(), 2, 0, 0));
    }
};

TEST_F(Bus, ReadDecode) {
    work_ram[0x000] = 0x12;
    work_ram[0x7FF] = 0x34;
    cart_ram[0x0000] = 0x56;
    cart_ram[0x1FFF] = 0x78;
    struct Case {
        uint16_t addr;
        int32_t expected;
    } cases[] = {
        {0x0000, 0x12}, {0x0800, 0x12}, {0x1000, 0x12}, {0x1800, 0x12}, {0x07FF, 0x34},
        {0x1FFF, 0x34}, {0x4018, 0},    {0x401F, 0},    {0x4000, 0},    {0x4020, -1},
        {0x5FFF, -1},   {0x6000, 0x56}, {0x7FFF, 0x78}, {0x8000, 0x00}, {0x8005, 0x05},
        {0xBFFF, 0x7F}, {0xC000, 0x80}, {0xFFFF, 0xFF},
    };
    for (const Case& c : cases) EXPECT_EQ(bus_read(c.addr), c.expected) << std::hex << c.addr;
}

TEST_F(Bus, WriteDecode) {
    bus_write(0x1FFF, 0xAB);
    EXPECT_EQ(work_ram[0x7FF], 0xAB);
    bus_write(0x0801, 0xCD);
    EXPECT_EQ(work_ram[0x001], 0xCD);
    bus_write(0x7FFF, 0xEF);
    EXPECT_EQ(cart_ram[0x1FFF], 0xEF);
    bus_write(0x4020, 0x11);  // nothing answers
    bus_write(0x5FFF, 0x11);
    EXPECT_EQ(bus_read(0x4020), -1);
    bus_write(0x2008, 0x80);  // PPU register mirror of $2000
    EXPECT_EQ(ppu.ctrl, 0x80);
    bus_write(0x3FF9, 0x1E);  // mirror of $2001
    EXPECT_EQ(ppu.mask, 0x1E);
}

TEST_F(Bus, PeekHasNoSideEffectsAndNothingBelowCartridgeRam) {
    cart_ram[0x10] = 0x99;
    EXPECT_EQ(bus_peek(0x6010), 0x99);
    EXPECT_EQ(bus_peek(0xC001), 0x81);
    EXPECT_EQ(bus_peek(0x0000), -1);
    EXPECT_EQ(bus_peek(0x4016), -1);
}

TEST_F(Bus, ControllerShiftsOutButtonsAFirst) {
    controller_ports.pad1 = 0xA5;  // A, Select, Down, Right
    bus_write(0x4016, 1);
    bus_write(0x4016, 0);
    const int expected_bits[] = {1, 0, 1, 0, 0, 1, 0, 1};
    for (int bit : expected_bits) EXPECT_EQ(bus_read(0x4016), 0x40 | bit);
    EXPECT_EQ(bus_read(0x4016), 0x40);  // ninth read: the register is empty
    EXPECT_EQ(bus_read(0x4016), 0x40);
}

TEST_F(Bus, StrobeHeldHighReadsTheLiveAButton) {
    controller_ports.pad1 = 0x80;
    bus_write(0x4016, 1);
    EXPECT_EQ(bus_read(0x4016), 0x41);
    EXPECT_EQ(bus_read(0x4016), 0x41);
    controller_ports.pad1 = 0x00;
    EXPECT_EQ(bus_read(0x4016), 0x40);
}

TEST_F(Bus, SecondPortAndReloadRules) {
    controller_ports.pad2 = 0x01;
    bus_write(0x4016, 1);
    bus_write(0x4016, 0);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(bus_read(0x4017), 0x40);
    EXPECT_EQ(bus_read(0x4017), 0x41);

    // A zero written while the strobe is already low does not reload the shift registers.
    controller_ports.pad1 = 0xFF;
    bus_write(0x4016, 0);
    EXPECT_EQ(bus_read(0x4016), 0x40);

    // $4017 writes go to the APU, not to the ports.
    bus_write(0x4017, 0x01);
    EXPECT_EQ(controller_ports.strobe, 0);
    EXPECT_EQ(bus_read(0x4016), 0x40);
}

TEST_F(Bus, SpriteDmaCopiesAPageAndTakesNoCycles) {
    for (int i = 0; i < 256; ++i) work_ram[0x200 + i] = uint8_t(i ^ 0x5A);
    ppu.oam_addr = 0x40;
    for (uint8_t page : {0x02, 0x0A, 0x1A}) {  // the page and its mirrors
        SCOPED_TRACE(page);
        std::memset(oam, 0, 256);
        uint32_t cycles_before = frame_cycles;
        bus_write(0x4014, page);
        for (int i = 0; i < 256; ++i) ASSERT_EQ(oam[i], uint8_t(i ^ 0x5A)) << i;
        EXPECT_EQ(frame_cycles, cycles_before);
    }
}

TEST_F(Bus, SpriteDmaFromAnUnmappedPageGivesFF) {
    bus_write(0x4014, 0x50);
    EXPECT_EQ(oam[0], 0xFF);
    EXPECT_EQ(oam[255], 0xFF);
}

TEST_F(Bus, PointerReads) {
    work_ram[0x2FF] = 0x34;
    work_ram[0x200] = 0x12;
    work_ram[0x300] = 0x56;
    EXPECT_EQ(bus_read16_wrap(0x02FF), 0x1234);  // the high byte stays in page 2
    EXPECT_EQ(bus_read16(0x02FF), 0x5634);
    work_ram[0xFF] = 0xCD;
    work_ram[0x00] = 0xAB;
    work_ram[0x100] = 0xEE;
    EXPECT_EQ(zp_read16(0xFF), 0xABCD);  // wraps inside page 0
}

}  // namespace

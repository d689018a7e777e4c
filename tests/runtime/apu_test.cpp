// The audio processor: register writes, the frame sequencer's clocks, sweeps, the DMC's sample
// fetch and the linear mixer's samples.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "apu.h"
#include "bus.h"
#include "mapper.h"
#include "stand_ins.h"

namespace {

// Two 16 KB PRG banks; every byte holds the low byte of its offset XOR $5A, so a fetched
// byte tells where it came from.
const std::vector<uint8_t>& test_prg() {
    static const std::vector<uint8_t> prg = [] {
        std::vector<uint8_t> bytes(0x8000);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i ^ 0x5A);
        return bytes;
    }();
    return prg;
}

uint8_t prg_byte(uint16_t cpu_addr) { return test_prg()[cpu_addr - 0x8000]; }

// Writable PRG for the DMC output tests: the mapper reads through this pointer.
std::vector<uint8_t> writable_prg(0x8000);

class Apu : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("CORVATINE_AUDIO_SHADOW");
        reset_runtime_for_test();
        ASSERT_TRUE(mapper_init(test_prg().data(), 2, 0, 0));
    }
    void write(uint16_t addr, uint8_t value) { bus_write(addr, value); }
};

std::vector<uint8_t> apu_bytes() {
    std::vector<uint8_t> bytes(sizeof apu);
    std::memcpy(bytes.data(), &apu, sizeof apu);
    return bytes;
}

std::vector<int16_t> mix(int32_t count) {
    std::vector<int16_t> out(size_t(count), int16_t(-1));
    apu_mix_frame(out.data(), count);
    return out;
}

// ---- Registers ----------------------------------------------------------------------------

struct RegisterCase {
    const char* what;
    std::vector<std::pair<uint16_t, uint8_t>> writes;
    std::function<int()> field;
    int expected;
};

TEST_F(Apu, RegisterWritesSetChannelFields) {
    const RegisterCase cases[] = {
        {"pulse1 duty", {{0x4000, 0xB7}}, [] { return apu.pulse1.duty; }, 2},
        {"pulse1 halt", {{0x4000, 0xB7}}, [] { return apu.pulse1.halt; }, 1},
        {"pulse1 constant", {{0x4000, 0xB7}}, [] { return apu.pulse1.constant; }, 1},
        {"pulse1 volume", {{0x4000, 0xB7}}, [] { return apu.pulse1.volume; }, 7},
        {"pulse2 duty", {{0x4004, 0x4A}}, [] { return apu.pulse2.duty; }, 1},
        {"pulse2 halt clear", {{0x4004, 0x4A}}, [] { return apu.pulse2.halt; }, 0},
        {"pulse2 volume", {{0x4004, 0x4A}}, [] { return apu.pulse2.volume; }, 10},
        {"sweep enable", {{0x4001, 0xDB}}, [] { return apu.pulse1.sweep_enable; }, 1},
        {"sweep period", {{0x4001, 0xDB}}, [] { return apu.pulse1.sweep_period; }, 5},
        {"sweep negate", {{0x4001, 0xDB}}, [] { return apu.pulse1.sweep_negate; }, 1},
        {"sweep shift", {{0x4001, 0xDB}}, [] { return apu.pulse1.sweep_shift; }, 3},
        {"sweep reload", {{0x4005, 0x00}}, [] { return apu.pulse2.sweep_reload; }, 1},
        {"pulse period", {{0x4002, 0x34}, {0x4003, 0xFD}}, [] { return apu.pulse1.period; }, 0x534},
        {"pulse low keeps high",
         {{0x4007, 0x07}, {0x4006, 0x12}},
         [] { return apu.pulse2.period; },
         0x712},
        {"pulse high keeps low",
         {{0x4002, 0x34}, {0x4003, 0x02}, {0x4003, 0x05}},
         [] { return apu.pulse1.period; },
         0x534},
        {"pulse length", {{0x4015, 0x01}, {0x4003, 0xF8}}, [] { return apu.pulse1.length; }, 30},
        {"pulse env start", {{0x4003, 0x00}}, [] { return apu.pulse1.env_start; }, 1},
        {"triangle control", {{0x4008, 0xC5}}, [] { return apu.triangle.control; }, 1},
        {"triangle reload", {{0x4008, 0xC5}}, [] { return apu.triangle.linear_reload; }, 0x45},
        {"triangle period",
         {{0x400A, 0xEE}, {0x400B, 0x03}},
         [] { return apu.triangle.period; },
         0x3EE},
        {"triangle length", {{0x4015, 0x04}, {0x400B, 0x08}}, [] { return apu.triangle.length; }, 254},
        {"triangle reload flag", {{0x400B, 0x00}}, [] { return apu.triangle.linear_reload_flag; }, 1},
        {"noise halt", {{0x400C, 0x3F}}, [] { return apu.noise.halt; }, 1},
        {"noise constant", {{0x400C, 0x3F}}, [] { return apu.noise.constant; }, 1},
        {"noise volume", {{0x400C, 0x3F}}, [] { return apu.noise.volume; }, 15},
        {"noise mode", {{0x400E, 0x8B}}, [] { return apu.noise.mode; }, 1},
        {"noise period index", {{0x400E, 0x8B}}, [] { return apu.noise.period_index; }, 11},
        {"noise length", {{0x4015, 0x08}, {0x400F, 0x18}}, [] { return apu.noise.length; }, 2},
        {"noise env start", {{0x400F, 0x00}}, [] { return apu.noise.env_start; }, 1},
        {"dmc loop", {{0x4010, 0xCF}}, [] { return apu.dmc.loop; }, 1},
        {"dmc rate", {{0x4010, 0xCF}}, [] { return apu.dmc.rate_index; }, 15},
        {"dmc level", {{0x4011, 0xFF}}, [] { return apu.dmc.level; }, 127},
        {"dmc address $FF", {{0x4012, 0xFF}}, [] { return apu.dmc.sample_address; }, 0xFFC0},
        {"dmc address 0", {{0x4012, 0x00}}, [] { return apu.dmc.sample_address; }, 0xC000},
        {"dmc length 0", {{0x4013, 0x00}}, [] { return apu.dmc.sample_length; }, 1},
        {"dmc length $FF", {{0x4013, 0xFF}}, [] { return apu.dmc.sample_length; }, 4081},
    };
    for (const RegisterCase& c : cases) {
        reset_runtime_for_test();
        for (auto [addr, value] : c.writes) write(addr, value);
        EXPECT_EQ(c.field(), c.expected) << c.what;
    }
}

TEST_F(Apu, ResetValues) {
    write(0x4000, 0xFF);
    write(0x4011, 0x40);
    apu_reset();
    EXPECT_EQ(apu.pulse1.id, 1);
    EXPECT_EQ(apu.pulse2.id, 2);
    EXPECT_EQ(apu.pulse1.volume, 0);
    EXPECT_EQ(apu.noise.shift_register, 1);
    EXPECT_EQ(apu.dmc.buffer_empty, 1);
    EXPECT_EQ(apu.dmc.silence, 1);
    EXPECT_EQ(apu.dmc.level, 0);
}

// A length write keeps the running duty position of the triangle but restarts the squares'.
TEST_F(Apu, LengthWritesRestartOnlyTheSquaresSequence) {
    apu.pulse1.step = 5;
    apu.pulse1.timer_accumulator = 3.5f;
    apu.triangle.step = 17;
    write(0x4003, 0x00);
    write(0x400B, 0x00);
    EXPECT_EQ(apu.pulse1.step, 0);
    EXPECT_FLOAT_EQ(apu.pulse1.timer_accumulator, 3.5f);
    EXPECT_EQ(apu.triangle.step, 17);
}

TEST_F(Apu, IgnoredAddressesChangeNothing) {
    write(0x4015, 0x1F);
    write(0x4000, 0x9F);
    const uint16_t ignored[] = {0x4009, 0x400D, 0x4018, 0x401F};
    for (uint16_t addr : ignored) {
        std::vector<uint8_t> before = apu_bytes();
        write(addr, 0xFF);
        EXPECT_EQ(apu_bytes(), before) << std::hex << addr;
    }
}

// ---- Length counters and the status register -------------------------------------------

TEST_F(Apu, LengthTableByBitsThreeToSeven) {
    const uint8_t expected[32] = {10, 254, 20, 2,  40, 4,  80, 6,  160, 8,  60, 10, 14, 12, 26, 14,
                                  12, 16,  24, 18, 48, 20, 96, 22, 192, 24, 72, 26, 16, 28, 32, 30};
    write(0x4015, 0x0F);
    for (int index = 0; index < 32; ++index) {
        // The low three bits are period bits and must not change the length.
        write(0x4003, uint8_t(index << 3 | 7));
        write(0x4007, uint8_t(index << 3));
        write(0x400B, uint8_t(index << 3 | 5));
        write(0x400F, uint8_t(index << 3 | 2));
        EXPECT_EQ(apu.pulse1.length, expected[index]) << index;
        EXPECT_EQ(apu.pulse2.length, expected[index]) << index;
        EXPECT_EQ(apu.triangle.length, expected[index]) << index;
        EXPECT_EQ(apu.noise.length, expected[index]) << index;
    }
}

TEST_F(Apu, EnableBitsGateLengthLoadsAndStatus) {
    struct Channel {
        uint8_t enable_bit;
        uint16_t length_register;
    };
    const Channel channels[] = {{0x01, 0x4003}, {0x02, 0x4007}, {0x04, 0x400B}, {0x08, 0x400F}};
    for (const Channel& ch : channels) {
        reset_runtime_for_test();
        write(0x4015, uint8_t(0x0F & ~ch.enable_bit));
        write(ch.length_register, 0x08);  // disabled: loads nothing
        EXPECT_EQ(apu_read_status(), 0) << std::hex << ch.length_register;

        write(0x4015, 0x0F);
        write(ch.length_register, 0x08);
        EXPECT_EQ(apu_read_status(), ch.enable_bit) << std::hex << ch.length_register;
        EXPECT_EQ(bus_read(0x4015), ch.enable_bit);

        write(0x4015, uint8_t(0x0F & ~ch.enable_bit));  // disabling clears the counter
        EXPECT_EQ(apu_read_status(), 0) << std::hex << ch.length_register;
        write(0x4015, 0x0F);
        EXPECT_EQ(apu_read_status(), 0) << "re-enabling does not bring it back";
    }
}

TEST_F(Apu, HaltKeepsLengthCounters) {
    write(0x4015, 0x0F);
    write(0x4000, 0x20);  // halt
    write(0x4004, 0x00);
    write(0x4008, 0x80);  // control doubles as halt
    write(0x400C, 0x20);
    for (uint16_t reg : {0x4003, 0x4007, 0x400B, 0x400F}) write(reg, 0x18);  // length 2
    apu_half_frame();
    apu_half_frame();
    apu_half_frame();
    EXPECT_EQ(apu.pulse1.length, 2);
    EXPECT_EQ(apu.pulse2.length, 0);
    EXPECT_EQ(apu.triangle.length, 2);
    EXPECT_EQ(apu.noise.length, 2);
    EXPECT_EQ(apu_read_status(), 0x0D);
}

// ---- Envelope and linear counter --------------------------------------------------------

TEST_F(Apu, EnvelopeDecaysOncePerVolumePlusOneClocks) {
    struct Case {
        uint8_t reg4000;
        std::vector<uint8_t> decay_after_each_clock;
    };
    const Case cases[] = {
        // Volume 0, loop: one step per clock, 0 wraps to 15.
        {0x20, {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14}},
        // Volume 1, no loop: one step every two clocks, held at 0.
        {0x01, {15, 15, 14, 14, 13, 13, 12, 12, 11, 11, 10, 10, 9, 9, 8, 8, 7, 7, 6, 6, 5, 5,
                4,  4,  3,  3,  2,  2,  1,  1,  0,  0,  0,  0}},
        // Volume 2: every three clocks.
        {0x02, {15, 15, 15, 14, 14, 14, 13}},
    };
    for (const Case& c : cases) {
        reset_runtime_for_test();
        write(0x4000, c.reg4000);
        write(0x400C, c.reg4000);
        write(0x4003, 0x00);
        write(0x400F, 0x00);
        for (size_t k = 0; k < c.decay_after_each_clock.size(); ++k) {
            apu_quarter_frame();
            EXPECT_EQ(apu.pulse1.env_decay, c.decay_after_each_clock[k]) << int(c.reg4000) << " " << k;
            EXPECT_EQ(apu.noise.env_decay, c.decay_after_each_clock[k]) << int(c.reg4000) << " " << k;
        }
    }
}

TEST_F(Apu, LinearCounter) {
    // Control clear: loaded once, then counts down to 0.
    write(0x4008, 0x03);
    write(0x400B, 0x00);
    std::vector<int> counts;
    for (int k = 0; k < 5; ++k) {
        apu_quarter_frame();
        counts.push_back(apu.triangle.linear_counter);
    }
    EXPECT_EQ(counts, (std::vector<int>{3, 2, 1, 0, 0}));

    // Control set: the reload flag stays, so the counter is reloaded at every clock.
    write(0x4008, 0x83);
    write(0x400B, 0x00);
    for (int k = 0; k < 4; ++k) apu_quarter_frame();
    EXPECT_EQ(apu.triangle.linear_counter, 3);
    EXPECT_EQ(apu.triangle.linear_reload_flag, 1);
}

// ---- $4017 and the mixer's sequencer points -----------------------------------------------

TEST_F(Apu, FrameCounterWriteWithoutBitSevenDoesNothing) {
    write(0x4015, 0x0F);
    write(0x4000, 0x00);
    write(0x4001, 0x81);
    write(0x4003, 0x08);
    write(0x4008, 0x05);
    write(0x400B, 0x08);
    for (uint8_t value : {0x00, 0x40, 0x7F}) {
        std::vector<uint8_t> before = apu_bytes();
        write(0x4017, value);
        EXPECT_EQ(apu_bytes(), before) << int(value);
    }
}

TEST_F(Apu, FrameCounterWriteWithBitSevenClocksEveryUnitOnce) {
    for (uint8_t value : {0x80, 0xC0, 0xFF}) {
        reset_runtime_for_test();
        write(0x4015, 0x0F);
        write(0x4000, 0x05);
        write(0x4001, 0xA1);  // enable, sweep period 2, shift 1
        write(0x4002, 0x00);
        write(0x4003, 0x0A);  // period $200, length 254
        write(0x4008, 0x05);
        write(0x400B, 0x08);
        write(0x400C, 0x03);
        write(0x400F, 0x08);
        write(0x4017, value);
        EXPECT_EQ(apu.pulse1.env_decay, 15) << int(value);
        EXPECT_EQ(apu.pulse1.env_divider, 5);
        EXPECT_EQ(apu.pulse1.env_start, 0);
        EXPECT_EQ(apu.noise.env_decay, 15);
        EXPECT_EQ(apu.noise.env_divider, 3);
        EXPECT_EQ(apu.triangle.linear_counter, 5);
        EXPECT_EQ(apu.triangle.linear_reload_flag, 0);
        EXPECT_EQ(apu.pulse1.length, 253);
        EXPECT_EQ(apu.triangle.length, 253);
        EXPECT_EQ(apu.noise.length, 253);
        EXPECT_EQ(apu.pulse1.period, 0x300);  // divider was 0: the sweep acts
        EXPECT_EQ(apu.pulse1.sweep_divider, 2);
        EXPECT_EQ(apu.pulse1.sweep_reload, 0);
    }
}

// A triangle at its longest period steps every 2,048 cycles (about 50 samples), so over one
// frame it stays audible until its linear or length counter runs out. The sample at which it
// falls silent shows where the sequencer's quarter and half clocks land, and that a $4017
// write adds one of each before the frame whatever its mode bit says.
TEST_F(Apu, SequencerPointsInAFrame) {
    struct Case {
        uint8_t linear_reload;
        uint8_t length_write;  // $400B with period bits 7
        int frame_counter_write;  // -1: none
        int first_silent;         // 735: audible throughout
    };
    const Case cases[] = {
        {1, 0x0F, -1, 183},   {2, 0x0F, -1, 367},   {3, 0x0F, -1, 551},
        {4, 0x0F, -1, 735},   {127, 0x1F, -1, 551}, {127, 0x2F, -1, 735},
        {2, 0x0F, 0x80, 183}, {2, 0x0F, 0x00, 367}, {2, 0x0F, 0x40, 367},
        {127, 0x1F, 0x80, 183}, {127, 0x1F, 0xC0, 183},
    };
    for (const Case& c : cases) {
        reset_runtime_for_test();
        write(0x4015, 0x04);
        write(0x4008, c.linear_reload);
        write(0x400A, 0xFF);
        write(0x400B, c.length_write);  // index 1: 254, index 3: 2, index 5: 4
        if (c.frame_counter_write >= 0) write(0x4017, uint8_t(c.frame_counter_write));
        std::vector<int16_t> out = mix(735);
        for (int i = 0; i < 735; ++i) {
            if (i < c.first_silent) {
                ASSERT_GT(out[size_t(i)], 0) << "reload " << int(c.linear_reload) << " sample " << i;
            } else {
                ASSERT_EQ(out[size_t(i)], 0) << "reload " << int(c.linear_reload) << " sample " << i;
            }
        }
    }
}

// Short blocks stack their sequencer points on the first samples; only one is taken per
// sample, so later points are missed.
TEST_F(Apu, SequencerPointsOfShortBlocks) {
    struct Case {
        int32_t count;
        int quarter_clocks;
        int half_clocks;
    };
    const Case cases[] = {{1, 1, 0}, {2, 1, 0}, {3, 1, 0}, {4, 4, 2}, {8, 4, 2}, {735, 4, 2}};
    for (const Case& c : cases) {
        reset_runtime_for_test();
        write(0x4015, 0x04);
        write(0x4008, 10);
        write(0x400B, 0x08);  // length 254
        mix(c.count);
        EXPECT_EQ(apu.triangle.linear_counter, 10 - (c.quarter_clocks - 1)) << c.count;
        EXPECT_EQ(apu.triangle.length, 254 - c.half_clocks) << c.count;
    }
}

// ---- Sweep --------------------------------------------------------------------------------

TEST_F(Apu, SweepTargets) {
    struct Case {
        uint8_t sweep;
        uint16_t period;
        uint16_t pulse1_after;
        uint16_t pulse2_after;
    };
    const Case cases[] = {
        {0x89, 100, 49, 50},        // negate, shift 1: the first square subtracts one more
        {0x81, 0x400, 0x600, 0x600},  // up
        {0x81, 0x600, 0x600, 0x600},  // target $900 is out of range
        {0x80, 0x100, 0x100, 0x100},  // shift 0 never moves the period
        {0x01, 0x100, 0x100, 0x100},  // disabled
        {0x89, 7, 7, 7},            // periods below 8 stay
        {0x8F, 8, 7, 8},            // down by 0 (shift 7); the first square still subtracts 1
    };
    for (const Case& c : cases) {
        reset_runtime_for_test();
        write(0x4001, c.sweep);
        write(0x4005, c.sweep);
        write(0x4002, uint8_t(c.period));
        write(0x4006, uint8_t(c.period));
        write(0x4003, uint8_t(c.period >> 8));
        write(0x4007, uint8_t(c.period >> 8));
        apu_half_frame();
        EXPECT_EQ(apu.pulse1.period, c.pulse1_after) << std::hex << int(c.sweep) << " " << c.period;
        EXPECT_EQ(apu.pulse2.period, c.pulse2_after) << std::hex << int(c.sweep) << " " << c.period;
    }
}

TEST_F(Apu, SweepDividerPacesTheChanges) {
    write(0x4001, 0xA9);  // enable, period 2, negate, shift 1
    write(0x4006, 0x00);
    write(0x4007, 0x04);  // pulse2 period $400
    std::vector<int> periods;
    for (int k = 0; k < 7; ++k) {
        apu_half_frame();
        periods.push_back(apu.pulse2.period);
    }
    EXPECT_EQ(periods, (std::vector<int>{0x400, 0x400, 0x400, 0x400, 0x400, 0x400, 0x400}))
        << "pulse2 has no sweep set";

    periods.clear();
    write(0x4005, 0xA9);
    for (int k = 0; k < 7; ++k) {
        apu_half_frame();
        periods.push_back(apu.pulse2.period);
    }
    // The divider was 0: the first clock acts and reloads 2; then 2 clocks count down.
    EXPECT_EQ(periods, (std::vector<int>{0x200, 0x200, 0x200, 0x100, 0x100, 0x100, 0x80}));
}

TEST_F(Apu, SweepReloadWithRunningDividerOnlyReloads) {
    write(0x4001, 0xF1);  // enable, period 7, shift 1
    write(0x4002, 0x00);
    write(0x4003, 0x01);  // $100
    apu_half_frame();  // divider 0: acts, divider 7
    EXPECT_EQ(apu.pulse1.period, 0x180);
    apu_half_frame();
    EXPECT_EQ(apu.pulse1.sweep_divider, 6);
    write(0x4001, 0xB1);  // period 3; divider running
    apu_half_frame();
    EXPECT_EQ(apu.pulse1.sweep_divider, 3);
    EXPECT_EQ(apu.pulse1.sweep_reload, 0);
    EXPECT_EQ(apu.pulse1.period, 0x180);
}

// A square is muted by a low period, or by an upward sweep target above $7FF even with the
// sweep disabled.
TEST_F(Apu, SweepMuting) {
    struct Case {
        uint16_t period;
        uint8_t sweep;  // $4001
        bool audible;
    };
    const Case cases[] = {
        {7, 0x00, false},     {8, 0x00, true},      {0x3FF, 0x00, true},  {0x400, 0x00, false},
        {0x400, 0x08, true},  {0x7FF, 0x0F, true},  {0x7FF, 0x07, false}, {0x7F0, 0x07, true},
        {0x556, 0x01, false}, {0x555, 0x01, true},
    };
    for (const Case& c : cases) {
        reset_runtime_for_test();
        write(0x4015, 0x01);
        write(0x4000, 0xDF);  // duty 3 (step 0 high), constant volume 15
        write(0x4001, c.sweep);
        write(0x4002, uint8_t(c.period));
        write(0x4003, uint8_t(0x08 | c.period >> 8));
        ApuChannelLevels levels{};
        apu_mix_sample(&levels);
        EXPECT_EQ(levels.pulse1, c.audible ? 15 : 0) << std::hex << c.period << " " << int(c.sweep);
    }
}

// ---- DMC ----------------------------------------------------------------------------------

TEST_F(Apu, DmcStartFetchesTheFirstByte) {
    write(0x4012, 0x01);  // $C040
    write(0x4013, 0x01);  // 17 bytes
    write(0x4015, 0x10);
    EXPECT_EQ(apu.dmc.sample_buffer, prg_byte(0xC040));
    EXPECT_EQ(apu.dmc.buffer_empty, 0);
    EXPECT_EQ(apu.dmc.current_address, 0xC041);
    EXPECT_EQ(apu.dmc.bytes_remaining, 16);
    EXPECT_EQ(apu_read_status(), 0x10);

    // Set again while bytes remain: no restart.
    write(0x4012, 0x02);
    write(0x4015, 0x10);
    EXPECT_EQ(apu.dmc.current_address, 0xC041);
    EXPECT_EQ(apu.dmc.bytes_remaining, 16);

    // Cleared: the sample stops; the buffered byte stays.
    write(0x4015, 0x00);
    EXPECT_EQ(apu.dmc.bytes_remaining, 0);
    EXPECT_EQ(apu_read_status(), 0);
    EXPECT_EQ(apu.dmc.buffer_empty, 0);

    // Set again after it stopped: restart from the new address.
    write(0x4015, 0x10);
    EXPECT_EQ(apu.dmc.sample_buffer, prg_byte(0xC080));
    EXPECT_EQ(apu.dmc.current_address, 0xC081);
}

TEST_F(Apu, DmcStartWithoutSampleLengthFetchesNothing) {
    write(0x4015, 0x10);  // sample_length is still 0 after reset
    EXPECT_EQ(apu.dmc.bytes_remaining, 0);
    EXPECT_EQ(apu.dmc.buffer_empty, 1);
}

TEST_F(Apu, DmcLoopRestartsAfterTheLastByte) {
    write(0x4012, 0x10);  // $C400
    write(0x4013, 0x00);  // 1 byte
    write(0x4010, 0x0F);
    write(0x4015, 0x10);
    EXPECT_EQ(apu.dmc.bytes_remaining, 0) << "one-shot: done after its only byte";
    EXPECT_EQ(apu_read_status(), 0);

    write(0x4010, 0x4F);  // loop
    write(0x4015, 0x10);
    EXPECT_EQ(apu.dmc.sample_buffer, prg_byte(0xC400));
    EXPECT_EQ(apu.dmc.current_address, 0xC400);
    EXPECT_EQ(apu.dmc.bytes_remaining, 1);
    EXPECT_EQ(apu_read_status(), 0x10);

    // A longer looping sample runs through its bytes first.
    write(0x4015, 0x00);
    write(0x4013, 0x01);  // 17 bytes
    write(0x4015, 0x10);
    EXPECT_EQ(apu.dmc.current_address, 0xC401);
    EXPECT_EQ(apu.dmc.bytes_remaining, 16);
}

TEST_F(Apu, DmcFetchAfterFFFFContinuesAt8000) {
    write(0x4010, 0x0F);  // 54 cycles per bit
    apu.dmc.current_address = 0xFFFF;
    apu.dmc.bytes_remaining = 3;
    apu.dmc.buffer_empty = 0;
    mix(2);  // 81 cycles: one output clock, which takes the buffer and fetches $FFFF
    EXPECT_EQ(apu.dmc.sample_buffer, prg_byte(0xFFFF));
    EXPECT_EQ(apu.dmc.current_address, 0x8000);
    EXPECT_EQ(apu.dmc.bytes_remaining, 2);
    EXPECT_EQ(apu.dmc.bits_remaining, 7);
    mix(11);  // eight more clocks: the next byte comes from $8000
    EXPECT_EQ(apu.dmc.sample_buffer, prg_byte(0x8000));
    EXPECT_EQ(apu.dmc.current_address, 0x8001);
}

TEST_F(Apu, DmcOutputMovesTheLevelByTwoPerBit) {
    struct Case {
        uint8_t sample_byte;
        uint8_t start_level;
        uint8_t end_level;
    };
    const Case cases[] = {
        {0xFF, 120, 126},  // stops rising above 125
        {0xFF, 119, 127},
        {0x00, 5, 1},      // stops falling below 2
        {0x55, 64, 64},    // alternating bits
        {0x0F, 64, 64},
        {0x03, 10, 2},     // +2 +2 then six times -2
    };
    for (const Case& c : cases) {
        reset_runtime_for_test();
        std::fill(writable_prg.begin(), writable_prg.end(), c.sample_byte);
        ASSERT_TRUE(mapper_init(writable_prg.data(), 2, 0, 0));
        write(0x4010, 0x0F);
        write(0x4011, c.start_level);
        write(0x4012, 0x00);  // $C000
        write(0x4013, 0x00);  // one byte
        write(0x4015, 0x10);
        mix(735);  // one byte lasts 432 cycles; then the unit is silenced and holds its level
        EXPECT_EQ(apu.dmc.level, c.end_level) << int(c.sample_byte) << " " << int(c.start_level);
        EXPECT_EQ(apu.dmc.silence, 1);
    }
}

// ---- Mixer --------------------------------------------------------------------------------

TEST_F(Apu, SilentChannelsGiveAZeroFrame) {
    write(0x4015, 0x0F);
    write(0x4000, 0xBF);
    write(0x4002, 0x80);
    write(0x4003, 0x00);  // period $80, length 10, but the channels below are off
    write(0x4015, 0x00);
    EXPECT_EQ(mix(735), std::vector<int16_t>(735, 0));
}

TEST_F(Apu, DmcLevelAloneGivesAConstantFrame) {
    write(0x4011, 64);
    EXPECT_EQ(mix(735), std::vector<int16_t>(735, 14050));
    EXPECT_EQ(apu.dmc.level, 64) << "an empty DMC keeps its level";
    write(0x4011, 0xFF);
    EXPECT_EQ(mix(735), std::vector<int16_t>(735, 27881));
}

TEST_F(Apu, MixSampleOfChosenStates) {
    struct Case {
        uint8_t pulse1, pulse2, triangle_step, noise, dmc;
        int16_t expected;
    };
    // triangle_step 255 leaves the triangle off; its sequence gives 15 at step 0, 0 at step 15
    // and 12 at step 28.
    const Case cases[] = {
        {15, 0, 255, 0, 0, 7392},  // 15 * 0.00752 * 65534
        {0, 0, 0, 0, 0, 8365},     // triangle 15
        {0, 0, 255, 15, 0, 4856},
        {0, 0, 255, 0, 1, 219},
        {8, 7, 28, 3, 20, 19446},  // pulses 15, triangle 12
        {15, 15, 0, 15, 127, 32767},  // about 55,900 before the clamp
        {0, 0, 15, 0, 0, 0},
    };
    for (const Case& c : cases) {
        reset_runtime_for_test();
        apu.pulse1 = ApuPulse{};
        apu.pulse1.enabled = 1;
        apu.pulse1.length = 1;
        apu.pulse1.period = 100;
        apu.pulse1.duty = 3;  // step 0 high
        apu.pulse1.constant = 1;
        apu.pulse1.volume = c.pulse1;
        apu.pulse1.id = 1;
        apu.pulse2 = apu.pulse1;
        apu.pulse2.id = 2;
        apu.pulse2.constant = 0;  // from the envelope
        apu.pulse2.env_decay = c.pulse2;
        if (c.triangle_step != 255) {
            apu.triangle.enabled = 1;
            apu.triangle.length = 1;
            apu.triangle.linear_counter = 1;
            apu.triangle.step = c.triangle_step;
        }
        apu.noise.enabled = 1;
        apu.noise.length = 1;
        apu.noise.shift_register = 2;  // bit 0 clear: audible
        apu.noise.constant = 1;
        apu.noise.volume = c.noise;
        apu.dmc.level = c.dmc;
        ApuChannelLevels levels{};
        EXPECT_EQ(apu_mix_sample(&levels), c.expected);
        EXPECT_EQ(apu_mix_sample(nullptr), c.expected);
        EXPECT_EQ(levels.pulse1, c.pulse1);
        EXPECT_EQ(levels.pulse2, c.pulse2);
        EXPECT_EQ(levels.noise, c.noise);
        EXPECT_EQ(levels.dmc, c.dmc);
    }
}

TEST_F(Apu, ChannelsSilencedByTheirGates) {
    // Triangle with its linear counter at 0 is silent, not the value at its step.
    apu.triangle.enabled = 1;
    apu.triangle.length = 5;
    apu.triangle.step = 0;
    apu.triangle.linear_counter = 0;
    // Noise is heard only while bit 0 of the shift register is clear.
    apu.noise.enabled = 1;
    apu.noise.length = 5;
    apu.noise.constant = 1;
    apu.noise.volume = 9;
    apu.noise.shift_register = 1;
    ApuChannelLevels levels{};
    EXPECT_EQ(apu_mix_sample(&levels), 0);
    EXPECT_EQ(levels.triangle, 0);
    EXPECT_EQ(levels.noise, 0);
    apu.triangle.linear_counter = 1;
    apu.noise.shift_register = 0x4000;
    apu_mix_sample(&levels);
    EXPECT_EQ(levels.triangle, 15);
    EXPECT_EQ(levels.noise, 9);
    apu.noise.length = 0;
    apu_mix_sample(&levels);
    EXPECT_EQ(levels.noise, 0);
}

TEST_F(Apu, NoiseShiftRegisterSequence) {
    // Period index 0 (4 cycles) clocks the register ten times in a sample of 40.58 cycles.
    struct Case {
        uint8_t reg400e;
        int32_t samples;
        uint16_t expected;
    };
    const Case cases[] = {
        {0x00, 1, 0x0020},  // from 1: the feedback bit enters at 14 and walks down
        {0x00, 2, 0x0600},
        {0x80, 1, 0x4020},  // mode 1 taps bit 6
        {0x0F, 100, 0x0001},  // 4,068 cycles: 100 samples are not enough
        {0x0F, 101, 0x4000},
    };
    for (const Case& c : cases) {
        reset_runtime_for_test();
        write(0x400E, c.reg400e);
        mix(c.samples);
        EXPECT_EQ(apu.noise.shift_register, c.expected) << std::hex << int(c.reg400e);
    }
}

TEST_F(Apu, SquareAndTriangleTimers) {
    // A square steps every 2 * (period + 1) cycles, the triangle every period + 1.
    write(0x4002, 19);
    write(0x4003, 0x00);  // 40 cycles per step
    write(0x400A, 39);
    write(0x400B, 0x00);  // 40 cycles per step
    mix(4);               // 162.3 cycles
    EXPECT_EQ(apu.pulse1.step, 4);
    EXPECT_EQ(apu.triangle.step, 4);
    EXPECT_NEAR(apu.pulse1.timer_accumulator, 162.3377f - 160.0f, 1e-3);

    write(0x4002, 0);
    write(0x4003, 0x00);  // period 0: 2 cycles per step, wraps through 8
    write(0x400A, 0);
    write(0x400B, 0x00);  // 1 cycle per step, wraps through 32
    mix(1);
    EXPECT_EQ(apu.pulse1.step, (0 + 21) % 8);
    EXPECT_EQ(apu.triangle.step, (4 + 42) % 32);
}

}  // namespace

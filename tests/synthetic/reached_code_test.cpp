// The game built from the synthetic image: the object code of bank 4 that calls or jumps to the
// fixed bank's $EE10, $F1DF and $F391, and the routine library's jump to $A440 with bank 4
// mapped, run the translations of those addresses instead of dispatch misses. The image lays
// each call on the path of the unit that the manifest names; the rest of its code is random or
// stated, so only that the translations run is checked here, not what they do. Where stated code
// chooses the call by a byte of the slot, the case sets that byte in the zeroed RAM.
//
// The test is linked with -Wl,--wrap for trace_enter, so that every label entered is seen, and
// for loop_poll, so that a call caught in a loop of random or stated code that its zeroed RAM
// never ends is cut off after a million passes instead of running for ever.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "dispatch.h"
#include "machine.h"
#include "mapper.h"
#include "ppu.h"
#include "trace.h"

// Translations of the synthetic game.
void func_9CAE_b4();
void func_92D6_b4();
void func_82D7_b4();
void func_8305_b4();
void func_834C_b4();

namespace {

std::vector<uint8_t> image;
std::set<std::string> entered;

// Thrown out of the translations when a call has looped long enough.
struct LoopCut {};
long loop_polls = 0;

}  // namespace

extern "C" void __real__Z9loop_pollv();
extern "C" void __wrap__Z9loop_pollv() {
    if (++loop_polls > 1'000'000) throw LoopCut{};
    __real__Z9loop_pollv();
}

namespace {

// A call of a translation, cut off if it loops.
void call_bounded(void (*translation)()) {
    loop_polls = 0;
    try {
        translation();
    } catch (const LoopCut&) {
    }
}

}  // namespace

extern "C" void __real__Z11trace_enterPKc(const char* label);
extern "C" void __wrap__Z11trace_enterPKc(const char* label) {
    entered.insert(label);
    __real__Z11trace_enterPKc(label);
}

namespace {

// Power-on state with the image's banks, bank 4 mapped, no frame interrupting the call.
void reset_with_bank(int32_t bank) {
    ASSERT_TRUE(mapper_init(image.data() + 16, int32_t((image.size() - 16) / 0x4000), 1, 0));
    runtime_reset();
    for (uint8_t& b : work_ram) b = 0;
    ppu.ctrl = 0;
    set_frame_timing(0, 0);
    trace_depth = 0;
    dispatch_miss_count = 0;
    miss_ring_next = miss_ring_count = 0;
    set_prg_bank(bank);
    entered.clear();
}

bool missed(uint16_t addr) {
    for (int i = 0; i < miss_ring_count; ++i)
        if (miss_ring[i].addr == addr) return true;
    return false;
}

// The image, read once; a test that cannot read it fails (rather than being skipped).
class ReachedCode : public testing::Test {
protected:
    void SetUp() override {
        if (image.empty()) {
            std::ifstream in(SYNTHETIC_ROM, std::ios::binary);
            image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        ASSERT_EQ(image.size(), 16u + 8 * 0x4000) << SYNTHETIC_ROM;
    }
};

TEST_F(ReachedCode, ObjectHandlersRunTheFixedBanksCodeTheyCall) {
    struct Case {
        const char* what;
        std::vector<void (*)()> callers;  // the unit's entries: the call lies on one's path
        const char* reached;
        uint16_t address;
        uint16_t slot_byte = 0;  // with its value, the byte of slot X set before each call (0: none)
        uint8_t value = 0;
    } cases[] = {
        {"type $16's tile test", {func_9CAE_b4}, "func_EE10", 0xEE10},
        {"type $28's handler", {func_92D6_b4}, "func_F1DF", 0xF1DF},
        // The draw entry jumps to $F391 for the slot's type ($034F,X) $57-$59 only.
        {"the shot handler of types $57-$59", {func_82D7_b4, func_8305_b4, func_834C_b4}, "func_F391", 0xF391,
         0x034F, 0x57},
    };
    for (const Case& c : cases) {
        bool reached = false;
        for (void (*caller)() : c.callers) {
            reset_with_bank(4);
            if (c.slot_byte) work_ram[(c.slot_byte + cpu.x) & 0x7FF] = c.value;
            call_bounded(caller);
            reached = reached || entered.count(c.reached) > 0;
            EXPECT_FALSE(missed(c.address)) << c.what;
        }
        EXPECT_TRUE(reached) << c.what << " does not run " << c.reached;
    }
}

// The library's jump to $A440 goes through the dispatcher with the caller's bank mapped.
TEST_F(ReachedCode, TheLibrarysJumpToA440RunsBankFoursCode) {
    reset_with_bank(4);
    EXPECT_EQ(dispatch_call(0xA440), 1);
    EXPECT_TRUE(entered.count("func_A440_b4"));
    EXPECT_FALSE(entered.count("func_A440_b1"));
    EXPECT_FALSE(missed(0xA440));
    reset_with_bank(1);
    EXPECT_EQ(dispatch_call(0xA440), 1);
    EXPECT_TRUE(entered.count("func_A440_b1"));
}

}  // namespace

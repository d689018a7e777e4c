// The dispatcher's choice of translation for every kind of entry, the cartridge-RAM library
// mapping, and the handling of misses under each policy.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dispatch.h"
#include "host_frame.h"
#include "machine.h"
#include "mapper.h"
#include "script.h"
#include "smoke.h"
#include "stand_ins.h"
#include "startup.h"

namespace {

// Eight PRG banks; bank b holds b + 1 at every byte except where a test plants code bytes.
class Dispatcher : public ::testing::Test {
protected:
    std::vector<uint8_t> prg = std::vector<uint8_t>(8 * 0x4000);
    std::string log_dir;

    void SetUp() override {
        reset_runtime_for_test();
        for (int b = 0; b < 8; ++b) std::memset(&prg[size_t(b) * 0x4000], b + 1, 0x4000);
        ASSERT_TRUE(mapper_init(prg.data(), 8, 1, 0));
        char pattern[] = "/tmp/dispatch_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        log_dir = pattern;
        std::snprintf(exe_dir_path, sizeof exe_dir_path, "%s/", log_dir.c_str());
    }

    void TearDown() override {
        std::remove((log_dir + "/dispatch_misses.log").c_str());
        rmdir(log_dir.c_str());
    }

    // Plants bytes at a CPU address of bank `bank` ($8000-$BFFF) or the fixed bank.
    void plant(int bank, uint16_t addr, std::vector<uint8_t> bytes) {
        size_t base = addr >= 0xC000 ? 7 * 0x4000 + (addr - 0xC000) : bank * 0x4000 + (addr - 0x8000);
        for (size_t i = 0; i < bytes.size(); ++i) prg[base + i] = bytes[i];
    }

    std::string miss_log() {
        std::ifstream in(log_dir + "/dispatch_misses.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Dispatches and returns what ran ("" for a miss) with the dispatcher's result.
    std::pair<std::string, int32_t> run(uint16_t addr, int32_t bank) {
        prg_bank = bank;
        stand_in_calls.clear();
        testing::internal::CaptureStdout();
        int32_t result = dispatch_call(addr);
        testing::internal::GetCapturedStdout();
        std::string ran;
        for (const auto& label : stand_in_calls) ran += (ran.empty() ? "" : " ") + label;
        return {ran, result};
    }
};

TEST_F(Dispatcher, EveryKindOfEntryAndBankValue) {
    struct Case {
        uint16_t addr;
        int32_t bank;
        const char* expected;  // "" for a miss
    } cases[] = {
        {0x8000, 1, "func_8000_b1"}, {0x8000, 2, "func_8000_b2"}, {0x8000, 4, "func_8000_b4"},
        {0x8000, 5, "func_8000_b5"}, {0x8000, 7, "func_C000"},    {0x8000, 0, ""},
        {0x8000, 3, ""},             {0x8000, 6, ""},             {0x8000, 9, ""},
        {0x8000, -1, ""},            {0x8001, 0, ""},             {0x8001, 7, ""},
        {0x8006, 0, "func_8006_b5"}, {0x8006, 5, "func_8006_b5"}, {0x8006, 7, "func_8006_b5"},
        {0x8006, 12, "func_8006_b5"},
        {0x8015, 0, "func_8015_b0"}, {0x8015, 6, "func_8015_b6"}, {0x8015, 7, ""},
        {0x8040, 3, "func_8040_b3"}, {0x8040, 7, "func_C040"},    {0x8040, 8, ""},
        {0xA90F, 1, "func_A90F_b1"}, {0xA90F, 2, "func_A90F_b2"}, {0xA90F, 7, "func_A90F_b7"},
        {0xA90F, 0, ""},             {0xA90F, 5, ""},
        {0xBFB3, 0, "func_BFB3_b7"}, {0xBFB3, 7, "func_BFB3_b7"},
        {0xBFF2, 0, "func_BFF2_b0"}, {0xBFF2, 7, "func_BFF2_b7"},
        {0xC000, 3, "func_C000"},    {0xC00A, 7, ""},             {0xFFF0, 2, "func_FFF0"},
        {0xFFF0, 7, "func_FFF0"},    {0x4000, 0, ""},             {0x0004, 1, ""},
        {0x6C8F, 1, ""},
    };
    for (const Case& c : cases) {
        auto [ran, result] = run(c.addr, c.bank);
        EXPECT_EQ(ran, c.expected) << std::hex << c.addr << " bank " << std::dec << c.bank;
        EXPECT_EQ(result, c.expected[0] ? 1 : 0) << std::hex << c.addr;
        EXPECT_EQ(prg_bank, c.bank) << "the dispatcher changes no state";
    }
}

TEST_F(Dispatcher, CartridgeRamRunsBankOneWithTheCallersBank) {
    int32_t bank_inside = -1;
    stand_in_actions["func_A500_b1"] = [&] { bank_inside = prg_bank; };
    auto [ran, result] = run(0x6C90, 4);
    EXPECT_EQ(ran, "func_A500_b1");
    EXPECT_EQ(result, 0);  // only the table's own translations count as 1
    EXPECT_EQ(bank_inside, 4);
    EXPECT_EQ(prg_bank, 4);
    EXPECT_EQ(dispatch_miss_count, 0);
    EXPECT_EQ(dispatch_ram_code(0x6C90), 1);
    EXPECT_EQ(dispatch_ram_code(0x6C8F), 0);
    EXPECT_EQ(dispatch_ram_code(0x8000), 0);
}

TEST_F(Dispatcher, LibraryCallsBackIntoTheCallersBank) {
    stand_in_actions["func_A500_b1"] = [] { dispatch_call(0x87C6); };
    EXPECT_EQ(run(0x6C90, 5).first, "func_A500_b1 func_87C6_b5");
    EXPECT_EQ(run(0x6C90, 4).first, "func_A500_b1 func_87C6_b4");
    EXPECT_EQ(run(0x6C90, 2).first, "func_A500_b1");  // bank 2 has no $87C6: its miss
    EXPECT_EQ(miss_unique_count, 1);
    EXPECT_EQ(miss_unique_addrs[0], 0x87C6);
}

TEST_F(Dispatcher, NestedLibraryCallsKeepTheBank) {
    stand_in_actions["func_A500_b1"] = [] { dispatch_call(0x6D00); };  // $A570 in bank 1
    int32_t bank_in_inner = -1;
    stand_in_actions["func_A570_b1"] = [&] { bank_in_inner = prg_bank; };
    EXPECT_EQ(run(0x6C90, 6).first, "func_A500_b1 func_A570_b1");
    EXPECT_EQ(bank_in_inner, 6);
    EXPECT_EQ(prg_bank, 6);
}

// Two translations that jump to each other through the dispatcher nest one native call per pass:
// $8006 and $87C6 of bank 5 here, for `passes` passes or (with -1) for ever.
void loop_two_translations(int passes) {
    static int passes_left;
    passes_left = passes;
    stand_in_actions["func_8006_b5"] = [] {
        if (passes_left < 0 || passes_left-- > 0) dispatch_call(0x87C6);
    };
    stand_in_actions["func_87C6_b5"] = [] { dispatch_call(0x8006); };
    prg_bank = 5;
}

// The run's stack limit for the child processes of the death tests that follow: they start
// the test program afresh, as a shell would start the game after `ulimit -s`.
class StackLimit {
public:
    explicit StackLimit(rlim_t soft) {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        getrlimit(RLIMIT_STACK, &saved_);
        struct rlimit limit = saved_;
        limit.rlim_cur = soft;
        set_ = setrlimit(RLIMIT_STACK, &limit) == 0;
    }
    ~StackLimit() {
        setrlimit(RLIMIT_STACK, &saved_);
        GTEST_FLAG_SET(death_test_style, style_);
    }
    bool set() const { return set_; }

private:
    std::string style_ = GTEST_FLAG_GET(death_test_style);
    struct rlimit saved_;
    bool set_ = false;
};

constexpr rlim_t KIB = 1024;
const char* const RUNAWAY_REPORT =
    "\\[Dispatch\\] NESTING: \\$(8006|87C6) \\(bank 5\\) not called: [0-9]+ dispatched calls in "
    "progress hold [0-9]+ bytes of native stack, and this thread may use [0-9]+ .*the run ends";

TEST_F(Dispatcher, ALoopThatEndsUnwindsAsDeepAsItWent) {
    loop_two_translations(50);
    EXPECT_EQ(dispatch_call(0x8006), 1);
    EXPECT_EQ(dispatch_nesting_max, 101);
    EXPECT_EQ(dispatch_nesting, 0);
    EXPECT_GT(dispatch_stack_deepest, 0u);
    EXPECT_EQ(prg_bank, 5);
}

// A game needs a few KiB of native stack: under a 1 MiB limit a loop of 200 passes runs to
// its end as it does under 8 MiB, and what the thread may use is the limit less the reserve.
TEST_F(Dispatcher, ALimitOfOneMebibyteRunsTheGameAsEightDo) {
    for (rlim_t limit : {1024 * KIB, 8192 * KIB}) {
        StackLimit stack_limit(limit);
        ASSERT_TRUE(stack_limit.set());
        EXPECT_EXIT(
            {
                loop_two_translations(200);
                dispatch_call(0x8006);
                DispatchStack stack = dispatch_stack_of_this_thread();
                size_t usable = stack.top - stack.floor + DISPATCH_STACK_RESERVE;
                bool limit_seen = usable <= limit && usable > limit - 64 * KIB;
                bool ran_to_end = dispatch_nesting_max == 401 && dispatch_nesting == 0;
                std::exit(ran_to_end && limit_seen ? 0 : 3);
            },
            testing::ExitedWithCode(0), "")
            << limit / KIB << " KiB";
    }
}

// The game run as the program runs it: on the main thread where its stack leaves the game
// enough room, otherwise on a thread with a stack of its own. A loop of 200 passes runs to its
// end under every limit. The child's status tells where it ran: 10 on the main thread, 11 on a
// thread of its own, 3 when the loop did not run to its end.
TEST_F(Dispatcher, UnderAnyStackLimitTheGameRunsToItsEnd) {
    const struct {
        rlim_t limit;
        int status;
    } cases[] = {
        {256 * KIB, 11}, {1024 * KIB, 10}, {8192 * KIB, 10}, {RLIM_INFINITY, 10},
    };
    for (const auto& c : cases) {
        std::string name = c.limit == RLIM_INFINITY ? "unlimited" : std::to_string(c.limit / KIB) + " KiB";
        StackLimit stack_limit(c.limit);
        if (!stack_limit.set()) {
            ADD_FAILURE() << "cannot set the stack limit to " << name;
            continue;
        }
        EXPECT_EXIT(
            {
                int status = run_on_adequate_stack(
                    [](void*) -> int {
                        loop_two_translations(200);
                        dispatch_call(0x8006);
                        if (dispatch_nesting_max != 401 || dispatch_nesting != 0) return 3;
                        return getpid() == gettid() ? 10 : 11;
                    },
                    nullptr);
                std::exit(status);
            },
            testing::ExitedWithCode(c.status), "")
            << name;
    }
}

// A loop that never ends is ended with a report and status 1 before the stack runs out, under
// a limit so small that the game runs on a thread of its own, a small limit, the usual one, and
// none at all (where the dispatcher bounds the stack itself rather than nesting until the memory
// is gone).
TEST_F(Dispatcher, ALoopThatNeverEndsEndsTheRunUnderAnyStackLimit) {
    for (rlim_t limit : {rlim_t(256 * KIB), rlim_t(1024 * KIB), rlim_t(8192 * KIB), RLIM_INFINITY}) {
        StackLimit stack_limit(limit);
        if (!stack_limit.set()) {
            ADD_FAILURE() << "cannot set the stack limit to " << limit;
            continue;
        }
        EXPECT_EXIT(
            {
                run_on_adequate_stack(
                    [](void*) -> int {
                        loop_two_translations(-1);
                        dispatch_call(0x8006);
                        return 0;
                    },
                    nullptr);
            },
            testing::ExitedWithCode(1), RUNAWAY_REPORT)
            << (limit == RLIM_INFINITY ? "unlimited" : std::to_string(limit / KIB) + " KiB");
    }
}

// A smoke run that meets such a loop writes no report that could pass for a clean run, and a
// scripted run that meets it fails, whatever the script would have ended with.
TEST_F(Dispatcher, ALoopThatNeverEndsFailsSmokeAndScriptedRuns) {
    std::string report = log_dir + "/report.json";
    for (bool smoke : {true, false}) {
        SCOPED_TRACE(smoke ? "smoke run" : "scripted run");
        EXPECT_EXIT(
            {
                if (smoke) {
                    smoke_frames = 10;
                    smoke_output = report.c_str();
                } else {
                    script_state.loaded = 1;
                    script_state.exit_code = 0;  // the script has just ended with EXIT 0
                }
                loop_two_translations(-1);
                dispatch_call(0x8006);
            },
            testing::ExitedWithCode(1), RUNAWAY_REPORT);
        EXPECT_FALSE(std::filesystem::exists(report));
    }
}

// A thread's own stack is measured as it is, whatever size it was made with. The stacks are
// our own memory: the C library may hand a thread a larger stack from its cache than was asked.
TEST_F(Dispatcher, AThreadsStackIsMeasuredAsItWasMade) {
    std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (size_t size : {size_t(512) << 10, size_t(4) << 20}) {
        struct Run {
            size_t size;
            DispatchStack stack;
            static void* body(void* self) {
                auto* run = static_cast<Run*>(self);
                run->stack = dispatch_stack_of_this_thread();
                return nullptr;
            }
            void start(void* (*body_of)(void*)) {
                void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                ASSERT_NE(memory, MAP_FAILED);
                pthread_attr_t attr;
                pthread_attr_init(&attr);
                pthread_attr_setstack(&attr, memory, size);
                pthread_t thread;
                if (pthread_create(&thread, &attr, body_of, this) == 0) pthread_join(thread, nullptr);
                pthread_attr_destroy(&attr);
                munmap(memory, size);
            }
        } run{size, {}};
        run.start(Run::body);
        EXPECT_LE(run.stack.top - run.stack.low, size);
        EXPECT_GT(run.stack.top - run.stack.low, size - 64 * 1024);
        EXPECT_EQ(run.stack.floor, run.stack.low + DISPATCH_STACK_RESERVE);

        // The loop that never ends, on that thread.
        EXPECT_EXIT(
            {
                loop_two_translations(-1);
                run.start([](void*) -> void* {
                    dispatch_call(0x8006);
                    return nullptr;
                });
            },
            testing::ExitedWithCode(1), RUNAWAY_REPORT)
            << size;
    }
    GTEST_FLAG_SET(death_test_style, style);
}

// A thread whose stack is too small for the game at all ends the run at its first dispatched
// call, and says so rather than blaming a loop of the game's: none is in progress.
TEST_F(Dispatcher, AThreadTooSmallForTheGameEndsTheRunSayingSo) {
    std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            loop_two_translations(0);  // one call that returns at once
            constexpr size_t size = size_t(128) << 10;
            void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            pthread_attr_t attr;
            pthread_attr_init(&attr);
            pthread_attr_setstack(&attr, memory, size);
            pthread_t thread;
            auto body = [](void*) -> void* {
                dispatch_call(0x8006);
                return nullptr;
            };
            if (memory == MAP_FAILED || pthread_create(&thread, &attr, body, nullptr) != 0) std::exit(4);
            pthread_join(thread, nullptr);
            std::exit(0);
        },
        testing::ExitedWithCode(1),
        "\\[Dispatch\\] STACK: \\$8006 \\(bank 5\\) not called: this thread's native stack of "
        "[0-9]+ bytes leaves the game 0 bytes beside the 262144 kept in reserve, fewer than the "
        "262144 it needs; the run ends");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST_F(Dispatcher, LastLibraryAddressMissesAsBankOne) {
    prg_bank = 3;
    testing::internal::CaptureStdout();
    EXPECT_EQ(dispatch_call(0x7FFF), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Dispatch] MISS: no func for $B86F bank=1 target=CODE"), std::string::npos)
        << out;
    EXPECT_EQ(prg_bank, 3);
    EXPECT_EQ(miss_ring[0].bank, 1);
    EXPECT_EQ(miss_log(), "extra_func 1 0xB86F  # target=CODE A=00 X=00 Y=00 call_site=$0000\n");
}

TEST_F(Dispatcher, MissClassification) {
    plant(3, 0x9000, {0x60, 1, 2, 3, 4, 5, 6, 7});
    plant(3, 0x9100, {0, 0, 0, 0, 0, 0, 0, 0});
    plant(3, 0x9200, {0, 0, 0, 0, 0, 0, 0, 0x60});
    plant(3, 0x9300, {0x60, 0, 0, 0, 0, 0, 0, 0});
    plant(7, 0xC00A, {0xA9, 0x00});
    struct Case {
        uint16_t addr;
        MissClass expected;
    } cases[] = {
        {0x9000, RTS_STUB}, {0x9100, ZERO_FILLED}, {0x9200, CODE}, {0x9300, RTS_STUB},
        {0xC00A, CODE},     {0x1C0E, ZERO_FILLED}, {0x0004, ZERO_FILLED}, {0x6C8F, ZERO_FILLED},
    };
    prg_bank = 3;
    for (const Case& c : cases) {
        EXPECT_EQ(classify_miss_target(c.addr), c.expected) << std::hex << c.addr;
    }
}

TEST_F(Dispatcher, MissLinesAndLog) {
    cpu.a = 0x12, cpu.x = 0x34, cpu.y = 0x56, cpu.s = 0xF0;
    work_ram[0x1F1] = 0xCD;  // the word on top of the stack: $ABCD
    work_ram[0x1F2] = 0xAB;
    host_frame = 77;
    prg_bank = 0;
    testing::internal::CaptureStdout();
    dispatch_call(0x8001);
    dispatch_call(0x8001);  // repeat with the same bank: no line
    prg_bank = 3;
    dispatch_call(0x8001);  // another bank: MISS again, but no second log line
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "[Dispatch] MISS: no func for $8001 bank=0 target=CODE A=12 X=34 Y=56 call_site=$ABCD\n"
              "[Dispatch] NEW miss logged: extra_func 0 0x8001 (frame 77) target=CODE\n"
              "[Dispatch] MISS: no func for $8001 bank=3 target=CODE A=12 X=34 Y=56 call_site=$ABCD\n");
    EXPECT_EQ(miss_log(), "extra_func 0 0x8001  # target=CODE A=12 X=34 Y=56 call_site=$ABCD\n");
    EXPECT_EQ(dispatch_miss_count, 3);
    EXPECT_EQ(miss_ring_count, 3);
}

TEST_F(Dispatcher, MissRecordFields) {
    cpu.a = 1, cpu.x = 2, cpu.y = 3, cpu.reserved = 4, cpu.s = 0xFE;
    work_ram[0x1FF] = 0x11;
    work_ram[0x100] = 0x22;  // the stack word wraps around the page
    plant(2, 0x9000, {9, 8, 7, 6, 5, 4, 3, 2});
    prg_bank = 2;
    testing::internal::CaptureStdout();
    dispatch_call(0x9000);
    testing::internal::GetCapturedStdout();
    const DispatchMissRecord& r = miss_ring[0];
    EXPECT_EQ(r.addr, 0x9000);
    EXPECT_EQ(r.bank, 2);
    EXPECT_EQ(r.regs, 0x04030201u);
    EXPECT_EQ(r.s, 0xFE);
    EXPECT_EQ(r.call_site, 0x2211);
    EXPECT_EQ(r.target_bytes[0], 9);
    EXPECT_EQ(r.target_bytes[7], 2);
    EXPECT_EQ(r.target_class, CODE);
    EXPECT_STREQ(r.func_label, "(none)");
    EXPECT_STREQ(r.caller_label, "(none)");
    EXPECT_EQ(r.stack_top[0], 0x11);
    EXPECT_EQ(r.stack_top[1], 0x22);
}

TEST_F(Dispatcher, UniqueListStopsAtTwelve) {
    testing::internal::CaptureStdout();
    for (int i = 0; i < 13; ++i) dispatch_call(uint16_t(0x8100 + i));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(miss_unique_count, 12);
    EXPECT_EQ(dispatch_miss_count, 13);
    EXPECT_NE(out.find("MISS: no func for $810C"), std::string::npos);
    EXPECT_EQ(out.find("extra_func 0 0x810C"), std::string::npos);
    std::string log = miss_log();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 12);
    EXPECT_EQ(log.find("0x810C"), std::string::npos);
    EXPECT_EQ(miss_ring_count, 13 > MISS_RING_SIZE ? MISS_RING_SIZE : 13);
}

TEST_F(Dispatcher, RingWrapsAtSixteen) {
    testing::internal::CaptureStdout();
    for (int i = 0; i < 18; ++i) dispatch_call(uint16_t(0x8100 + i));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(miss_ring_count, 16);
    EXPECT_EQ(miss_ring_next, 2);
    EXPECT_EQ(miss_ring[1].addr, 0x8111);
}

std::vector<std::string> trapped;

TEST_F(Dispatcher, TrapPolicyFormatsAndGoesOn) {
    trapped.clear();
    trap_hook_observer = [](const char* m) { trapped.emplace_back(m); };
    dispatch_miss_policy = POLICY_TRAP;
    work_ram[0x1FE] = 0x34;
    work_ram[0x1FF] = 0x12;
    cpu.s = 0xFD;
    testing::internal::CaptureStdout();
    EXPECT_EQ(dispatch_call(0x8001), 0);
    inline_dispatch_miss(0xE920, 21);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(trapped.size(), 2u);
    EXPECT_EQ(trapped[0], "dispatch miss at $8001 (bank=0, class=CODE, ctx=$1234)");
    EXPECT_EQ(trapped[1], "inline_dispatch miss at $E920 (bank=0, class=INLINE, ctx=$0015)");
}

TEST_F(Dispatcher, FatalPolicyReportsThenExits) {
    dispatch_miss_policy = POLICY_FATAL;
    host_frame = 5;
    EXPECT_EXIT(dispatch_call(0x8001), testing::ExitedWithCode(1),
                "\\[runtime\\] FATAL: dispatch miss at \\$8001 \\(bank=0, class=CODE, "
                "ctx=\\$0000, frame=5\\)\\. Policy=fatal\\.");
    EXPECT_EXIT(inline_dispatch_miss(0xFBB1, 40), testing::ExitedWithCode(1),
                "FATAL: inline_dispatch miss at \\$FBB1 \\(bank=0, class=INLINE, ctx=\\$0028");
}

TEST_F(Dispatcher, InlineMissRepeatsPrintOnce) {
    testing::internal::CaptureStdout();
    inline_dispatch_miss(0xE920, 21);
    inline_dispatch_miss(0xE920, 21);
    inline_dispatch_miss(0xE920, 22);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "[Dispatch] INLINE MISS @$E920 A=21 (0x15)\n"
              "[Dispatch] INLINE MISS @$E920 A=22 (0x16)\n");
    EXPECT_EQ(dispatch_miss_count, 3);
    EXPECT_EQ(miss_unique_count, 0);
    EXPECT_EQ(miss_ring_count, 0);
}

}  // namespace

// The translation scheme's edge cases, each on a hand-laid routine of the generated cartridge
// (see lay_edge_cases in stream_generator.cpp): the generated code must make exactly the calls
// listed here, and the reference interpreter must agree with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "differential_harness.h"

namespace {

using namespace differential;
using recording::EventKind;

constexpr int BUDGET = 2500;

Event miss_inline(uint16_t site, uint8_t a) { return Event{EventKind::InlineMiss, site, a, ""}; }
Event brk(uint16_t addr) { return Event{EventKind::Brk, addr, 0, ""}; }
Event txs_hook() { return Event{EventKind::Txs, 0, 0, ""}; }
Event jump_pointer(uint16_t addr, uint16_t value) { return Event{EventKind::JumpPointer, addr, value, ""}; }
Event pointer(uint8_t zp, uint16_t value) { return Event{EventKind::PointerRead, zp, value, ""}; }

// Runs the routine as generated code and interpreted; both must make the same calls. Returns
// the generated code's run.
RunRecord run_both(const std::string& label, const MachineState& start, int budget = BUDGET) {
    RunRecord translated = run_translated(label, start, budget);
    RunRecord reference = run_reference(label, start, budget);
    EXPECT_EQ(compare_runs(translated, reference), "") << label;
    return translated;
}

MachineState state_with(const std::function<void(MachineState&)>& setup) {
    MachineState s = zero_state();
    setup(s);
    return s;
}

struct Case {
    const char* name;
    const char* label;
    std::function<void(MachineState&)> setup;
    std::vector<Event> expected;
};

void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunRecord run = run_both(c.label, state_with(c.setup));
        EXPECT_EQ(run.events, c.expected);
    }
}

// ---- Charges of indexed reads, branches and jumps ---------------------------------------------

TEST(EdgeCases, ChargesOfPageCrossingsBranchesAndJumps) {
    run_cases({
        {"LDA $12F0,X crossing a page charges 4", "func_C000",
         [](MachineState& s) { s.cpu.x = 0x20; s.work_ram[0x310] = 0x5A; },
         {enter("func_C000"), charge(4), read(0x1310, 0x5A), charge(6), leave()}},
        {"a taken forward branch charges 2 in all", "func_C010", [](MachineState& s) { s.cpu.z = 1; },
         {enter("func_C010"), charge(2), charge(6), leave()}},
        {"a branch not taken charges 2", "func_C010", [](MachineState& s) { s.cpu.z = 0; },
         {enter("func_C010"), charge(2), charge(2), charge(2), charge(6), leave()}},
        {"a taken backward branch charges 2 + 2 and polls once", "func_C020", [](MachineState& s) { s.cpu.x = 2; },
         {enter("func_C020"), charge(2), charge(2), charge(2), poll(), charge(2), charge(2), charge(6), leave()}},
        {"JMP charges 3 and 2, backwards too, without a poll", "func_C030", [](MachineState&) {},
         {enter("func_C030"), charge(3), charge(2), charge(3), charge(2), charge(6), leave()}},
        {"JMP ($02FF) takes its high byte from $0200", "func_C040",
         [](MachineState& s) { s.work_ram[0x2FF] = 0xD0; s.work_ram[0x200] = 0xC0; s.work_ram[0x300] = 0x12; },
         {enter("func_C040"), charge(5), jump_pointer(0x02FF, 0xC0D0), read(0x02FF, 0xD0), read(0x0200, 0xC0),
          charge(2), dispatched(0xC0D0, 0), enter("func_C0D0"), charge(6), leave()}},
        {"BRK charges 7, reports its own address and ends the translation", "func_C0B0", [](MachineState&) {},
         {enter("func_C0B0"), charge(2), charge(7), brk(0xC0B2)}},
        {"a run of $FF bytes charges 7 per three bytes and touches nothing", "func_C090", [](MachineState&) {},
         {enter("func_C090"), charge(7), charge(7), charge(7), charge(7), charge(7), charge(7), charge(7), charge(7),
          charge(7), charge(7), charge(6), leave()}},
    });
}

TEST(EdgeCases, InstructionLimitStopsAfterTheChargeOfThe2048th) {
    RunRecord run = run_both("func_8000_b6", zero_state());
    ASSERT_FALSE(run.budget_spent);
    std::vector<Event> expected = {enter("func_8000_b6")};
    expected.insert(expected.end(), 2048, charge(7));
    EXPECT_EQ(run.events, expected);
}

// A long straight stream whose 2,048th instruction is a JSR: charged, not made. From random
// states, runs that do not take the branch 7 instructions before the limit end with that
// charge; runs that take it leave the span through the dispatcher, its target lying past the
// limit.
TEST(EdgeCases, InstructionLimitCutsAStreamAfterTheChargeOfItsJsr) {
    int reached = 0, left = 0;
    for (uint64_t seed = 1; seed <= 32; ++seed) {
        RunRecord run = run_both("func_A000_b6", random_state(seed));
        ASSERT_FALSE(run.events.empty());
        EXPECT_FALSE(run.budget_spent);
        EXPECT_EQ(std::count(run.events.begin(), run.events.end(), enter("func_A000_b6")), 1);
        const Event& last = run.events.back();
        if (last == charge(6)) ++reached;
        if (last.kind == EventKind::Dispatch && last.first > 0xA000 && last.first < 0xC000) ++left;
    }
    EXPECT_GT(reached, 0);
    EXPECT_GT(left, 0);
    EXPECT_EQ(reached + left, 32);
}

TEST(EdgeCases, IdleLoopChargesThreeOnceThenTwoForEver) {
    RunRecord loop = run_both("func_E45B", zero_state(), 50);
    EXPECT_TRUE(loop.budget_spent);
    std::vector<Event> expected = {enter("func_E45B"), charge(3)};
    expected.insert(expected.end(), 49, charge(2));
    EXPECT_EQ(loop.events, expected);

    // A translation that runs into $E45B charges 3 and 2 and calls func_E45B.
    RunRecord boot = run_both("func_E440", zero_state(), 35);
    std::vector<Event> boot_expected = {enter("func_E440"), charge(2)};
    boot_expected.insert(boot_expected.end(), 25, charge(2));
    boot_expected.insert(boot_expected.end(), {charge(3), charge(2), enter("func_E45B"), charge(3)});
    boot_expected.insert(boot_expected.end(), 35 - 29, charge(2));
    EXPECT_EQ(boot.events, boot_expected);
}

// ---- The inline table-jump switch ---------------------------------------------------------------

TEST(EdgeCases, TableJumpAtE920) {
    MachineState start = state_with([](MachineState& s) {
        s.cpu.a = 19;
        s.cpu.x = 0x77;
        s.cpu.v = 1;
        s.cpu.c = 1;
        s.cpu.z = 1;
    });
    RunRecord run = run_both("func_E920", start);
    EXPECT_EQ(run.events, (std::vector<Event>{enter("func_E920"), charge(6), write(0x00, 0x22), write(0x01, 0xE9),
                                              write(0x02, 0xCB), write(0x03, 0xE9), charge(43), enter("func_E9CB"),
                                              charge(3), write(0x40, 0x77), charge(6), leave()}));
    EXPECT_EQ(run.final.cpu.a, 0xE9);
    EXPECT_EQ(run.final.cpu.y, 0x28);
    EXPECT_EQ(run.final.cpu.x, 0x77);
    EXPECT_EQ(run.final.cpu.c, 0);
    EXPECT_EQ(run.final.cpu.z, 0);
    EXPECT_EQ(run.final.cpu.n, 1);
    EXPECT_EQ(run.final.cpu.v, 1);
    EXPECT_EQ(run.final.cpu.s, 0xFF);

    start.cpu.a = 21;
    RunRecord missed = run_both("func_E920", start);
    EXPECT_EQ(missed.events, (std::vector<Event>{enter("func_E920"), charge(6), miss_inline(0xE920, 21)}));
    EXPECT_EQ(missed.final.cpu.a, 21);
}

// The charge of a case: 43, plus one for each of its two table reads that lies on a later page
// than the return address.
int case_charge(const std::string& label, int k) {
    RunRecord run = run_both(label, state_with([k](MachineState& s) { s.cpu.a = uint8_t(k); }));
    if (run.events.size() < 7 || run.events[6].kind != EventKind::Charge) return -1;
    return int(run.events[6].first);
}

TEST(EdgeCases, TableJumpChargesByThePagesOfItsReads) {
    for (int k = 0; k < 40; ++k) EXPECT_EQ(case_charge("func_FBB1", k), k < 38 ? 43 : 45) << "case " << k;
    RunRecord missed = run_both("func_FBB1", state_with([](MachineState& s) { s.cpu.a = 40; }));
    EXPECT_EQ(missed.events.back(), miss_inline(0xFBB1, 40));
    // Return address $C1FC: the words of case 1 sit at $C1FF and $C200.
    EXPECT_EQ(case_charge("func_C1FA", 0), 43);
    EXPECT_EQ(case_charge("func_C1FA", 1), 44);
    EXPECT_EQ(case_charge("func_C1FA", 2), 45);
}

TEST(EdgeCases, TableJumpAfterABankSwitchCallsThatBanksTranslations) {
    auto with_case = [](uint8_t k) { return state_with([k](MachineState& s) { s.work_ram[0x10] = k; }); };
    std::vector<Event> head = {enter("func_C0E0"), charge(2), charge(6), enter("func_FFAC"), charge(4),
                               write(0xE000, 3), charge(6), leave(), charge(3)};
    RunRecord direct = run_both("func_C0E0", with_case(1));
    std::vector<Event> expected = head;
    expected.insert(expected.end(), {read(0x10, 1), charge(6), write(0x00, 0xE9), write(0x01, 0xC0), write(0x02, 0x18),
                                     write(0x03, 0xB0), charge(43), enter("func_B018_b3"), charge(5), read(0x42, 0),
                                     write(0x42, 1), charge(6), leave()});
    EXPECT_EQ(direct.events, expected);
    // Bank 3 has no translation at $B020: that case goes through the dispatcher (a miss).
    RunRecord dispatched_case = run_both("func_C0E0", with_case(2));
    ASSERT_FALSE(dispatched_case.events.empty());
    EXPECT_EQ(dispatched_case.events.back(), dispatched(0xB020, 3));

    // A second switch to a bank the code does not show (LDA $10) after the LDA #3: the case
    // into $8000-$BFFF is dispatched and reaches the translation of the bank really mapped.
    RunRecord unknown = run_both("func_C100", state_with([](MachineState& s) { s.work_ram[0x10] = 2; }));
    ASSERT_GE(unknown.events.size(), 5u);
    std::vector<Event> tail(unknown.events.end() - 5, unknown.events.end());
    EXPECT_EQ(tail, (std::vector<Event>{charge(43), dispatched(0xB010, 2), enter("func_B010_b2"), charge(6), leave()}));
}

// ---- Direct and dispatched calls ------------------------------------------------------------------

TEST(EdgeCases, CallsGoDirectOrThroughTheDispatcherByTheirSite) {
    auto bank = [](int b) { return state_with([b](MachineState& s) { s.prg_bank = b; }); };
    // Fixed bank: fixed-bank targets direct, $8000-$BFFF and untranslated targets dispatched.
    EXPECT_EQ(run_both("func_C0C0", bank(3)).events,
              (std::vector<Event>{enter("func_C0C0"), charge(6), enter("func_C0D0"), charge(6), leave(), charge(6),
                                  dispatched(0xB010, 3), enter("func_B010_b3"), charge(5), read(0x41, 0),
                                  write(0x41, 1), charge(6), leave(), charge(6), dispatched(0xC0D8, 3), charge(6),
                                  leave()}));
    // Bank 2: its own translation direct, another bank's through the dispatcher, and after
    // LDA #3, JSR $FFAC every call into $8000-$BFFF through the dispatcher.
    EXPECT_EQ(run_both("func_B000_b2", bank(2)).events,
              (std::vector<Event>{enter("func_B000_b2"), charge(6), enter("func_B010_b2"), charge(6), leave(),
                                  charge(6), dispatched(0xB018, 2), enter("func_B018_b3"), charge(5), read(0x42, 0),
                                  write(0x42, 1), charge(6), leave(), charge(2), charge(6), enter("func_FFAC"),
                                  charge(4), write(0xE000, 3), charge(6), leave(), charge(6), dispatched(0xB010, 3),
                                  enter("func_B010_b3"), charge(5), read(0x41, 0), write(0x41, 1), charge(6), leave(),
                                  charge(6), leave()}));
    // Bank 1's library stretch: its call into $8000-$BFFF is dispatched although bank 1 has the
    // translation; its call into the fixed bank is direct.
    EXPECT_EQ(run_both("func_B800_b1", bank(4)).events,
              (std::vector<Event>{enter("func_B800_b1"), charge(6), dispatched(0xB810, 4), enter("func_B810_b1"),
                                  charge(6), leave(), charge(6), enter("func_C0D0"), charge(6), leave(), charge(6),
                                  leave()}));
}

// A JMP or branch of a switchable bank's code into the fixed bank leaves the translation: it does
// not run the fixed bank's bytes as its own.
TEST(EdgeCases, JumpsAndBranchesIntoTheFixedBankLeaveTheBanksCode) {
    run_cases({
        {"a JMP to an address without a translation: 3 and 2 cycles, then the dispatcher", "func_BFE0_b5",
         [](MachineState& s) { s.prg_bank = 5; },
         {enter("func_BFE0_b5"), charge(3), charge(2), dispatched(0xC0D8, 5)}},
        {"a taken branch: the dispatcher", "func_BFF0_b5", [](MachineState& s) { s.prg_bank = 5; s.cpu.z = 1; },
         {enter("func_BFF0_b5"), charge(2), dispatched(0xC003, 5)}},
        {"the branch not taken", "func_BFF0_b5", [](MachineState& s) { s.prg_bank = 5; },
         {enter("func_BFF0_b5"), charge(2), charge(6), leave()}},
    });
}

// ---- Stack, status byte and RTI ------------------------------------------------------------------

TEST(EdgeCases, StatusByteOnTheStack) {
    RunRecord php = run_both("func_C050", zero_state());
    EXPECT_EQ(php.final.work_ram[0x1FF], 0x30);
    EXPECT_EQ(php.final.cpu.s, 0xFE);

    RunRecord plp = run_both("func_C058", state_with([](MachineState& s) {
        s.cpu.s = 0xFE;
        s.work_ram[0x1FF] = 0xFF;
    }));
    const CpuState& c = plp.final.cpu;
    EXPECT_EQ((std::vector<int>{c.n, c.v, c.d, c.i, c.z, c.c}), (std::vector<int>{1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(c.s, 0xFF);
}

TEST(EdgeCases, RtiPullsStatusAndAddressWithStackWrap) {
    struct RtiCase {
        uint8_t s, final_s;
        uint16_t p_at, low_at, high_at;
    } cases[] = {{0xFC, 0xFF, 0x1FD, 0x1FE, 0x1FF}, {0xFE, 0x01, 0x1FF, 0x100, 0x101}};
    for (const RtiCase& rc : cases) {
        RunRecord run = run_both("func_C060", state_with([&](MachineState& s) {
            s.cpu.s = rc.s;
            s.work_ram[rc.p_at] = 0xC3;  // n, v, z, c
            s.work_ram[rc.low_at] = 0x34;
            s.work_ram[rc.high_at] = 0x12;
        }));
        EXPECT_EQ(run.events, (std::vector<Event>{enter("func_C060"), charge(6), leave()}));
        EXPECT_EQ(run.final.cpu.s, rc.final_s);
        EXPECT_EQ(run.final.rti_resume_pc, 0x1234);
        const CpuState& c = run.final.cpu;
        EXPECT_EQ((std::vector<int>{c.n, c.v, c.d, c.i, c.z, c.c}), (std::vector<int>{1, 1, 0, 0, 1, 1}));
    }
}

TEST(EdgeCases, IndirectIndexedPointerWrapsInPageZero) {
    RunRecord run = run_both("func_C068", state_with([](MachineState& s) {
        s.cpu.y = 5;
        s.work_ram[0xFF] = 0x34;
        s.work_ram[0x00] = 0x02;
        s.work_ram[0x100] = 0x07;  // what a pointer fetch that left page 0 would use
        s.work_ram[0x239] = 0x77;
    }));
    EXPECT_EQ(run.events, (std::vector<Event>{enter("func_C068"), charge(5), pointer(0xFF, 0x0234), read(0x0239, 0x77),
                                              charge(6), leave()}));
    EXPECT_EQ(run.final.cpu.a, 0x77);
}

// ---- Arithmetic ------------------------------------------------------------------------------------

TEST(EdgeCases, AdcAndSbcOverflowWithoutDecimalMode) {
    struct ArithmeticCase {
        const char* label;
        uint8_t d;
    } cases[] = {{"func_C070", 0}, {"func_C078", 0}, {"func_C080", 1}};
    for (const ArithmeticCase& ac : cases) {
        RunRecord run = run_both(ac.label, zero_state());
        const CpuState& c = run.final.cpu;
        EXPECT_EQ(c.a, 0xA0) << ac.label;
        EXPECT_EQ((std::vector<int>{c.n, c.v, c.z, c.c, c.d}), (std::vector<int>{1, 1, 0, 0, ac.d})) << ac.label;
    }
}

// ---- The reset code's TXS and shared bodies -----------------------------------------------------

TEST(EdgeCases, TxsHookOnlyAtTheResetCodesStackSetUp) {
    // LDA #0, STA $2000, LDX #$FF, TXS and its hook, RTS; the stub adds a trace_return of its
    // own after the body's.
    std::vector<Event> tail = {charge(2), charge(4), write(0x2000, 0), charge(2), charge(2), txs_hook(), charge(6),
                               leave(), leave()};
    std::vector<Event> from_sei = {enter("func_FF50"), charge(2), charge(2)};  // SEI, CLD
    std::vector<Event> from_cld = {enter("func_FF51"), charge(2)};             // CLD
    from_sei.insert(from_sei.end(), tail.begin(), tail.end());
    from_cld.insert(from_cld.end(), tail.begin(), tail.end());
    EXPECT_EQ(run_both("func_FF50", zero_state()).events, from_sei);
    EXPECT_EQ(run_both("func_FF51", zero_state()).events, from_cld);
    RunRecord banked = run_both("func_BF50_b2", zero_state());
    EXPECT_EQ(std::count(banked.events.begin(), banked.events.end(), txs_hook()), 1);
    RunRecord elsewhere = run_both("func_C0F0", zero_state());
    EXPECT_EQ(elsewhere.events, (std::vector<Event>{enter("func_C0F0"), charge(2), charge(2), charge(6), leave()}));
    EXPECT_EQ(elsewhere.final.cpu.s, 0x10);
}


// ---- The manifest's constructs (see lay_constructs in stream_generator.cpp) -------------------

TEST(EdgeCases, SplitPartsRunTheOwnersCodeWithoutALabelOfTheirOwn) {
    run_cases({
        {"the owner calls the part where its code reaches the start", "func_E600",
         [](MachineState& s) { s.work_ram[0x10] = 1; },
         {enter("func_E600"), charge(3), read(0x10, 1), charge(2), charge(2), charge(2), charge(6), leave()}},
        {"the branch's own path stays in the owner", "func_E600", [](MachineState&) {},
         {enter("func_E600"), charge(3), read(0x10, 0), charge(2), charge(2), charge(6), leave()}},
        {"a JSR that a record sends to the part", "func_E610", [](MachineState&) {},
         {enter("func_E610"), charge(6), charge(2), charge(6), leave(), charge(6), leave()}},
        {"an entry that holds the part's code in line", "func_E604", [](MachineState&) {},
         {enter("func_E604"), charge(2), charge(2), charge(6), leave()}},
    });
}

TEST(EdgeCases, RoutinesInLineTraceAsTheirRecordsSay) {
    std::vector<Event> routine = {enter("func_E620"), charge(4), read(0x0522, 0), charge(2), charge(2), charge(6),
                                  leave(), leave()};
    auto with = [](std::vector<Event> head, const std::vector<Event>& middle, std::vector<Event> tail) {
        head.insert(head.end(), middle.begin(), middle.end());
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    std::vector<Event> unlabelled(routine.begin() + 1, routine.end());
    run_cases({
        {"every JSR to the routine runs a copy behind its label; its RTS returns twice", "func_E630",
         [](MachineState&) {}, with({enter("func_E630"), charge(6)}, routine, {charge(2), charge(6), leave()})},
        {"its exit branch leaves the copy through the dispatcher and the caller goes on", "func_E630",
         [](MachineState& s) { s.work_ram[0x0522] = 7; },
         {enter("func_E630"), charge(6), enter("func_E620"), charge(4), read(0x0522, 7), charge(2),
          dispatched(0xE61A, 0), charge(2), charge(6), leave()}},
        {"a copy without the label", "func_E638", [](MachineState&) {},
         with({enter("func_E638"), charge(6)}, unlabelled, {charge(6), leave()})},
        {"a JMP in line: 3 and 2 cycles, the copy, and the translation ends", "func_E640", [](MachineState&) {},
         with({enter("func_E640"), charge(3), charge(2)}, routine, {})},
        {"a copy in a copy", "func_E650", [](MachineState&) {},
         with({enter("func_E650"), charge(6), charge(6)}, routine, {charge(2), charge(6), leave(), charge(6), leave()})},
        {"a case in line", "func_E658", [](MachineState&) {},
         with({enter("func_E658"), charge(6), write(0x00, 0x5A), write(0x01, 0xE6), write(0x02, 0x20), write(0x03, 0xE6),
               charge(43)},
              unlabelled, {})},
        {"a case into a body behind its label", "func_E658", [](MachineState& s) { s.cpu.a = 1; },
         {enter("func_E658"), charge(6), write(0x00, 0x5A), write(0x01, 0xE6), write(0x02, 0x60), write(0x03, 0xE6),
          charge(43), enter("func_E660"), charge(2), charge(2), charge(6), leave()}},
        {"a JSR into a body without a stub of its own", "func_E668", [](MachineState&) {},
         {enter("func_E668"), charge(6), charge(2), charge(6), leave(), charge(6), leave()}},
        {"a rule for one translation, at its JSR and its JMP", "func_E720", [](MachineState&) {},
         {enter("func_E720"), charge(6), enter("func_E718"), charge(2), charge(6), leave(), charge(3), charge(2),
          enter("func_E718"), charge(2), charge(6), leave()}},
        {"and not in another translation", "func_E728", [](MachineState&) {},
         {enter("func_E728"), charge(6), enter("func_E718"), charge(2), charge(6), leave(), charge(6), leave()}},
        {"a call record by its target", "func_E750", [](MachineState&) {},
         {enter("func_E750"), charge(6), dispatched(0xE718, 0), enter("func_E718"), charge(2), charge(6), leave(),
          charge(6), leave()}},
        {"a body's JMPs to its entries: a stub, the body behind a label, the body alone", "func_E740",
         [](MachineState&) {},
         {enter("func_E740"), charge(2), charge(3), charge(2), enter("func_E744"), charge(2), charge(3), charge(2),
          enter("func_E748"), charge(2), charge(3), charge(2), charge(6), leave(), leave(), leave(), leave(), leave()}},
        {"a call record sends a JSR to the dispatcher", "func_E6A0", [](MachineState&) {},
         {enter("func_E6A0"), charge(6), dispatched(0xE620, 0), enter("func_E620"), charge(4), read(0x0522, 0),
          charge(2), charge(2), charge(6), leave(), leave(), charge(6), leave()}},
    });
}

TEST(EdgeCases, RecordsOfOnePlace) {
    run_cases({
        {"a stretch that ends returns without trace_return", "func_E690", [](MachineState&) {},
         {enter("func_E690"), charge(2), charge(2)}},
        {"a branch a record leaves through the dispatcher, though its target is in the span", "func_E698",
         [](MachineState& s) { s.cpu.z = 1; }, {enter("func_E698"), charge(2), dispatched(0xE69B, 0)}},
        {"a branch that leaves by a direct tail call", "func_E760", [](MachineState&) {},
         {enter("func_E760"), charge(2), enter("func_E768"), charge(2), charge(6), leave()}},
        {"an RTS that returns through the stack to the pulled address + 1", "func_E770",
         [](MachineState& s) { s.cpu.s = 0xFD; s.work_ram[0x1FE] = 0x67; s.work_ram[0x1FF] = 0xE7; },
         {enter("func_E770"), dispatched(0xE768, 0), enter("func_E768"), charge(2), charge(6), leave()}},
        {"a case rule of one translation goes first there", "func_E778", [](MachineState&) {},
         {enter("func_E778"), charge(2), charge(2), charge(2), charge(6), write(0x00, 0x7E), write(0x01, 0xE7),
          write(0x02, 0x18), write(0x03, 0xE7), charge(43), enter("func_E718"), charge(2), charge(6), leave()}},
        {"and elsewhere the case calls the routine", "func_E77C", [](MachineState&) {},
         {enter("func_E77C"), charge(6), write(0x00, 0x7E), write(0x01, 0xE7), write(0x02, 0x18), write(0x03, 0xE7),
          charge(43), enter("func_E718"), charge(2), charge(6), leave()}},
        {"a library branch runs bank 1's translation whatever bank is mapped", "func_B840_b1",
         [](MachineState& s) { s.cpu.z = 1; s.prg_bank = 3; },
         {enter("func_B840_b1"), charge(2), enter("func_B850_b1"), charge(2), charge(6), leave()}},
        {"a pinned KIL charges two cycles and goes on", "func_E6A8", [](MachineState&) {},
         {enter("func_E6A8"), charge(2), charge(2), charge(6), leave()}},
        {"a unit's table jump, its third case past the words", "func_E670",
         [](MachineState& s) { s.work_ram[0x10] = 2; },
         {enter("func_E670"), charge(3), read(0x10, 2), charge(6), write(0x00, 0x74), write(0x01, 0xE6),
          write(0x02, 0x60), write(0x03, 0x00), charge(43), dispatched(0x0060, 0)}},
        {"a case into a bank through the dispatcher although the code maps the bank", "func_E680",
         [](MachineState&) {},
         {enter("func_E680"), charge(2), charge(6), enter("func_FFAC"), charge(4), write(0xE000, 5), charge(6), leave(),
          charge(2), charge(6), write(0x00, 0x89), write(0x01, 0xE6), write(0x02, 0x00), write(0x03, 0x8C), charge(43),
          dispatched(0x8C00, 5), enter("func_8C00_b5"), charge(5), read(0x41, 0), write(0x41, 1), charge(6), leave()}},
    });
}

// body_E7A0: LDY #1; LDX #1; DEX ($E7A4); BPL $E7A4 ($E7A5); DEY; BPL $E7A2; BCC $E7B0; CLC ($E7AC);
// JMP $E7AA; RTS. Each case decodes from its own entry: a target below it is no code of the case,
// so a taken branch there is a dispatched tail call with no further charge, and the JMP there is
// charged 3 and 2 and then dispatched; a target at or above the entry loops in place.
TEST(EdgeCases, BodyCasesLeaveByTransfersBelowTheirOwnEntry) {
    std::vector<Event> inner_loop = {charge(2), charge(2), charge(2), poll(), charge(2), charge(2)};  // DEX; BPL back; DEX; BPL
    std::vector<Event> lowest = {enter("func_E7A0"), charge(2), charge(2)};
    for (int pass = 0; pass < 2; ++pass) {
        lowest.insert(lowest.end(), inner_loop.begin(), inner_loop.end());
        lowest.insert(lowest.end(), {charge(2), charge(2)});  // DEY; BPL $E7A2
        if (pass == 0) lowest.insert(lowest.end(), {charge(2), poll(), charge(2)});  // taken back: LDX #1
    }
    lowest.insert(lowest.end(), {charge(2), charge(2), charge(3), charge(2), charge(2), charge(6), leave(), leave()});
    run_cases({
        {"the lowest case holds both loops and the JMP in place", "func_E7A0", [](MachineState& s) { s.cpu.c = 1; },
         lowest},
        {"a branch to the case's own entry loops; the one below it leaves through the dispatcher", "func_E7A4",
         [](MachineState& s) { s.cpu.x = 1; s.cpu.y = 1; },
         {enter("func_E7A4"), charge(2), charge(2), charge(2), poll(), charge(2), charge(2), charge(2), charge(2),
          dispatched(0xE7A2, 0), leave()}},
        {"a branch below the entry to another stub runs that stub's case", "func_E7A5", [](MachineState&) {},
         {enter("func_E7A5"), charge(2), dispatched(0xE7A4, 0), enter("func_E7A4"), charge(2), charge(2), charge(2),
          charge(2), charge(2), charge(6), leave(), leave(), leave()}},
        {"a JMP below the entry charges 3 and 2 and leaves through the dispatcher", "func_E7AC",
         [](MachineState&) {}, {enter("func_E7AC"), charge(2), charge(3), charge(2), dispatched(0xE7AA, 0), leave()}},
    });
}

// body_E7C0: CLC; LDY #1; LDX #2; DEX ($E7C5); BEQ $E7CB ($E7C6); NOP ($E7C8); BNE $E7C5 (a record
// holds it); DEY ($E7CB); BMI $E7D1; JMP $E7C6 (a record holds it in place); BCS $E7C0; RTS. A
// transfer below a case's own entry stays in the body where a record names it, as in the lowest
// case; one that no record names, to code the case does not come to by such a record, leaves.
TEST(EdgeCases, BodyCasesKeepTheTransfersRecordsName) {
    // CLC; LDY #1; LDX #2; DEX; BEQ; NOP; BNE back; DEX; BEQ taken; DEY (0); BMI; JMP $E7C6 in place;
    // BEQ taken; DEY ($FF); BMI taken; BCS not taken; RTS
    std::vector<Event> lowest = {enter("func_E7C0"), charge(2), charge(2), charge(2), charge(2), charge(2),
                                 charge(2), charge(2), charge(2), poll(), charge(2), charge(2), charge(2),
                                 charge(2), charge(3), charge(2), charge(2), charge(2), charge(2), charge(2),
                                 charge(6), leave(), leave()};
    // NOP; BNE back; DEX; BEQ taken; DEY ($FF); BMI taken; BCS taken
    std::vector<Event> leaves = {enter("func_E7C8"), charge(2), charge(2), charge(2), poll(), charge(2), charge(2),
                                 charge(2), charge(2), charge(2), dispatched(0xE7C0, 0)};
    leaves.insert(leaves.end(), lowest.begin(), lowest.end());
    leaves.push_back(leave());
    run_cases({
        {"the lowest case holds every transfer in place", "func_E7C0", [](MachineState&) {}, lowest},
        {"a named branch below the entry loops in place; the BCS to $E7C0 leaves through the dispatcher",
         "func_E7C8", [](MachineState& s) { s.cpu.x = 1; s.cpu.c = 1; }, leaves},
        // DEY (1); BMI; JMP in place; BEQ; NOP; BNE back; DEX; BEQ taken; DEY (0); BMI; JMP in place;
        // BEQ taken; DEY ($FF); BMI taken; BCS; RTS
        {"a named JMP below the entry charges 3 and 2 and goes on in place, and so does the named branch",
         "func_E7CB", [](MachineState& s) { s.cpu.x = 1; s.cpu.y = 2; },
         {enter("func_E7CB"), charge(2), charge(2), charge(3), charge(2), charge(2), charge(2), charge(2), charge(2),
          poll(), charge(2), charge(2), charge(2), charge(2), charge(3), charge(2), charge(2), charge(2), charge(2),
          charge(2), charge(6), leave(), leave()}},
    });
}

// func_E7E0: INY; DEX ($E7E1); BNE $E7E7; JMP $E7E8 (func_E7E8 in line); NOP; DEY ($E7E8); BNE
// $E7E1; RTS. The unit's own branch back to $E7E1 loops; in the copy a record of func_E7E8, before
// the unit's record that holds it, sends it through the dispatcher.
TEST(EdgeCases, ARecordOfTheRoutineInLineComesBeforeTheUnits) {
    run_cases({
        {"the copy's branch back leaves through the dispatcher", "func_E7E0",
         [](MachineState& s) { s.cpu.x = 1; s.cpu.y = 1; },
         {enter("func_E7E0"), charge(2), charge(2), charge(2), charge(3), charge(2), enter("func_E7E8"), charge(2),
          charge(2), dispatched(0xE7E1, 0)}},
        {"the copy's RTS ends the unit", "func_E7E0", [](MachineState& s) { s.cpu.x = 1; },
         {enter("func_E7E0"), charge(2), charge(2), charge(2), charge(3), charge(2), enter("func_E7E8"), charge(2),
          charge(2), charge(6), leave()}},
        {"the unit's own branch back loops in place", "func_E7E0", [](MachineState& s) { s.cpu.x = 2; s.cpu.y = 1; },
         {enter("func_E7E0"), charge(2), charge(2), charge(2), charge(2), charge(2), charge(2), charge(2), poll(),
          charge(2), charge(2), charge(3), charge(2), enter("func_E7E8"), charge(2), charge(2), charge(6), leave()}},
    });
}

TEST(EdgeCases, DecodeFamilies) {
    run_cases({
        {"linear: a branch into an operand leaves", "func_E6B0", [](MachineState&) {},
         {enter("func_E6B0"), charge(2), dispatched(0xE6B3, 0)}},
        {"linear: a branch past a return stays in the run", "func_E6B8", [](MachineState&) {},
         {enter("func_E6B8"), charge(2), charge(2), charge(6), leave()}},
        {"sweep: a branch over a BRK", "func_E6C8", [](MachineState&) {},
         {enter("func_E6C8"), charge(2), charge(6), leave()}},
        {"sweep: the BRK when the branch falls through", "func_E6C8", [](MachineState& s) { s.cpu.c = 1; },
         {enter("func_E6C8"), charge(2), charge(7), brk(0xE6CA)}},
        {"sweep: a JMP leaves even to the next instruction", "func_E6D0", [](MachineState&) {},
         {enter("func_E6D0"), charge(3), charge(2), dispatched(0xE6D3, 0)}},
        {"a JMP ($0002) that reads its pointer from the zero page", "func_E6E0",
         [](MachineState& s) { s.work_ram[2] = 0x03; s.work_ram[3] = 0xE7; },
         {enter("func_E6E0"), charge(5), pointer(0x02, 0xE703), charge(2), dispatched(0xE703, 0), enter("func_E703"),
          charge(6), leave()}},
        {"a JMP back charging 3, then a forward target past the straight path leaves", "func_E6F0",
         [](MachineState& s) { s.cpu.x = 0xFE; },
         {enter("func_E6F0"), charge(2), charge(2), charge(3), charge(2), charge(2), dispatched(0xE6F6, 0)}},
        {"a JMP to another entry, in place", "func_E6F8", [](MachineState& s) { s.cpu.x = 0xFE; },
         {enter("func_E6F8"), charge(2), charge(2), charge(2), charge(3), charge(2), charge(2), charge(2), charge(6),
          leave()}},
        {"a JMP ahead to another entry: a tail call", "func_E700", [](MachineState&) {},
         {enter("func_E700"), charge(3), charge(2), enter("func_E703"), charge(6), leave()}},
        {"a JMP behind to another entry: in place", "func_E708", [](MachineState& s) { s.cpu.x = 0xFE; },
         {enter("func_E708"), charge(2), charge(2), charge(2), charge(3), charge(2), charge(2), charge(2), charge(6),
          leave()}},
        {"$1B with its full length: 7 cycles over three bytes", "func_E710", [](MachineState&) {},
         {enter("func_E710"), charge(7), charge(6), leave()}},
        {"$1B as one byte: 2 cycles, then the next byte", "func_E711", [](MachineState&) {},
         {enter("func_E711"), charge(6), leave()}},
    });
    // Past $FFFF: the fixed bank again from $C000 (LDA $F0BD; KIL; RTS there), or $FF bytes to
    // the instruction limit.
    RunRecord wrap = run_both("func_FFF8", zero_state());
    std::vector<Event> tail(wrap.events.end() - 5, wrap.events.end());
    EXPECT_EQ(tail, (std::vector<Event>{charge(4), read(0xF0BD, 0), charge(2), charge(6), leave()}));
    RunRecord ff = run_both("func_FFFD", zero_state());
    EXPECT_EQ(std::count(ff.events.begin(), ff.events.end(), charge(7)), 2045);
    EXPECT_EQ(ff.events.back(), charge(7));
}
}  // namespace

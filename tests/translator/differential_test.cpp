// The translator against the reference interpreter: every translation of the generated
// cartridge (a few hundred random instruction streams and the hand-laid routines) runs from
// many random machine states, as generated code and interpreted, and the two runs must make the
// same calls into the runtime (every charge, bus access, trace call, loop poll, BRK, miss, TXS
// hook and dispatch, in order) and leave the same registers, flags and memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>

#include "differential_harness.h"

namespace {

using namespace differential;

constexpr int SHARDS = 8;
constexpr int RUNS_PER_TRANSLATION = 32;
constexpr int CHARGE_BUDGET = 2500;  // more than the 2,048 charges of the longest straight run
constexpr uint64_t BASE_SEED = 0xD1FF'0000'0000'0000ull;

uint64_t seed_of(size_t label_index, int run) { return BASE_SEED | uint64_t(label_index) << 16 | uint64_t(run); }

class Differential : public testing::TestWithParam<int> {};

TEST_P(Differential, TranslationsMatchTheReferenceInterpreter) {
    const Cartridge& c = cartridge();
    int compared = 0, spent = 0;
    size_t kinds[size_t(EventKind::Dispatch) + 1] = {};
    for (size_t index = size_t(GetParam()); index < c.labels.size(); index += SHARDS) {
        const std::string& label = c.labels[index];
        for (int run = 0; run < RUNS_PER_TRANSLATION; ++run) {
            uint64_t seed = seed_of(index, run);
            MachineState start = random_state(seed);
            RunRecord translated = run_translated(label, start, CHARGE_BUDGET);
            RunRecord reference = run_reference(label, start, CHARGE_BUDGET);
            std::string difference = compare_runs(translated, reference);
            if (!difference.empty()) {
                char where[96];
                std::snprintf(where, sizeof where, "%s, seed 0x%016llX: ", label.c_str(), (unsigned long long)seed);
                FAIL() << where << difference;
            }
            ++compared;
            spent += translated.budget_spent;
            for (const Event& e : translated.events) ++kinds[size_t(e.kind)];
        }
    }
    static const char* kind_names[] = {"charges", "reads", "writes", "pointer reads", "jump pointers", "trace_enter",
                                       "trace_return", "loop polls", "BRKs", "inline misses", "TXS hooks", "dispatches"};
    std::printf("%d runs, %d of them stopped at the budget; events:", compared, spent);
    for (size_t k = 0; k < std::size(kinds); ++k) std::printf(" %zu %s%s", kinds[k], kind_names[k], k + 1 < std::size(kinds) ? "," : "\n");
    EXPECT_GT(compared, 0);
    // Most runs end on their own; a shard where every run loops until its budget tests little.
    EXPECT_LT(spent, compared / 2) << spent << " of " << compared << " runs spent their whole budget";
}

INSTANTIATE_TEST_SUITE_P(Shards, Differential, testing::Range(0, SHARDS));

// The comparison itself must see a difference: a run against a copy with one event changed,
// one event missing, or one byte of final state changed.
TEST(DifferentialComparison, ReportsTheFirstDifference) {
    const Cartridge& c = cartridge();
    MachineState start = random_state(seed_of(0, 0));
    RunRecord a = run_translated(c.labels.front(), start, CHARGE_BUDGET);
    ASSERT_GT(a.events.size(), 2u);
    EXPECT_EQ(compare_runs(a, a), "");

    RunRecord changed = a;
    changed.events[1].first ^= 1;
    EXPECT_NE(compare_runs(a, changed).find("event 1:"), std::string::npos);

    RunRecord shorter = a;
    shorter.events.pop_back();
    EXPECT_NE(compare_runs(a, shorter).find("(no more events)"), std::string::npos);

    RunRecord state = a;
    state.final.work_ram[0x1FF] ^= 0x40;
    EXPECT_NE(compare_runs(a, state).find("work RAM byte $01FF"), std::string::npos);
}

}  // namespace

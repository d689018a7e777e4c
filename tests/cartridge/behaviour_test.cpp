// The behaviour-case harness on the test cartridge: the same harness that runs the game's cases
// with its ROM, here on code whose every cycle its source states.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "behaviour_harness.h"

TEST(BehaviourCases, TestCartridgeRunsAsItsSourceStates) {
    std::string error;
    ASSERT_TRUE(load_behaviour_cartridge(CART_IMAGE, &error)) << error;
    std::ifstream in(BEHAVIOUR_CASES);
    std::stringstream text;
    text << in.rdbuf();
    ASSERT_FALSE(text.str().empty());
    for (const std::string& difference : run_behaviour_cases(text.str(), "behaviour.txt")) ADD_FAILURE() << difference;
}

// The harness must see a wrong expectation, an unknown key, a malformed case, a call that never
// returns, an APU register the call did not write and a port that is no APU register (the pad
// read writes the controller port $4016).
TEST(BehaviourCases, ReportsWhatDiffers) {
    std::string error;
    ASSERT_TRUE(load_behaviour_cartridge(CART_IMAGE, &error)) << error;
    std::vector<std::string> found = run_behaviour_cases(
        "func_E6F8 ram:$0012=$01 -> cycles=70 ram:$0021=$02 top=func_E710\n"
        "func_E6F8 -> colour=$01\n"
        "func_E6F8 ram:$0012\n"
        "func_9999 -> a=$00\n"
        "func_E45B -> depth=1\n"
        "func_E600 ram:$00F8=$FF -> apu:$4015=$0F apu:$4016=$00\n",
        "cases.txt");
    std::vector<std::string> expected = {
        "cases.txt:1: cycles: expected 70, found 69",
        "cases.txt:1: ram:$0021: expected $02, found $01",
        "cases.txt:1: top: expected func_E710, found func_E6F8",
        "cases.txt:2: unknown expectation 'colour'",
        "cases.txt:3: 'ram:$0012' is not key=value",
        "cases.txt:4: func_9999 is not a translation of the linked cartridge",
        "cases.txt:5: the call did not return within 120 frames",
        "cases.txt:6: apu:$4015: expected $0F, found no write",
        "cases.txt:6: unknown expectation 'apu:$4016'",
    };
    EXPECT_EQ(found, expected);
}

// A rom: expectation is checked only on the game built from the ROM, an image: one only on the
// images without it, neither on an image whose chosen bytes were changed.
TEST(BehaviourCases, PrefixedExpectationsAreCheckedOnTheirSideOnly) {
    std::string error;
    ASSERT_TRUE(load_behaviour_cartridge(CART_IMAGE, &error)) << error;
    const std::string text = "func_E6F8 ram:$0012=$01 -> rom:cycles=70 image:cycles=71\n";
    EXPECT_EQ(run_behaviour_cases(text, "cases.txt", CasesOn::the_rom),
              std::vector<std::string>{"cases.txt:1: cycles: expected 70, found 69"});
    EXPECT_EQ(run_behaviour_cases(text, "cases.txt", CasesOn::chosen_image),
              std::vector<std::string>{"cases.txt:1: cycles: expected 71, found 69"});
    EXPECT_EQ(run_behaviour_cases(text, "cases.txt", CasesOn::changed_image), std::vector<std::string>{});
}

// other_ram=kept: a RAM byte that the call changes and no expectation names is reported; one that
// an expectation names counts as listed also where its prefix keeps it from being checked.
TEST(BehaviourCases, OtherRamKeptReportsUnlistedChanges) {
    std::string error;
    ASSERT_TRUE(load_behaviour_cartridge(CART_IMAGE, &error)) << error;
    const std::string leftovers = "ram:$0012=$02 ram:$0000=$FC ram:$0001=$E6 ram:$0002=$10 ram:$0003=$E7";
    std::vector<std::string> found = run_behaviour_cases(
        "func_E6F8 ram:$0012=$01 -> " + leftovers + " other_ram=kept\n" +
        "func_E6F8 ram:$0012=$01 -> " + leftovers + " image:ram:$0021=$01 other_ram=kept\n" +
        "func_E6F8 ram:$0012=$01 ram:$7000=$5A -> " + leftovers + " ram:$0021=$01 other_ram=kept\n" +
        "func_E6F8 ram:$0012=$01 -> ram:$0021=$01 other_ram=all\n",
        "cases.txt");
    std::vector<std::string> expected = {
        "cases.txt:1: other_ram: $0021 was $00, found $01",
        "cases.txt:4: other_ram: 'all' is not 'kept'",
    };
    EXPECT_EQ(found, expected);
}

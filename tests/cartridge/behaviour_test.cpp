// The behaviour-case harness on the test cartridge: the same harness that runs the game's cases
// with its ROM, here on code whose every cycle its source states.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "behaviour_harness.h"
#include "bus.h"
#include "cycles.h"
#include "ppu.h"

// In every order: as written, in reverse and each case twice in a row.
TEST(BehaviourCases, TestCartridgeRunsAsItsSourceStates) {
    std::string error;
    ASSERT_TRUE(load_behaviour_cartridge(CART_IMAGE, &error)) << error;
    std::ifstream in(BEHAVIOUR_CASES);
    std::stringstream text;
    text << in.rdbuf();
    ASSERT_FALSE(text.str().empty());
    for (const std::string& difference : run_behaviour_cases_in_every_order(text.str(), "behaviour.txt"))
        ADD_FAILURE() << difference;
}

// A case starts on a machine reset whole: whatever the machine held before (a picture unit
// half-way through a $2006 pair, with a read buffered, two sprite-0 polls counted, the mask set,
// the OAM address moved; pads held and their shift registers loaded, the strobe high; the
// mapper's serial port one bit in; a vertical blank pending half-way through a frame), the pad
// read, the PPU set-up (a $2006 pair, then $2007 writes) and a routine that touches neither leave
// what they leave on a fresh machine.
TEST(BehaviourCases, EveryCaseStartsOnAMachineResetWhole) {
    std::string error;
    ASSERT_TRUE(load_behaviour_cartridge(CART_IMAGE, &error)) << error;
    const std::string cases = "func_E600 ram:$00F8=$FF -> ram:$00F8=$00\nfunc_E73E ->\nfunc_E6F8 ram:$0014=$01 -> ram:$0014=$02\n";
    std::vector<CaseOutcome> fresh, after_mess;
    EXPECT_EQ(run_behaviour_cases(cases, "cases.txt", CasesOn::the_rom, nullptr, CaseOrder::as_written, &fresh),
              std::vector<std::string>{});
    for (size_t k = 0; k < 3; ++k) {
        ppu.write_latch = 1;
        ppu.vram_addr = 0x2345;
        ppu.temp_addr = 0x1234;
        ppu.read_buffer = 0x77;
        ppu.poll_count = 2;
        ppu.mask = 0x1E;
        ppu.oam_addr = 0x09;
        ppu.ctrl = 0x84;
        controller_ports = ControllerPorts{0xFF, 0xFF, 1, 0x55, 0xAA};
        bus_write(0x8000, 0x01);
        frame_cycles = FRAME_CYCLES - 10;
        vblank_pending = 1;
        std::vector<CaseOutcome> one;
        std::string only = cases;
        for (size_t skip = 0; skip < k; ++skip) only = only.substr(only.find('\n') + 1);
        only = std::string(k, '\n') + only.substr(0, only.find('\n') + 1);
        run_behaviour_cases(only, "cases.txt", CasesOn::the_rom, nullptr, CaseOrder::as_written, &one);
        after_mess.insert(after_mess.end(), one.begin(), one.end());
    }
    ASSERT_EQ(fresh.size(), 3u);
    EXPECT_EQ(outcome_differences(fresh, after_mess, "after a messy machine"), std::vector<std::string>{});
}

// The comparison of outcomes names each case whose outcome differs, by the first field that
// differs, once, and a case that ran in one set of runs only.
TEST(BehaviourCases, OutcomesThatDifferAreNamed) {
    std::vector<CaseOutcome> first = {{"c.txt:1", {"a=$01", "cycles=7"}}, {"c.txt:2", {"a=$02", "cycles=9"}}};
    std::vector<CaseOutcome> then = {{"c.txt:2", {"a=$02", "cycles=10"}}, {"c.txt:2", {"a=$02", "cycles=11"}},
                                     {"c.txt:1", {"a=$01", "cycles=7"}}, {"c.txt:3", {"a=$00"}}};
    std::vector<std::string> expected = {
        "c.txt:2: the outcome differs in reverse: 'cycles=9' became 'cycles=10'",
        "c.txt:3: ran in reverse only",
    };
    EXPECT_EQ(outcome_differences(first, then, "in reverse"), expected);
    EXPECT_EQ(outcome_differences(first, first, "again"), std::vector<std::string>{});
}

// The harness must see a wrong expectation, an unknown key, a malformed case, a call that never
// returns, an APU register the call did not write and a port that is no APU register (the pad
// read writes the controller port $4016).
TEST(BehaviourCases, ReportsWhatDiffers) {
    std::string error;
    ASSERT_TRUE(load_behaviour_cartridge(CART_IMAGE, &error)) << error;
    std::vector<std::string> found = run_behaviour_cases(
        "func_E6F8 ram:$0014=$01 -> cycles=70 ram:$0021=$02 top=func_E710\n"
        "func_E6F8 -> colour=$01\n"
        "func_E6F8 ram:$0014\n"
        "func_9999 -> a=$00\n"
        "func_E45B -> depth=1\n"
        "func_E600 ram:$00F8=$FF -> apu:$4015=$0F apu:$4016=$00\n",
        "cases.txt");
    std::vector<std::string> expected = {
        "cases.txt:1: cycles: expected 70, found 69",
        "cases.txt:1: ram:$0021: expected $02, found $01",
        "cases.txt:1: top: expected func_E710, found func_E6F8",
        "cases.txt:2: unknown expectation 'colour'",
        "cases.txt:3: 'ram:$0014' is not key=value",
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
    const std::string text = "func_E6F8 ram:$0014=$01 -> rom:cycles=70 image:cycles=71\n";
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
    const std::string leftovers = "ram:$0014=$02 ram:$0000=$FC ram:$0001=$E6 ram:$0002=$10 ram:$0003=$E7";
    std::vector<std::string> found = run_behaviour_cases(
        "func_E6F8 ram:$0014=$01 -> " + leftovers + " other_ram=kept\n" +
        "func_E6F8 ram:$0014=$01 -> " + leftovers + " image:ram:$0021=$01 other_ram=kept\n" +
        "func_E6F8 ram:$0014=$01 ram:$7000=$5A -> " + leftovers + " ram:$0021=$01 other_ram=kept\n" +
        "func_E6F8 ram:$0014=$01 -> ram:$0021=$01 other_ram=all\n",
        "cases.txt");
    std::vector<std::string> expected = {
        "cases.txt:1: other_ram: $0021 was $00, found $01",
        "cases.txt:4: other_ram: 'all' is not 'kept', 'kept_above_stack' or 'kept_cart'",
    };
    EXPECT_EQ(found, expected);
}

// Names of RAM bytes that count as listed and are checked nowhere: `image:` keeps them from the
// test cartridge's side. One name for each byte from `first` to `last`.
std::string unchecked_names(long first, long last) {
    std::string names;
    char word[32];
    for (long addr = first; addr <= last; ++addr) {
        std::snprintf(word, sizeof word, " image:ram:$%04lX=$00", addr);
        names += word;
    }
    return names;
}

// The narrower forms of other_ram: kept_above_stack leaves the zero page and the stack page out
// (the NMI handler's pushes and counters pass it), kept_cart compares cartridge RAM alone. The
// library copy writes cartridge RAM $6C90-$6CA4, the PPU set-up the sprite page $0200-$02FF:
// one byte of each left unnamed is reported by the forms that cover it and by no other.
TEST(BehaviourCases, OtherRamAboveTheStackAndInCartridgeRam) {
    std::string error;
    ASSERT_TRUE(load_behaviour_cartridge(CART_IMAGE, &error)) << error;
    const std::string copy = "func_E730 bank=1 ->" + unchecked_names(0x6C90, 0x6CA3);
    const std::string sprites = "func_E73E ->" + unchecked_names(0x0201, 0x02FF);
    std::vector<std::string> found = run_behaviour_cases(
        "func_E484 -> other_ram=kept_above_stack other_ram=kept_cart\n" + copy + " other_ram=kept_above_stack\n" + copy +
            " other_ram=kept_cart\n" + sprites + " other_ram=kept_above_stack\n" + sprites + " other_ram=kept_cart\n" +
            "func_E484 -> other_ram=kept_past_zp\n",
        "cases.txt");
    std::vector<std::string> expected = {
        "cases.txt:2: other_ram: $6CA4 was $FF, found $60",
        "cases.txt:3: other_ram: $6CA4 was $FF, found $60",
        "cases.txt:4: other_ram: $0200 was $00, found $40",
        "cases.txt:6: other_ram: 'kept_past_zp' is not 'kept', 'kept_above_stack' or 'kept_cart'",
    };
    EXPECT_EQ(found, expected);
}

// wrote: compares the last value written to a register address (a PPU register or its mirror, an
// APU or I/O register, the mapper's port); other_writes=none reports every register address the
// call wrote that no wrote: or apu: expectation names, prefixed or not. The pad read writes the
// controller strobe $4016 twice ($01, then $00); the bank select writes $E000 five times; the PPU
// set-up writes PPUADDR, PPUDATA and, last, PPUMASK.
TEST(BehaviourCases, OtherWritesReportsUnlistedRegisterWrites) {
    std::string error;
    ASSERT_TRUE(load_behaviour_cartridge(CART_IMAGE, &error)) << error;
    std::vector<std::string> found = run_behaviour_cases(
        "func_E600 ram:$00F8=$FF -> other_writes=none\n"
        "func_E600 ram:$00F8=$FF -> wrote:$4016=$00 other_writes=none\n"
        "func_E600 ram:$00F8=$FF -> image:wrote:$4016=$01 other_writes=none\n"
        "func_E600 ram:$00F8=$FF -> wrote:$4016=$01\n"
        "func_FFAC a=$03 -> wrote:$E000=$00 bank=3 other_writes=none\n"
        "func_E73E -> wrote:$2006=$10 wrote:$2007=$00 other_writes=none\n"
        "func_E6F8 ram:$0014=$01 -> wrote:$2000=$00 wrote:$0014=$02 other_writes=all\n",
        "cases.txt");
    std::vector<std::string> expected = {
        "cases.txt:1: other_writes: $4016 written ($00 last)",
        "cases.txt:4: wrote:$4016: expected $01, found $00",
        "cases.txt:6: other_writes: $2001 written ($1E last)",
        "cases.txt:7: wrote:$2000: expected $00, found no write",
        "cases.txt:7: unknown expectation 'wrote:$0014'",
        "cases.txt:7: other_writes: 'all' is not 'none' or 'none_but_unmapped'",
    };
    EXPECT_EQ(found, expected);
}

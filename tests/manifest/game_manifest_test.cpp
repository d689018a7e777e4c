// The game's translation set, from the manifest alone (no ROM): its size per bank, the
// dispatcher's table built from it, and the counts that the game's code states for its
// stretches and shared bodies.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "figures.h"

namespace {

class GameManifest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        ASSERT_TRUE(load_manifest(GAME_MANIFEST_DIR, manifest, &error)) << error;
        ASSERT_TRUE(build_dispatch_model(manifest, table, &error)) << error;
        figures = compute_figures(manifest, table);
    }

    static std::string runs(uint16_t address, int bank) {
        int label = dispatch_builder::resolve(table, address, bank);
        return label < 0 ? "miss" : table.labels[size_t(label)].text;
    }

    static Manifest manifest;
    static dispatch_builder::Table table;
    static Figures figures;
};

Manifest GameManifest::manifest;
dispatch_builder::Table GameManifest::table;
Figures GameManifest::figures;

TEST_F(GameManifest, TranslationsPerBank) {
    EXPECT_EQ(figures.translations, 4980);
    EXPECT_EQ(figures.fixed, 2792);
    const int per_bank[8] = {176, 461, 245, 126, 577, 469, 127, 7};
    for (int bank = 0; bank < 8; ++bank) EXPECT_EQ(figures.per_bank[size_t(bank)], per_bank[bank]) << bank;
    std::set<std::string> bank7;
    for (const TranslationRecord& t : manifest.translations)
        if (t.entry.bank == 7) bank7.insert(t.label);
    EXPECT_EQ(bank7, (std::set<std::string>{"func_A90F_b7", "func_BFB3_b7", "func_BFD3_b7", "func_BFF2_b7",
                                            "func_BFF4_b7", "func_BFF6_b7", "func_BFFC_b7"}));
}

TEST_F(GameManifest, DispatchTableEntries) {
    EXPECT_EQ(figures.direct_high + figures.direct_low, 3956);
    EXPECT_EQ(figures.direct_high, 2792);
    EXPECT_EQ(figures.direct_low, 1164);
    EXPECT_EQ(figures.banked, 236);
    EXPECT_EQ(figures.miss_high + figures.miss_low, 28576);
    EXPECT_EQ(figures.miss_high, 13592);
    EXPECT_EQ(figures.miss_low, 14984);
    const std::map<int, int> by_size = {{2, 100}, {3, 23}, {4, 9}, {5, 4}, {6, 2}, {7, 97}, {8, 1}};
    EXPECT_EQ(figures.banked_by_size, by_size);
    EXPECT_EQ(figures.banked_with_fallback, 48);
    // Single-bank entries that, with bank 7 mapped, run their one bank's translation although
    // the fixed bank has one at the address + $4000. (Three more single-bank entries belong to
    // bank 7 itself, where the two agree on the bank: $BFF4, $BFF6 and $BFFC.)
    EXPECT_EQ(figures.single_over_fixed, 200);
    EXPECT_EQ(figures.single_with_fixed, 203);
    EXPECT_EQ(figures.bankless_with_fixed, 2540);
    EXPECT_EQ(figures.unreachable, 0);
    EXPECT_EQ(figures.reached_twice, 0);
}

TEST_F(GameManifest, TellingRows) {
    struct Row {
        uint16_t address;
        int bank;
        const char* runs;
    } rows[] = {
        {0x8000, 1, "func_8000_b1"}, {0x8000, 2, "func_8000_b2"}, {0x8000, 4, "func_8000_b4"},
        {0x8000, 5, "func_8000_b5"}, {0x8000, 7, "func_C000"},    {0x8000, 0, "miss"},
        {0x8000, 3, "miss"},         {0x8000, 6, "miss"},         {0x8000, 9, "miss"},
        {0x8000, -1, "miss"},        {0x8001, 0, "miss"},         {0x8001, 7, "miss"},
        {0x8006, 0, "func_8006_b5"}, {0x8006, 7, "func_8006_b5"}, {0x8015, 0, "func_8015_b0"},
        {0x8015, 6, "func_8015_b6"}, {0x8015, 7, "miss"},         {0x8040, 3, "func_8040_b3"},
        {0x8040, 7, "func_C040"},    {0xA90F, 1, "func_A90F_b1"}, {0xA90F, 2, "func_A90F_b2"},
        {0xA90F, 7, "func_A90F_b7"}, {0xA90F, 0, "miss"},         {0xA90F, 5, "miss"},
        {0xBFB3, 0, "func_BFB3_b7"}, {0xBFB3, 4, "func_BFB3_b7"}, {0xBFF2, 0, "func_BFF2_b0"},
        {0xBFF2, 6, "func_BFF2_b6"}, {0xBFF2, 7, "func_BFF2_b7"}, {0xC00A, 3, "miss"},
        {0xFFF0, 5, "func_FFF0"},    {0xE484, 0, "func_E484"},    {0xFF50, 1, "func_FF50"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(runs(row.address, row.bank), row.runs) << std::hex << row.address << " bank " << std::dec << row.bank;
    EXPECT_NE(manifest.find("func_C001"), nullptr);
    EXPECT_NE(manifest.find("func_C006"), nullptr);
    EXPECT_EQ(manifest.find("func_C015"), nullptr);
}

// The routine library runs at $6C90-$7FFF as bank 1's $A500-$B86F; of the 120 cartridge-RAM
// addresses the game calls, only $7FFA has no bank-1 translation (at $B86A).
TEST_F(GameManifest, LibraryAddressesHaveBankOneTranslations) {
    EXPECT_NE(manifest.find("func_A500_b1"), nullptr);
    EXPECT_EQ(manifest.find("func_B86A_b1"), nullptr);
    EXPECT_EQ(manifest.find("func_B86F_b1"), nullptr);
}

TEST_F(GameManifest, StretchCounts) {
    auto count = [&](uint16_t low, uint16_t high, int bank) {
        int n = 0;
        for (const TranslationRecord& t : manifest.translations)
            if (t.entry.bank == bank && t.entry.addr >= low && t.entry.addr <= high) ++n;
        return n;
    };
    // The data translations of the fixed bank below its code: 940 = 723 + 217.
    EXPECT_EQ(count(0xC000, 0xDCFF, FIXED), 723);
    EXPECT_EQ(count(0xDD00, 0xE43F, FIXED), 217);
    // Bank 0's filler translations that end at the instruction limit, and those that run into
    // the reset stub.
    EXPECT_EQ(count(0xA018, 0xA5F3, 0), 15);
    EXPECT_EQ(count(0xA833, 0xBD00, 0), 31);

    std::map<std::string, int> per_directory;
    for (const TranslationRecord& t : manifest.translations) ++per_directory[t.subsystem];
    struct Directory {
        const char* name;
        int translations;
    } directories[] = {
        {"unreached/fixed_data_c000", 723},
        {"unreached/fixed_data_dd00", 217},
        {"unreached/bank0_filler_a018", 15},
        {"unreached/bank0_filler_reset", 31},
        {"unreached/bank1_data", 120},  // 89 bank-switched and 31 only translations
        {"unreached/bank3_filler", 25},
        {"unreached/bank0_data", 78},
        {"unreached/bank12_filler_bank2_data", 100},
        {"unreached/bank6_filler", 24},
        {"unreached/bank36_data", 166},
        {"unreached/bank45_data_bank7", 96},
        {"sound_driver", 48},           // the driver's entry-point table
        {"ram_library", 203},           // the library's entry table
    };
    for (const Directory& d : directories) EXPECT_EQ(per_directory[d.name], d.translations) << d.name;

    int only_translation = 0, bank_switched = 0;
    for (const TranslationRecord& t : manifest.translations) {
        if (t.subsystem != "unreached/bank1_data") continue;
        const dispatch_builder::Entry& e = table.entries[size_t(t.entry.addr - 0x8000)];
        (e.kind == dispatch_builder::EntryKind::Direct ? only_translation : bank_switched) += 1;
    }
    EXPECT_EQ(bank_switched, 89);
    EXPECT_EQ(only_translation, 31);
}

TEST_F(GameManifest, SharedBodySizes) {
    struct Body {
        const char* name;
        int indexes;  // entry indexes 0 .. indexes - 1
        int stubs;
    } bodies[] = {
        {"body_E220", 257, 257},  {"body_F4A0", 257, 257}, {"body_E679", 178, 178},
        {"body_8006_b5", 49, 49}, {"body_ACE4_b4", 57, 57}, {"body_800A_b1", 27, 17},
        {"body_8300_b0", 13, 13}, {"body_FF50", 2, 2},     {"body_B9AA_b1", 2, 2},
        {"body_8119_b1", 2, 1},   {"body_A8E4_b1", 2, 2},  {"body_ACFA_b1", 2, 2},   {"body_BFAC_b0", 2, 7},
    };
    std::map<std::string, int> stubs;
    for (const TranslationRecord& t : manifest.translations)
        if (!t.body.empty()) ++stubs[t.body];
    for (const Body& b : bodies) {
        auto it = manifest.bodies.find(b.name);
        ASSERT_NE(it, manifest.bodies.end()) << b.name;
        EXPECT_EQ(int(it->second.cases.size()), b.indexes) << b.name;
        EXPECT_EQ(it->second.cases.rbegin()->first, b.indexes - 1) << b.name;
        EXPECT_EQ(stubs[b.name], b.stubs) << b.name;
    }
    // One body serves the $BFAC routine of six banks.
    int bfac_stubs = 0;
    for (const TranslationRecord& t : manifest.translations)
        if (t.body == "body_BFAC_b0" && t.index == 0) ++bfac_stubs;
    EXPECT_EQ(bfac_stubs, 6);
}

// The switchable banks' unreached translations, family by family: how many each description
// lists, by bank and address range.
TEST_F(GameManifest, SwitchableBanksUnreachedFamilies) {
    auto count = [&](const char* directory, int bank, uint16_t low, uint16_t high, bool stubs = true) {
        int n = 0;
        for (const TranslationRecord& t : manifest.translations)
            if (t.subsystem == std::string("unreached/") + directory && t.entry.bank == bank && t.entry.addr >= low &&
                t.entry.addr <= high && (stubs || t.body.empty()))
                ++n;
        return n;
    };
    struct Family {
        const char* directory;
        int bank;
        uint16_t low, high;
        int translations;
    } families[] = {
        // Bank 0: nineteen fill runs into the song table and six more of their own (the body's
        // thirteen stubs besides), the song-data and driver-data decodes, the vector area.
        {"bank0_data", 0, 0x8015, 0x8D5F, 38},
        {"bank0_data", 0, 0x8D60, 0x97FF, 38},
        {"bank0_data", 0, 0xBFE0, 0xBFFF, 2},
        // Bank 1: the decodes of its data at $8000-$85CF (34 translations and 13 stubs of
        // body_800A_b1 and body_8119_b1), the 46 short decodes of $861A-$9FA9 with four more
        // stubs of body_800A_b1 among them, 18 translations and four stubs at $A003-$BFF2 (and the
        // stub at $85FF); the fill runs from $B78F and the stub's entries.
        {"bank1_data", 1, 0x8000, 0x85CF, 47},
        {"bank1_data", 1, 0x8600, 0x9FFF, 50},
        {"bank1_data", 1, 0xA000, 0xBFFF, 22},
        {"bank12_filler_bank2_data", 1, 0xB78F, 0xBFBF, 10},
        // Bank 2: eighteen fill runs below $B78F and six from it, the stub's four entries, and
        // its data translations by stretch.
        {"bank12_filler_bank2_data", 2, 0xB000, 0xBF4F, 24},
        {"bank12_filler_bank2_data", 2, 0xBF50, 0xBFBF, 4},
        {"bank12_filler_bank2_data", 2, 0x8000, 0x8503, 13},
        {"bank12_filler_bank2_data", 2, 0x8520, 0x878A, 19},
        {"bank12_filler_bank2_data", 2, 0x883F, 0x8F7B, 14},
        {"bank12_filler_bank2_data", 2, 0x90E4, 0x94F3, 8},
        {"bank12_filler_bank2_data", 2, 0x98A4, 0xACB5, 6},
        {"bank12_filler_bank2_data", 2, 0xBFE0, 0xBFFF, 2},
        // Banks 3 and 6: the data translations by stretch and the vector areas.
        {"bank36_data", 3, 0x8000, 0x8FFF, 46},
        {"bank36_data", 3, 0x9000, 0xBFDF, 35},
        {"bank36_data", 6, 0x8000, 0x87FF, 26},
        {"bank36_data", 6, 0x8800, 0x8FFF, 14},
        {"bank36_data", 6, 0x9000, 0x9FFF, 16},
        {"bank36_data", 6, 0xA000, 0xA7FF, 15},
        {"bank36_data", 6, 0xA800, 0xAFFF, 10},
        {"bank36_data", 3, 0xBFE0, 0xBFFF, 2},
        {"bank36_data", 6, 0xBFE0, 0xBFFF, 2},
        // Banks 4 and 5: the data translations, the fill runs and stub entries, the vector areas.
        {"bank45_data_bank7", 4, 0x8000, 0xB4E7, 14},
        {"bank45_data_bank7", 4, 0xB4E8, 0xBFBF, 15},
        {"bank45_data_bank7", 5, 0x8000, 0x94FF, 18},
        {"bank45_data_bank7", 5, 0x9500, 0xA0FF, 11},
        {"bank45_data_bank7", 5, 0xA100, 0xA3FF, 16},
        {"bank45_data_bank7", 5, 0xA400, 0xB9A9, 5},
        {"bank45_data_bank7", 5, 0xB9AA, 0xBFBF, 6},
        {"bank45_data_bank7", 4, 0xBFE0, 0xBFFF, 2},
        {"bank45_data_bank7", 5, 0xBFE0, 0xBFFF, 2},
    };
    for (const Family& f : families)
        EXPECT_EQ(count(f.directory, f.bank, f.low, f.high), f.translations)
            << f.directory << " bank " << f.bank << std::hex << " $" << f.low << "-$" << f.high;
    // Bank 0's fill: 25 translations of their own and the 13 stubs of body_8300_b0.
    EXPECT_EQ(count("bank0_data", 0, 0x8015, 0x8D5F, false), 25);
    // Bank 4's $B517, $B601 and $BD00 and its stub's four entries run in its shared body.
    EXPECT_EQ(count("bank45_data_bank7", 4, 0xB4E8, 0xBFBF, false), 8);

    // The reset stub's TXS calls the stack hook in the fixed bank and in every switchable bank.
    std::set<std::string> hooks;
    for (const TxsHookRecord& h : manifest.txs_hooks) hooks.insert(loc_text(h.site));
    EXPECT_EQ(hooks, (std::set<std::string>{"$FF59", "$BF59/b0", "$BF59/b1", "$BF59/b2", "$BF59/b3", "$BF59/b4",
                                            "$BF59/b5", "$BF59/b6"}));
    // Ten bank-1 decodes call trace_return at every way out; two bank-2 ones after their BRK.
    std::set<std::string> returning;
    for (const TraceOverride& t : manifest.traces)
        if (t.site.bank == 1 || t.site.bank == 2) returning.insert(t.in);
    EXPECT_EQ(returning, (std::set<std::string>{"func_8ED7_b1", "func_9024_b1", "func_9097_b1", "func_910A_b1",
                                                "func_9377_b1", "func_93B8_b1", "func_988A_b1", "func_98A4_b1",
                                                "func_9B4B_b1", "func_9D06_b1", "func_81F7_b1", "func_BFBF_b1",
                                                "func_915E_b2", "func_91DB_b2", "func_BFBF_b2"}));
}

}  // namespace

// The game's translation set, from the manifest alone (no ROM): its size per bank, the
// dispatcher's table built from it, and the counts that the game's code states for its
// stretches and shared bodies. The figures are those of the counted set: the manifest less the
// four translations that it adds where the game's code would otherwise reach a dispatch miss.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "figures.h"

namespace {

// Addresses that bank 4's object code calls or jumps to, which the counted set leaves to the
// dispatcher's miss: the library's jump to $A440 of the mapped bank 4 (objects $33 and $34), and
// the fixed bank's $EE10 (type $16), $F1DF (type $28) and $F391 (types $57-$59).
const std::set<std::string> additions = {"func_A440_b4", "func_EE10", "func_F1DF", "func_F391"};

class GameManifest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        ASSERT_TRUE(load_manifest(GAME_MANIFEST_DIR, manifest, &error)) << error;
        Manifest counted = manifest;
        std::erase_if(counted.translations, [](const TranslationRecord& t) { return additions.count(t.label) > 0; });
        added = int(manifest.translations.size() - counted.translations.size());
        dispatch_builder::Table counted_table;
        ASSERT_TRUE(build_dispatch_model(counted, counted_table, &error)) << error;
        figures = compute_figures(counted, counted_table);
        ASSERT_TRUE(build_dispatch_model(manifest, table, &error)) << error;
        all_figures = compute_figures(manifest, table);
    }

    // What the dispatcher that the build makes (from the whole manifest) runs at an address with
    // a bank mapped: a translation's label, or "miss".
    struct Row {
        uint16_t address;
        int bank;
        const char* runs;
    };
    static void expect_runs(const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            int label = dispatch_builder::resolve(table, row.address, row.bank);
            EXPECT_EQ(label < 0 ? "miss" : table.labels[size_t(label)].text, row.runs)
                << std::hex << row.address << " bank " << std::dec << row.bank;
        }
    }

    static Manifest manifest;
    static int added;
    static dispatch_builder::Table table;
    static Figures figures;      // of the counted set
    static Figures all_figures;  // of the whole manifest
};

Manifest GameManifest::manifest;
int GameManifest::added;
dispatch_builder::Table GameManifest::table;
Figures GameManifest::figures;
Figures GameManifest::all_figures;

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
    expect_runs({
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
    });
    EXPECT_NE(manifest.find("func_C001"), nullptr);
    EXPECT_NE(manifest.find("func_C006"), nullptr);
    EXPECT_EQ(manifest.find("func_C015"), nullptr);
}

// The additions: each is in the manifest, the dispatcher runs it at its address (bank 4's $A440
// only with bank 4 mapped), and the whole set's figures differ from the counted ones by them
// alone: three fixed-bank direct entries in place of misses (their addresses less $4000 become
// miss entries with a fixed-bank translation above them), and a third bank at $A440's banked
// entry.
TEST_F(GameManifest, AdditionsToTheCountedSet) {
    EXPECT_EQ(added, 4);
    expect_runs({
        {0xA440, 4, "func_A440_b4"}, {0xA440, 1, "func_A440_b1"}, {0xA440, 0, "func_A440_b0"},
        {0xA440, 7, "func_E440"},    {0xA440, 2, "miss"},         {0xA440, 5, "miss"},
        {0xEE10, 4, "func_EE10"},    {0xF1DF, 4, "func_F1DF"},    {0xF391, 4, "func_F391"},
        {0xF391, 1, "func_F391"},    {0xAE10, 7, "miss"},         {0xB391, 4, "miss"},
    });

    const Figures& f = figures;
    const Figures& a = all_figures;
    EXPECT_EQ(a.translations, f.translations + 4);
    EXPECT_EQ(a.fixed, f.fixed + 3);
    for (int bank = 0; bank < 8; ++bank) EXPECT_EQ(a.per_bank[size_t(bank)], f.per_bank[size_t(bank)] + (bank == 4)) << bank;
    EXPECT_EQ(a.direct_high, f.direct_high + 3);
    EXPECT_EQ(a.miss_high, f.miss_high - 3);
    EXPECT_EQ(a.direct_low, f.direct_low);
    EXPECT_EQ(a.miss_low, f.miss_low);
    EXPECT_EQ(a.banked, f.banked);
    std::map<int, int> by_size = f.banked_by_size;
    by_size[2] -= 1;
    by_size[3] += 1;
    EXPECT_EQ(a.banked_by_size, by_size);
    EXPECT_EQ(a.banked_with_fallback, f.banked_with_fallback);
    EXPECT_EQ(a.single_with_fixed, f.single_with_fixed);
    EXPECT_EQ(a.single_over_fixed, f.single_over_fixed);
    EXPECT_EQ(a.bankless_with_fixed, f.bankless_with_fixed + 3);
    EXPECT_EQ(a.unreachable, 0);
    EXPECT_EQ(a.reached_twice, 0);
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

// The unreached translations of the fixed bank, by directory and by the stretches and shared
// bodies that their accounts count.
TEST_F(GameManifest, UnreachedFixedBankCounts) {
    auto in_directory = [&](const std::string& directory) {
        std::vector<const TranslationRecord*> records;
        for (const TranslationRecord& t : manifest.translations)
            if (t.subsystem == "unreached/" + directory) records.push_back(&t);
        return records;
    };
    auto stubs_of = [](const std::vector<const TranslationRecord*>& records) {
        std::map<std::string, int> stubs;
        for (const TranslationRecord* t : records)
            if (!t->body.empty()) ++stubs[t->body];
        return stubs;
    };
    auto labels_in = [](const std::vector<const TranslationRecord*>& records, const std::set<std::string>& labels) {
        int n = 0;
        for (const TranslationRecord* t : records) n += labels.count(t->label) > 0;
        return n;
    };
    auto c000 = in_directory("fixed_data_c000"), dd00 = in_directory("fixed_data_dd00"),
         e440 = in_directory("fixed_stray_e440"), ec00 = in_directory("fixed_stray_ec00"),
         f000 = in_directory("fixed_stray_f000"), f000_data = in_directory("fixed_data_f000"),
         f800 = in_directory("fixed_stray_f800_vectors"), fc00 = in_directory("fixed_data_fc00");

    // The data below the code: 940 = 723 + 217.
    EXPECT_EQ(c000.size() + dd00.size(), 940u);
    EXPECT_EQ(c000.size(), 723u);
    EXPECT_EQ(dd00.size(), 217u);

    // The stray entries of $E440-$EBFF and the data of $DD00-$E43F that are told with them (all
    // but 60 entries of the data stretch): 443.
    const std::set<std::string> data_block = {
        "func_DD02", "func_DD03", "func_DD80", "func_DDFF", "func_DE00", "func_DF51", "func_DF52", "func_DF68",
        "func_DF7F", "func_DF80", "func_DFC0", "func_DFC1", "func_DFFC", "func_E002", "func_E006", "func_E009",
        "func_E00E", "func_E010", "func_E01D", "func_E01F", "func_E020", "func_E030", "func_E03C", "func_E03D",
        "func_E071", "func_E07E", "func_E07F", "func_E080", "func_E081", "func_E0AD", "func_E0AE", "func_E0E0",
        "func_E0E3", "func_E0E4", "func_E0FC", "func_E0FD", "func_E101", "func_E17F", "func_E1F8", "func_E201",
        "func_E20B", "func_E20C", "func_E2C3", "func_E2F0", "func_E2FF", "func_E300", "func_E30B", "func_E30C",
        "func_E33D", "func_E381", "func_E390", "func_E3A1", "func_E3B0", "func_E3BF", "func_E3C1", "func_E3C4",
        "func_E3F1", "func_E3F9", "func_E3FE", "func_E400"};
    ASSERT_EQ(data_block.size(), 60u);
    EXPECT_EQ(labels_in(dd00, data_block), 60);
    EXPECT_EQ(e440.size() + dd00.size() - 60, 443u);
    EXPECT_EQ(e440.size(), 286u);
    EXPECT_EQ(stubs_of(dd00), (std::map<std::string, int>{{"body_E220", 21}}));

    // The stray entries of $EC00-$EFFF and the first share of $F000-$F7FF: 441 = 230 entry stubs
    // (62 into body_E220, 168 into body_E679) + 211 translations of their own.
    const std::set<std::string> second_share = {
        "func_F071", "func_F073", "func_F084", "func_F17F", "func_F18D", "func_F264", "func_F268", "func_F270",
        "func_F277", "func_F2E0", "func_F2E2", "func_F368", "func_F377", "func_F463", "func_F469", "func_F4B4",
        "func_F4FA", "func_F531", "func_F56D", "func_F5A9", "func_F5BB", "func_F5D7", "func_F5DE", "func_F5DF",
        "func_F5E4", "func_F610", "func_F612", "func_F68F", "func_F6F4", "func_F737", "func_F73D", "func_F773",
        "func_F77F", "func_F784", "func_F787", "func_F7DB", "func_F7E3", "func_F7F4"};
    ASSERT_EQ(second_share.size(), 38u);
    EXPECT_EQ(labels_in(f000, second_share), 38);
    std::map<std::string, int> ec00_stubs = stubs_of(ec00), f000_stubs = stubs_of(f000);
    EXPECT_EQ(ec00_stubs, (std::map<std::string, int>{{"body_E220", 62}}));
    EXPECT_EQ(f000_stubs, (std::map<std::string, int>{{"body_E220", 91}, {"body_E679", 168}}));
    int first_share_own = int(ec00.size()) - 62 + int(f000.size()) - 91 - 168 - 38;
    EXPECT_EQ(first_share_own, 211);
    EXPECT_EQ(62 + 168 + first_share_own, 441);

    // The second share of $F000-$F7FF (91 stubs into body_E220 of $F001-$F3D1 and 38 stray
    // entries) and the operand-byte and data translations of $F000-$FBFF: 327.
    EXPECT_EQ(f000_data.size(), 198u);
    EXPECT_EQ(91 + 38 + int(f000_data.size()), 327);
    for (const TranslationRecord* t : f000_data) {
        EXPECT_GE(t->entry.addr, 0xF000) << t->label;
        EXPECT_LE(t->entry.addr, 0xFBFF) << t->label;
        EXPECT_TRUE(t->body.empty()) << t->label;
    }

    // $F800-$FFFF: 31 + 32 stray entries of the object code, 4 + 6 re-decodes of the type jump
    // and the creation dispatch, 55 of $FC00-$FF2A, 49 of the vector area and 270 entry stubs of
    // six bodies.
    EXPECT_EQ(f800.size(), 31u + 32 + 4 + 6 + 55 + 49 + 270);
    EXPECT_EQ(stubs_of(f800), (std::map<std::string, int>{{"body_E679", 7},
                                                          {"body_E6A1", 2},
                                                          {"body_F4A0", 253},
                                                          {"body_F87A", 4},
                                                          {"body_F8A5", 2},
                                                          {"body_FD00", 2}}));

    // $FC00-$FF34: 50 data translations told with the stray entries of $F800-$FFFF, and 110 of
    // $FC07-$FF2C: 69 data translations and 41 operand-byte entries.
    const std::set<std::string> told_with_strays = {
        "func_FC01", "func_FC02", "func_FC03", "func_FC04", "func_FC0B", "func_FC0C", "func_FC0D", "func_FC0E",
        "func_FC0F", "func_FC11", "func_FC20", "func_FC21", "func_FC2F", "func_FC30", "func_FC31", "func_FC33",
        "func_FC3C", "func_FC3D", "func_FC3E", "func_FC3F", "func_FC41", "func_FC5F", "func_FC60", "func_FC70",
        "func_FC71", "func_FC72", "func_FC7E", "func_FC7F", "func_FC80", "func_FC83", "func_FCBC", "func_FCC1",
        "func_FD81", "func_FD82", "func_FDC1", "func_FE00", "func_FE01", "func_FE03", "func_FE04", "func_FE08",
        "func_FE10", "func_FE81", "func_FEF1", "func_FF00", "func_FF02", "func_FF04", "func_FF10", "func_FF1D",
        "func_FF22", "func_FF30"};
    ASSERT_EQ(told_with_strays.size(), 50u);
    EXPECT_EQ(labels_in(fc00, told_with_strays), 50);
    EXPECT_EQ(fc00.size(), 160u);
    int data = 0, operand = 0;
    for (const TranslationRecord* t : fc00) {
        if (told_with_strays.count(t->label)) continue;
        EXPECT_GE(t->entry.addr, 0xFC07) << t->label;
        EXPECT_LE(t->entry.addr, 0xFF2C) << t->label;
        (t->origin_class == "data" ? data : operand) += 1;
        EXPECT_TRUE(t->origin_class == "data" || t->origin_class == "operand") << t->label;
    }
    EXPECT_EQ(data, 69);
    EXPECT_EQ(operand, 41);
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

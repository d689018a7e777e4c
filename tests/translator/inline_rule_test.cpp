// Routines written in line by an `inline` rule: everywhere, or only in one unit's decode, for
// JSRs alone or for JMPs too. A small image in memory is translated and its units looked at.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"

namespace {

// Eight banks of BRK bytes; the fixed bank holds:
//   $C000 JSR $C020; JMP $C020      (func_C000)
//   $C010 JSR $C020; JMP $C020      (func_C010)
//   $C020 LDA #$01; RTS             (func_C020)
//   $C030 RTS                       (func_C030)
//   $C040 JSR $E5E2; .word $C020, $C020   (func_C040: a table jump)
const std::string units =
    "rom prg_banks=8 mapper=1\nfamily code\ntranslation func_C000 family=code\ntranslation func_C010 family=code\n"
    "translation func_C020 family=code\ntranslation func_C030 family=code\n";  // lines 1-6

struct Translated {
    Fixture f{0x00};
    bool ok = false;
    std::string error;

    const Unit& unit(const std::string& name) const {
        if (const Unit* u = f.unit(name)) return *u;
        static Unit none;
        ADD_FAILURE() << "no unit " << name;
        return none;
    }
    std::string code() const { return f.source(); }
};

Translated translate_with(const std::string& records) {
    Translated t;
    t.f.put(0xC000, {0x20, 0x20, 0xC0, 0x4C, 0x20, 0xC0});
    t.f.put(0xC010, {0x20, 0x20, 0xC0, 0x4C, 0x20, 0xC0});
    t.f.put(0xC020, {0xA9, 0x01, 0x60});
    t.f.put(0xC030, {0x60});
    t.f.put(0xC040, {0x20, 0xE2, 0xE5, 0x20, 0xC0, 0x20, 0xC0});
    t.error = t.f.translate_text(units + records);
    t.ok = t.error.empty();
    return t;
}

Transfer::Kind kind_at(const Unit& u, uint32_t addr) { return u.span.at(addr).transfer.kind; }

TEST(InlineRules, LimitedToOneUnitWithItsJumps) {
    Translated t = translate_with("inline func_C020 in=func_C000 jumps=yes\n");
    ASSERT_TRUE(t.ok) << t.error;
    // func_C000 runs the routine in line at its JSR and at its JMP ...
    const Unit& c000 = t.unit("func_C000");
    EXPECT_EQ(kind_at(c000, 0xC000), Transfer::Inline);
    EXPECT_EQ(kind_at(c000, 0xC003), Transfer::Inline);
    DecodeSummary s = summarise(c000, 0xC000);
    EXPECT_EQ(s.exits, (std::set<std::string>{"jmp:inline:func_C020"}));
    EXPECT_EQ(s.inlined, (std::set<std::string>{"func_C020"}));
    EXPECT_TRUE(s.calls.empty());
    // ... the JMP charged 3 and 2 before the copy, which begins with the routine's label.
    std::string code = t.code();
    EXPECT_NE(code.find("cpu_add_cycles(3);\n    cpu_add_cycles(2);\n    inline_func_C000_C003();\n    return;"),
              std::string::npos)
        << code;
    EXPECT_NE(code.find("static void inline_func_C000_C003() {\n    trace_enter(\"func_C020\");"), std::string::npos);
    // ... while func_C010 calls it as usual.
    const Unit& c010 = t.unit("func_C010");
    EXPECT_EQ(kind_at(c010, 0xC010), Transfer::Direct);
    EXPECT_EQ(kind_at(c010, 0xC013), Transfer::Direct);
}

TEST(InlineRules, WithoutJumpsOnlyTheJsr) {
    Translated t = translate_with("inline func_C020 in=func_C000 trace=none\n");
    ASSERT_TRUE(t.ok) << t.error;
    const Unit& c000 = t.unit("func_C000");
    EXPECT_EQ(kind_at(c000, 0xC000), Transfer::Inline);
    EXPECT_EQ(kind_at(c000, 0xC003), Transfer::Direct);
    EXPECT_NE(t.code().find("static void inline_func_C000_C000() {\n    // $C020"), std::string::npos) << t.code();
}

TEST(InlineRules, AUnitsOwnRuleGoesBeforeTheRuleForEveryDecode) {
    Translated t = translate_with("inline func_C020 trace=none\ninline func_C020 in=func_C010 jumps=yes\n");
    ASSERT_TRUE(t.ok) << t.error;
    EXPECT_EQ(kind_at(t.unit("func_C000"), 0xC000), Transfer::Inline);
    EXPECT_EQ(kind_at(t.unit("func_C000"), 0xC003), Transfer::Direct);
    EXPECT_EQ(kind_at(t.unit("func_C010"), 0xC013), Transfer::Inline);
    std::string code = t.code();
    EXPECT_NE(code.find("static void inline_func_C010_C010() {\n    trace_enter(\"func_C020\");"), std::string::npos);
    EXPECT_NE(code.find("static void inline_func_C000_C000() {\n    // $C020"), std::string::npos);
}

TEST(InlineRules, TwoCasesOfOneSwitchEachWithTheirCopy) {
    Translated t = translate_with(
        "translation func_C040 family=code\ntable_jump site=$C040 cases=2\n"
        "table_case site=$C040 case=0 mode=inline label=func_C020\n"
        "table_case site=$C040 case=1 mode=inline label=func_C020 trace=none\n");
    ASSERT_TRUE(t.ok) << t.error;
    const Instr& jump = t.unit("func_C040").span.at(0xC040);
    ASSERT_EQ(jump.table.size(), 2u);
    std::string code = t.code();
    EXPECT_NE(code.find("static void inline_func_C040_C040_case0() {\n    trace_enter(\"func_C020\");"), std::string::npos)
        << code;
    EXPECT_NE(code.find("static void inline_func_C040_C040_case1() {\n    // $C020"), std::string::npos) << code;
    EXPECT_NE(code.find("table_jump_state(0xC042, 1, 0xC020);\n        cpu_add_cycles(43);\n        "
                        "inline_func_C040_C040_case1();"),
              std::string::npos)
        << code;
}

TEST(InlineRules, ARuleNoDecodeMeetsIsRefused) {
    struct Case {
        const char* what;
        std::string records;
        std::string error;
    } cases[] = {
        {"a unit without the JSR", "inline func_C020 in=func_C030\n",
         "m.txt:7: the decode of func_C030 holds no JSR to func_C020"},
        {"a unit without the JSR or JMP", "inline func_C020 in=func_C030 jumps=yes\n",
         "m.txt:7: the decode of func_C030 holds no JSR or JMP to func_C020"},
        {"the routine's own decode", "inline func_C020 in=func_C020\n",
         "m.txt:7: the decode of func_C020 holds no JSR to func_C020"},
        {"an unknown unit", "inline func_C020 in=func_C040\n",
         "m.txt:7: in=func_C040 is not a translation, body or part"},
        {"a rule twice in one unit", "inline func_C020 in=func_C000\ninline func_C020 in=func_C000 trace=none\n",
         "m.txt:8: inline func_C020 in=func_C000 given twice"},
        {"a jumps value", "inline func_C020 jumps=maybe\n", "m.txt:7: jumps=maybe is not one of yes|no"},
    };
    for (const Case& c : cases) {
        Translated t = translate_with(c.records);
        EXPECT_FALSE(t.ok) << c.what;
        EXPECT_EQ(t.error, c.error) << c.what;
    }
}

}  // namespace

// ---- Bounds: what a manifest may make the translator write in line, and decode in all -----------

// Routines at $C000, $C100, ... each calling the next `calls` times (JSR), the last one an RTS;
// every one written in line everywhere. The first unit holds calls + calls^2 + ... copies,
// nested as deep as the chain is long.
std::string chain_error(int routines, int calls) {
    Fixture f{0x00};
    std::string records = "rom prg_banks=8 mapper=1\nfamily code\n";
    for (int r = 0; r < routines; ++r) {
        uint16_t at = uint16_t(0xC000 + 0x100 * r);
        std::vector<uint8_t> code;
        for (int c = 0; r + 1 < routines && c < calls; ++c) code.insert(code.end(), {0x20, 0x00, uint8_t(0xC1 + r)});
        code.push_back(0x60);
        f.put(at, code);
        char label[16];
        std::snprintf(label, sizeof label, "func_%04X", at);
        records += std::string("translation ") + label + " family=code\n";
        if (r > 0) records += std::string("inline ") + label + "\n";
    }
    return f.translate_text(records);
}

TEST(InlineBounds, CopiesNestAtMostEightDeep) {
    EXPECT_EQ(chain_error(9, 1), "");  // eight copies, one inside the other
    // The ninth would lie inside eight others: its rule's line is named, and the limit.
    EXPECT_EQ(chain_error(10, 1),
              "m.txt:21: func_C900 would be written in line 9 deep, past the limit of 8 copies written one "
              "inside another (in inline_func_C000_C000_C100_C200_C300_C400_C500_C600_C700)");
}

TEST(InlineBounds, AUnitHoldsAtMost256CopiesWrittenInLine) {
    // Two routines called 16 times each: 16 + 256 copies in func_C000; 15 + 225 fit.
    EXPECT_EQ(chain_error(3, 15), "");
    EXPECT_EQ(chain_error(3, 16),
              "m.txt:7: a copy of func_C200 in line would be the 257th in func_C000, past the limit of 256 copies "
              "written in line in one unit (in inline_func_C000_C02D)");
    // Seven routines each calling the next 12 times would be 3 million copies: refused as soon.
    EXPECT_NE(chain_error(7, 12).find("past the limit of 256 copies written in line in one unit"), std::string::npos);
}

TEST(InlineBounds, TheTranslationsHoldAtMostTwoMillionInstructions) {
    // 977 translations of 2,048 NOPs each (the instruction limit): the last one passes the bound
    // (976 would hold 1,998,848 instructions).
    auto many = [](int translations) {
        Fixture f{0xEA};
        std::string records = "rom prg_banks=8 mapper=1\nfamily code\n";
        for (int t = 0; t < translations; ++t) {
            char line[48];
            std::snprintf(line, sizeof line, "translation func_%04X family=code\n", 0xC000 + 16 * t);
            records += line;
        }
        return f.translate_text(records);
    };
    EXPECT_EQ(many(977), "func_FD00: the translations would hold more than 2000000 instructions, copies written "
                         "in line included, the most the translator makes");
}

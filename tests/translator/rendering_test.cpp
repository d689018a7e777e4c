// How the translator renders the manifest's constructs, on small cartridges laid out here: the
// decode summaries and the generated text of the units that hold each construct.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

// An image of eight PRG banks, every byte BRK but those laid out by the test.
struct Cartridge : Fixture {
    Cartridge() : Fixture(0x00) {}

    // Bytes at a 6502 address of a bank (FIXED for $C000-$FFFF).
    void put(int bank, uint16_t addr, std::vector<uint8_t> bytes) { Fixture::put(addr, bytes, bank); }

    // Translates with the manifest text; the error, or "" and the result.
    std::string translate_with(const std::string& manifest_text, TranslationResult& out) {
        std::string error = translate_text("rom prg_banks=8 mapper=1\n" + manifest_text);
        out = result;
        return error;
    }
};

const Unit& unit_named(const TranslationResult& result, const std::string& name) {
    for (const Unit& unit : result.units)
        if (unit.name == name) return unit;
    ADD_FAILURE() << "no unit " << name;
    return result.units.front();
}

std::string source_text(const TranslationResult& result) {
    std::string text;
    for (const GeneratedFile& f : result.files) text += f.text;
    return text;
}

// The text of one generated function, from its signature to the closing brace at column 0.
std::string function_text(const TranslationResult& result, const std::string& signature) {
    std::string text = source_text(result);
    size_t start = text.find(signature + " {");
    if (start == std::string::npos) return "";
    return text.substr(start, text.find("\n}\n", start) - start);
}

// A table jump at $C010 that two translations reach: func_C000 falls into it, func_C008 too.
// Its two cases go to func_D000 and func_D010 (LDA #imm, RTS each).
class ScopedTableCase : public testing::Test {
protected:
    void SetUp() override {
        cart.put(FIXED, 0xC000, {0xEA, 0xEA, 0xEA, 0xEA, 0xEA, 0xEA, 0xEA, 0xEA, 0xA9, 0x00});  // ... LDA #0 at $C008
        cart.put(FIXED, 0xC00A, {0xEA, 0xEA, 0xEA, 0xEA, 0xEA, 0xEA});
        cart.put(FIXED, 0xC010, {0x20, 0xE2, 0xE5, 0x00, 0xD0, 0x10, 0xD0});
        cart.put(FIXED, 0xD000, {0xA9, 0x01, 0x60});
        cart.put(FIXED, 0xD010, {0xA9, 0x02, 0x60});
    }

    const std::string translations = "family code\ntranslation func_C000 family=code\ntranslation func_C008 family=code\n"
                                     "translation func_D000 family=code\ntranslation func_D010 family=code\n"
                                     "table_jump site=$C010 cases=2\n";
    Cartridge cart;
};

TEST_F(ScopedTableCase, AppliesOnlyInItsUnitsDecode) {
    TranslationResult result;
    ASSERT_EQ(cart.translate_with(translations + "table_case site=$C010 case=0 mode=inline label=func_D000 in=func_C000\n",
                                  result),
              "");
    DecodeSummary in_scope = summarise(unit_named(result, "func_C000"), 0xC000);
    DecodeSummary other = summarise(unit_named(result, "func_C008"), 0xC008);
    EXPECT_EQ(in_scope.inlined, (std::set<std::string>{"func_D000"}));
    EXPECT_TRUE(other.inlined.empty());
    // The copy in line traces the routine's label and runs its code; the other unit calls it.
    std::string copy = function_text(result, "static void inline_func_C000_C010_case0()");
    EXPECT_NE(copy.find("trace_enter(\"func_D000\");"), std::string::npos) << copy;
    EXPECT_NE(copy.find("op_lda(0x01);"), std::string::npos) << copy;
    EXPECT_NE(function_text(result, "void func_C000()").find("inline_func_C000_C010_case0();"), std::string::npos);
    std::string called = function_text(result, "void func_C008()");
    EXPECT_NE(called.find("func_D000();"), std::string::npos) << called;
    EXPECT_EQ(called.find("inline_func"), std::string::npos) << called;
    // Case 1 is the usual direct call in both.
    EXPECT_NE(called.find("func_D010();"), std::string::npos) << called;
}

TEST_F(ScopedTableCase, ComesBeforeTheRuleOfEveryDecode) {
    TranslationResult result;
    ASSERT_EQ(cart.translate_with(translations + "table_case site=$C010 case=1 mode=dispatched\n"
                                                 "table_case site=$C010 case=1 mode=direct in=func_C008\n",
                                  result),
              "");
    EXPECT_NE(function_text(result, "void func_C000()").find("dispatch_call(0xD010);"), std::string::npos);
    std::string scoped = function_text(result, "void func_C008()");
    EXPECT_NE(scoped.find("func_D010();"), std::string::npos) << scoped;
    EXPECT_EQ(scoped.find("dispatch_call(0xD010);"), std::string::npos) << scoped;
}

TEST_F(ScopedTableCase, CasesInLineAtOneSiteHaveCopiesOfTheirOwn) {
    TranslationResult result;
    ASSERT_EQ(cart.translate_with(translations + "table_case site=$C010 case=0 mode=inline label=func_D000 in=func_C000\n"
                                                 "table_case site=$C010 case=1 mode=inline label=func_D010 in=func_C000\n",
                                  result),
              "");
    EXPECT_NE(function_text(result, "static void inline_func_C000_C010_case0()").find("op_lda(0x01);"), std::string::npos);
    EXPECT_NE(function_text(result, "static void inline_func_C000_C010_case1()").find("op_lda(0x02);"), std::string::npos);
}

TEST_F(ScopedTableCase, ThatNoDecodeMeetsIsRefused) {
    TranslationResult result;
    EXPECT_EQ(cart.translate_with(translations + "table_case site=$C010 case=0 mode=dispatched in=func_D000\n", result),
              "m.txt:8: the decode of func_D000 holds no table jump of $C010");
}

// Bank 1's library: the routine at $A503 branches back to the RTS at $A502 that ends the
// routine before it, and once out of the library, to $A4F0. Bank 2 holds code at $A502 too.
class LibraryBranches : public testing::Test {
protected:
    void SetUp() override {
        cart.put(1, 0xA500, {0xA9, 0x00, 0x60});                    // $A500: LDA #0; RTS at $A502
        cart.put(1, 0xA503, {0xA5, 0x10, 0xF0, 0xFB, 0xD0, 0xE8, 0x60});  // LDA $10; BEQ $A502; BNE $A4F1; RTS
        cart.put(2, 0xA502, {0xE6, 0x20, 0x60});
    }

    std::string manifest(const std::string& library_family) {
        return "family code\n" + library_family +
               "translation func_A500_b1 family=lib\ntranslation func_A502_b1 family=lib\n"
               "translation func_A503_b1 family=lib\ntranslation func_A502_b2 family=code\n";
    }
    Cartridge cart;
};

TEST_F(LibraryBranches, LeaveForBankOnesTranslationWhenTheFamilySaysSo) {
    TranslationResult result;
    ASSERT_EQ(cart.translate_with(manifest("family lib library_branches=direct\n"), result), "");
    DecodeSummary s = summarise(unit_named(result, "func_A503_b1"), 0xA503);
    EXPECT_EQ(s.exits, (std::set<std::string>{"branch:func_A502_b1", "branch:$A4F1", "rts"}));
    std::string text = function_text(result, "void func_A503_b1()");
    EXPECT_NE(text.find("if (cpu.z) {\n        func_A502_b1();\n        return;"), std::string::npos) << text;
    // Below the library the copy in cartridge RAM has no code of bank 1: the dispatcher decides.
    EXPECT_NE(text.find("dispatch_call(0xA4F1);"), std::string::npos) << text;
}

TEST_F(LibraryBranches, GoThroughTheDispatcherByDefault) {
    TranslationResult result;
    ASSERT_EQ(cart.translate_with(manifest("family lib\n"), result), "");
    DecodeSummary s = summarise(unit_named(result, "func_A503_b1"), 0xA503);
    EXPECT_EQ(s.exits, (std::set<std::string>{"branch:$A502", "branch:$A4F1", "rts"}));
}

TEST(PartNamedAfterItsStart, IsCalledWhereTheOwnersDecodeReachesIt) {
    Cartridge cart;
    cart.put(FIXED, 0xC000, {0xA9, 0x05, 0xD0, 0x02, 0xEA, 0xEA, 0x85, 0x10, 0x60});  // the part at $C006
    TranslationResult result;
    ASSERT_EQ(cart.translate_with("family code\ntranslation func_C000 family=code\n"
                                  "part part_C006 owner=func_C000 start=$C006\n",
                                  result),
              "");
    EXPECT_EQ(summarise(unit_named(result, "func_C000"), 0xC000).exits, (std::set<std::string>{"part:part_C006"}));
    std::string part = function_text(result, "void part_C006()");
    EXPECT_NE(part.find("write8(0x10, cpu.a);"), std::string::npos) << part;
    EXPECT_EQ(part.find("trace_enter"), std::string::npos) << part;
}

}  // namespace

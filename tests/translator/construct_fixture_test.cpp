// Constructs of the manifest on small hand-laid images: calls named by their target inside one
// unit, JMPs to routines written in line, branches that leave by a direct tail call and returns
// through the 6502 stack. Each is translated in memory; the decode summary and the generated
// function show how the construct is rendered, and a fact that the image does not hold stops
// the translation with the record's file:line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"

namespace {

// Eight PRG banks of NOPs, mapper 1; code is laid into the fixed bank.
struct Constructs : Fixture {
    void lay(uint16_t addr, std::vector<uint8_t> bytes) { put(addr, bytes); }

    // The text of a generated function, from its first line to its closing brace.
    std::string function(const std::string& prototype) const {
        std::string text = source();
        size_t start = text.find(prototype + " {\n");
        if (start != std::string::npos) return text.substr(start, text.find("\n}\n", start) - start);
        ADD_FAILURE() << "no function " << prototype;
        return "";
    }
};

using Set = std::set<std::string>;

// $C000: JSR $C010; JSR $C010; RTS. $C010, the body's entry 0: LDA #$01; RTS. $C020: JSR $C010; RTS.
void lay_body_callers(Constructs& f) {
    f.lay(0xC000, {0x20, 0x10, 0xC0, 0x20, 0x10, 0xC0, 0x60});
    f.lay(0xC010, {0xA9, 0x01, 0x60});
    f.lay(0xC020, {0x20, 0x10, 0xC0, 0x60});
}
const std::string body_records =
    "translation func_C000 family=code\nbody body_C010 family=code\nstub func_C010 body=body_C010 index=0\n"
    "translation func_C020 family=code\n";

TEST(ConstructFixtures, CallNamedByItsTargetAppliesInItsUnitOnly) {
    Constructs f;
    lay_body_callers(f);
    ASSERT_EQ(f.translate(body_records + "call target=$C010 mode=body body=body_C010 index=0 in=func_C000\n"), "");
    // Both JSRs of func_C000 call the body; func_C020's JSR still calls the entry stub.
    EXPECT_EQ(f.summary("func_C000").calls, Set{"body_C010(0)"});
    EXPECT_EQ(f.summary("func_C020").calls, Set{"func_C010"});
    std::string text = f.function("void func_C000()");
    EXPECT_EQ(text.find("func_C010();"), std::string::npos) << text;
    EXPECT_NE(text.find("body_C010(0);"), std::string::npos) << text;
}

TEST(ConstructFixtures, CallNamedByItsTargetMustMeetAJsrOrJmp) {
    Constructs f;
    lay_body_callers(f);
    f.lay(0xC030, {0x60});
    EXPECT_EQ(f.translate(body_records + "translation func_C030 family=code\n"
                                         "call target=$C010 mode=dispatched in=func_C030\n"),
              "m.txt:8: the decode of func_C030 holds no JSR or JMP to $C010");
    EXPECT_EQ(f.translate(body_records + "call target=$C010 mode=local in=func_C020\n"),
              "m.txt:7: mode=local at $C020, which holds JSR $C010 (in func_C020)");
}

// $C040: LDX #$00; $C042: INX; BEQ $C048; JMP $C042; $C048: RTS, with an entry at $C042.
TEST(ConstructFixtures, JumpNamedByItsTargetHeldInPlace) {
    Constructs f;
    f.lay(0xC040, {0xA2, 0x00, 0xE8, 0xF0, 0x03, 0x4C, 0x42, 0xC0, 0x60});
    const std::string records = "translation func_C040 family=code\ntranslation func_C042 family=code\n";
    ASSERT_EQ(f.translate(records), "");
    EXPECT_EQ(f.summary("func_C040").exits, (Set{"jmp:func_C042", "rts"}));
    ASSERT_EQ(f.translate(records + "call target=$C042 mode=local in=func_C040\n"), "");
    EXPECT_EQ(f.summary("func_C040").exits, Set{"rts"});
    EXPECT_NE(f.function("void func_C040()").find("goto L_C042;"), std::string::npos);
}

// $C050: JMP $C060; $C054: JSR $C060; RTS. $C060: LDA #$02; RTS.
TEST(ConstructFixtures, InlineRoutineForItsJumpsToo) {
    Constructs f;
    f.lay(0xC050, {0x4C, 0x60, 0xC0});
    f.lay(0xC054, {0x20, 0x60, 0xC0, 0x60});
    f.lay(0xC060, {0xA9, 0x02, 0x60});
    const std::string records =
        "translation func_C050 family=code\ntranslation func_C054 family=code\ntranslation func_C060 family=code\n";
    ASSERT_EQ(f.translate(records + "inline func_C060\n"), "");
    EXPECT_EQ(f.summary("func_C050").exits, Set{"jmp:func_C060"});
    EXPECT_EQ(f.summary("func_C054").inlined, Set{"func_C060"});

    ASSERT_EQ(f.translate(records + "inline func_C060 jumps=yes\n"), "");
    EXPECT_EQ(f.summary("func_C050").exits, Set{"jmp:inline:func_C060"});
    EXPECT_EQ(f.summary("func_C050").inlined, Set{"func_C060"});
    EXPECT_EQ(f.summary("func_C054").inlined, Set{"func_C060"});
    EXPECT_EQ(f.summary("func_C060").exits, Set{"rts"});  // its own decode is itself
    // The JMP charges 3 and 2, then runs the copy, and the translation returns after it.
    std::string text = f.function("void func_C050()");
    EXPECT_NE(text.find("cpu_add_cycles(3);\n    cpu_add_cycles(2);\n    inline_func_C050_C050();\n    return;"),
              std::string::npos)
        << text;
}

// $C07E: RTS (an entry of its own); $C07F: RTS (no entry). $C080: LDA $00; BEQ $C07E; BNE $C07F; RTS.
TEST(ConstructFixtures, BranchLeavingByADirectTailCall) {
    Constructs f;
    f.lay(0xC07E, {0x60, 0x60});
    f.lay(0xC080, {0xA5, 0x00, 0xF0, 0xFA, 0xD0, 0xF9, 0x60});
    const std::string records = "translation func_C07E family=code\ntranslation func_C080 family=code\n";
    ASSERT_EQ(f.translate(records), "");
    EXPECT_EQ(f.summary("func_C080").exits, (Set{"branch:$C07E", "branch:$C07F", "rts"}));

    ASSERT_EQ(f.translate(records + "branch site=$C082 mode=direct label=func_C07E in=func_C080\n"), "");
    EXPECT_EQ(f.summary("func_C080").exits, (Set{"branch:func_C07E", "branch:$C07F", "rts"}));
    std::string text = f.function("void func_C080()");
    EXPECT_NE(text.find("if (cpu.z) {\n        func_C07E();\n        return;\n    }"), std::string::npos) << text;

    EXPECT_EQ(f.translate(records + "branch site=$C082 mode=direct label=func_C080\n"),
              "m.txt:5: the branch at $C082 leads to $C07E, not to func_C080 (in func_C080)");
    EXPECT_EQ(f.translate(records + "branch site=$C084 mode=direct\n"),
              "m.txt:5: no translation func_C07F for the direct branch at $C084 (in func_C080)");
}

// $C0A0: NOP; RTS.
TEST(ConstructFixtures, ReturnThroughTheStack) {
    Constructs f;
    f.lay(0xC0A0, {0xEA, 0x60});
    const std::string records = "translation func_C0A0 family=code\n";
    ASSERT_EQ(f.translate(records + "stack_return site=$C0A1 in=func_C0A0\n"), "");
    DecodeSummary s = f.summary("func_C0A0");
    EXPECT_EQ(s.exits, Set{"stack"});
    EXPECT_EQ(s.straight_cycles, 2);  // the RTS charges nothing
    std::string text = f.function("void func_C0A0()");
    EXPECT_EQ(text.find("cpu_add_cycles(6);"), std::string::npos) << text;
    EXPECT_EQ(text.find("trace_return();"), std::string::npos) << text;
    EXPECT_NE(text.find("uint8_t low = stack_pull();\n        uint8_t high = stack_pull();\n"
                        "        dispatch_call(uint16_t((high << 8 | low) + 1));"),
              std::string::npos)
        << text;

    EXPECT_EQ(f.translate(records + "stack_return site=$C0A0\n"),
              "m.txt:4: the stack return's place $C0A0 holds NOP, not an RTS (in func_C0A0)");
    EXPECT_EQ(f.translate(records + "stack_return site=$C0B0 in=func_C0A0\n"),
              "m.txt:4: the decode of func_C0A0 has no RTS at $C0B0 (the image holds NOP there)");
}

// $C0C0: JSR $E5E2 with the words $C0D0, $C0D0. $C0D0: LDA #$03; RTS.
TEST(ConstructFixtures, TableCasesWrittenInLineAtOneSite) {
    Constructs f;
    f.lay(0xC0C0, {0x20, 0xE2, 0xE5, 0xD0, 0xC0, 0xD0, 0xC0});
    f.lay(0xC0D0, {0xA9, 0x03, 0x60});
    ASSERT_EQ(f.translate("translation func_C0C0 family=code\ntranslation func_C0D0 family=code\n"
                          "table_jump site=$C0C0 cases=2\n"
                          "table_case site=$C0C0 case=0 mode=inline label=func_C0D0\n"
                          "table_case site=$C0C0 case=1 mode=inline label=func_C0D0 trace=none\n"),
              "");
    EXPECT_EQ(f.summary("func_C0C0").inlined, Set{"func_C0D0"});
    // Each case has a copy of its own.
    std::string first = f.function("static void inline_func_C0C0_C0C0_case0()");
    std::string second = f.function("static void inline_func_C0C0_C0C0_case1()");
    EXPECT_NE(first.find("trace_enter(\"func_C0D0\");"), std::string::npos) << first;
    EXPECT_EQ(second.find("trace_enter"), std::string::npos) << second;
}

}  // namespace

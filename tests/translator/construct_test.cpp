// The translator's constructs and fact checks on small cartridges of our own bytes: split parts,
// routines written in line, body calls, the decode families, table jumps named by their unit,
// and, for every kind of record, an image where its fact holds and one where it does not, with
// the exact message.
#include <gtest/gtest.h>

#include <memory>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "decode_table.h"
#include "fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::set<std::string> set_of(std::initializer_list<const char*> items) {
    std::set<std::string> s;
    for (const char* i : items) s.insert(i);
    return s;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- Fact checks: each record kind, where its fact holds and where it does not ----------------

struct FactCase {
    const char* what;
    std::function<void(Fixture&)> lay;
    std::string records;
    std::string error;  // "" when the fact holds
};

TEST(FactChecks, EveryKindIsCheckedAgainstTheImage) {
    // Lines 3 and 4 declare func_C000 and func_C010; the case's records start on line 5.
    auto routine = [](Bytes bytes) { return [bytes](Fixture& f) { f.put(0xC000, bytes); }; };
    Bytes table = {0x20, 0xE2, 0xE5, 0x10, 0xC0};                 // JSR $E5E2 .word $C010
    Bytes load = {0xA9, 0x01, 0x60};                               // LDA #$01 RTS
    Bytes calls = {0x20, 0x10, 0xC0, 0x4C, 0x10, 0xC0};           // JSR $C010 JMP $C010
    Bytes two_tables = {0xA5, 0x10, 0xF0, 0x05, 0x20, 0xE2, 0xE5, 0x10, 0xC0, 0x20, 0xE2, 0xE5, 0x10, 0xC0};
    std::vector<FactCase> cases = {
        {"a table jump at its JSR", routine(table), "table_jump site=$C000 cases=1\n", ""},
        {"a table jump on other code", routine(load), "table_jump site=$C000 cases=1\n",
         "m.txt:5: the table jump's place $C000 holds no JSR $E5E2 (the image holds LDA #$01 there)"},
        {"a table jump that no decode reaches", [](Fixture& f) { f.put(0xC000, {0x60}); f.put(0xC100, {0x20, 0xE2, 0xE5, 0x10, 0xC0}); },
         "table_jump site=$C100 cases=1\n", ""},
        {"a table jump named by its unit", routine(table), "table_jump unit=func_C000 cases=1\n", ""},
        {"a unit without a table jump", routine(load), "table_jump unit=func_C000 cases=1\n",
         "m.txt:5: the decode of func_C000 holds no JSR $E5E2"},
        {"a unit with two table jumps", routine(two_tables), "table_jump unit=func_C000 cases=1\n",
         "m.txt:5: func_C000 holds table jumps at $C004 and $C009: give the site"},
        {"a part at an instruction", routine({0xE8, 0xC8, 0x60}), "part part_C000 owner=func_C000 start=$C001\n", ""},
        {"a part inside an instruction", routine(load), "part part_C000 owner=func_C000 start=$C001\n",
         "m.txt:5: start=$C001 is not an instruction of the decode of func_C000 (the image holds ORA ($60,X) there)"},
        {"a call record at a JSR", routine(calls), "call site=$C000 mode=dispatched\n", ""},
        {"a call record on a load", routine(load), "call site=$C000 mode=dispatched\n",
         "m.txt:5: the call record's place $C000 holds LDA #$01, not a JSR or JMP (in func_C000)"},
        {"a local jump at a JSR", routine(calls), "call site=$C000 mode=local\n",
         "m.txt:5: mode=local at $C000, which holds JSR $C010 (in func_C000)"},
        {"a scoped call record off the decode", routine(calls), "call site=$C010 mode=dispatched in=func_C000\n",
         "m.txt:5: the decode of func_C000 holds no JSR or JMP at $C010 (the image holds RTS there)"},
        {"a branch record at a branch", routine({0xF0, 0x00, 0x60}), "branch site=$C000 mode=dispatch\n", ""},
        {"a branch record on a load", routine(load), "branch site=$C000 mode=hold\n",
         "m.txt:5: the branch record's place $C000 holds LDA #$01 (in func_C000)"},
        {"a branch record with its target", routine({0xF0, 0x00, 0x60}), "branch site=$C000 mode=dispatch target=$C002\n", ""},
        {"a branch record with another target", routine({0xF0, 0x00, 0x60}),
         "branch site=$C000 mode=dispatch target=$C010\n",
         "m.txt:5: the branch at $C000 is BEQ $C002, not to $C010 (in func_C000)"},
        {"an unreached branch record with another target",
         [](Fixture& f) { f.put(0xC000, {0x60}); f.put(0xC100, {0xD0, 0xFE}); },
         "branch site=$C100 mode=hold target=$C000\n",
         "m.txt:5: the branch record's place $C100 branches elsewhere than $C000 (the image holds BNE $C100 there)"},
        {"a trace record at an RTS", routine(load), "trace site=$C002 returns=2\n", ""},
        {"a trace record on a load", routine(load), "trace site=$C000 returns=2\n",
         "m.txt:5: the trace record's place $C000 is no exit: it holds LDA #$01 (in func_C000)"},
        {"a TXS hook at a TXS", routine({0xA2, 0xFF, 0x9A, 0x60}), "txs_hook site=$C002\n", ""},
        {"a TXS hook on a load", routine(load), "txs_hook site=$C000\n",
         "m.txt:5: the TXS hook's place $C000 holds LDA #$01 (in func_C000)"},
        {"an end inside the decode", routine(load), "end site=$C000 in=func_C000\n", ""},
        {"an end off the decode", routine(load), "end site=$C001 in=func_C000\n",
         "m.txt:5: $C001 is not an instruction of the decode of func_C000 (the image holds ORA ($60,X) there)"},
        {"a pin that holds", routine({0x02, 0x60}), "pin site=$C000 opcode=$02 in=func_C000\n", ""},
        {"a pin on another opcode", routine(load), "pin site=$C000 opcode=$02\n",
         "m.txt:5: the opcode at $C000 is $A9 (LDA #$01), not $02 (in func_C000)"},
        {"a pin off the decode", routine(load), "pin site=$C001 opcode=$01 in=func_C000\n",
         "m.txt:5: $C001 is not an instruction of the decode of func_C000 (the image holds ORA ($60,X) there)"},
        {"a routine in line that nothing calls", routine(load), "translation func_C010 family=code\ninline func_C010\n",
         "m.txt:6: no decode holds a JSR to func_C010"},
        {"a direct call of another routine than the JSR's", routine(calls), "call site=$C000 mode=direct label=func_C000\n",
         "m.txt:5: the call at $C000 is JSR $C010, not to func_C000 (in func_C000)"},
        {"a copy in line of another routine than the JMP's", routine(calls), "call site=$C003 mode=inline label=func_C000\n",
         "m.txt:5: the call at $C003 is JMP $C010, not to func_C000 (in func_C000)"},
        {"a body entry that the JSR does not lead to", routine(calls),
         "body body_C020 family=code\nbody_case body_C020 index=0 address=$C020\nbody_case body_C020 index=1 address=$C021\n"
         "call site=$C000 mode=body body=body_C020 index=1\n",
         "m.txt:8: the call at $C000 is JSR $C010, not to entry 1 of body_C020 at $C021 (in func_C000)"},
        {"a body call traced under another label", routine(calls),
         "body body_C010 family=code\nbody_case body_C010 index=0 address=$C010\n"
         "call site=$C000 mode=body body=body_C010 index=0 label=func_C000\n",
         "m.txt:7: the call at $C000 is JSR $C010, not to func_C000 (in func_C000)"},
        {"bank= of a call into the fixed bank", routine(calls), "call site=$C000 mode=direct bank=2\n",
         "m.txt:5: the call at $C000 is JSR $C010, where bank= chooses nothing: it chooses among translations of "
         "$8000-$BFFF (in func_C000)"},
        {"a case rule's routine elsewhere than the case's word", routine(table),
         "table_jump site=$C000 cases=1\ntable_case site=$C000 case=0 mode=direct label=func_C000\n",
         "m.txt:6: case 0 of the table jump at $C000 leads to $C010, not to func_C000 (in func_C000)"},
        {"an unreached call of another routine", [](Fixture& f) { f.put(0xC000, {0x60}); f.put(0xC100, {0x20, 0x10, 0xC0}); },
         "call site=$C100 mode=inline label=func_C000\n", "m.txt:5: the call at $C100 is JSR $C010, not to func_C000"},
        {"an unreached direct call of no translation", [](Fixture& f) { f.put(0xC000, {0x60}); f.put(0xC100, {0x20, 0x20, 0xC0}); },
         "call site=$C100 mode=direct\n", "m.txt:5: no translation func_C020 for a direct call at $C100"},
        {"an unreached case of another routine",
         [](Fixture& f) { f.put(0xC000, {0x60}); f.put(0xC100, {0x20, 0xE2, 0xE5, 0x10, 0xC0}); },
         "table_jump site=$C100 cases=1\ntable_case site=$C100 case=0 mode=inline label=func_C000\n",
         "m.txt:6: case 0 of the table jump at $C100 leads to $C010, not to func_C000"},
        {"an end on an operand byte that no decode holds", routine(load), "end site=$C001\n",
         "m.txt:5: $C001 is not an instruction of any decode (the image holds ORA ($60,X) there)"},
        {"a pin that no decode holds", routine(load), "pin site=$C001 opcode=$01\n",
         "m.txt:5: $C001 is not an instruction of any decode (the image holds ORA ($60,X) there)"},
        {"an unreached trace record on a JSR that goes on", [](Fixture& f) { f.put(0xC000, {0x60}); f.put(0xC100, {0x20, 0x10, 0xC0}); },
         "trace site=$C100 returns=2\n", "m.txt:5: the trace record's place $C100 is no exit (the image holds JSR $C010 there)"},
        {"an unreached direct branch to another translation", [](Fixture& f) { f.put(0xC000, {0x60}); f.put(0xC020, {0xD0, 0xEE}); },
         "branch site=$C020 mode=direct label=func_C000\n", "m.txt:5: the branch at $C020 leads to $C010, not to func_C000"},
        {"an unreached direct branch to no translation", [](Fixture& f) { f.put(0xC000, {0x60}); f.put(0xC020, {0xD0, 0x0E}); },
         "branch site=$C020 mode=direct\n",
         "m.txt:5: the branch at $C020 leads to $C030, where no translation can be called directly"},
        {"a part that only another decode reaches", routine({0x60, 0xE8, 0x60}),
         "translation func_C001 family=code\npart part_C000 owner=func_C000 start=$C001\n",
         "m.txt:6: start=$C001 is not an instruction of the decode of func_C000 (the image holds INX there)"},
        {"a held part that the decode does not reach",
         [](Fixture& f) { f.put(0xC000, {0xE8, 0xC8, 0x60}); f.put(0xC010, {0x60}); },
         "translation func_C010 family=code\npart part_C000 owner=func_C000 start=$C001\npart_held part=part_C000 in=func_C010\n",
         "m.txt:7: the decode of func_C010 does not reach the start of part_C000"},
    };
    for (const FactCase& c : cases) {
        Fixture f;
        f.add("translation func_C000 family=code\n");
        // Line 4: func_C010, unless the case declares it itself.
        f.add(contains(c.records, "translation func_C010") ? "#\n" : "translation func_C010 family=code\n");
        f.put(0xC010, {0x60});
        c.lay(f);
        f.add(c.records);
        EXPECT_EQ(f.translate_all(), c.error) << c.what;
    }
}

// ---- Split parts -------------------------------------------------------------------------------

// $C000: LDA $10; BEQ $C007; INX; INY (the part starts here); RTS; DEX; RTS.
Fixture part_fixture() {
    Fixture f;
    f.put(0xC000, {0xA5, 0x10, 0xF0, 0x03, 0xE8, 0xC8, 0x60, 0xCA, 0x60});
    f.put(0xC010, {0x20, 0x05, 0xC0, 0x60});  // JSR $C005; RTS
    f.add("translation func_C000 family=code\ntranslation func_C004 family=code\ntranslation func_C010 family=code\n"
          "part part_C000 owner=func_C000 start=$C005\n");
    return f;
}

TEST(SplitParts, TheOwnerAndEveryDecodeThatReachesTheStartCallThePart) {
    Fixture f = part_fixture();
    ASSERT_EQ(f.translate_all(), "");
    DecodeSummary owner = f.summary("func_C000");
    EXPECT_EQ(owner.exits, set_of({"part:part_C000", "rts"}));  // the branch's path returns at $C008
    EXPECT_TRUE(contains(f.code("func_C000"), "part_C000();"));
    // The part: the owner's code from its start, without a label of its own.
    const Unit* part = f.unit("part_C000");
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(f.summary("part_C000").instructions, 2);
    EXPECT_FALSE(contains(f.code("part_C000"), "trace_enter"));
    EXPECT_TRUE(contains(f.code("part_C000"), "// $C005: INY"));
    // An interior entry below the start runs into it and calls the part too.
    EXPECT_EQ(f.summary("func_C004").exits, set_of({"part:part_C000"}));
    // A JSR to the start is an ordinary call unless a record says otherwise.
    EXPECT_EQ(f.summary("func_C010").dispatches, set_of({"$C005"}));
}

TEST(SplitParts, HeldInLineOrCalledDirectly) {
    Fixture f = part_fixture();
    f.add("part_held part=part_C000 in=func_C004\ncall site=$C010 mode=direct label=part_C000\n");
    ASSERT_EQ(f.translate_all(), "");
    DecodeSummary held = f.summary("func_C004");
    EXPECT_EQ(held.exits, set_of({"rts"}));
    EXPECT_EQ(held.instructions, 3);
    EXPECT_EQ(f.summary("func_C010").calls, set_of({"part_C000"}));
}

TEST(SplitParts, TheOwnersTraceRecordAtTheStartCountsItsCallOfThePart) {
    Fixture f = part_fixture();
    f.add("trace site=$C005 returns=1 in=func_C000\n");
    ASSERT_EQ(f.translate_all(), "");
    std::string owner = f.code("func_C000");
    size_t call = owner.find("part_C000();");
    ASSERT_NE(call, std::string::npos);
    EXPECT_NE(owner.find("trace_return", call), std::string::npos);
    EXPECT_TRUE(contains(f.code("part_C000"), "// $C005: INY"));
}

// ---- Routines written in line -----------------------------------------------------------------

// func_C020: LDA $0522; BNE $C01A (below its entry: it leaves); INX; RTS.
// func_C030: JSR $C020; LDY #$01; RTS.  func_C040: JMP $C020.
Fixture inline_fixture() {
    Fixture f;
    f.put(0xC020, {0xAD, 0x22, 0x05, 0xD0, 0xF5, 0xE8, 0x60});
    f.put(0xC030, {0x20, 0x20, 0xC0, 0xA0, 0x01, 0x60});
    f.put(0xC040, {0x4C, 0x20, 0xC0});
    f.add("translation func_C020 family=code\ntranslation func_C030 family=code\ntranslation func_C040 family=code\n");
    return f;
}

TEST(InLineRoutines, EveryJsrToTheRoutineRunsACopyWithItsLabel) {
    Fixture f = inline_fixture();
    f.add("inline func_C020\n");
    ASSERT_EQ(f.translate_all(), "");
    EXPECT_EQ(f.summary("func_C030").inlined, set_of({"func_C020"}));
    EXPECT_TRUE(f.summary("func_C030").calls.empty());
    std::string host = f.code("func_C030");
    EXPECT_TRUE(contains(host, "inline_func_C030_C030();")) << host;
    std::string copy = f.code("inline_func_C030_C030");
    EXPECT_TRUE(contains(copy, "trace_enter(\"func_C020\");")) << copy;
    EXPECT_TRUE(contains(copy, "dispatch_call(0xC01A);"));  // its exit branch leaves the copy
    // The JMP is a tail call: the rule is about JSRs.
    EXPECT_EQ(f.summary("func_C040").exits, set_of({"jmp:func_C020"}));
}

TEST(InLineRoutines, WithoutTheLabelAndWithTheRoutinesOwnReturnCount) {
    Fixture f = inline_fixture();
    f.add("call site=$C030 mode=inline label=func_C020 trace=none\ncall site=$C040 mode=inline label=func_C020\n"
          "trace site=$C026 returns=2 in=func_C020\n");
    ASSERT_EQ(f.translate_all(), "");
    std::string copy = f.code("inline_func_C030_C030");
    EXPECT_FALSE(contains(copy, "trace_enter")) << copy;
    // The routine's RTS returns twice, in the routine and in every copy of it.
    EXPECT_TRUE(contains(copy, "trace_return();\n    trace_return();\n    return;")) << copy;
    EXPECT_TRUE(contains(f.code("func_C020"), "trace_return();\n    trace_return();\n    return;"));
    // A JMP written in line: 3 and 2 cycles, the copy, then the translation returns.
    EXPECT_EQ(f.summary("func_C040").exits, set_of({"jmp:inline:func_C020"}));
    std::string jump = f.code("func_C040");
    EXPECT_TRUE(contains(jump, "cpu_add_cycles(3);\n    cpu_add_cycles(2);\n    inline_func_C040_C040();\n    return;")) << jump;
}

TEST(InLineRoutines, ARecordOfOneUnitGoesBeforeARecordOfEveryDecode) {
    // func_C040's JMP $C020 is written in line everywhere but in func_C03D, which holds it in
    // place (func_C03D: INX; INX; INX; JMP $C020, then the routine's bytes are its own span).
    Fixture f = inline_fixture();
    f.put(0xC03D, {0xE8, 0xE8, 0xE8});
    f.add("translation func_C03D family=code\ncall site=$C040 mode=inline label=func_C020\n"
          "call site=$C040 mode=local in=func_C03D\n");
    ASSERT_EQ(f.translate_all(), "");
    EXPECT_EQ(f.summary("func_C040").exits, set_of({"jmp:inline:func_C020"}));
    std::string local = f.code("func_C03D");
    EXPECT_FALSE(contains(local, "inline_func_C03D")) << local;
    EXPECT_TRUE(contains(local, "goto ")) << local;
    // In the other order of the records, the same.
    Fixture g = inline_fixture();
    g.put(0xC03D, {0xE8, 0xE8, 0xE8});
    g.add("translation func_C03D family=code\ncall site=$C040 mode=local in=func_C03D\n"
          "call site=$C040 mode=inline label=func_C020\n");
    ASSERT_EQ(g.translate_all(), "");
    EXPECT_EQ(g.code("func_C03D"), local);
    EXPECT_EQ(g.summary("func_C040").exits, set_of({"jmp:inline:func_C020"}));
}

TEST(InLineRoutines, ARoutineThatCallsItselfIsNotWrittenIntoItself) {
    Fixture f;
    f.put(0xC050, {0x20, 0x50, 0xC0, 0x60});  // JSR $C050; RTS
    f.put(0xC060, {0x20, 0x50, 0xC0, 0x60});
    f.add("translation func_C050 family=code\ntranslation func_C060 family=code\ninline func_C050\n");
    ASSERT_EQ(f.translate_all(), "");
    EXPECT_EQ(f.summary("func_C050").calls, set_of({"func_C050"}));
    // The copy in func_C060 calls the routine itself at its own JSR.
    const Unit* host = f.unit("func_C060");
    ASSERT_NE(host, nullptr);
    ASSERT_EQ(host->helpers.size(), 1u);
    EXPECT_EQ(summarise(host->helpers[0], 0xC050).calls, set_of({"func_C050"}));
}

TEST(InLineRoutines, TableCasesAndBodies) {
    Fixture f = inline_fixture();
    // func_C070: JSR $E5E2 with two words ($C020, $C040); func_C080: JSR $C091 as a body call.
    f.put(0xC070, {0x20, 0xE2, 0xE5, 0x20, 0xC0, 0x40, 0xC0});
    f.put(0xC080, {0x20, 0x91, 0xC0, 0x60});
    f.put(0xC090, {0xE8, 0xC8, 0x60});
    f.add("translation func_C070 family=code\ntranslation func_C080 family=code\n"
          "body body_C090 family=code\nstub func_C090 body=body_C090 index=0\nstub func_C091 body=body_C090 index=1\n"
          "table_jump site=$C070 cases=2\ntable_case site=$C070 case=0 mode=inline label=func_C020 trace=none\n"
          "call site=$C080 mode=body body=body_C090 index=1 label=func_C091\n");
    ASSERT_EQ(f.translate_all(), "");
    EXPECT_EQ(f.summary("func_C070").inlined, set_of({"func_C020"}));
    EXPECT_TRUE(contains(f.code("func_C070"), "inline_func_C070_C070_case0();"));
    EXPECT_EQ(f.summary("func_C080").calls, set_of({"body_C090(1)"}));
    EXPECT_TRUE(contains(f.code("func_C080"), "trace_enter(\"func_C091\"); body_C090(1);"));
}

// ---- Decode families ---------------------------------------------------------------------------

struct DecodeCase {
    const char* what;
    std::string family;  // parameters of the family "f"
    Bytes bytes;         // at $C100
    std::set<std::string> exits;
    int instructions;
};

TEST(DecodeFamilies, BranchAndJumpTargets) {
    Bytes into_operand = {0x90, 0x01, 0xAD, 0xEA, 0xEA, 0x60};        // BCC $C103 (inside LDA $EAEA); RTS
    Bytes past_return = {0x90, 0x01, 0x60, 0xE8, 0x60};               // BCC $C103; RTS; INX; RTS
    Bytes misaligned_past = {0x90, 0x02, 0x60, 0xA9, 0xE8, 0x60};     // BCC $C104 (inside LDA #$E8); RTS
    Bytes jmp_ahead = {0x4C, 0x03, 0xC1, 0x60};                       // JMP $C103; RTS
    Bytes jmp_back = {0xE8, 0xF0, 0x03, 0x4C, 0x00, 0xC1, 0x60};      // INX; BEQ $C106; JMP $C100; RTS
    std::vector<DecodeCase> cases = {
        {"walk: a target inside an instruction is decoded from there", "", into_operand, {"rts"}, 5},
        {"walk, overlapping targets dispatched", "overlapping_targets=dispatch", into_operand, {"rts", "branch:$C103"}, 3},
        {"linear: a target inside an instruction leaves", "decode=linear", into_operand, {"rts", "branch:$C103"}, 3},
        {"walk: a target past a return is decoded", "", past_return, {"rts"}, 4},
        {"walk, forward targets dispatched", "forward_targets=dispatch", past_return, {"rts", "branch:$C103"}, 2},
        {"linear: a target past a return that the run reaches", "decode=linear", past_return, {"rts"}, 4},
        {"linear: a target past a return that the run steps over", "decode=linear", misaligned_past, {"rts", "branch:$C104"}, 2},
        {"walk: the same target decoded from there", "", misaligned_past, {"rts"}, 4},
        {"linear: a JMP beyond the run leaves", "decode=linear", jmp_ahead, {"jmp:$C103"}, 1},
        {"walk: a JMP ahead is held", "", jmp_ahead, {"rts"}, 2},
        {"sweep: a JMP always leaves", "decode=sweep", jmp_ahead, {"jmp:$C103"}, 1},
        {"linear: a JMP back to the run stays", "decode=linear", jmp_back, {"rts"}, 4},
    };
    for (const DecodeCase& c : cases) {
        Fixture f;
        f.put(0xC100, c.bytes);
        f.add("family f " + c.family + "\ntranslation func_C100 family=f\n");
        ASSERT_EQ(f.translate_all(), "") << c.what;
        DecodeSummary s = f.summary("func_C100");
        EXPECT_EQ(s.exits, c.exits) << c.what;
        EXPECT_EQ(s.instructions, c.instructions) << c.what;
    }
}

// A linear decode that holds a branch back below its entry: the target gets a run of its own,
// and a later branch to an instruction of that run is held as well, both as loops.
TEST(DecodeFamilies, ALinearDecodeHoldsABranchBelowItsEntryByRecord) {
    Fixture f;
    f.put(0xC400, {0xE8, 0x00});                                      // INX; BRK
    f.put(0xC410, {0xF0, 0xEE, 0xC8, 0xD0, 0xEC, 0x60});              // BEQ $C400; INY; BNE $C401; RTS
    f.add("family lin decode=linear\ntranslation func_C400 family=lin\ntranslation func_C410 family=lin\n"
          "translation func_C420 family=lin\n");
    f.put(0xC420, {0xF0, 0xDE, 0x60});                                // BEQ $C400; RTS
    f.add("branch site=$C410 mode=hold target=$C400 in=func_C410\nbranch site=$C413 mode=hold target=$C401 in=func_C410\n");
    ASSERT_EQ(f.translate_all(), "");
    DecodeSummary held = f.summary("func_C410");
    EXPECT_EQ(held.first, 0xC400u);
    EXPECT_EQ(held.instructions, 6);
    EXPECT_EQ(held.back_edges, 2);
    EXPECT_EQ(held.exits, set_of({"brk:$C401", "rts"}));
    EXPECT_TRUE(contains(f.code("func_C410"), "loop_poll();"));
    // Without a record the same branch leaves through the dispatcher.
    EXPECT_EQ(f.summary("func_C420").exits, set_of({"branch:$C400", "rts"}));
}

TEST(DecodeFamilies, ASweepRendersOnlyWhatControlReaches) {
    Fixture f;
    f.put(0xC200, {0x90, 0x01, 0x00, 0x60, 0xA9});  // BCC $C203; BRK; RTS; then bytes no path reaches
    f.put(0xD000, Bytes(3 * 2100, 0xFF));           // $FF filler: 2,100 ISC abs,X
    f.add("family s decode=sweep opcode_1b_length=3\ntranslation func_C200 family=s\ntranslation func_D000 family=s\n");
    ASSERT_EQ(f.translate_all(), "");
    DecodeSummary s = f.summary("func_C200");
    EXPECT_EQ(s.instructions, 3);
    EXPECT_EQ(s.exits, set_of({"brk:$C202", "rts"}));
    DecodeSummary filler = f.summary("func_D000");
    EXPECT_EQ(filler.instructions, 2048);
    EXPECT_TRUE(filler.limit);
    EXPECT_EQ(filler.straight_cycles, 7 * 2048);
    EXPECT_EQ(filler.exits, set_of({"limit"}));
    // The filler renders as one loop of charges, not 2,048 statements.
    EXPECT_TRUE(contains(f.code("func_D000"), "for (int i = 0; i < 2047; ++i) cpu_add_cycles(7);")) << f.code("func_D000").substr(0, 400);
}

// A body whose family shares one instruction limit among all of its code: the entries are decoded
// in address order and each counts on from the ones before, so the later entry's decode ends
// where the body's 2,048th instruction falls; an entry the limit leaves out is refused. With a
// limit for each entry, both run their own 2,048.
TEST(DecodeFamilies, ABodyMayShareOneInstructionLimitAmongItsEntries) {
    auto body = [](const std::string& limit, bool third_entry) {
        auto f = std::make_unique<Fixture>();  // NOPs everywhere
        f->put(0xC5DC, {0x60});                 // entry 0: 1,500 NOPs, then RTS
        f->add("family b " + limit + "\nbody body_C000 family=b\nstub func_C000 body=body_C000 index=0\n"
               "stub func_D000 body=body_C000 index=1\n" +
               (third_entry ? "stub func_E000 body=body_C000 index=2\n" : ""));
        return f;
    };
    auto shared = body("body_limit=shared", false);
    ASSERT_EQ(shared->translate_all(), "");
    EXPECT_EQ(shared->summary("func_C000").instructions, 1501);
    DecodeSummary later = shared->summary("func_D000");
    EXPECT_EQ(later.instructions, 547);
    EXPECT_EQ(later.exits, set_of({"limit"}));
    EXPECT_EQ(later.last, 0xD000u + 546);
    auto each = body("body_limit=entry", false);
    ASSERT_EQ(each->translate_all(), "");
    EXPECT_EQ(each->summary("func_D000").instructions, 2048);
    EXPECT_EQ(body("body_limit=shared", true)->translate_all(),
              "body_C000: the entry $E000 lies past the 2048-instruction limit that all of the body's code shares");
    // Only a walk decodes a body's entries one after the other.
    EXPECT_EQ(body("body_limit=shared decode=linear", false)->translate_all(),
              "m.txt:3: body_limit=shared goes with decode=walk");
}

// A branch or JMP from $8000-$BFFF into $C000-$FFFF, or back, leaves the unit: a JMP calls the
// target's translation or goes through the dispatcher, a branch goes through the dispatcher,
// unless a record holds the target in place. Falling through from $BFFF into $C000 goes on, and
// a switchable bank's decode that has run on into the fixed bank comes back to its own bank's
// bytes in place (the fixed bank's own code leaves for them).
TEST(DecodeFamilies, TransfersIntoTheOtherWindowLeaveTheUnit) {
    Fixture f;
    f.put(0xC010, {0xE8, 0x60});                    // INX; RTS (no translation here)
    f.put(0xC020, {0x60});                          // func_C020
    f.put(0x8000, {0x4C, 0x10, 0xC0}, 4);           // JMP $C010
    f.put(0x8010, {0x4C, 0x20, 0xC0}, 4);           // JMP $C020
    f.put(0x8020, {0x4C, 0x10, 0xC0}, 4);           // JMP $C010, held by a record
    f.put(0xBFF0, {0xF0, 0x1E, 0x60}, 4);           // BEQ $C010; RTS
    // Bank 2 runs from $BFF8 over NOPs into $C000: BNE $BFFC; JMP $BFFA; RTS.
    f.put(0xC000, {0xD0, 0xFA, 0x4C, 0xFA, 0xBF, 0x60});
    f.put(0xBFF8, {0xF0, 0x0B}, 5);                 // linear: BEQ $C005, then NOPs into $C000
    f.add("family lin decode=linear\ntranslation func_C020 family=code\n"
          "translation func_8000_b4 family=code\ntranslation func_8010_b4 family=code\n"
          "translation func_8020_b4 family=code\ntranslation func_BFF0_b4 family=code\n"
          "translation func_BFF8_b2 family=code\ntranslation func_BFF8_b5 family=lin\ntranslation func_C000 family=code\n"
          "call site=$8020/b4 mode=local\n");
    ASSERT_EQ(f.translate_all(), "");
    struct Case {
        const char* label;
        std::set<std::string> exits;
        int instructions;
    } cases[] = {
        {"func_8000_b4", {"jmp:$C010"}, 1},
        {"func_8010_b4", {"jmp:func_C020"}, 1},
        {"func_8020_b4", {"rts"}, 3},
        {"func_BFF0_b4", {"branch:$C010", "rts"}, 2},
        {"func_BFF8_b2", {}, 10},
        {"func_BFF8_b5", {"branch:$C005"}, 9},
        {"func_C000", {"branch:$BFFC", "jmp:$BFFA"}, 2},
    };
    for (const Case& c : cases) {
        DecodeSummary s = f.summary(c.label);
        EXPECT_EQ(s.exits, c.exits) << c.label;
        EXPECT_EQ(s.instructions, c.instructions) << c.label;
    }
}

TEST(DecodeFamilies, JumpsToAnotherEntryAndIndirectPointers) {
    // func_C300: INX; BEQ $C306; JMP $C301 (another entry, behind); RTS.
    // func_C310: JMP $C313 (another entry, ahead); func_C313: RTS.  func_C320: JMP ($0002).
    // What func_C310 charges on its straight path: the JMP's 3, then 2 more unless it is a jump in
    // place in a family that charges 3 only; the RTS's 6 where the jump stays in place.
    struct Case {
        const char* family;
        std::set<std::string> back, ahead;
        int ahead_cycles, ahead_charged;
    } cases[] = {
        {"", {"rts", "jmp:func_C301"}, {"jmp:func_C313"}, 3, 5},
        {"jmp_to_entry=local", {"rts"}, {"rts"}, 9, 11},
        {"jmp_to_entry=local local_jmp_cycles=3", {"rts"}, {"rts"}, 9, 9},
        {"jmp_to_entry=backward_local", {"rts"}, {"jmp:func_C313"}, 3, 5},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.put(0xC300, {0xE8, 0xF0, 0x03, 0x4C, 0x01, 0xC3, 0x60});
        f.put(0xC310, {0x4C, 0x13, 0xC3, 0x60});
        f.add("family f " + std::string(c.family) +
              "\ntranslation func_C300 family=f\ntranslation func_C301 family=f\ntranslation func_C310 family=f\n"
              "translation func_C313 family=f\n");
        ASSERT_EQ(f.translate_all(), "") << c.family;
        EXPECT_EQ(f.summary("func_C300").exits, c.back) << c.family;
        EXPECT_EQ(f.summary("func_C310").exits, c.ahead) << c.family;
        EXPECT_EQ(f.summary("func_C310").straight_cycles, c.ahead_cycles) << c.family;
        EXPECT_EQ(f.summary("func_C310").straight_charged, c.ahead_charged) << c.family;
    }
    Fixture f;
    f.put(0xC320, {0x6C, 0x02, 0x00});
    f.put(0xC330, {0x6C, 0x02, 0x00});
    f.add("family zp jmp_indirect=zero_page\ntranslation func_C320 family=code\ntranslation func_C330 family=zp\n");
    ASSERT_EQ(f.translate_all(), "");
    EXPECT_TRUE(contains(f.code("func_C320"), "bus_read16_wrap(0x0002)"));
    EXPECT_TRUE(contains(f.code("func_C330"), "zp_read16(0x02)"));
    // JMP (ind): 5 cycles of its own, 2 more before the dispatch.
    EXPECT_EQ(f.summary("func_C320").straight_cycles, 5);
    EXPECT_EQ(f.summary("func_C320").straight_charged, 7);
}

// ---- Table jumps -------------------------------------------------------------------------------

TEST(TableJumps, BankedCasesThroughTheDispatcherAndCasesPastTheWords) {
    // func_C400: JSR $E5E2 .word $8000 (bank 5 has func_8000_b5), then the next bytes as a third word.
    Fixture f;
    f.put(0xC400, {0x20, 0xE2, 0xE5, 0x00, 0x80, 0x10, 0xC4, 0x60, 0xC4});
    f.put(0xC410, {0x60});
    f.put(0x8000, {0x60}, 5);
    f.add("translation func_C400 family=code\ntranslation func_C410 family=code\ntranslation func_C460 family=code\n"
          "translation func_8000_b5 family=code\n");
    f.put(0xC460, {0x60});
    Fixture direct = f;
    direct.add("table_jump site=$C400 cases=3 bank=5\n");
    ASSERT_EQ(direct.translate_all(), "");
    std::string table = "table site=$C400 cases=3 case.0=func_8000_b5 case.1=func_C410 case.2=func_C460 cycles.2=43\n";
    EXPECT_TRUE(check_decode_table(direct.m, direct.result, table, "t.txt").empty());
    f.add("table_jump site=$C400 cases=3 bank=5 banked=dispatched\n");
    ASSERT_EQ(f.translate_all(), "");
    EXPECT_EQ(check_decode_table(f.m, f.result, table, "t.txt"),
              std::vector<std::string>{"t.txt:1: $C400 case.0: the table says func_8000_b5, the decode gives $8000"});
}

TEST(TableJumps, CasesIntoTheLibrarysCopyInCartridgeRamNameItsBankOneRoutines) {
    // func_8000_b5: JSR $E5E2 .word $6D89, $70DD, the copies in cartridge RAM of bank 1's $A5F9
    // and $A94D ($3870 lower). $A94D: LDA $067B; BEQ $A94C (an RTS); then, from $A952, INX; RTS.
    Fixture f;
    f.put(0x8000, {0x20, 0xE2, 0xE5, 0x89, 0x6D, 0xDD, 0x70}, 5);
    f.put(0xA5F9, {0xC8, 0x60}, 1);
    f.put(0xA94C, {0x60, 0xAD, 0x7B, 0x06, 0xF0, 0xFA, 0xE8, 0x60}, 1);
    f.add("translation func_8000_b5 family=code\ntranslation func_A5F9_b1 family=code\n"
          "translation func_A94C_b1 family=code\ntranslation func_A94D_b1 family=code\n"
          "part part_A952_b1 owner=func_A94D_b1 start=$A952\ntable_jump site=$8000/b5 cases=2\n");
    Fixture wrong = f;
    f.add("table_case site=$8000/b5 case=0 mode=direct label=func_A5F9_b1\n"
          "table_case site=$8000/b5 case=1 mode=inline label=func_A94D_b1\n");
    ASSERT_EQ(f.translate_all(), "");
    EXPECT_TRUE(check_decode_table(f.m, f.result,
                                   "table site=$8000/b5 cases=2 case.0=func_A5F9_b1 case.1=inline:func_A94D_b1\n", "t.txt")
                    .empty());
    EXPECT_TRUE(contains(f.code("func_8000_b5"), "func_A5F9_b1();"));
    EXPECT_TRUE(contains(f.source(), "trace_enter(\"func_A94D_b1\");"));
    EXPECT_TRUE(contains(f.source(), "part_A952_b1();"));
    // The copy of another routine is no fit for the word.
    wrong.add("table_case site=$8000/b5 case=0 mode=direct label=func_A94D_b1\n");
    EXPECT_EQ(wrong.translate_all(), "m.txt:9: case 0 of the table jump at $8000/b5 leads to $6D89, not to func_A94D_b1 (in func_8000_b5)");
}

// ---- The decode-table check itself ------------------------------------------------------------

TEST(DecodeTableCheck, ReportsEveryDifferenceWithItsLine) {
    Fixture f = part_fixture();
    ASSERT_EQ(f.translate_all(), "");
    std::string right = "func_C000 instructions=5 straight=3 cycles=7 exits=rts,part:part_C000 back_edges=0 first=$C000 last=$C008\n"
                        "part_C000 instructions=2 exits=rts\n";
    EXPECT_EQ(check_decode_table(f.m, f.result, right, "t.txt"), std::vector<std::string>{});
    std::string wrong = "# a comment\nfunc_C000 instructions=4 exits=rts\nfunc_C999 straight=1\nfunc_C010 colour=1\n"
                        "table site=$C000 cases=1\nfunc_C004 straight\n";
    std::vector<std::string> expected = {
        "t.txt:2: func_C000 exits: the table says rts, the decode gives part:part_C000,rts",
        "t.txt:2: func_C000 instructions: the table says 4, the decode gives 5",
        "t.txt:3: func_C999 is not a translation or part of the manifest",
        "t.txt:4: unknown key 'colour'",
        "t.txt:5: no decode holds a table jump at $C000",
        "t.txt:6: 'straight' is not key=value",
    };
    EXPECT_EQ(check_decode_table(f.m, f.result, wrong, "t.txt"), expected);
}

// The translations of $C000-$E43F meet only the documented opcodes and the undocumented ones that
// the rules of data decodes list; the high bytes $67 of the tile-row words at the odd places of
// $E42D-$E43F are let pass, no other $67, and decodes from other entries are not looked at.
TEST(DecodeTableCheck, DataDecodesMeetOnlyTheListedOpcodes) {
    Fixture f;
    f.put(0xC000, {0x54, 0x00, 0x14, 0x00, 0x37, 0x10, 0x1A, 0xFA, 0xA7, 0x10, 0x00});
    f.put(0xE42B, {0x67, 0x10, 0x67, 0x20, 0x67, 0x30, 0x00, 0x67, 0x40, 0x00});
    f.put(0xE440, {0x14, 0x00, 0x00});
    f.add("translation func_C000 family=code\ntranslation func_E42B family=code\ntranslation func_E42D family=code\n"
          "translation func_E432 family=code\ntranslation func_E440 family=code\n");
    ASSERT_EQ(f.translate_all(), "");
    UnitLookup lookup = [&](const std::string& name) { return f.unit(name); };
    EXPECT_EQ(data_decodes_unlisted_opcodes(f.m, lookup),
              (std::vector<std::string>{"$C002: opcode $14 (NOP $00,X), met by func_C000",
                                        "$C004: opcode $37 (RLA $10,X), met by func_C000",
                                        "$C006: opcode $1A (NOP), met by func_C000",
                                        "$E42B: opcode $67 (RRA $10), met by func_E42B",
                                        "$E432: opcode $67 (RRA $40), met by func_E432"}));
}

}  // namespace

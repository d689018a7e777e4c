// Constructs of the translator on small hand-laid images: what a record makes of a JSR or JMP,
// and the message when the image does not hold the fact a record states.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

using Code = std::map<uint16_t, std::vector<uint8_t>>;

// Eight PRG banks of BRK bytes with the given bytes laid at fixed-bank addresses.
Code image_with(const Code& code) { return code; }

struct Translated {
    Fixture f{0x00};
    std::string error;
    std::string text;  // every generated source

    const Unit* unit(const std::string& name) const { return f.unit(name); }
};

Translated translate_text(const std::string& manifest_text, const Code& code) {
    Translated t;
    for (const auto& [addr, bytes] : code) t.f.put(addr, bytes);
    t.error = t.f.translate(manifest_text);
    if (t.error.empty()) t.text = t.f.source();
    return t;
}

// $C000: JSR $C020; JMP $C020. $C010: JSR $C020; RTS. $C020: LDA #$01; RTS.
Code calls_image() {
    return image_with({{0xC000, {0x20, 0x20, 0xC0, 0x4C, 0x20, 0xC0}},
                       {0xC010, {0x20, 0x20, 0xC0, 0x60}},
                       {0xC020, {0xA9, 0x01, 0x60}}});
}

const std::string calls_units = "translation func_C000 family=code\ntranslation func_C010 family=code\n"
                                "translation func_C020 family=code\n";

TEST(CallsByTarget, EveryJsrAndJmpToTheTargetInTheUnitFollowsTheRecord) {
    Translated t = translate_text(calls_units + "call target=$C020 mode=inline label=func_C020 in=func_C000\n", calls_image());
    ASSERT_EQ(t.error, "");
    DecodeSummary s = summarise(*t.unit("func_C000"), 0xC000);
    EXPECT_EQ(s.inlined, (std::set<std::string>{"func_C020"}));
    EXPECT_EQ(s.exits, (std::set<std::string>{"jmp:inline:func_C020"}));
    EXPECT_EQ(t.unit("func_C000")->helpers.size(), 2u);
    // Outside the unit the JSR is the usual direct call.
    DecodeSummary other = summarise(*t.unit("func_C010"), 0xC010);
    EXPECT_EQ(other.calls, (std::set<std::string>{"func_C020"}));
    EXPECT_TRUE(other.inlined.empty());
}

TEST(CallsByTarget, WithoutAUnitEveryDecodeFollowsIt) {
    Translated t = translate_text(calls_units + "call target=$C020 mode=dispatched\n", calls_image());
    ASSERT_EQ(t.error, "");
    EXPECT_EQ(summarise(*t.unit("func_C000"), 0xC000).exits, (std::set<std::string>{"jmp:$C020"}));
    EXPECT_EQ(summarise(*t.unit("func_C010"), 0xC010).dispatches, (std::set<std::string>{"$C020"}));
}

TEST(CallsByTarget, ARecordAtTheSiteComesFirst) {
    Translated t = translate_text(calls_units + "call site=$C000 mode=dispatched\n"
                                                "call target=$C020 mode=inline label=func_C020 in=func_C000\n",
                                  calls_image());
    ASSERT_EQ(t.error, "");
    DecodeSummary s = summarise(*t.unit("func_C000"), 0xC000);
    EXPECT_EQ(s.dispatches, (std::set<std::string>{"$C020"}));
    EXPECT_EQ(s.exits, (std::set<std::string>{"jmp:inline:func_C020"}));
}

TEST(CallsByTarget, ARecordThatMeetsNoCallStopsTheTranslation) {
    struct Case {
        const char* what;
        std::string records;
        std::string error;
    } cases[] = {
        {"no call to the target in the unit", "call target=$C030 mode=dispatched in=func_C000\n",
         "m.txt:6: the decode of func_C000 holds no JSR or JMP to $C030"},
        {"no call to the target anywhere", "call target=$C030 mode=dispatched\n",
         "m.txt:6: no decode holds a JSR or JMP to $C030"},
        {"a JSR held in place", "call target=$C020 mode=local in=func_C010\n",
         "m.txt:6: mode=local at $C010, which holds JSR $C020 (in func_C010)"},
    };
    for (const Case& c : cases) EXPECT_EQ(translate_text(calls_units + c.records, calls_image()).error, c.error) << c.what;
}

TEST(InlineTableCases, EachCopyHasANameOfItsOwn) {
    // $C030: JSR $E5E2 with two words, both $C020; both cases run func_C020 in line.
    Code rom = image_with({{0xC020, {0xA9, 0x01, 0x60}}, {0xC030, {0x20, 0xE2, 0xE5, 0x20, 0xC0, 0x20, 0xC0}}});
    Translated t = translate_text("translation func_C020 family=code\ntranslation func_C030 family=code\n"
                                  "table_jump site=$C030 cases=2\n"
                                  "table_case site=$C030 case=0 mode=inline label=func_C020\n"
                                  "table_case site=$C030 case=1 mode=inline label=func_C020\n",
                                  rom);
    ASSERT_EQ(t.error, "");
    const Unit* u = t.unit("func_C030");
    ASSERT_EQ(u->helpers.size(), 2u);
    EXPECT_NE(u->helpers[0].name, u->helpers[1].name);
    EXPECT_NE(t.text.find("static void " + u->helpers[1].name + "()"), std::string::npos);
}

// A shared body with three entries: $D000 BEQ $D005; JMP $D010 ($D002); JMP $D020 ($D005);
// $D010 LDA #$02; RTS (stub func_D010); $D020 LDA #$03; RTS (no stub, a translation of its own).
Code body_image() {
    return image_with({{0xD000, {0xF0, 0x03, 0x4C, 0x10, 0xD0, 0x4C, 0x20, 0xD0}},
                       {0xD010, {0xA9, 0x02, 0x60}},
                       {0xD020, {0xA9, 0x03, 0x60}}});
}

std::string body_manifest(const std::string& family_line) {
    return family_line + "body body_D000 family=jumps\nstub func_D000 body=body_D000 index=0\n"
                         "stub func_D010 body=body_D000 index=1\nbody_case body_D000 index=2 address=$D020\n"
                         "translation func_D020 family=code\n";
}

TEST(BodyEntryJumps, CallTheEntryWithItsTraceAndReturn) {
    Translated t = translate_text(body_manifest("family jumps body_entry_jumps=call\n"), body_image());
    ASSERT_EQ(t.error, "");
    const Unit* body = t.unit("body_D000");
    ASSERT_NE(body, nullptr);
    DecodeSummary s = summarise(*body, 0xD000);
    EXPECT_EQ(s.exits, (std::set<std::string>{"jmp:func_D010", "jmp:body_D000(2)"}));
    EXPECT_EQ(s.instructions, 3);
    // The entry without a stub: its label's trace, the body, one trace_return, the return.
    EXPECT_NE(t.text.find("trace_enter(\"func_D020\"); body_D000(2);\n    trace_return();\n    return;"), std::string::npos)
        << t.text;
    EXPECT_NE(t.text.find("func_D010();\n    return;"), std::string::npos) << t.text;
}

TEST(BodyEntryJumps, StayInPlaceByDefault) {
    Translated t = translate_text(body_manifest("family jumps\n"), body_image());
    ASSERT_EQ(t.error, "");
    DecodeSummary s = summarise(*t.unit("body_D000"), 0xD000);
    EXPECT_EQ(s.exits, (std::set<std::string>{"rts"}));
    EXPECT_EQ(s.instructions, 7);
}

}  // namespace

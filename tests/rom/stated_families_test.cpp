// Facts of whole families of translations on the one image (one_image.h), where their bytes are
// stated: the fill charges of the switchable banks' fill runs, the stack hook of the reset stub
// that every bank carries, and the lone return at the end of that stub.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "one_image.h"
#include "summary.h"

namespace {

constexpr uint16_t STUB = 0xBF50;

// The fill charges of whole families: bank 3's 25 runs make 25,302, bank 0's fifteen runs from
// $A018 to $A5F3 2,048 each.
TEST(StatedFamilies, FillChargesOfTheFamilies) {
    const OneImage& o = one_image();
    ASSERT_TRUE(o.error.empty()) << o.error;
    auto fill_charges = [&](const std::string& label, uint16_t entry) {
        const Unit* u = o.unit(label);
        int n = 0;
        if (u)
            for (const auto& [addr, in] : u->span)
                if (addr >= entry && addr < STUB && in.opcode == 0xFF) ++n;
        return n;
    };
    int bank3 = 0, runs = 0;
    std::map<uint16_t, int> resumes;
    for (const TranslationRecord& t : o.manifest.translations) {
        if (t.subsystem == "unreached/bank3_filler") {
            int n = fill_charges(t.label, t.entry.addr);
            bank3 += n;
            ++runs;
            ++resumes[uint16_t(t.entry.addr + 3 * n)];
        }
        if (t.subsystem == "unreached/bank0_filler_a018") {
            EXPECT_EQ(fill_charges(t.label, t.entry.addr), 2048) << t.label;
        }
    }
    EXPECT_EQ(runs, 25);
    EXPECT_EQ(bank3, 25302);
    EXPECT_EQ(resumes, (std::map<uint16_t, int>{{0xBF50, 5}, {0xBF51, 12}, {0xBF52, 8}}));
}

// Every native function of banks 0-6 whose decode holds the reset stub's TXS ($BF59) calls the
// stack hook there: 121 of them, fill runs and reset-stub copies; with the six of the fixed
// bank's reset code ($FF59), 127 in all. A TXS that data decodes to only sets S.
TEST(StatedFamilies, TheStubsTxsCallsTheHookInEveryDecodeThatHoldsIt) {
    const OneImage& o = one_image();
    ASSERT_TRUE(o.error.empty()) << o.error;
    int hooked = 0, plain = 0, data_hooked = 0, fixed_hooked = 0;
    std::set<std::string> data_plain;
    for (const Unit* u : o.all) {
        if (u->bank == FIXED) {
            for (const auto& [addr, in] : u->span)
                if (!in.is_part_call() && in.opcode == 0x9A && in.txs_hook) ++fixed_hooked;
            continue;
        }
        for (const auto& [addr, in] : u->span)
            if (!in.is_part_call() && in.opcode == 0x9A && addr <= 0xFFFF && o.layout.stated(Loc{uint16_t(addr), in.bank})) {
                if (addr == 0xBF59)
                    (in.txs_hook ? hooked : plain) += 1;
                else if (in.txs_hook)
                    ++data_hooked;
                else
                    data_plain.insert(u->name + "@" + loc_text(Loc{uint16_t(addr), in.bank}));
            }
    }
    EXPECT_EQ(hooked, 121);
    EXPECT_EQ(fixed_hooked, 6);
    EXPECT_EQ(hooked + fixed_hooked, 127);
    EXPECT_EQ(plain, 0);
    EXPECT_EQ(data_hooked, 0);
    // The TXS that data decodes to only sets S: bank 6's level loader's word table at $8025,
    // bank 5's menu step table at $8026 in the decodes of the two filler runs that reach it, and
    // the word $959A of game mode 0's step table at $901E in bank 2's decode from $8F7B, and the
    // square-2 volume byte $9A at $9B83 in bank 0's decode from $9B6E.
    EXPECT_EQ(data_plain, (std::set<std::string>{"func_8015_b5@$8026/b5", "func_8019_b5@$8026/b5",
                                                 "func_8025_b6@$8025/b6", "func_8F7B_b2@$901E/b2",
                                                 "func_9B6E_b0@$9B83/b0"}));
}

// The RTS at $BFBF entered on its own returns twice, as a stub of the $BFAC routine's body does.
TEST(StatedFamilies, TheLoneReturnAtBfbfReturnsTwice) {
    const OneImage& o = one_image();
    ASSERT_TRUE(o.error.empty()) << o.error;
    for (const char* name : {"func_BFBF_b1", "func_BFBF_b2"}) {
        std::string code;
        for (const GeneratedFile& f : o.result.files) {
            size_t at = f.text.find(std::string("void ") + name + "() {");
            if (at != std::string::npos) code = f.text.substr(at, f.text.find("\n}\n", at) - at);
        }
        size_t returns = 0;
        for (size_t at = code.find("trace_return();"); at != std::string::npos; at = code.find("trace_return();", at + 1))
            ++returns;
        EXPECT_EQ(returns, 2u) << name << ":\n" << code;
    }
}

// Every case of a shared body decodes from its own entry: a branch or JMP that it runs in place
// leads to an instruction at or above that entry, unless a record names that transfer as one the
// body keeps (a held branch, a JMP in place). Lists every case and site that holds a transfer
// below its entry without such a record, and every transfer that a record keeps below a case's
// entry, body by body, so that the bodies that keep transfers are the ones their descriptions name.
TEST(StatedFamilies, BodyCasesHoldNoTransferBelowTheirOwnEntry) {
    const OneImage& o = one_image();
    ASSERT_TRUE(o.error.empty()) << o.error;
    auto held_by_record = [&](const Unit& u, uint32_t addr) {
        for (const BranchOverride& b : o.manifest.branches)
            if (b.hold && b.site.addr == addr && (b.in.empty() || b.in == u.name)) return true;
        for (const CallOverride& c : o.manifest.calls)
            if (!c.by_target && c.rule.mode == CallMode::Local && c.site.addr == addr && (c.in.empty() || c.in == u.name))
                return true;
        return false;
    };
    std::vector<std::string> held_below;
    std::map<std::string, std::set<uint32_t>> kept;  // by body: the sites of the kept transfers
    int cases = 0;
    for (const Unit* u : o.all) {
        if (u->kind != Unit::Kind::Body) continue;
        for (const auto& [index, entry] : u->entries) {
            ++cases;
            for (uint32_t addr : reached_from(*u, entry)) {
                const Instr& in = *instruction_of(*u, entry, addr);
                if (in.is_part_call() || in.limit || (in.op->kind != Kind::Branch && in.op->kind != Kind::Jmp)) continue;
                if (in.transfer.kind != Transfer::Local || in.transfer.target >= entry) continue;
                if (held_by_record(*u, addr)) kept[u->name].insert(addr);
                else held_below.push_back(u->name + " case " + std::to_string(index) + ": " + disassemble(in));
            }
        }
    }
    EXPECT_GT(cases, 300);
    EXPECT_EQ(held_below, std::vector<std::string>{});
    std::map<std::string, size_t> kept_counts;
    for (const auto& [body, sites] : kept) kept_counts[body] = sites.size();
    EXPECT_EQ(kept_counts, (std::map<std::string, size_t>{
                               {"body_A434_b5", 5}, {"body_A4DE_b4", 8}, {"body_ACE4_b4", 3},
                               {"body_E220", 19}, {"body_E679", 27}, {"body_F4A0", 16}}));
}

}  // namespace

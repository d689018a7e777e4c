// Makes a 128 KB cartridge image in which every fact of a manifest holds, so that the whole
// manifest can be translated, compiled and run without the game's own ROM. The bytes of a stated
// layout, when given, are laid first and kept: a fact at a stated place is left to the stated
// code (the translator then checks it like any other), and the generator fills only what is
// left. Each fact's place holds the instruction its record names (a JSR $E5E2 and its words, a
// JSR or JMP to the named routine, a branch, an exit, a TXS, the pinned opcode) and lies on the
// decode path of its unit: between the nearest entry below it and the place, the bytes are
// instructions that fall through to it. Everything else is pseudo-random code from a fixed
// seed: one-byte register and flag instructions, loads, stores to work RAM, short forward
// branches and, outside those paths, returns. The reset code enables NMI and runs into an idle
// loop, and the NMI handler ends in RTI, so that the image runs frame after frame.
#include "synthetic_maker.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "opcodes.h"

namespace {

constexpr int BANKS = LAYOUT_BANKS;
constexpr int FIXED_PHYSICAL = BANKS - 1;
constexpr int BANK_SIZE = LAYOUT_BANK_SIZE;

class Random {
public:
    explicit Random(uint64_t seed) : state_(seed ? seed : 1) {}
    uint64_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    int below(int n) { return int(next() % uint64_t(n)); }
    bool chance(int percent) { return below(100) < percent; }
    uint8_t byte() { return uint8_t(next()); }

private:
    uint64_t state_;
};

using Place = LayoutPlace;

Place place_of(const Loc& loc) { return layout_place(loc); }

uint16_t address_of(const Place& p, int loc_bank) {
    return uint16_t((p.bank == FIXED_PHYSICAL && loc_bank == FIXED ? 0xC000 : 0x8000) + p.offset);
}

std::string text_of(const Place& p) {
    char text[24];
    std::snprintf(text, sizeof text, "$%04X of bank %d", p.offset | (p.bank == FIXED_PHYSICAL ? 0xC000 : 0x8000), p.bank);
    return text;
}

// A unit of the manifest with its entries: a translation, a body or a part.
struct UnitInfo {
    std::string name;
    int loc_bank = FIXED;
    std::vector<uint16_t> entries;
    bool code_family = true;
};

// Where a fact needs a decode to arrive: its place and the unit whose decode must hold it ("" for
// the nearest entry of any unit).
struct Requirement {
    Loc site;
    std::string unit;
    std::string what;
};

class Maker {
public:
    Maker(const Manifest& m, const StatedLayout* layout, uint64_t seed, int exit_percent)
        : m_(m), seed_(seed), random_(seed), exit_percent_(exit_percent) {
        for (auto& bank : bytes_) bank.assign(BANK_SIZE, 0xEA);
        for (auto& bank : fixed_) bank.assign(BANK_SIZE, false);
        for (auto& bank : interior_) bank.assign(BANK_SIZE, false);
        for (auto& bank : boundary_) bank.assign(BANK_SIZE, false);
        for (auto& bank : entry_) bank.assign(BANK_SIZE, false);
        for (auto& bank : blocked_) bank.assign(BANK_SIZE, false);
        for (auto& bank : one_byte_) bank.assign(BANK_SIZE, false);
        for (auto& bank : stated_) bank.assign(BANK_SIZE, false);
        if (!layout) return;
        for (const auto& [p, b] : layout->bytes) {
            bytes_[size_t(p.bank)][size_t(p.offset)] = b.value;
            fixed_[size_t(p.bank)][size_t(p.offset)] = true;
            stated_[size_t(p.bank)][size_t(p.offset)] = true;
            interior_[size_t(p.bank)][size_t(p.offset)] = b.operand;
        }
    }

    bool make(SyntheticImage& out);


private:
    // ---- the manifest's units and entries ----

    void collect_units() {
        for (const TranslationRecord& t : m_.translations) {
            entry_places_.insert(place_of(t.entry));
            if (!t.body.empty()) continue;
            UnitInfo u{t.label, t.entry.bank, {t.entry.addr}, m_.families.at(t.family).decode == DecodeMode::Walk};
            units_[t.label] = u;
            all_entries_[place_of(t.entry).bank].push_back({place_of(t.entry).offset, t.label});
        }
        for (const auto& [name, body] : m_.bodies) {
            UnitInfo u{name, body.bank, {}, m_.families.at(body.family).decode == DecodeMode::Walk};
            for (const auto& [index, loc] : body.cases) {
                u.entries.push_back(loc.addr);
                entry_places_.insert(place_of(loc));
                all_entries_[place_of(loc).bank].push_back({place_of(loc).offset, name});
            }
            units_[name] = u;
        }
        for (const auto& [label, part] : m_.parts) {
            units_[label] = UnitInfo{label, part.start.bank, {part.start.addr}, true};
            all_entries_[place_of(part.start).bank].push_back({place_of(part.start).offset, label});
        }
        for (auto& list : all_entries_) std::sort(list.begin(), list.end());
    }

    // ---- laying bytes ----

    bool free_at(const Place& p) const { return p.offset < BANK_SIZE && !fixed_[size_t(p.bank)][size_t(p.offset)]; }

    // Lays an instruction (or data) at a place: every byte must be free, and no byte after the
    // first may be a place that must start an instruction.
    bool lay(const Place& p, const std::vector<uint8_t>& bytes, const std::string& what, bool report = true) {
        for (size_t i = 0; i < bytes.size(); ++i) {
            Place q{p.bank, p.offset + int(i)};
            if (q.offset >= BANK_SIZE || !free_at(q) || (i > 0 && boundary_[size_t(q.bank)][size_t(q.offset)]) ||
                (i == 0 && interior_[size_t(q.bank)][size_t(q.offset)])) {
                if (report) conflict(what + " at " + text_of(p) + ": byte " + std::to_string(i) + " is taken");
                return false;
            }
        }
        for (size_t i = 0; i < bytes.size(); ++i) {
            Place q{p.bank, p.offset + int(i)};
            bytes_[size_t(q.bank)][size_t(q.offset)] = bytes[i];
            fixed_[size_t(q.bank)][size_t(q.offset)] = true;
            if (i > 0) interior_[size_t(q.bank)][size_t(q.offset)] = true;
        }
        return true;
    }

    bool stated(const Place& p) const { return p.offset < BANK_SIZE && stated_[size_t(p.bank)][size_t(p.offset)]; }

    // Whether the stated layout holds a JSR to `target` already (or a JMP, where `jumps` says a
    // jump meets the record too, as one for a routine written in line at its jumps does), in the
    // bank of `routine_bank`'s code (any bank, for a routine of the fixed bank): a record that
    // needs a call somewhere is then met by the stated code, and nothing more is laid for it.
    bool stated_call(uint16_t target, int routine_bank, bool jumps = false) const {
        for (int bank = 0; bank < BANKS; ++bank) {
            if (routine_bank != FIXED && bank != place_of(Loc{0x8000, routine_bank}).bank) continue;
            for (int offset = 0; offset + 2 < BANK_SIZE; ++offset) {
                const auto& b = bytes_[size_t(bank)];
                bool call = b[size_t(offset)] == 0x20 || (jumps && b[size_t(offset)] == 0x4C);
                if (stated(Place{bank, offset}) && stated(Place{bank, offset + 1}) && stated(Place{bank, offset + 2}) &&
                    call && b[size_t(offset + 1)] == (target & 0xFF) && b[size_t(offset + 2)] == target >> 8)
                    return true;
            }
        }
        return false;
    }

    // The same instruction again at its place (two records on one instruction) is no conflict. A
    // fact at a stated place is the stated code's: nothing is laid, and the translator checks
    // the fact against those bytes.
    bool lay_or_same(const Place& p, const std::vector<uint8_t>& bytes, const std::string& what) {
        if (stated(p)) return true;
        bool same = true;
        for (size_t i = 0; i < bytes.size() && same; ++i) {
            Place q{p.bank, p.offset + int(i)};
            same = q.offset < BANK_SIZE && fixed_[size_t(q.bank)][size_t(q.offset)] &&
                   bytes_[size_t(q.bank)][size_t(q.offset)] == bytes[i];
        }
        return same || lay(p, bytes, what);
    }

    void conflict(const std::string& message) { conflicts_.push_back(message); }

    static std::vector<uint8_t> word_op(uint8_t opcode, uint16_t word) {
        return {opcode, uint8_t(word & 0xFF), uint8_t(word >> 8)};
    }

    uint16_t entry_of(const std::string& label) const {
        const TranslationRecord* t = m_.find(label);
        if (t) return t->entry.addr;
        auto part = m_.parts.find(label);
        return part != m_.parts.end() ? part->second.start.addr : 0;
    }

    // ---- the facts ----

    // A pin at its unit's own entry claims only the byte there, which another fact's
    // instruction may hold as an operand (a stray decode from an operand byte); the unit's decode
    // holds its entry whatever lies around it.
    bool at_own_entry(const PinRecord& p) const {
        auto u = units_.find(p.in);
        return u != units_.end() && u->second.entries.size() == 1 &&
               Loc{u->second.entries[0], u->second.loc_bank} == p.site;
    }

    void mark_boundaries() {
        auto mark = [&](const Loc& loc) { boundary_[size_t(place_of(loc).bank)][size_t(place_of(loc).offset)] = true; };
        auto fact = [&](const Loc& loc) {
            mark(loc);
            fact_places_.insert(place_of(loc));
        };
        for (const auto& [site, t] : m_.table_jumps) fact(site);
        for (const CallOverride& c : m_.calls)
            if (!c.by_target) fact(c.site);
        for (const BranchOverride& b : m_.branches) fact(b.site);
        for (const TraceOverride& t : m_.traces) fact(t.site);
        for (const StackReturnRecord& t : m_.stack_returns) fact(t.site);
        for (const TxsHookRecord& h : m_.txs_hooks) fact(h.site);
        for (const EndRecord& e : m_.ends) fact(e.site);
        for (const PinRecord& p : m_.pins)
            if (!at_own_entry(p)) fact(p.site);
        for (const auto& [label, part] : m_.parts) fact(part.start);
        // The entries of the units that records name: their decodes must arrive at the facts.
        std::set<std::string> named;
        for (const CallOverride& c : m_.calls) named.insert(c.in);
        for (const BranchOverride& b : m_.branches) named.insert(b.in);
        for (const TraceOverride& t : m_.traces) named.insert(t.in);
        for (const StackReturnRecord& t : m_.stack_returns) named.insert(t.in);
        for (const EndRecord& e : m_.ends) named.insert(e.in);
        for (const PinRecord& p : m_.pins)
            if (!at_own_entry(p)) named.insert(p.in);
        for (const PartHeldRecord& h : m_.parts_held) named.insert(h.in);
        for (const auto& [label, part] : m_.parts) named.insert(part.owner);
        for (const auto& [unit, table] : m_.unit_table_jumps) named.insert(unit);
        for (const auto& [site, table] : m_.table_jumps)
            for (const ScopedCaseRule& scoped : table.scoped_overrides) named.insert(scoped.in);
        for (const std::string& name : named) {
            auto u = units_.find(name);
            if (u == units_.end()) continue;
            for (uint16_t entry : u->second.entries) {
                // The CPU vectors hold the game's words: an entry among them starts no
                // instruction that a fact could need (body_F4A0 has one at $FFFC).
                if (u->second.loc_bank == FIXED && entry >= 0xFFFA) continue;
                mark(Loc{entry, u->second.loc_bank});
            }
        }
        // Every other entry starts an instruction where no fact claims its bytes.
        for (const Place& p : entry_places_) entry_[size_t(p.bank)][size_t(p.offset)] = true;
    }

    // Table words are chosen once the code is laid; here they are reserved. A table whose last
    // cases read past it into the place of another fact (a switch that reads the next table
    // jump's JSR as a word) reserves its words only up to that place: those cases take the
    // bytes the other fact lays there.
    void lay_table(const Loc& site, const TableJumpRecord& table, const std::string& unit) {
        Place p = place_of(site);
        int words = table.cases;
        // The words stop before a fact's place or the entry of a unit that facts name: the bytes
        // from there are that unit's code (the cases past them read it as words).
        for (int k = 0; k < table.cases && words == table.cases; ++k)
            for (int i = 0; i < 2; ++i) {
                Place q{p.bank, p.offset + 3 + 2 * k + i};
                if (q.offset < BANK_SIZE && (fact_places_.count(q) || boundary_[size_t(q.bank)][size_t(q.offset)])) words = k;
            }
        table_words_[p] = words;
        for (int i = 3; i < 3 + 2 * words; ++i) unstated_.insert(Place{p.bank, p.offset + i});
        std::vector<uint8_t> bytes = word_op(0x20, 0xE5E2);
        bytes.resize(3 + 2 * size_t(words), 0);
        // The JSR's operand and the words may hold other entries' first bytes: those entries then
        // decode them.
        for (int i = 1; i < int(bytes.size()); ++i) boundary_[size_t(p.bank)][size_t(p.offset + i)] = false;
        if (!lay_or_same(p, bytes, "the table jump")) return;
        tables_.push_back({site, &table});
        require(site, unit, "the table jump");
        // A case past the reserved words that a rule names still reads its routine's address:
        // its two bytes are laid now, and the facts there take them (a branch record on the
        // high byte of a bank's address, $B0, finds a BCS).
        for (int k = words; k < table.cases; ++k) {
            int target = named_case_target(table, k);
            if (target < 0) continue;
            for (int i = 0; i < 2; ++i) {
                Place q{p.bank, p.offset + 3 + 2 * k + i};
                uint8_t byte = uint8_t(i == 0 ? target & 0xFF : target >> 8);
                if (q.offset >= BANK_SIZE) break;
                if (!fixed_[size_t(q.bank)][size_t(q.offset)]) {
                    bytes_[size_t(q.bank)][size_t(q.offset)] = byte;
                    fixed_[size_t(q.bank)][size_t(q.offset)] = true;
                    named_words_.insert(q);
                } else if (!stated(q) && bytes_[size_t(q.bank)][size_t(q.offset)] != byte) {
                    conflict("case " + std::to_string(k) + " of the table jump at " + loc_text(site) + ": its word is taken");
                }
            }
        }
    }

    // The address that a rule names for case k (of every decode, else of one unit's): the
    // routine it calls or writes in line, or its body's entry; -1 where no rule names one.
    int named_case_target(const TableJumpRecord& table, int k) const {
        const TransferRule* named = nullptr;
        auto rule = table.overrides.find(k);
        if (rule != table.overrides.end()) named = &rule->second;
        for (const ScopedCaseRule& scoped : table.scoped_overrides)
            if (!named && scoped.index == k) named = &scoped.rule;
        if (named && !named->label.empty()) return entry_of(named->label);
        if (named && named->mode == CallMode::Body) return m_.bodies.at(named->body).cases.at(named->index).addr;
        return -1;
    }

    void require(const Loc& site, const std::string& unit, const std::string& what) {
        requirements_.push_back({site, unit, what});
    }

    std::vector<uint8_t> call_bytes(const Loc& site, const TransferRule& rule) {
        // A JMP that one decode holds in place may be written in line or called by name in
        // another: at such a site every record lays the same JMP.
        bool named = rule.mode == CallMode::Inline || (rule.mode == CallMode::Direct && !rule.label.empty());
        if (rule.mode == CallMode::Local || (named && held_in_place(site))) return word_op(0x4C, held_jump_target(site));
        switch (rule.mode) {
        case CallMode::Local: return {};
        case CallMode::Inline: return word_op(0x20, entry_of(rule.label));
        case CallMode::Body: return word_op(0x20, m_.bodies.at(rule.body).cases.at(rule.index).addr);
        case CallMode::Direct:
            if (!rule.label.empty()) return word_op(0x20, entry_of(rule.label));
            for (const TranslationRecord& t : m_.translations)
                if (t.entry.bank == rule.bank && t.body.empty()) return word_op(0x20, t.entry.addr);
            return word_op(0x20, 0xFFAC);
        case CallMode::Dispatched: return word_op(0x20, 0x0300);
        }
        return {};
    }

    // A branch to the next instruction; when its operand byte must start an instruction (an
    // entry of a unit that facts name decodes from there), an ASL A there, so that the branch
    // leads 10 bytes on and that other decode goes on in step.
    bool lay_branch(const Loc& site) {
        Place p = place_of(site);
        Place q{p.bank, p.offset + 1};
        // An operand byte of a case's word that a rule names stays; the branch leads where it says.
        if (named_words_.count(q)) return lay_or_same(p, {0x90}, "the branch");
        if (q.offset < BANK_SIZE && boundary_[size_t(q.bank)][size_t(q.offset)])
            return lay_or_same(p, {0x90}, "the branch") && lay_or_same(q, {0x0A}, "the branch's operand");
        return lay_or_same(p, {0x90, 0x00}, "the branch");
    }

    // The target of a JMP that a decode holds in place: the routine that a record at the same
    // place calls or writes in line by name (that decode then holds the routine's entry too), else
    // the next instruction.
    uint16_t held_jump_target(const Loc& site) const {
        for (const CallOverride& other : m_.calls)
            if (!other.by_target && other.site == site && !other.rule.label.empty() &&
                (other.rule.mode == CallMode::Inline || other.rule.mode == CallMode::Direct))
                return entry_of(other.rule.label);
        return uint16_t(site.addr + 3);
    }

    bool held_in_place(const Loc& site) const {
        for (const CallOverride& other : m_.calls)
            if (other.site == site && other.rule.mode == CallMode::Local) return true;
        return false;
    }

    void lay_facts() {
        // The CPU vectors first: NMI, reset and IRQ as the game has them.
        // Word by word: a decode may start at a vector's first byte (the reset vector's $50 is a BVC).
        lay_or_same(place_of(Loc{0xFFFA, FIXED}), {0x84, 0xE4}, "the NMI vector");
        lay_or_same(place_of(Loc{0xFFFC, FIXED}), {0x50, 0xFF}, "the reset vector");
        lay_or_same(place_of(Loc{0xFFFE, FIXED}), {0xF0, 0xFF}, "the IRQ vector");
        for (const auto& [site, table] : m_.table_jumps) {
            lay_table(site, table, "");
            // A case rule of one unit: that unit's decode reaches the table jump.
            for (const ScopedCaseRule& scoped : table.scoped_overrides) require(site, scoped.in, "the table jump's case rule");
        }
        for (const CallOverride& c : m_.calls) {
            if (c.by_target || m_.table_jumps.count(c.site)) continue;
            std::vector<uint8_t> bytes = call_bytes(c.site, c.rule);
            // A call that a trace record also names is an exit: a JMP, not a JSR.
            for (const TraceOverride& t : m_.traces)
                if (t.site == c.site) bytes[0] = 0x4C;
            if (!lay_or_same(place_of(c.site), bytes, "the call")) continue;
            require(c.site, c.in, "the call");
            // A call record states a JSR or JMP and how it reaches its target: whether it is a JSR
            // or a JMP, and a target the record does not name, are the generator's.
            for (size_t i = 0; i < bytes.size(); ++i) unstated_.insert(Place{place_of(c.site).bank, place_of(c.site).offset + int(i)});
            uint16_t held = held_jump_target(c.site);
            if (c.rule.mode == CallMode::Local && held != uint16_t(c.site.addr + 3))
                require(Loc{held, c.site.bank}, c.in, "the target of the jump held in place");
        }
        // Direct branches first: a record of another unit at the same place takes the branch
        // that is there.
        std::vector<const BranchOverride*> branches;
        for (const BranchOverride& b : m_.branches)
            if (b.direct) branches.push_back(&b);
        for (const BranchOverride& b : m_.branches)
            if (!b.direct) branches.push_back(&b);
        for (const BranchOverride* record : branches) {
            const BranchOverride& b = *record;
            std::vector<uint8_t> bytes = {0x90, 0x00};
            Place at = place_of(b.site);
            if (!b.direct && fixed_[size_t(at.bank)][size_t(at.offset)] &&
                opcode_table[bytes_[size_t(at.bank)][size_t(at.offset)]].kind == Kind::Branch) {
                // A branch that another fact laid (a case's word): to the next instruction, where
                // its operand is still free.
                Place operand{at.bank, at.offset + 1};
                if (operand.offset < BANK_SIZE && free_at(operand)) lay(operand, {0x00}, "the branch's operand", false);
                require(b.site, b.in, "the branch");
                continue;
            }
            if (b.direct) {
                // A direct branch leads to the entry of a translation within its reach.
                if (b.label.empty()) {
                    conflict("the direct branch at " + loc_text(b.site) + ": it names no label= to lead to");
                    continue;
                }
                int offset = int(entry_of(b.label)) - (int(b.site.addr) + 2);
                if (offset < -128 || offset > 127) {
                    conflict("the direct branch at " + loc_text(b.site) + ": " + b.label + " lies out of its reach");
                    continue;
                }
                bytes[1] = uint8_t(offset);
            }
            // A branch that states its target goes there; the others go to the next instruction.
            if (!b.direct && b.target >= 0) {
                int offset = b.target - (b.site.addr + 2);
                if (offset < -128 || offset > 127) {
                    conflict("the branch at " + loc_text(b.site) + ": its target lies out of a branch's reach");
                    continue;
                }
                bytes[1] = uint8_t(offset);
            }
            bool laid = b.direct || b.target >= 0 ? lay_or_same(place_of(b.site), bytes, "the branch") : lay_branch(b.site);
            // A branch record states a branch, and its target only when it names one.
            if (laid && !b.direct && b.target < 0) unstated_.insert(Place{place_of(b.site).bank, place_of(b.site).offset + 1});
            if (laid) require(b.site, b.in, "the branch");
        }
        for (const StackReturnRecord& t : m_.stack_returns) {
            Place p = place_of(t.site);
            if (lay_or_same(p, {0x60}, "the stack return")) require(t.site, t.in, "the stack return");
        }
        for (const TxsHookRecord& h : m_.txs_hooks)
            if (lay_or_same(place_of(h.site), {0x9A}, "the TXS hook")) require(h.site, "", "the TXS hook");
        // Pins from the highest place down: an operand byte of a pinned instruction may be the
        // opcode of another pinned entry above it (a stray decode from an operand byte), which
        // the instruction then keeps; free operand bytes are laid as $07.
        std::vector<const PinRecord*> pins;
        for (const PinRecord& p : m_.pins) pins.push_back(&p);
        std::sort(pins.begin(), pins.end(), [](const PinRecord* a, const PinRecord* b) {
            return place_of(b->site) < place_of(a->site);
        });
        for (const PinRecord* pin : pins) {
            const PinRecord& p = *pin;
            Place at = place_of(p.site);
            if (!lay_or_same(at, {p.opcode}, "the pinned opcode")) continue;
            int length = p.opcode == 0x1B ? 1 : mode_length(opcode_table[p.opcode].mode);
            for (int i = 1; i < length; ++i) {
                Place q{at.bank, at.offset + i};
                if (q.offset < BANK_SIZE && free_at(q)) {
                    bytes_[size_t(q.bank)][size_t(q.offset)] = 0x07;
                    unstated_.insert(q);
                    fixed_[size_t(q.bank)][size_t(q.offset)] = true;
                }
            }
            if (!at_own_entry(p)) require(p.site, p.in, "the pinned opcode");
        }
        for (const TraceOverride& t : m_.traces) {
            Place p = place_of(t.site);
            // An exit of its own, unless another record already laid the instruction there.
            bool laid_here = !fixed_[size_t(p.bank)][size_t(p.offset)];
            if (!laid_here || lay(p, {0x60}, "the traced exit")) require(t.site, t.in, "the traced exit");
            // A trace record states an exit, not which: the RTS is the generator's.
            if (laid_here) unstated_.insert(p);
        }
        for (const EndRecord& e : m_.ends) require(e.site, e.in, "the end of a stretch");
        for (const auto& [label, part] : m_.parts) require(part.start, part.owner, "the part's start");
        for (const PartHeldRecord& h : m_.parts_held) require(m_.parts.at(h.part).start, h.in, "the held part's start");
    }

    // The offset past the last fact already required on a unit's path in a bank: an exit laid
    // on the path must come after them.
    int past_requirements(const std::string& unit, int bank) const {
        int after = 0;
        for (const Requirement& r : requirements_)
            if (r.unit == unit && place_of(r.site).bank == bank) after = std::max(after, place_of(r.site).offset + 3);
        return after;
    }

    // Places on a unit's path for what the manifest names by its unit or its routine: a table
    // jump in a unit, a JSR to a routine written in line everywhere, a call named by its target.
    bool lay_on_path(const std::string& unit, const std::vector<uint8_t>& bytes, const std::string& what, Loc& at,
                     bool exit = false) {
        auto u = units_.find(unit);
        if (u == units_.end()) return false;
        // A unit whose every entry is stated keeps its stated code: that holds the fact, or the
        // translator says it does not.
        bool all_stated = true;
        for (uint16_t entry : u->second.entries) all_stated = all_stated && stated(place_of(Loc{entry, u->second.loc_bank}));
        if (all_stated) return true;
        for (uint16_t entry : u->second.entries) {
            Place p = place_of(Loc{entry, u->second.loc_bank});
            if (stated(p)) continue;
            if (exit) p.offset = std::max(p.offset, past_requirements(unit, p.bank));
            for (int step = 0; step < 24; ++step, ++p.offset) {
                if (lay(p, bytes, what, false)) {
                    at = Loc{address_of(p, u->second.loc_bank), u->second.loc_bank};
                    require(at, unit, what);
                    return true;
                }
                if (fixed_[size_t(p.bank)][size_t(p.offset)] && is_exit(p)) break;
            }
        }
        conflict(what + " in " + unit + ": no room on its path");
        return false;
    }

    // A fact scoped to a unit at a place inside a routine that is written in line, closer to the
    // place than any entry of the unit: the unit meets it in its copy of the routine. The place
    // then lies on the routine's own path, and the unit's path calls the routine.
    void route_through_copies() {
        std::set<std::pair<std::string, std::string>> calls;  // (unit, routine)
        for (Requirement& r : requirements_) {
            auto u = units_.find(r.unit);
            if (r.unit.empty() || u == units_.end()) continue;
            Place site = place_of(r.site);
            int own = -1;
            for (uint16_t entry : u->second.entries) {
                Place e = place_of(Loc{entry, u->second.loc_bank});
                if (e.bank == site.bank && e.offset <= site.offset) own = std::max(own, e.offset);
            }
            // A branch that the unit holds back to a stated target starts a path of its own.
            for (const BranchOverride& b : m_.branches) {
                if (!b.hold || b.target < 0 || b.in != r.unit) continue;
                Place e = place_of(Loc{uint16_t(b.target), b.site.bank});
                if (e.bank == site.bank && e.offset <= site.offset) own = std::max(own, e.offset);
            }
            for (const InlineRule& rule : m_.inlines) {
                const TranslationRecord* t = m_.find(rule.label);
                if (!t || !t->body.empty() || t->label == r.unit) continue;
                Place e = place_of(t->entry);
                if (e.bank != site.bank || e.offset > site.offset || e.offset <= own) continue;
                calls.insert({r.unit, rule.label});
                boundary_[size_t(e.bank)][size_t(e.offset)] = true;
                r.unit = rule.label;
                break;
            }
        }
        for (const auto& [unit, routine] : calls) {
            Loc at;
            lay_on_path(unit, word_op(0x20, entry_of(routine)), "the call of " + routine, at);
        }
    }

    void lay_unit_facts() {
        route_through_copies();
        for (const auto& [unit, table] : m_.unit_table_jumps) {
            std::vector<uint8_t> bytes = word_op(0x20, 0xE5E2);
            bytes.resize(3 + 2 * size_t(table.cases), 0);
            Loc at;
            if (lay_on_path(unit, bytes, "the table jump", at)) tables_.push_back({at, &table});
        }
        // A call record that names its target: a JSR to the target on the path of its unit, or,
        // without a unit, of the first translation of the target's bank whose path has room.
        for (const CallOverride& c : m_.calls) {
            if (!c.by_target) continue;
            // A JSR, or a JMP for a jump held in place.
            bool local = c.rule.mode == CallMode::Local;
            std::vector<uint8_t> bytes = word_op(local ? 0x4C : 0x20, c.target.addr);
            Loc at;
            if (!c.in.empty()) {
                lay_on_path(c.in, bytes, "the JSR to " + loc_text(c.target), at, local);
                continue;
            }
            bool laid = !local && stated_call(c.target.addr, c.target.bank);
            for (const auto& [name, u] : units_) {
                if (laid || !u.code_family || u.loc_bank != c.target.bank || name.compare(0, 5, "func_") != 0 ||
                    name == label_of(c.target) || name == c.rule.label)
                    continue;
                Place p = place_of(Loc{u.entries[0], u.loc_bank});
                if (lay(p, bytes, "the JSR to " + loc_text(c.target), false)) {
                    require(Loc{u.entries[0], u.loc_bank}, name, "the JSR to " + loc_text(c.target));
                    laid = true;
                }
            }
            // Where no translation of the bank has room left for it, a stated JMP to the target
            // holds the record as well: the translator takes it on a JSR or a JMP.
            if (!laid && !local) laid = stated_call(c.target.addr, c.target.bank, true);
            if (!laid) conflict("no room for a JSR to " + loc_text(c.target));
        }
        for (const InlineRule& rule : m_.inlines) {
            uint16_t target = entry_of(rule.label);
            if (!rule.in.empty()) {
                // A rule limited to one unit: the JSR on that unit's path.
                Loc at;
                lay_on_path(rule.in, word_op(0x20, target), "the JSR to " + rule.label, at);
                continue;
            }
            // In some translation of the code family: the first whose path has room. A routine
            // of a switchable bank is written in line for JSRs of that bank's own code.
            const TranslationRecord* routine = m_.find(rule.label);
            int routine_bank = routine ? routine->entry.bank : FIXED;
            bool laid = stated_call(target, routine_bank, rule.jumps);
            for (const auto& [name, u] : units_) {
                if (laid || !u.code_family || name == rule.label || name.compare(0, 5, "func_") != 0) continue;
                if (routine_bank != FIXED && u.loc_bank != routine_bank) continue;
                // Not within a branch's reach of the routine: its code could lead back to the
                // caller and the two would call each other without end.
                if (routine && u.loc_bank == routine_bank && std::abs(int(u.entries[0]) - int(routine->entry.addr)) < 0x100)
                    continue;
                Loc at;
                Place p = place_of(Loc{u.entries[0], u.loc_bank});
                if (lay(p, word_op(0x20, target), "the JSR to " + rule.label, false)) {
                    at = Loc{u.entries[0], u.loc_bank};
                    require(at, name, "the JSR to " + rule.label);
                    laid = true;
                }
            }
            if (!laid) conflict("no room for a JSR to " + rule.label);
        }
    }

    // Where the stated reset code stops being stated, following its JMPs and going on after its
    // calls (they return): the reset spine goes there. False when it runs into the idle loop (it
    // then needs no spine) or stops at an exit.
    bool end_of_stated_reset(Loc& at) {
        std::set<Place> seen;
        while (at.bank == FIXED && stated(place_of(at))) {
            Place p = place_of(at);
            const Opcode& op = opcode_table[bytes_[size_t(p.bank)][size_t(p.offset)]];
            int length = mode_length(op.mode);
            if (!seen.insert(p).second || p.offset + length > BANK_SIZE) break;
            if (op.kind == Kind::Rts || op.kind == Kind::Rti || op.kind == Kind::Brk || op.kind == Kind::JmpIndirect) {
                conflict("the stated reset code stops at " + loc_text(at) + " before the idle loop");
                return false;
            }
            uint16_t operand = uint16_t(bytes_[size_t(p.bank)][size_t(p.offset + 1)] |
                                        bytes_[size_t(p.bank)][size_t(p.offset + 2)] << 8);
            if (op.kind == Kind::Jmp) {
                if (operand == at.addr) {
                    boot_laid_ = true;
                    return false;
                }
                at = Loc{operand, operand >= 0xC000 ? FIXED : 0};
                continue;
            }
            at.addr = uint16_t(at.addr + length);
        }
        return true;
    }

    // The reset code's way to the idle loop with NMI on, the idle loop, and the NMI handler's RTI.
    void lay_boot() {
        lay_or_same(place_of(Loc{0xE45B, FIXED}), word_op(0x4C, 0xE45B), "the idle loop");
        // The reset code begins SEI, CLD as the game's does: the path to the spine below is laid
        // from the second entry, $FF51, so the first byte must not be left to chance.
        if (free_at(place_of(Loc{0xFF50, FIXED}))) lay(place_of(Loc{0xFF50, FIXED}), {0x78}, "the reset code's SEI");
        Loc stop{0xFF50, FIXED};
        if (!end_of_stated_reset(stop)) return;
        // After the last fact of the reset code (or where its stated code ends): LDA #$80,
        // STA $2000, JMP $E45B.
        int after = stop.addr, end = 0xFFFA;
        std::string unit = "body_FF50";
        if (stop.addr == 0xFF50) {
            for (const Requirement& r : requirements_)
                if (r.site.bank == FIXED && r.site.addr >= 0xFF50 && r.site.addr < 0xFFFA && (r.unit.empty() || r.unit == unit))
                    after = std::max(after, int(r.site.addr) + 1);
        } else {
            unit.clear();
            end = std::min(0x10000, after + 64);
        }
        std::vector<uint8_t> spine = {0xA9, 0x80, 0x8D, 0x00, 0x20, 0x4C, 0x5B, 0xE4};
        for (int addr = after; addr + int(spine.size()) <= end; ++addr) {
            Place p = place_of(Loc{uint16_t(addr), FIXED});
            if (lay(p, spine, "the reset spine", false)) {
                require(Loc{uint16_t(addr), FIXED}, unit, "the reset spine");
                boot_laid_ = true;
                return;
            }
        }
        conflict("no room for the reset code's way to the idle loop after " + loc_text(Loc{uint16_t(after), FIXED}));
    }

    bool is_exit(const Place& p) const {
        Kind k = opcode_table[bytes_[size_t(p.bank)][size_t(p.offset)]].kind;
        bool table = bytes_[size_t(p.bank)][size_t(p.offset)] == 0x20 && p.offset + 2 < BANK_SIZE &&
                     bytes_[size_t(p.bank)][size_t(p.offset + 1)] == 0xE2 && bytes_[size_t(p.bank)][size_t(p.offset + 2)] == 0xE5;
        return k == Kind::Rts || k == Kind::Rti || k == Kind::Brk || k == Kind::Jmp || k == Kind::JmpIndirect || table;
    }

    // ---- paths: from the nearest entry below each place, nothing may stop the decode ----

    bool nearest_entry(const Requirement& r, Place& from) const {
        Place site = place_of(r.site);
        int best = -1;
        if (r.unit.empty()) {
            for (const auto& [offset, name] : all_entries_[size_t(site.bank)])
                if (offset <= site.offset && !interior_[size_t(site.bank)][size_t(offset)]) best = std::max(best, offset);
        } else {
            auto u = units_.find(r.unit);
            if (u == units_.end()) return false;
            std::vector<Loc> starts;
            for (uint16_t entry : u->second.entries) starts.push_back(Loc{entry, u->second.loc_bank});
            // A branch that the unit holds back to a stated target starts a path of the unit too.
            for (const BranchOverride& b : m_.branches)
                if (b.hold && b.target >= 0 && b.in == r.unit) starts.push_back(Loc{uint16_t(b.target), b.site.bank});
            for (const Loc& start : starts) {
                Place e = place_of(start);
                // An entry inside another fact's bytes serves a fact at the entry itself; one on
                // a stated operand byte starts the decode that the stated bytes make from there.
                bool interior = interior_[size_t(e.bank)][size_t(e.offset)] && !stated(e);
                if (e.bank == site.bank && e.offset <= site.offset && (!interior || e.offset == site.offset))
                    best = std::max(best, e.offset);
            }
        }
        if (best < 0) return false;
        from = Place{site.bank, best};
        return true;
    }

    void block_paths() {
        for (const Requirement& r : requirements_) {
            Place from;
            if (!nearest_entry(r, from)) {
                conflict(r.what + " at " + loc_text(r.site) + ": no entry of " + (r.unit.empty() ? "any unit" : r.unit) +
                         " lies below it");
                continue;
            }
            Place site = place_of(r.site);
            if (!branch_around_exits(from, site)) {
                for (int o = from.offset; o < site.offset; ++o) {
                    blocked_[size_t(site.bank)][size_t(o)] = true;
                    if (exit_fact(Place{site.bank, o}))
                        conflict(r.what + " at " + loc_text(r.site) + ": the exit at " + text_of(Place{site.bank, o}) +
                                 " stops the decode from " + text_of(from));
                }
            }
            path_ends_.push_back(site);
        }
    }

    // A routine that a record writes in line must not run into the call that writes it in line,
    // or it would be written inside itself: a return between its entry and that call, on no
    // fact's path.
    void end_inline_routines() {
        auto end_before = [&](const std::string& routine, const Loc& site) {
            const TranslationRecord* t = m_.find(routine);
            if (!t) return;
            Place entry = place_of(t->entry), at = place_of(site);
            if (entry.bank != at.bank || entry.offset >= at.offset) return;
            for (int o = entry.offset; o < at.offset; ++o) {
                Place p{at.bank, o};
                if (blocked_[size_t(p.bank)][size_t(o)] || interior_[size_t(p.bank)][size_t(o)]) continue;
                if (fixed_[size_t(p.bank)][size_t(o)]) {
                    if (is_exit(p)) return;  // a fact's own exit already ends the routine
                    continue;
                }
                if (lay(p, {0x60}, "a return of a routine written in line", false)) return;
            }
        };
        for (const CallOverride& c : m_.calls)
            if (c.rule.mode == CallMode::Inline) end_before(c.rule.label, c.site);
        for (const auto& [site, table] : m_.table_jumps) {
            for (const auto& [k, rule] : table.overrides)
                if (rule.mode == CallMode::Inline) end_before(rule.label, site);
            for (const ScopedCaseRule& scoped : table.scoped_overrides)
                if (scoped.rule.mode == CallMode::Inline) end_before(scoped.rule.label, site);
        }
    }

    // A stated exit is the stated code's own business: its branches lead around it or not.
    bool exit_fact(const Place& p) const {
        return !stated(p) && fixed_[size_t(p.bank)][size_t(p.offset)] && !interior_[size_t(p.bank)][size_t(p.offset)] && is_exit(p);
    }

    // The place after a fact's exit: past a table jump's words, or past the instruction.
    int past_exit(const Place& p) const {
        for (const auto& [site, table] : tables_)
            if (place_of(site) == p) return p.offset + 3 + 2 * table->cases;
        return p.offset + mode_length(opcode_table[bytes_[size_t(p.bank)][size_t(p.offset)]].mode);
    }

    // Where facts' exits lie between an entry and a place that its decode must reach (two table
    // jumps of one routine, say), a forward branch laid before the first exit leads past the
    // last one, as the game's own code branches around a table. False when there is no exit on
    // the way, or no room for the branch (the caller then reports the exit).
    bool branch_around_exits(const Place& from, const Place& site) {
        int first = -1, last = -1;
        for (int o = from.offset; o < site.offset; ++o)
            if (exit_fact(Place{site.bank, o})) {
                if (first < 0) first = o;
                last = o;
            }
        if (first < 0) return false;
        int target = past_exit(Place{site.bank, last});
        if (target > site.offset) return false;
        for (int o = target; o < site.offset; ++o)
            if (exit_fact(Place{site.bank, o})) return false;
        for (int at = from.offset; at + 2 <= first; ++at) {
            if (target - (at + 2) > 127) continue;
            Place p{site.bank, at};
            if (!lay(p, {0x90, uint8_t(target - (at + 2))}, "a branch around the exits", false)) continue;
            for (int o = from.offset; o < at; ++o) blocked_[size_t(site.bank)][size_t(o)] = true;
            for (int o = target; o < site.offset; ++o) blocked_[size_t(site.bank)][size_t(o)] = true;
            return true;
        }
        return false;
    }

    // A backward branch that a fact lays is a loop whose flags random code need not change: it is
    // laid as BVS, and the filler never sets V (it has CLV, but no ADC, SBC or BIT), so the loop
    // ends after one pass while the branch is still rendered. A pinned opcode stays.
    void end_fact_loops() {
        std::set<Place> pinned;
        for (const PinRecord& p : m_.pins) pinned.insert(place_of(p.site));
        for (const Place& p : fact_bytes_) {
            auto& bank = bytes_[size_t(p.bank)];
            if (interior_[size_t(p.bank)][size_t(p.offset)] || p.offset + 1 >= BANK_SIZE || pinned.count(p) || stated(p))
                continue;
            if (opcode_table[bank[size_t(p.offset)]].kind != Kind::Branch || int8_t(bank[size_t(p.offset + 1)]) >= 0)
                continue;
            bank[size_t(p.offset)] = 0x70;
            clear_overflow_in_loop(Place{p.bank, p.offset + 2 + int8_t(bank[size_t(p.offset + 1)])}, p);
        }
    }

    // Stated code may enter a loop with V set, and the filler never clears it for sure: a CLV on
    // the loop's way, in its first free byte or, where the loop is all facts, at the entry of a
    // routine it calls, ends it after one pass all the same.
    void clear_overflow_in_loop(const Place& from, const Place& branch) {
        std::vector<Place> callees;
        for (Place q = from; q.offset < branch.offset;) {
            if (free_at(q) && !boundary_[size_t(q.bank)][size_t(q.offset)]) {
                lay(q, {0xB8}, "a CLV in a loop", false);
                return;
            }
            uint8_t op = bytes_[size_t(q.bank)][size_t(q.offset)];
            if (op == 0x20 && q.offset + 2 < BANK_SIZE) {
                uint16_t target = uint16_t(bytes_[size_t(q.bank)][size_t(q.offset + 1)] | bytes_[size_t(q.bank)][size_t(q.offset + 2)] << 8);
                if (target >= 0x8000) callees.push_back(place_of(Loc{target, target >= 0xC000 ? FIXED : q.bank}));
            }
            q.offset += fixed_[size_t(q.bank)][size_t(q.offset)] ? mode_length(opcode_table[op].mode) : 1;
        }
        for (const Place& callee : callees)
            if (free_at(callee) && lay(callee, {0xB8}, "a CLV in a loop's callee", false)) return;
    }

    // ---- filling ----

    // A return where nothing must pass, soon after each path's end and now and then elsewhere;
    // the NMI handler's first return is its RTI.
    void lay_exits() {
        for (const Place& end : path_ends_) {
            for (int o = end.offset + 1; o < std::min(BANK_SIZE, end.offset + 24); ++o) {
                Place p{end.bank, o};
                if (blocked_[size_t(p.bank)][size_t(o)] || !free_at(p) || interior_[size_t(p.bank)][size_t(o)]) continue;
                lay(p, {0x60}, "a return", false);
                break;
            }
        }
        // Bank 7's translations read the fixed bank's bytes under other addresses, where the
        // fixed bank's facts do not apply to them: they return before they could meet one.
        for (const auto& [name, u] : units_) {
            if (u.loc_bank != 7) continue;
            for (uint16_t entry : u.entries) {
                Place start = place_of(Loc{entry, 7});
                for (int o = start.offset + 1; o < std::min(BANK_SIZE, start.offset + 8); ++o) {
                    Place p{start.bank, o};
                    if (fixed_[size_t(p.bank)][size_t(o)] && is_exit(p) && !interior_[size_t(p.bank)][size_t(o)]) break;
                    if (blocked_[size_t(p.bank)][size_t(o)] || !free_at(p) || interior_[size_t(p.bank)][size_t(o)]) continue;
                    if (lay(p, {0x60}, "a return", false)) break;
                }
            }
        }
        // The NMI handler returns with RTI: its first exit.
        for (int addr = 0xE484; addr < 0xE500; ++addr) {
            Place p = place_of(Loc{uint16_t(addr), FIXED});
            if (fixed_[size_t(p.bank)][size_t(p.offset)]) {
                if (!interior_[size_t(p.bank)][size_t(p.offset)] && is_exit(p)) {
                    if (bytes_[size_t(p.bank)][size_t(p.offset)] == 0x60 && !stated(p)) bytes_[size_t(p.bank)][size_t(p.offset)] = 0x40;
                    break;
                }
                continue;
            }
            if (blocked_[size_t(p.bank)][size_t(p.offset)]) continue;
            lay(p, {0x40}, "the NMI handler's RTI", false);
            break;
        }
    }

    static constexpr uint8_t one_byte_fillers[] = {0xEA, 0xE8, 0xCA, 0xC8, 0x88, 0xAA, 0xA8, 0x8A, 0x98,
                                                   0x18, 0x38, 0xB8, 0x0A, 0x4A, 0x2A, 0x6A};

    std::vector<uint8_t> filler(const Place& p, bool may_exit) {
        int room = 1;
        while (room < 3 && p.offset + room < BANK_SIZE && free_at(Place{p.bank, p.offset + room}) &&
               !boundary_[size_t(p.bank)][size_t(p.offset + room)] && !entry_[size_t(p.bank)][size_t(p.offset + room)] &&
               !one_byte_[size_t(p.bank)][size_t(p.offset + room)])
            ++room;
        int kind = random_.below(100);
        if (may_exit && kind < exit_percent_) return {uint8_t(random_.chance(90) ? 0x60 : 0x00)};
        if (room >= 2 && kind < 40) {
            // No ADC, SBC or BIT: the filler never sets V (see end_fact_loops).
            static const uint8_t immediates[] = {0xA9, 0xA2, 0xA0, 0xC9, 0x29, 0x09, 0x49, 0xE0, 0xC0};
            return {immediates[random_.below(9)], operand_byte()};
        }
        if (room >= 2 && kind < 50) {
            static const uint8_t zero_page[] = {0xA5, 0x85, 0xA6, 0x86, 0xE6, 0xC6, 0x05, 0x25, 0x45};
            return {zero_page[random_.below(9)], uint8_t(0x10 + random_.below(0xE0))};
        }
        if (room >= 3 && kind < 58) {
            // A read of work RAM or the ROM, or a store to work RAM.
            static const uint8_t absolute[] = {0xAD, 0xAE, 0xAC, 0x8D, 0x8E, 0xBD, 0xB9};
            uint8_t opcode = absolute[random_.below(7)];
            bool store = opcode == 0x8D || opcode == 0x8E;
            uint16_t addr = store || random_.chance(50) ? uint16_t(0x0200 + random_.below(0x600))
                                                        : uint16_t(0x8000 + random_.below(0x8000));
            if ((addr & 0xFF) == 0xE2) ++addr;
            return word_op(opcode, addr);
        }
        if (room >= 2 && kind < 64) {
            // A short forward branch over one-byte instructions.
            int skip = random_.below(3);
            bool clear = true;
            for (int i = 2; i < 2 + skip + 1 && clear; ++i) {
                Place q{p.bank, p.offset + i};
                clear = q.offset < BANK_SIZE && free_at(q) && !boundary_[size_t(q.bank)][size_t(q.offset)] &&
                        !entry_[size_t(q.bank)][size_t(q.offset)];
            }
            if (clear) {
                for (int i = 2; i < 2 + skip; ++i) one_byte_[size_t(p.bank)][size_t(p.offset + i)] = true;
                static const uint8_t branches[] = {0x10, 0x30, 0x50, 0x70, 0x90, 0xB0, 0xD0, 0xF0};
                return {branches[random_.below(8)], uint8_t(skip)};
            }
        }
        return {one_byte_fillers[random_.below(int(sizeof one_byte_fillers))]};
    }

    uint8_t operand_byte() {
        uint8_t b = random_.byte();
        return b == 0xE2 || b == 0x20 ? 0x21 : b;
    }

    // Each filler instruction and each table word is drawn from a stream of its own place, so that
    // a byte stated somewhere changes the filler next to it only, never the filler laid after it.
    Random random_at(const Place& p, uint64_t salt) const {
        uint64_t z = seed_ ^ (uint64_t(p.bank) << 32 | uint64_t(p.offset) << 8 | salt);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;  // splitmix64's finaliser
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return Random(z ^ (z >> 31));
    }

    void fill() {
        for (int bank = 0; bank < BANKS; ++bank)
            for (int o = 0; o < BANK_SIZE;) {
                Place p{bank, o};
                if (!free_at(p)) {
                    ++o;
                    continue;
                }
                random_ = random_at(p, 1);
                bool may_exit = !blocked_[size_t(bank)][size_t(o)] && !interior_[size_t(bank)][size_t(o)];
                std::vector<uint8_t> bytes = one_byte_[size_t(bank)][size_t(o)]
                                                 ? std::vector<uint8_t>{one_byte_fillers[random_.below(int(sizeof one_byte_fillers))]}
                                                 : filler(p, may_exit);
                lay(p, bytes, "filler");
                o += int(bytes.size());
            }
    }

    // ---- table words, once the code is laid ----

    // Translations that return at once (their entry holds one-byte code, then a return), so that
    // the cases that lead there run and come back.
    std::vector<uint16_t> leaves_of(int loc_bank) {
        std::vector<uint16_t> leaves;
        for (const auto& [name, u] : units_) {
            if (u.loc_bank != loc_bank || name.compare(0, 5, "func_") != 0 || !u.code_family) continue;
            Place p = place_of(Loc{u.entries[0], loc_bank});
            if (interior_[size_t(p.bank)][size_t(p.offset)] || p.offset + 1 >= BANK_SIZE) continue;
            uint8_t first = bytes_[size_t(p.bank)][size_t(p.offset)];
            uint8_t second = bytes_[size_t(p.bank)][size_t(p.offset + 1)];
            bool one_byte = std::find(std::begin(one_byte_fillers), std::end(one_byte_fillers), first) != std::end(one_byte_fillers);
            if ((first == 0x60) || (one_byte && second == 0x60)) leaves.push_back(u.entries[0]);
        }
        return leaves;
    }

    void fill_tables() {
        std::map<int, std::vector<uint16_t>> leaves;
        for (int b = FIXED; b < BANKS; ++b) leaves[b] = leaves_of(b);
        for (const auto& [site, table] : tables_) {
            int mapped = table->mapped_bank >= 0 ? table->mapped_bank : site.bank;
            Place p = place_of(site);
            auto reserved = table_words_.find(p);
            int words = reserved == table_words_.end() ? table->cases : reserved->second;
            for (int k = 0; k < words; ++k) {
                uint16_t target = 0x0300;  // a miss, when no translation fits
                // The case's routine as a rule names it, else one that ends at once.
                int named = named_case_target(*table, k);
                if (named >= 0) {
                    target = uint16_t(named);
                } else {
                    const std::vector<uint16_t>& pool = !leaves[mapped].empty() ? leaves[mapped] : leaves[FIXED];
                    random_ = random_at(Place{p.bank, p.offset + 3 + 2 * k}, 2);
                    if (!pool.empty()) target = pool[size_t(random_.below(int(pool.size())))];
                }
                for (int i = 0; i < 2; ++i) {
                    Place word{p.bank, p.offset + 3 + 2 * k + i};
                    if (!stated(word)) bytes_[size_t(p.bank)][size_t(word.offset)] = uint8_t(i == 0 ? target & 0xFF : target >> 8);
                }
            }
        }
    }

    // No JSR $E5E2 but at the table sites: a misaligned decode would meet a table jump that
    // has no record.
    void remove_stray_table_jumps() {
        std::set<Place> sites;
        for (const auto& [site, table] : tables_) sites.insert(place_of(site));
        for (int bank = 0; bank < BANKS; ++bank)
            for (int o = 0; o + 2 < BANK_SIZE; ++o) {
                auto& b = bytes_[size_t(bank)];
                if (b[size_t(o)] != 0x20 || b[size_t(o + 1)] != 0xE2 || b[size_t(o + 2)] != 0xE5 || sites.count(Place{bank, o}))
                    continue;
                stray_fixes_++;
                // Change a byte that is not a fact: the first that the filler laid.
                for (int i = 0; i < 3; ++i)
                    if (!fact_byte(Place{bank, o + i})) {
                        b[size_t(o + i)] = i == 0 ? 0x21 : 0xE3;
                        break;
                    }
            }
    }

    bool fact_byte(const Place& p) const { return fact_bytes_.count(p) > 0 || stated(p); }

    const Manifest& m_;
    uint64_t seed_;
    Random random_;
    std::array<std::vector<uint8_t>, BANKS> bytes_;
    // fixed_: laid; interior_: a byte after an instruction's first; boundary_: must start an
    // instruction (a fact's place, a part's start, an entry of a unit that facts name); entry_:
    // any entry, which the filler keeps in step but a fact may cover; blocked_: on a path that
    // no exit may stop; one_byte_: inside a filler branch's skip.
    // stated_: a byte of the stated layout, which nothing changes.
    std::array<std::vector<bool>, BANKS> fixed_, interior_, boundary_, entry_, blocked_, one_byte_, stated_;
    std::set<Place> entry_places_;
    std::set<Place> fact_places_;        // the places that facts name (sites, part starts)
    std::map<Place, int> table_words_;   // table site -> the words its table reserves
    std::set<Place> fact_bytes_;
    std::set<Place> unstated_;  // laid with a fact, but no fact states them
    std::vector<bool> fact_mask_;
    std::array<std::vector<std::pair<int, std::string>>, BANKS> all_entries_;
    std::map<std::string, UnitInfo> units_;
    std::vector<Requirement> requirements_;
    std::vector<Place> path_ends_;
    std::vector<std::pair<Loc, const TableJumpRecord*>> tables_;
    std::set<Place> named_words_;  // bytes of case words that rules name, laid with the tables
    std::vector<std::string> conflicts_;
    bool boot_laid_ = false;
    int stray_fixes_ = 0;
    int exit_percent_ = 14;  // of the filler where nothing must pass: a return
};

bool Maker::make(SyntheticImage& out) {
    collect_units();
    mark_boundaries();
    lay_facts();
    fact_mask_.assign(size_t(BANKS) * BANK_SIZE, false);
    for (int bank = 0; bank < BANKS; ++bank)
        for (int o = 0; o < BANK_SIZE; ++o)
            fact_mask_[size_t(bank) * BANK_SIZE + size_t(o)] = fixed_[size_t(bank)][size_t(o)] && !unstated_.count(Place{bank, o});
    lay_unit_facts();
    lay_boot();
    // Every byte laid so far (and not stated) is a fact's.
    for (int bank = 0; bank < BANKS; ++bank)
        for (int o = 0; o < BANK_SIZE; ++o)
            if (fixed_[size_t(bank)][size_t(o)] && !stated_[size_t(bank)][size_t(o)]) fact_bytes_.insert(Place{bank, o});
    block_paths();
    end_inline_routines();
    end_fact_loops();
    lay_exits();
    fill();
    fill_tables();
    remove_stray_table_jumps();
    out.prg.clear();
    out.kept.clear();
    for (int bank = 0; bank < BANKS; ++bank) {
        out.prg.insert(out.prg.end(), bytes_[size_t(bank)].begin(), bytes_[size_t(bank)].end());
        for (int o = 0; o < BANK_SIZE; ++o)
            out.kept.push_back(stated(Place{bank, o}) || fact_mask_[size_t(bank) * BANK_SIZE + size_t(o)]);
    }
    // The words of the cases whose rules name where they lead: those rules state them.
    for (const auto& [site, table] : tables_) {
        Place p = place_of(site);
        for (int k = 0; k < table->cases; ++k)
            if (named_case_target(*table, k) >= 0)
                for (int i = 0; i < 2; ++i)
                    if (p.offset + 3 + 2 * k + i < BANK_SIZE) out.kept[size_t(p.bank) * BANK_SIZE + size_t(p.offset + 3 + 2 * k + i)] = true;
    }
    char text[200];
    std::snprintf(text, sizeof text,
                  "%zu translations, %zu facts on decode paths, %zu table jumps, %d stray JSR $E5E2 patterns removed",
                  m_.translations.size(), requirements_.size(), tables_.size(), stray_fixes_);
    out.summary = text;
    out.conflicts = conflicts_;
    if (!boot_laid_ && conflicts_.empty()) out.conflicts.push_back("the reset code has no way to the idle loop");
    return out.conflicts.empty();
}

}  // namespace

bool make_synthetic_image(const Manifest& manifest, const StatedLayout* layout, uint64_t seed, int exit_percent,
                          SyntheticImage& out) {
    if (manifest.prg_banks != BANKS || manifest.mapper != 1 || manifest.rom_crc32) {
        out.conflicts = {"the manifest describes another cartridge than 8 PRG banks of mapper 1 without a CRC"};
        return false;
    }
    Maker maker(manifest, layout, seed, exit_percent);
    return maker.make(out);
}

std::vector<uint8_t> synthetic_ines_file(const std::vector<uint8_t>& prg) {
    std::vector<uint8_t> file = {'N', 'E', 'S', 0x1A, uint8_t(BANKS), 0 /* CHR RAM */, 0x12 /* mapper 1, battery */,
                                 0, 0, 0, 0, 0, 0, 0, 0, 0};
    file.insert(file.end(), prg.begin(), prg.end());
    return file;
}

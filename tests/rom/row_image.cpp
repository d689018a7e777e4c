#include "row_image.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "analysis.h"
#include "row_layout.h"
#include "summary.h"

namespace {

std::string hex(uint32_t value) { return summary_address(value); }

bool parse_address(const std::string& text, uint32_t& out) {
    if (text.size() < 2 || text[0] != '$' || text.size() > 6) return false;
    uint32_t value = 0;
    for (size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return false;
        value = value * 16 + uint32_t(digit);
    }
    out = value;
    return true;
}

// "$XXXX" (the fixed bank) or "$XXXX/bN".
bool parse_place(const std::string& text, Loc& out) {
    size_t slash = text.find("/b");
    uint32_t addr = 0;
    if (!parse_address(text.substr(0, slash), addr) || addr > 0xFFFF) return false;
    out = Loc{uint16_t(addr), FIXED};
    if (slash == std::string::npos) return addr >= 0xC000;
    std::string bank = text.substr(slash + 2);
    if (bank.empty() || bank.size() > 1 || bank[0] < '0' || bank[0] > '7' || addr >= 0xC000) return false;
    out.bank = bank[0] - '0';
    return true;
}

std::string number_text(int n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// ---- the row's keys ----

struct Goal {
    std::optional<int> instructions, straight, cycles, back_edges;
    std::optional<uint32_t> first, last;
    std::optional<bool> limit;
    std::map<std::string, std::set<std::string>> sets;  // exits, calls, dispatches, inlined: the keys given
    bool more_exits = false;  // the exits named are needed, others allowed (the path to a table jump)

    bool has(const std::string& set) const { return sets.count(set) > 0; }
    bool names(const Element& e) const {
        auto found = sets.find(e.set);
        return found != sets.end() && found->second.count(e.item) > 0;
    }
    // An element the row does not allow: its key is given and does not name it.
    bool refuses(const Element& e) const { return has(e.set) && !names(e) && !(more_exits && e.set == "exits"); }
};

bool parse_goal(const DecodeRow& row, Goal& goal, std::string* why) {
    for (const auto& [key, value] : row.keys) {
        std::optional<int>* count = key == "instructions" ? &goal.instructions : key == "straight" ? &goal.straight
                                  : key == "cycles" ? &goal.cycles : key == "back_edges" ? &goal.back_edges : nullptr;
        if (count) {
            if (value.empty() || value.size() > 6 || value.find_first_not_of("0123456789") != std::string::npos) {
                *why = key + "=" + value + " is not a count";
                return false;
            }
            *count = std::stoi(value);
        } else if (key == "first" || key == "last") {
            uint32_t addr = 0;
            if (!parse_address(value, addr)) {
                *why = key + "=" + value + " is not an address";
                return false;
            }
            (key == "first" ? goal.first : goal.last) = addr;
        } else if (key == "limit") {
            if (value != "yes" && value != "no") {
                *why = "limit=" + value + " is neither yes nor no";
                return false;
            }
            goal.limit = value == "yes";
        } else if (key == "exits" || key == "calls" || key == "dispatches" || key == "inlined") {
            goal.sets[key] = split_decode_list(value);
        } else if (key == "instep") {
            std::vector<InStepPoint> points;
            if (!parse_instep(value, points)) {
                *why = "instep=" + value + " is not " + INSTEP_FORMS;
                return false;
            }
        } else if (key == "charged" || key == "charges" || key == "until") {
            *why = key + "=" + value + " is checked on stated bytes only: no image is laid for it";
            return false;
        } else {
            *why = "unknown key '" + key + "'";
            return false;
        }
    }
    return true;
}

// ---- units, analysed alone ----

// The unit of that name as the whole translation makes it: a translation of its own, a shared
// body with every entry of its stubs and cases, or a split part.
bool build_unit(const Manifest& m, const std::string& name, Unit& u) {
    u = Unit{};
    u.name = name;
    u.scope = {name};
    const TranslationRecord* t = m.find(name);
    if (t && t->body.empty()) {
        u.trace_label = name;
        u.bank = t->entry.bank;
        u.family = &m.families.at(t->family);
        u.entries[0] = t->entry.addr;
        return true;
    }
    auto body = m.bodies.find(name);
    if (body != m.bodies.end()) {
        u.kind = Unit::Kind::Body;
        u.bank = body->second.bank;
        u.family = &m.families.at(body->second.family);
        for (const auto& [index, loc] : body->second.cases) u.entries[index] = loc.addr;
        u.out_of_range = body->second.out_of_range;
        return true;
    }
    auto part = m.parts.find(name);
    if (part != m.parts.end()) {
        const TranslationRecord* owner = m.find(part->second.owner);
        if (!owner) return false;
        u.kind = Unit::Kind::Part;
        u.bank = part->second.start.bank;
        u.family = &m.families.at(owner->family.empty() ? m.bodies.at(owner->body).family : owner->family);
        u.entries[0] = part->second.start.addr;
        u.scope = {name, part->second.owner};
        return true;
    }
    return false;
}

// The unit's decode in the image, with the table jumps named by their unit placed first as the
// whole translation places them (only when the decode meets one that another unit names).
bool analyse_alone(const Manifest& m, const Rom& rom, const Unit& proto, Unit& out, std::string* error) {
    Context ctx{m, rom};
    error->clear();
    if (!place_unit_table(ctx, proto, error)) return false;
    out = proto;
    if (analyse_unit(ctx, out, error)) return true;
    if (error->find("has no table_jump record") == std::string::npos || m.unit_table_jumps.empty()) return false;
    error->clear();
    for (const auto& [name, table] : m.unit_table_jumps) {
        Unit other;
        if (name != proto.name && build_unit(m, name, other) && !place_unit_table(ctx, other, error)) return false;
    }
    out = proto;
    return analyse_unit(ctx, out, error);
}

std::vector<std::string> check_unit(const Manifest& m, const Unit& unit, const DecodeRow& row) {
    UnitLookup lookup = [&](const std::string& name) -> const Unit* { return name == unit.name ? &unit : nullptr; };
    return check_decode_row(m, lookup, {&unit}, row);
}

// The unit whose entry lies nearest below a place, in the place's bank.
std::string unit_below(const Manifest& m, const Loc& site) {
    std::string best;
    uint32_t best_addr = 0;
    auto consider = [&](const std::string& name, const Loc& entry) {
        bool same_bank = site.bank == FIXED ? entry.bank == FIXED || entry.addr >= 0xC000 : entry.bank == site.bank;
        if (!same_bank || entry.addr > site.addr || (!best.empty() && entry.addr <= best_addr)) return;
        best = name;
        best_addr = entry.addr;
    };
    for (const TranslationRecord& t : m.translations) consider(t.body.empty() ? t.label : t.body, t.entry);
    for (const auto& [name, body] : m.bodies)
        for (const auto& [index, loc] : body.cases) consider(name, Loc{loc.addr, body.bank});
    for (const auto& [label, part] : m.parts) consider(label, part.start);
    return best;
}

// The entry of a unit nearest below a place (the lowest when none lies below).
uint32_t entry_below(const Unit& unit, uint32_t addr) {
    uint32_t best = 0xFFFFFFFF, lowest = 0xFFFFFFFF;
    for (const auto& [index, entry] : unit.entries) {
        lowest = std::min(lowest, entry);
        if (entry <= addr && (best == 0xFFFFFFFF || entry > best)) best = entry;
    }
    return best == 0xFFFFFFFF ? lowest : best;
}

const TableJumpRecord* table_record(const Manifest& m, const UnitRules& rules, uint32_t addr) {
    auto by_site = m.table_jumps.find(rules.loc_at(addr));
    if (by_site != m.table_jumps.end()) return &by_site->second;
    auto by_unit = m.unit_table_jumps.find(rules.unit().name);
    return by_unit != m.unit_table_jumps.end() ? &by_unit->second : nullptr;
}

// The case rule of a table that applies in this decode: one of this unit's before one of every decode.
const TransferRule* case_rule(const TableJumpRecord& table, const UnitRules& rules, int k, const Origin** origin) {
    for (const ScopedCaseRule& scoped : table.scoped_overrides)
        if (scoped.index == k && rules.in_scope(scoped.in)) {
            *origin = &scoped.origin;
            return &scoped.rule;
        }
    auto general = table.overrides.find(k);
    if (general == table.overrides.end()) return nullptr;
    *origin = &table.override_origins.at(k);
    return &general->second;
}

// The address a label names: a translation's entry or a part's start.
bool address_of(const Manifest& m, const std::string& label, uint32_t& out) {
    if (const TranslationRecord* t = m.find(label)) {
        out = t->entry.addr;
        return true;
    }
    auto part = m.parts.find(label);
    if (part == m.parts.end()) return false;
    out = part->second.start.addr;
    return true;
}

// The word a case rule that names its routine or body entry states: where that begins.
uint32_t rule_word(const Manifest& m, const TransferRule& rule) {
    if (rule.mode == CallMode::Body) return m.bodies.at(rule.body).cases.at(rule.index).addr;
    uint32_t addr = 0;
    address_of(m, rule.label, addr);
    return addr;
}

// ---- what one instruction of an analysed decode gives ----

// The summary of one instruction alone: its exits, calls, dispatches, in-line copies and back edge.
DecodeSummary one_instruction(const Unit& unit, const Instr& in) {
    Unit tiny;
    tiny.span[in.addr] = in;
    for (const Unit& helper : unit.helpers) {
        Unit named;
        named.routine = helper.routine;
        tiny.helpers.push_back(std::move(named));
    }
    return summarise(tiny, in.addr);
}

std::vector<Element> elements_of(const DecodeSummary& s) {
    std::vector<Element> out;
    for (const std::string& e : s.exits) out.push_back({"exits", e});
    for (const std::string& e : s.calls) out.push_back({"calls", e});
    for (const std::string& e : s.dispatches) out.push_back({"dispatches", e});
    for (const std::string& e : s.inlined) out.push_back({"inlined", e});
    return out;
}

// The records that name this unit (in=, or as a part's owner) and that its decode does not meet:
// the whole translation refuses an image where a unit's own fact does not hold.
std::vector<std::string> unmet_records(const Manifest& m, const Unit& unit) {
    std::vector<std::string> out;
    auto holds = [&](const Loc& site) {
        auto in = unit.span.find(site.addr);
        return in != unit.span.end() && (site.addr >= 0xC000 ? FIXED : unit.bank) == site.bank;
    };
    auto check = [&](const std::string& in, const Loc& site, const Origin& origin, const char* what) {
        if (in == unit.name && !holds(site))
            out.push_back("the decode of " + unit.name + " holds no instruction at " + loc_text(site) + ", where the " + what +
                          " at " + origin.where() + " names one");
    };
    for (const CallOverride& c : m.calls)
        if (!c.by_target) check(c.in, c.site, c.origin, "call record");
    for (const BranchOverride& b : m.branches) check(b.in, b.site, b.origin, "branch record");
    for (const TraceOverride& t : m.traces) check(t.in, t.site, t.origin, "trace record");
    for (const StackReturnRecord& r : m.stack_returns) check(r.in, r.site, r.origin, "stack return");
    for (const EndRecord& e : m.ends) check(e.in, e.site, e.origin, "end record");
    for (const PinRecord& p : m.pins) check(p.in, p.site, p.origin, "pin");
    for (const auto& [label, part] : m.parts) check(part.owner, part.start, part.origin, "part");
    return out;
}

// ---- laying a row of a translation or part ----

// An exit the row names and how a run lays it.
struct WantedExit {
    enum Kind { Ending, Leaving } kind = Ending;
    std::string text;
    RunExit exit;
    uint32_t target = 0;  // Leaving: the branch's target
    bool repeatable = false;
};

// A JSR laid for an element of calls, dispatches or inlined; `order` keeps direct calls into a
// switchable bank before the bank switch and the calls that need it after.
struct WantedCall {
    Element element;
    uint32_t target = 0;
    int order = 1;
    uint32_t site = NO_ADDRESS;  // the place of the call record that alone gives it
    bool pinned = false;         // a pinned JSR's: only its operand is laid
};

// What the fixed instructions of the last attempt's decode gave, and where.
struct Seen {
    std::map<Element, uint32_t> given;
    int back_edges = 0;
    uint32_t barrier = NO_ADDRESS;  // the lowest that gives what the row does not allow
    std::string barrier_text;
};

struct Variant {
    size_t final = 0;          // which ending exit ends the straight path
    bool calls_aside = false;  // the JSRs on a side path
    bool pad_path = false;     // extra instructions on a path of their own
    int limit_filler = 0;      // which filler is the limit's instruction
    bool cover = false;        // fixed instructions on the way covered by a filler laid across their first bytes
    bool leaves_aside = false; // branches that leave stand on the side paths
};

class RowLayer {
public:
    RowLayer(const Manifest& m, LaidImage& image, const DecodeRow& row, const Goal& goal, const UnitRules& rules,
             uint32_t entry)
        : m_(m), image_(image), row_(row), goal_(goal), rules_(rules), entry_(entry) {}

    bool lay(std::string* why) {
        if (!prove(why) || !wanted_exits(why) || !wanted_calls(why)) return false;
        std::string first_plan, cover_plan, best_diff;
        size_t best_count = 0;
        std::vector<Variant> variants = make_variants();
        for (size_t v = 0; v < variants.size(); ++v) {
            image_.reset();
            lay_presets();
            std::string reason;
            if (!wanted_calls(&reason) || !attempt(variants[v], &reason)) {
                if (first_plan.empty()) first_plan = reason;
                if (variants[v].cover && cover_plan.empty() && reason != first_plan) cover_plan = reason;
                continue;
            }
            std::vector<std::string> diffs;
            if (verify(diffs)) return true;
            std::string text;
            for (const std::string& d : diffs) text += (text.empty() ? "" : "; ") + d;
            if (best_diff.empty() || diffs.size() < best_count) {
                best_diff = text;
                best_count = diffs.size();
            }
        }
        image_.reset();
        // The image as it stands may already hold the row (its fixed bytes decide it all).
        lay_presets();
        std::vector<std::string> diffs;
        if (verify(diffs)) return true;
        // Where the row allows an RTS, the fixed bytes may decide it all once every free byte
        // that their paths reach returns: the free bytes of the window as RTS.
        if (goal_.names(Element{"exits", "rts"})) {
            image_.reset();
            lay_presets();
            for (uint32_t a = 0x8000; a <= 0xFFFF; ++a)
                if (!image_.taken(a)) image_.put(a, {0x60});
            std::vector<std::string> returning;
            if (verify(returning)) return true;
        }
        if (!best_diff.empty())
            *why = "laid, but " + best_diff + (seen_.barrier_text.empty() ? "" : " (" + seen_.barrier_text + ")");
        else
            *why = first_plan.empty() ? "no plan" : first_plan;
        if (best_diff.empty() && !cover_plan.empty()) *why += "; with the fixed bytes on the way inside fillers: " + cover_plan;
        if (!loop_.empty()) *why = loop_ + "; " + *why;
        return false;
    }

    const std::vector<uint8_t> result() const { return image_.prg(); }

    // Bytes every attempt lays first (a table's words), and items the straight path holds besides
    // what the row names (the bank switch before a table jump).
    void preset(uint32_t at, const std::vector<uint8_t>& bytes) { presets_.push_back({at, bytes}); }
    void preset_branch_opcode(uint32_t at, uint8_t opcode) { branch_presets_.push_back({at, opcode}); }
    void add_item(const RunItem& item) { extra_items_.push_back(item); }

private:
    std::string unit_name() const { return rules_.unit().name; }

    void lay_presets() {
        for (const auto& [at, bytes] : presets_) image_.put(at, bytes);
        for (const auto& [at, opcode] : branch_presets_) image_.replace_fixed(at, opcode);
    }

    // ---- what the rules show impossible before anything is laid ----

    bool prove(std::string* why) {
        const Goal& g = goal_;
        if (g.straight && g.instructions && *g.straight > *g.instructions) {
            *why = "straight=" + std::to_string(*g.straight) + " instructions=" + std::to_string(*g.instructions) +
                   ": the straight path's instructions are among those reached";
            return false;
        }
        bool stack = g.has("exits") && g.sets.at("exits").count("stack");
        if (g.straight && g.cycles && !stack && *g.cycles < 2 * *g.straight) {
            *why = "straight=" + std::to_string(*g.straight) + " cycles=" + std::to_string(*g.cycles) + ": " +
                   number_text(*g.straight, "instruction costs", "instructions cost") + " at least " +
                   std::to_string(2 * *g.straight);
            return false;
        }
        if (g.straight && g.cycles && *g.cycles > 8 * *g.straight) {
            *why = "straight=" + std::to_string(*g.straight) + " cycles=" + std::to_string(*g.cycles) + ": " +
                   number_text(*g.straight, "instruction costs", "instructions cost") + " at most " +
                   std::to_string(8 * *g.straight);
            return false;
        }
        if (g.limit && g.has("exits") && *g.limit != (g.sets.at("exits").count("limit") > 0)) {
            *why = std::string("limit=") + (*g.limit ? "yes" : "no") +
                   (*g.limit ? " but exits do not name limit" : " but exits name limit") +
                   ": the limit is an exit of the decode that reaches it";
            return false;
        }
        bool entry_counted = rules_.part_at(entry_) == nullptr;
        if (g.first && g.last && *g.first > *g.last) {
            *why = "first=" + hex(*g.first) + " lies above last=" + hex(*g.last);
            return false;
        }
        if (entry_counted && g.first && *g.first > entry_) {
            *why = "first=" + hex(*g.first) + " lies above the entry " + hex(entry_) + ", an instruction of the decode";
            return false;
        }
        if (entry_counted && g.last && *g.last < entry_) {
            *why = "last=" + hex(*g.last) + " lies below the entry " + hex(entry_) + ", an instruction of the decode";
            return false;
        }
        // Below the lowest entry a decode goes only where a record holds a branch back.
        bool held_below = false, held_first = false;
        for (const BranchOverride& b : m_.branches)
            if (b.hold && rules_.in_scope(b.in) && b.target >= 0 && uint32_t(b.target) < entry_) {
                held_below = true;
                held_first = held_first || (g.first && uint32_t(b.target) == *g.first);
            }
        if (g.first && *g.first < rules_.lowest_entry() && !held_below) {
            *why = "first=" + hex(*g.first) + " lies below " + hex(rules_.lowest_entry()) + ", the lowest entry of " +
                   unit_name() + ", and no branch record of it holds a target below: its decode holds nothing there";
            return false;
        }
        if (g.first && *g.first != entry_ && !held_first) {
            *why = "first=" + hex(*g.first) + ": a decode that goes below its entry " + hex(entry_) +
                   " other than by a branch a record holds there is not laid here";
            return false;
        }
        return true;
    }

    // ---- exits ----

    bool exit_fail(const std::string& text, const std::string& reason, std::string* why) {
        *why = "exits name " + text + ", but " + reason;
        return false;
    }

    bool make_exit(const std::string& text, WantedExit& w, std::string* why) {
        w.text = text;
        w.exit.text = text;
        auto own = [&](std::vector<uint8_t> bytes, int cycles, bool repeatable) {
            w.exit.bytes = std::move(bytes);
            w.exit.cycles = cycles;
            w.repeatable = repeatable;
            return true;
        };
        if (text == "rts") return own({0x60}, 6, true);
        if (text == "rti") return own({0x40}, 6, true);
        if (text == "idle") {
            w.exit.jump_to_self = true;
            return own({0x4C, 0, 0}, 3, true);
        }
        if (text == "limit") {
            w.exit.kind = RunExit::Limit;
            return own({}, 0, false);
        }
        if (text == "stack") {
            for (const StackReturnRecord& s : m_.stack_returns)
                if (rules_.in_scope(s.in) && rules_.loc_at(s.site.addr) == s.site) {
                    w.exit.at = s.site.addr;
                    return own({0x60}, 0, false);
                }
            return exit_fail(text, "no stack_return record applies to " + unit_name(), why);
        }
        size_t colon = text.find(':');
        std::string kind = text.substr(0, colon), rest = colon == std::string::npos ? "" : text.substr(colon + 1);
        uint32_t addr = 0;
        if (kind == "brk" || kind == "table" || kind == "end") {
            if (!parse_address(rest, addr) || addr < 0x8000 || addr > 0xFFFF) return exit_fail(text, "that is no place", why);
            if (kind == "brk") return brk_exit(text, addr, w, why) && own({0x00}, 7, false);
            if (kind == "table") return table_exit(text, addr, w, why) && own({0x20, 0xE2, 0xE5}, 6, false);
            return end_exit(text, addr, w, why);
        }
        if (kind == "part") return part_exit(text, rest, w, why);
        if (kind == "jmpind") {
            if (rest.size() < 4 || rest.front() != '(' || rest.back() != ')' || !parse_address(rest.substr(1, rest.size() - 2), addr) ||
                addr > 0xFFFF)
                return exit_fail(text, "that is no pointer", why);
            return own({0x6C, uint8_t(addr & 0xFF), uint8_t(addr >> 8)}, 5, true);
        }
        if (kind == "jmp") return jmp_exit(text, rest, w, why) && own(w.exit.bytes, 3, w.exit.at == NO_ADDRESS);
        if (kind == "branch") return branch_exit(text, rest, w, why);
        return exit_fail(text, "no decode has such an exit", why);
    }

    bool brk_exit(const std::string& text, uint32_t addr, WantedExit& w, std::string* why) {
        if (image_.taken(addr) && image_.at(addr) != 0x00) {
            char found[16];
            std::snprintf(found, sizeof found, "$%02X", image_.at(addr));
            return exit_fail(text, std::string("the fixed byte at ") + hex(addr) + " is " + found, why);
        }
        w.exit.at = addr;
        return true;
    }

    bool table_exit(const std::string& text, uint32_t addr, WantedExit& w, std::string* why) {
        const TableJumpRecord* table = table_record(m_, rules_, addr);
        if (!table) return exit_fail(text, "no table_jump record names " + hex(addr) + " or " + unit_name(), why);
        if (!image_.fits(addr, {0x20, 0xE2, 0xE5}))
            return exit_fail(text, "the fixed bytes at " + hex(addr) + " are no JSR $E5E2", why);
        w.exit.at = addr;
        w.exit.reserved_after = 2 * table->cases;
        w.exit.after = stated_words(*table);
        return true;
    }

    // The bytes of the words that the table's case rules state: a rule that names its routine
    // or body entry states where its case leads.
    std::map<int, uint8_t> stated_words(const TableJumpRecord& table) const {
        std::map<int, uint8_t> bytes;
        for (int k = 0; k < table.cases; ++k) {
            const Origin* origin = nullptr;
            const TransferRule* rule = case_rule(table, rules_, k, &origin);
            if (!rule || (rule->mode != CallMode::Body && rule->label.empty())) continue;
            uint32_t word = rule_word(m_, *rule);
            bytes[2 * k] = uint8_t(word & 0xFF);
            bytes[2 * k + 1] = uint8_t(word >> 8);
        }
        return bytes;
    }

    bool end_exit(const std::string& text, uint32_t addr, WantedExit& w, std::string* why) {
        if (!rules_.ends_at(addr)) return exit_fail(text, "no end record at " + hex(addr) + " applies to " + unit_name(), why);
        w.exit.at = addr;
        w.exit.bytes = {0xEA};
        w.exit.cycles = 2;
        if (image_.taken(addr)) {
            uint8_t opcode = image_.at(addr);
            int length = rules_.opcode_length(opcode);
            w.exit.bytes.clear();
            for (int k = 0; k < length; ++k) w.exit.bytes.push_back(image_.at(addr + uint32_t(k)));
            w.exit.cycles = opcode_table[opcode].cycles;
        }
        return true;
    }

    bool part_exit(const std::string& text, const std::string& label, WantedExit& w, std::string* why) {
        auto part = m_.parts.find(label);
        if (part == m_.parts.end()) return exit_fail(text, label + " is no part of the manifest", why);
        uint32_t start = part->second.start.addr;
        if (rules_.loc_at(start) != part->second.start || rules_.part_at(start) != &part->second)
            return exit_fail(text, "the decode of " + unit_name() + " does not call " + label + " at its start " +
                                       loc_text(part->second.start), why);
        w.exit.kind = RunExit::Part;
        w.exit.at = start;
        w.exit.cycles = 0;
        return true;
    }

    // A body's entry by its index: "body_8886_b4(3)".
    bool body_case_address(const std::string& text, uint32_t& out) const {
        size_t open = text.find('(');
        if (open == std::string::npos || text.back() != ')') return false;
        auto body = m_.bodies.find(text.substr(0, open));
        if (body == m_.bodies.end()) return false;
        auto index = body->second.cases.find(std::atoi(text.c_str() + open + 1));
        if (index == body->second.cases.end()) return false;
        out = index->second.addr;
        return true;
    }

    bool jmp_exit(const std::string& text, const std::string& rest, WantedExit& w, std::string* why) {
        std::string label = rest.rfind("inline:", 0) == 0 ? rest.substr(7) : rest;
        uint32_t target = 0;
        bool named = label[0] == '$' ? parse_address(label, target) : address_of(m_, label, target) || body_case_address(label, target);
        if (!named || target > 0xFFFF) return exit_fail(text, label + " is no place or label of the manifest", why);
        bool start = rules_.walk() && target >= rules_.lowest_entry();
        std::string got = rules_.jmp(entry_, target, start, false);
        if (got != text)
            if (const CallOverride* c = site_record(rest, target)) {
                // A call record's place: the JMP stands there.
                if (!site_target(*c, rest, target)) return exit_fail(text, "the call record at " + c->origin.where() + " names no target", why);
                w.exit.at = c->site.addr;
                got = text;
            }
        if (got != text) {
            if (got.empty()) return exit_fail(text, "a JMP to " + hex(target) + " stays in the decode of " + unit_name(), why);
            return exit_fail(text, "a JMP from " + unit_name() + " to " + hex(target) + " gives " + got, why);
        }
        w.exit.bytes = {0x4C, uint8_t(target & 0xFF), uint8_t(target >> 8)};
        return true;
    }

    bool branch_exit(const std::string& text, const std::string& rest, WantedExit& w, std::string* why) {
        uint32_t target = 0;
        if (!(rest[0] == '$' ? parse_address(rest, target) : address_of(m_, rest, target)))
            return exit_fail(text, rest + " is no place or label of the manifest", why);
        w.kind = WantedExit::Leaving;
        w.target = target;
        bool single = rules_.lowest_entry() == entry_ && rules_.unit().entries.size() == 1;
        if (single && target + 129 < entry_)
            return exit_fail(text, "every instruction of the decode lies at or above its entry " + hex(entry_) +
                                       ", out of a branch's reach of " + hex(target), why);
        uint32_t site = target < entry_ ? entry_ : target >= 2 ? target - 2 : 0;
        bool inside = rules_.family().dispatch_overlapping_targets || !rules_.walk();
        std::string got = rules_.branch(site, target, false, inside);
        if (got.empty())
            return exit_fail(text, "a branch to " + hex(target) + " stays in the decode of " + unit_name() +
                                       ": no translation starts there and the family holds such targets", why);
        if (got != text) return exit_fail(text, "a branch from " + unit_name() + " to " + hex(target) + " gives " + got, why);
        return true;
    }

    bool wanted_exits(std::string* why) {
        exits_.clear();
        std::set<std::string> texts = goal_.has("exits") ? goal_.sets.at("exits") : std::set<std::string>{"rts"};
        if (goal_.limit && *goal_.limit) texts.insert("limit");
        for (const std::string& text : texts) {
            WantedExit w;
            if (!make_exit(text, w, why)) return false;
            exits_.push_back(w);
        }
        if (!goal_.has("exits")) add_inline_tables();
        for (const WantedExit& w : exits_)
            if (w.kind == WantedExit::Ending && !(w.exit.at != NO_ADDRESS && w.exit.at < entry_))
                finals_.push_back(&w - exits_.data());
        if (finals_.empty()) {
            // Without an exit the straight path ends only where a JMP held in place leads back into it.
            loop_ = "exits name no exit that ends the straight path (" + goal_text("exits") +
                    "): it can end without one only at a JMP back into it";
            if (rules_.family().decode == DecodeMode::Sweep) {
                *why = loop_ + ", and in this family every JMP leaves";
                return false;
            }
            WantedExit back;
            back.text = back.exit.text = "a JMP back to its entry";
            back.exit.bytes = {0x4C, uint8_t(entry_ & 0xFF), uint8_t(entry_ >> 8)};
            back.exit.cycles = 3;
            exits_.push_back(back);
            finals_.push_back(exits_.size() - 1);
        }
        // Exits at a place first, lowest first: the straight path reaches the lowest; then the
        // others.
        std::stable_sort(finals_.begin(), finals_.end(), [&](size_t a, size_t b) {
            uint32_t pa = exits_[a].exit.at, pb = exits_[b].exit.at;
            bool limit_a = exits_[a].exit.kind == RunExit::Limit, limit_b = exits_[b].exit.kind == RunExit::Limit;
            if (limit_a != limit_b) return limit_a;
            return pa < pb;
        });
        return true;
    }

    // Routines that only a table's case rules write in line here: the decode reaches that table
    // (at its place, or anywhere when the record names the unit), when the row leaves exits open.
    void add_inline_tables() {
        if (!goal_.has("inlined")) return;
        auto inline_case = [&](const TableJumpRecord& table, const std::string& label) {
            for (int k = 0; k < table.cases; ++k) {
                const Origin* origin = nullptr;
                const TransferRule* rule = case_rule(table, rules_, k, &origin);
                if (rule && rule->mode == CallMode::Inline && rule->label == label) return true;
            }
            return false;
        };
        std::set<const TableJumpRecord*> added;
        for (const std::string& label : goal_.sets.at("inlined")) {
            const TableJumpRecord* table = nullptr;
            uint32_t at = NO_ADDRESS;
            auto own = m_.unit_table_jumps.find(unit_name());
            if (own != m_.unit_table_jumps.end() && inline_case(own->second, label)) table = &own->second;
            for (const auto& [site, record] : m_.table_jumps)
                if (!table && rules_.loc_at(site.addr) == site && site.addr >= entry_ && inline_case(record, label)) {
                    table = &record;
                    at = site.addr;
                }
            if (!table || !added.insert(table).second) continue;
            WantedExit w;
            w.text = w.exit.text = at == NO_ADDRESS ? "a table jump" : "table:" + hex(at);
            w.exit.bytes = {0x20, 0xE2, 0xE5};
            w.exit.cycles = 6;
            w.exit.at = at;
            w.exit.reserved_after = 2 * table->cases;
            w.exit.after = stated_words(*table);
            exits_.push_back(w);
        }
    }

    std::string goal_text(const std::string& set) const {
        std::string text;
        if (goal_.has(set))
            for (const std::string& item : goal_.sets.at(set)) text += (text.empty() ? "" : ",") + item;
        return text.empty() ? "none" : text;
    }

    // ---- calls, dispatches, in-line copies ----

    // Inline copies that exits bring along: the cases of a table jump, a JMP written in line.
    bool given_by_exits(const Element& e) const {
        if (e.set != "inlined") return false;
        for (const WantedExit& w : exits_) {
            if (w.text == "jmp:inline:" + e.item) return true;
            if (w.text.rfind("table:", 0) != 0 && w.text != "a table jump") continue;
            const TableJumpRecord* table = w.exit.at == NO_ADDRESS ? &m_.unit_table_jumps.at(unit_name())
                                                                   : table_record(m_, rules_, w.exit.at);
            for (int k = 0; table && k < table->cases; ++k) {
                const Origin* origin = nullptr;
                const TransferRule* rule = case_rule(*table, rules_, k, &origin);
                if (rule && rule->mode == CallMode::Inline && rule->label == e.item) return true;
            }
        }
        return false;
    }

    // What a call record's rule makes of a JSR or JMP to `target`, as the summary names it.
    static std::string rule_gives(const TransferRule& r, const std::string& target_text) {
        switch (r.mode) {
        case CallMode::Inline: return "inline:" + r.label;
        case CallMode::Body: return r.body + "(" + std::to_string(r.index) + ")";
        case CallMode::Direct: return r.label.empty() ? target_text : r.label;
        case CallMode::Dispatched: return target_text;
        case CallMode::Local: return "";
        }
        return "";
    }

    // The nearest call record at a place of this decode from the entry on whose rule gives
    // `text` for a JSR or JMP to `target`: the row needs a JSR or JMP laid there.
    const CallOverride* site_record(const std::string& text, uint32_t target) const {
        const CallOverride* nearest = nullptr;
        for (const CallOverride& c : m_.calls) {
            if (c.by_target || !rules_.in_scope(c.in) || rules_.loc_at(c.site.addr) != c.site || c.site.addr < entry_) continue;
            std::string target_text = hex(target);
            if (c.rule.mode == CallMode::Direct && c.rule.label.empty())
                target_text = label_of(Loc{uint16_t(target), target >= 0xC000 ? FIXED : c.rule.bank});
            if (rule_gives(c.rule, target_text) != text) continue;
            if (!nearest || c.site.addr < nearest->site.addr) nearest = &c;
        }
        return nearest;
    }

    // The target a JSR or JMP at a record's place needs for the rule to give `text`.
    bool site_target(const CallOverride& c, const std::string& text, uint32_t& target) const {
        if (c.rule.mode == CallMode::Inline) return address_of(m_, c.rule.label, target);
        if (c.rule.mode == CallMode::Body) {
            auto body = m_.bodies.find(c.rule.body);
            if (body == m_.bodies.end() || !body->second.cases.count(c.rule.index)) return false;
            target = body->second.cases.at(c.rule.index).addr;
            return true;
        }
        if (c.rule.mode == CallMode::Direct && !c.rule.label.empty()) return address_of(m_, c.rule.label, target);
        return text[0] == '$' ? parse_address(text, target) : address_of(m_, text, target);
    }

    // A call record at a place of this decode that gives the element: a JSR laid there.
    bool site_record_call(const Element& e, uint32_t target, WantedCall& call) const {
        std::string text = e.set == "inlined" ? "inline:" + e.item : e.item;
        const CallOverride* c = site_record(text, target);
        if (!c || !site_target(*c, text, call.target)) return false;
        call.site = c->site.addr;
        return true;
    }

    // A pinned JSR of this decode whose target nobody states: its operand is the call's target.
    bool pinned_call(const Element& e, uint32_t target, WantedCall& call, std::set<uint32_t>& used) const {
        for (const PinRecord& p : m_.pins) {
            uint32_t at = p.site.addr;
            if (p.opcode != 0x20 || !rules_.in_scope(p.in) || rules_.loc_at(at) != p.site || at < entry_ || used.count(at)) continue;
            if (image_.fixed(at + 1) || image_.fixed(at + 2) || !(rules_.jsr(at, target, false) == e)) continue;
            call.target = target;
            call.site = at;
            call.pinned = true;
            used.insert(at);
            return true;
        }
        return false;
    }

    // Another target whose call record gives the element (a record that names its target).
    bool target_record_gives(const Element& e, uint32_t& target) const {
        for (const CallOverride& c : m_.calls) {
            if (!c.by_target || !rules_.in_scope(c.in)) continue;
            if (rules_.jsr(call_site(), c.target.addr, false) == e) {
                target = c.target.addr;
                return true;
            }
        }
        return false;
    }

    // Where the JSRs the plan lays will stand, as near as it is known: by the last instruction
    // when the row names it (the JSRs stand before the exit), else by the entry.
    uint32_t call_site() const { return goal_.last && *goal_.last >= entry_ ? *goal_.last : entry_; }

    std::string jsr_gives_text(uint32_t target, const Element& got) const {
        std::string jsr = "a JSR from " + unit_name() + " to " + hex(target);
        if (got.set.empty()) return jsr + " is a table jump";
        if (got.set == "dispatches") return jsr + " goes through the dispatcher";
        if (got.set == "inlined") return jsr + " runs " + got.item + " in line";
        return jsr + " calls " + got.item;
    }

    bool wanted_call(const Element& e, std::vector<WantedCall>& calls, std::string* why) {
        uint32_t target = 0;
        bool named = e.set == "dispatches" ? parse_address(e.item, target) : address_of(m_, e.item, target);
        WantedCall call{e, target, 1};
        if (named && pinned_call(e, target, call, pinned_calls_)) {
            calls.push_back(call);
            return true;
        }
        if (named && rules_.jsr(call_site(), target, false) == e) {
            const TranslationRecord* t = e.set == "calls" ? m_.find(e.item) : nullptr;
            if (t && t->entry.bank != FIXED) call.order = 0;
            if (target == BANK_SWITCH_ROUTINE) call.order = 1;
            calls.push_back(call);
            return true;
        }
        if (named && e.set == "dispatches" && rules_.jsr(call_site(), target, true) == e) {
            call.order = 2;
            calls.push_back(call);
            return true;
        }
        if (target_record_gives(e, call.target) || site_record_call(e, target, call)) {
            calls.push_back(call);
            return true;
        }
        std::string key = e.set + " name " + e.item + ", but ";
        if (!named) *why = key + (e.set == "dispatches" ? "that is no address" : e.item + " is no label of the manifest") +
                           ", and no call record of " + unit_name() + " gives it";
        else *why = key + jsr_gives_text(target, rules_.jsr(call_site(), target, false)) + ", and no record gives it otherwise";
        return false;
    }

    // Given by a fixed instruction that the straight path still passes.
    bool given_on_the_way(const Element& e) const {
        auto found = seen_.given.find(e);
        return found != seen_.given.end() && (seen_.barrier == NO_ADDRESS || found->second < seen_.barrier);
    }

    bool wanted_calls(std::string* why) {
        calls_.clear();
        pinned_calls_.clear();
        for (const std::string set : {"calls", "dispatches", "inlined"}) {
            if (!goal_.has(set)) continue;
            for (const std::string& item : goal_.sets.at(set)) {
                Element e{set, item};
                if (given_by_exits(e) || given_on_the_way(e)) continue;
                if (!wanted_call(e, calls_, why)) return false;
            }
        }
        bool switched = std::any_of(calls_.begin(), calls_.end(), [](const WantedCall& c) { return c.order == 2; });
        bool has_switch = std::any_of(calls_.begin(), calls_.end(), [](const WantedCall& c) { return c.order == 1 && c.target == BANK_SWITCH_ROUTINE; });
        if (switched && !has_switch) {
            Element e{"calls", "func_FFAC"};
            if (goal_.refuses(e)) {
                *why = "dispatches name a place that a JSR from " + unit_name() +
                       " only dispatches after a bank switch, and calls do not name func_FFAC";
                return false;
            }
            calls_.push_back({e, BANK_SWITCH_ROUTINE, 1});
        }
        std::stable_sort(calls_.begin(), calls_.end(), [](const WantedCall& a, const WantedCall& b) { return a.order < b.order; });
        return true;
    }

    // ---- the plan ----

    std::vector<Variant> make_variants() const {
        std::vector<Variant> out;
        bool limit = exits_[finals_[0]].exit.kind == RunExit::Limit;
        int fillers = limit ? 5 : 1;
        bool calls = !calls_.empty() || goal_.has("calls") || goal_.has("dispatches") || goal_.has("inlined");
        bool leaves = std::any_of(exits_.begin(), exits_.end(), [](const WantedExit& w) { return w.kind == WantedExit::Leaving; });
        int leave_choices = leaves && exits_.size() > 2 ? 2 : 1;
        for (int cover = 0; cover < 2; ++cover)
            for (int aside_leaves = 0; aside_leaves < leave_choices; ++aside_leaves)
                for (int pad = 0; pad < (goal_.instructions ? 2 : 1); ++pad)
                    for (size_t f = 0; f < finals_.size(); ++f)
                        for (int aside = 0; aside < (calls ? 2 : 1); ++aside)
                            for (int l = 0; l < fillers; ++l) {
                                Variant v;
                                v.final = f;
                                v.calls_aside = aside == 1;
                                v.pad_path = pad == 1;
                                v.limit_filler = l;
                                v.cover = cover == 1;
                                v.leaves_aside = aside_leaves == 1;
                                out.push_back(v);
                            }
        // The same plans once more, now knowing what the fixed instructions on the way give.
        std::vector<Variant> again = out;
        out.insert(out.end(), again.begin(), again.end());
        if (out.size() > 48) out.resize(48);
        return out;
    }

    static RunItem branch_item(uint8_t opcode, const std::string& what, RunItem::Where where) {
        RunItem item;
        item.bytes = {opcode, 0x00};
        item.cycles = 2;
        item.what = what;
        item.where = where;
        return item;
    }

    // A JSR for a call the row names: at its record's place, when a record gives it.
    static RunItem jsr_item(const WantedCall& call) {
        RunItem item;
        item.bytes = {0x20, uint8_t(call.target & 0xFF), uint8_t(call.target >> 8)};
        item.cycles = 6;
        item.what = "the JSR to " + hex(call.target);
        if (call.site != NO_ADDRESS) {
            item.where = RunItem::Where::Window;
            item.lo = item.hi = call.site;
            item.what += " at the call record's place " + hex(call.site);
        }
        return item;
    }

    // One side path: its exit, reached by a branch from the straight path or from the side path
    // before it.
    struct Side {
        RunRequest run;
        RunLayout layout;
        uint32_t start = NO_ADDRESS;  // where a fixed branch on the straight path leads to it
    };

    struct Plan {
        RunRequest straight;
        std::vector<Side> sides;
        std::set<uint32_t> not_starts;
        std::set<uint32_t> keep;  // fixed instructions the straight path must meet
    };

    bool attempt(const Variant& v, std::string* why) {
        last_before_part_ = 0;
        Plan plan;
        plan_straight(v, plan);
        if (!plan_sides(v, plan, why)) return false;
        if (v.cover && !cover_fixed(plan)) return false;  // nothing to cover: the plain plan was tried
        RunLayout main;
        if (!lay_straight(plan, main, why)) return false;
        if (!lay_sides(main, plan.sides, why)) return false;
        return link(main, plan.sides, why) && cover(plan.not_starts, main, plan.sides);
    }

    // A JSR to the target that the fixed bytes at the place already hold.
    bool fixed_jsr(uint32_t at, uint32_t target) const {
        return at + 2 <= 0xFFFF && image_.fixed(at) && image_.fixed(at + 1) && image_.fixed(at + 2) && image_.at(at) == 0x20 &&
               (image_.at(at + 1) | uint32_t(image_.at(at + 2)) << 8) == target;
    }

    uint32_t fixed_branch_to(uint32_t target) const {
        for (uint32_t at = entry_; at < entry_ + 0x100 && at < 0xFFFF; ++at) {
            if (!image_.fixed(at) || !image_.fixed(at + 1) || opcode_table[image_.at(at)].kind != Kind::Branch) continue;
            if (uint32_t(int32_t(at + 2) + int8_t(image_.at(at + 1))) == target) return at;
        }
        return NO_ADDRESS;
    }

    uint32_t pinned_branch(uint32_t target, const std::map<uint32_t, uint32_t>& taken) const {
        for (const PinRecord& p : m_.pins) {
            uint32_t at = p.site.addr;
            if (opcode_table[p.opcode].kind != Kind::Branch || !rules_.in_scope(p.in) || rules_.loc_at(at) != p.site ||
                at < entry_ || taken.count(at) || image_.fixed(at + 1))
                continue;
            long offset = long(target) - long(at + 2);
            if (offset >= -128 && offset <= 127) return at;
        }
        return NO_ADDRESS;
    }

    // The records that name this translation or part itself: the straight path passes their places
    // (when they lie ahead of it), fixed instructions kept as they stand, a call record's place
    // given a JSR whose target its rule and the row allow.
    void own_records(Plan& plan) {
        RunRequest& straight = plan.straight;
        uint32_t bound = straight.exit.at != NO_ADDRESS ? straight.exit.at : NO_ADDRESS;
        // A shared body's records lie on the paths of its several entries: this entry's path takes
        // those within the reach of its straight path, and passes none on purpose.
        bool body = rules_.unit().kind == Unit::Kind::Body;
        if (body) bound = std::min<uint32_t>(bound, entry_ + 3 * uint32_t(goal_.straight ? *goal_.straight : 8));
        auto ahead = [&](const std::string& in, const Loc& site) {
            return in == unit_name() && rules_.loc_at(site.addr) == site && site.addr > entry_ && site.addr < bound;
        };
        std::set<uint32_t> taken;
        for (const WantedCall& c : calls_) taken.insert(c.site);
        for (const RunItem& item : straight.items)
            if (item.lo == item.hi) taken.insert(item.lo);
        for (const CallOverride& c : m_.calls) {
            if (c.by_target || !ahead(c.in, c.site) || taken.count(c.site.addr) || c.rule.mode == CallMode::Local) continue;
            uint32_t target = 0;
            if (!own_call_target(c, target)) continue;
            if (fixed_jsr(c.site.addr, target)) {
                plan.keep.insert(c.site.addr);
                continue;
            }
            WantedCall call{rules_.jsr(c.site.addr, target, false), target, 1, c.site.addr, false};
            straight.items.push_back(jsr_item(call));
        }
        for (const BranchOverride& b : m_.branches)
            if (ahead(b.in, b.site)) plan.keep.insert(b.site.addr);
        for (const PinRecord& p : m_.pins)
            if (ahead(p.in, p.site)) plan.keep.insert(p.site.addr);
        if (body) return;
        for (const BranchOverride& b : m_.branches)
            if (ahead(b.in, b.site) && image_.fixed(b.site.addr)) {
                straight.exit_after = std::max(straight.exit_after, uint32_t(b.site.addr) + 2);
                plan.keep.insert(b.site.addr);
            }
        for (const PinRecord& p : m_.pins)
            if (ahead(p.in, p.site)) straight.exit_after = std::max(straight.exit_after, uint32_t(p.site.addr) + 1);
    }

    // A target for a JSR at a call record's place that names this unit: the one its rule names,
    // else one of the row's dispatches (any address, when the row names none).
    bool own_call_target(const CallOverride& c, uint32_t& target) const {
        const TransferRule& r = c.rule;
        if (r.mode == CallMode::Inline || (r.mode == CallMode::Direct && !r.label.empty())) return address_of(m_, r.label, target);
        if (r.mode == CallMode::Body) return body_case_address(r.body + "(" + std::to_string(r.index) + ")", target);
        if (r.mode != CallMode::Dispatched) return false;
        target = 0x0300;
        if (goal_.has("dispatches") && !goal_.sets.at("dispatches").empty())
            return parse_address(*goal_.sets.at("dispatches").begin(), target);
        return !goal_.has("dispatches");
    }

    // Branches that records of this decode hold back to a target they state: back edges of their own.
    int held_back_edges() const {
        int n = 0;
        for (const BranchOverride& b : m_.branches)
            n += b.hold && b.target >= 0 && uint32_t(b.target) <= b.site.addr && rules_.in_scope(b.in) &&
                 rules_.loc_at(b.site.addr) == b.site && b.site.addr >= entry_;
        return n;
    }

    // A branch record of this decode from the entry on that leaves for the target it states.
    const BranchOverride* leaving_record(uint32_t target) const {
        for (const BranchOverride& b : m_.branches)
            if (!b.hold && b.target >= 0 && uint32_t(b.target) == target && rules_.in_scope(b.in) &&
                rules_.loc_at(b.site.addr) == b.site && b.site.addr >= entry_ && image_.fixed(b.site.addr + 1))
                return &b;
        return nullptr;
    }

    void plan_straight(const Variant& v, Plan& plan) {
        const WantedExit& final = exits_[finals_[v.final]];
        RunRequest& straight = plan.straight;
        straight.start = entry_;
        straight.exit = final.exit;
        straight.cycles = goal_.cycles ? *goal_.cycles : -1;
        straight.compact = !goal_.cycles;
        if (final.text == "limit") {
            // The limit's instruction is the 2,048th of the straight path: a filler, or (the last
            // choice) a fixed instruction of a long stretch of fixed bytes ahead.
            static const int fillers[][2] = {{3, 7}, {2, 2}, {1, 2}, {2, 8}};
            straight.min_count = straight.max_count = INSTRUCTION_LIMIT;
            if (v.limit_filler < 4) {
                straight.exit.kind = RunExit::Own;
                straight.exit.bytes = filler_bytes(fillers[v.limit_filler][0], fillers[v.limit_filler][1]);
                straight.exit.cycles = fillers[v.limit_filler][1];
                if (goal_.last) straight.exit.at = *goal_.last;
            }
        }
        if (goal_.straight) straight.min_count = straight.max_count = *goal_.straight;
        if (seen_.barrier != NO_ADDRESS && seen_.barrier > entry_) straight.exit_before = seen_.barrier;
        // Branches that leave: within reach of their target, which no instruction may start at.
        for (const WantedExit& w : exits_) {
            if (w.kind != WantedExit::Leaving) continue;
            plan.not_starts.insert(w.target);
            // A branch record of this decode that leaves for the target: the path passes it.
            if (const BranchOverride* b = leaving_record(w.target)) {
                straight.exit_after = std::max(straight.exit_after, uint32_t(b->site.addr) + 2);
                plan.keep.insert(b->site.addr);
                continue;
            }
            // A fixed branch ahead that leads there (its bytes all stated).
            if (uint32_t site = fixed_branch_to(w.target); site != NO_ADDRESS) {
                straight.exit_after = std::max(straight.exit_after, site + 2);
                plan.keep.insert(site);
                continue;
            }
            // A pinned branch of this decode whose target nobody states, within reach: aimed there.
            if (uint32_t site = pinned_branch(w.target, straight.aims); site != NO_ADDRESS) {
                straight.aims[site] = w.target;
                straight.exit_after = std::max(straight.exit_after, site + 2);
                plan.keep.insert(site);
                continue;
            }
            RunItem item = branch_item(0xD0, "the branch to " + hex(w.target), RunItem::Where::Window);
            item.lo = w.target >= 129 ? w.target - 129 : 0;
            item.hi = w.target + 126;
            item.target = w.target;
            straight.items.push_back(item);
            // A family that leaves only for targets inside an instruction: the path covers it.
            if (rules_.walk() && rules_.family().dispatch_overlapping_targets && w.target > entry_ && !rules_.other_entry(w.target))
                straight.exit_after = std::max(straight.exit_after, w.target + 1);
        }
        for (const WantedCall& c : calls_) {
            if (c.pinned) {
                // The pinned JSR gets its target; the straight path passes it.
                image_.put(c.site + 1, {uint8_t(c.target & 0xFF), uint8_t(c.target >> 8)});
                straight.exit_after = std::max(straight.exit_after, c.site + 3);
            } else if (c.site != NO_ADDRESS && fixed_jsr(c.site, c.target)) {
                // The record's place already holds its JSR: the straight path passes it as it stands.
                straight.exit_after = std::max(straight.exit_after, c.site + 3);
                plan.keep.insert(c.site);
            } else if (!v.calls_aside || c.site != NO_ADDRESS) {
                straight.items.push_back(jsr_item(c));
            }
        }
        straight.items.insert(straight.items.end(), extra_items_.begin(), extra_items_.end());
        own_records(plan);
        int back_edges = std::max(0, (goal_.back_edges ? *goal_.back_edges : 0) - std::max(seen_.back_edges, held_back_edges()));
        for (int b = 0; b < back_edges; ++b) straight.items.push_back(branch_item(0x70, "a branch back to itself", RunItem::Where::Late));
        straight.not_starts = plan.not_starts;
    }

    bool plan_sides(const Variant& v, Plan& plan, std::string* why) {
        const WantedExit& final = exits_[finals_[v.final]];
        RunRequest& straight = plan.straight;
        std::vector<Side>& sides = plan.sides;
        for (size_t f = 0; f < exits_.size(); ++f) {
            if (exits_[f].kind != WantedExit::Ending || f == finals_[v.final] || exits_[f].text == "limit") continue;
            Side side;
            side.run.exit = exits_[f].exit;
            side.run.compact = true;
            if (side.run.exit.kind == RunExit::Part) side.run.min_count = 0;
            sides.push_back(side);
        }
        if (final.text == "limit" && !sides.empty()) {
            *why = "exits name limit and " + sides.front().run.exit.text + ": a decode cut at the limit reaches no side path";
            return false;
        }
        // Side paths at places first, in address order, then the others; but when the last
        // instruction is a side path's exit at a place, the others come before it.
        std::stable_sort(sides.begin(), sides.end(), [](const Side& a, const Side& b) { return a.run.exit.at < b.run.exit.at; });
        if (goal_.last)
            for (size_t i = 0; i < sides.size(); ++i)
                if (sides[i].run.exit.at == *goal_.last) {
                    Side last = sides[i];
                    sides.erase(sides.begin() + long(i));
                    sides.push_back(last);
                    break;
                }
        for (const Side& s : sides) {
            if (s.run.exit.at == NO_ADDRESS || s.run.exit.at < entry_) continue;
            if (final.exit.at != NO_ADDRESS && s.run.exit.at < final.exit.at) {
                *why = "the exit " + s.run.exit.text + " lies before " + final.text + ", which ends the straight path";
                return false;
            }
            straight.exit_before = std::min(straight.exit_before, s.run.exit.at);
        }
        // A side path for the JSRs, or for instructions the straight path does not hold.
        int aside_calls = 0;
        for (const WantedCall& c : calls_) aside_calls += v.calls_aside && c.site == NO_ADDRESS && !c.pinned;
        bool aside = aside_calls > 0;
        int side_instructions = int(sides.size()) + aside_calls;
        // (The last side path takes the instructions the others leave; only without one a path of
        // their own holds them.)
        bool pad = goal_.instructions && final.text != "limit" && sides.empty() &&
                   (v.pad_path || (goal_.straight && *goal_.instructions > *goal_.straight + side_instructions));
        if (aside || pad) {
            Side extra;
            if (!repeat_exit(extra.run.exit, why)) return false;
            extra.run.compact = true;
            if (aside)
                for (const WantedCall& c : calls_)
                    if (c.site == NO_ADDRESS) extra.run.items.push_back(jsr_item(c));
            sides.insert(sides.begin(), extra);
        }
        if (goal_.last && final.text != "limit" && !plan_last(final, plan, why)) return false;
        if (!move_far_branches(final, plan, v.leaves_aside, why)) return false;
        std::set<uint32_t> must_starts = held_targets(final, sides);
        // Straight branches to the side paths that no fixed branch leads to; when the straight
        // path has no room for them all, one leads to the first and each side path to the next.
        int straight_slots = goal_.straight ? *goal_.straight - 1 - int(straight.items.size()) : 1 << 20;
        int wanted = 0;
        for (const Side& side : sides) wanted += side.start == NO_ADDRESS;
        int direct = std::min<int>(wanted, std::max(straight_slots, 1));
        for (size_t s = 0; s < sides.size(); ++s) {
            if (sides[s].start != NO_ADDRESS) continue;
            bool from_straight = direct-- > 0 || s == 0;
            RunItem item = branch_item(0x90, "the branch to the path of " + sides[s].run.exit.text,
                                       from_straight ? RunItem::Where::Late : RunItem::Where::Early);
            item.to_path = int(s);
            if (from_straight) straight.items.push_back(item);
            else sides[s - 1].run.items.insert(sides[s - 1].run.items.begin(), item);
        }
        for (Side& s : sides) {
            s.run.not_starts = s.run.leave_targets = plan.not_starts;
            s.run.must_starts = must_starts;
        }
        straight.not_starts = straight.leave_targets = plan.not_starts;
        straight.must_starts = must_starts;
        if (goal_.instructions && !goal_.straight) {
            if (sides.empty()) straight.min_count = *goal_.instructions;
            straight.max_count = std::max(1, *goal_.instructions - side_minimum(sides));
        }
        return true;
    }

    // Fixed instructions that the straight path would otherwise meet and that nothing the row
    // names needs: their first byte or two may lie inside a filler laid from the free byte before
    // (as its operand), so that the decode runs past them.
    bool cover_fixed(Plan& plan) const {
        std::set<uint32_t> keep = plan.straight.must_starts;
        keep.insert(plan.keep.begin(), plan.keep.end());
        for (const RunItem& item : plan.straight.items)
            if (item.lo == item.hi) keep.insert(item.lo);
        for (const Side& side : plan.sides) keep.insert(side.run.exit.at);
        for (const WantedCall& c : calls_) keep.insert(c.site);
        uint32_t bound = plan.straight.exit.at != NO_ADDRESS ? plan.straight.exit.at
                         : goal_.last                        ? *goal_.last
                                                             : std::min<uint32_t>(entry_ + 0x400, 0x10000);
        keep.insert(bound);
        std::set<uint32_t>& cover = plan.straight.coverable;
        for (uint32_t a = entry_ + 1; a < bound && a <= 0xFFFF; ++a) {
            if (!image_.fixed(a) || keep.count(a)) continue;
            bool after_free = !image_.taken(a - 1) || (cover.count(a - 1) && !image_.taken(a - 2));
            if (after_free) cover.insert(a);
        }
        return !cover.empty();
    }

    // The targets of branches that records hold in this decode, from the entry on: instructions
    // start there. One past the straight path's exit starts the first side path that reaches it,
    // which then needs no branch of its own.
    std::set<uint32_t> held_targets(const WantedExit& final, std::vector<Side>& sides) const {
        std::set<uint32_t> targets;
        for (const BranchOverride& b : m_.branches) {
            if (!b.hold || b.target < 0 || !rules_.in_scope(b.in) || rules_.loc_at(b.site.addr) != b.site || b.site.addr < entry_)
                continue;
            uint32_t t = uint32_t(b.target);
            targets.insert(t);
            // Back below the entry: a side path there, whose exit lies below the entry too.
            if (t < entry_) {
                for (Side& side : sides)
                    if (side.start == NO_ADDRESS && side.run.exit.at != NO_ADDRESS && side.run.exit.at >= t &&
                        side.run.exit.at < entry_) {
                        side.start = t;
                        break;
                    }
                continue;
            }
            if (final.exit.at == NO_ADDRESS || b.site.addr >= final.exit.at || t <= final.exit.at) continue;
            for (Side& side : sides)
                if (side.start == NO_ADDRESS && (side.run.exit.at == NO_ADDRESS || side.run.exit.at >= t)) {
                    side.start = t;
                    break;
                }
        }
        return targets;
    }

    // A branch that leaves for a target out of reach of the straight path, which ends before it
    // at a place, stands on the first side path that reaches that far.
    bool move_far_branches(const WantedExit& final, Plan& plan, bool all, std::string* why) {
        if (final.exit.at == NO_ADDRESS || (all && plan.sides.empty())) return true;
        std::vector<RunItem>& items = plan.straight.items;
        for (size_t i = 0; i < items.size();) {
            RunItem& item = items[i];
            bool reachable = item.lo + item.bytes.size() <= final.exit.at;
            if (item.target == NO_ADDRESS || (reachable && !(all && item.hi > final.exit.at))) {
                ++i;
                continue;
            }
            Side* side = nullptr;
            for (Side& s : plan.sides)
                if (!side && (s.run.exit.at == NO_ADDRESS || s.run.exit.at > item.lo)) side = &s;
            if (!side) {
                Side extra;
                if (!repeat_exit(extra.run.exit, why)) {
                    *why = item.what + " lies out of reach of the straight path, which ends at " + hex(final.exit.at) + ", and " + *why;
                    return false;
                }
                extra.run.compact = true;
                plan.sides.push_back(extra);
                side = &plan.sides.back();
            }
            side->run.items.push_back(item);
            items.erase(items.begin() + long(i));
        }
        return true;
    }

    bool local_jump_at(uint32_t addr) const {
        for (const CallOverride& c : m_.calls)
            if (!c.by_target && c.rule.mode == CallMode::Local && rules_.in_scope(c.in) && rules_.loc_at(addr) == c.site) return true;
        return false;
    }

    // The highest instruction at `last`: the exit of the last path, or a side path's own.
    bool plan_last(const WantedExit& final, Plan& plan, std::string* why) {
        uint32_t last = *goal_.last;
        // The last path with an instruction of its own (a side path that is only a part's start
        // has none).
        RunExit* exit_ptr = &plan.straight.exit;
        size_t with_instructions = 0;
        for (Side& side : plan.sides)
            if (side.run.exit.kind != RunExit::Part && !(side.run.exit.at != NO_ADDRESS && side.run.exit.at < entry_)) {
                exit_ptr = &side.run.exit;
                ++with_instructions;
            }
        if (with_instructions > 0) plan.straight.exit_before = std::min(plan.straight.exit_before, last);
        RunExit& exit = *exit_ptr;
        if (exit.at == NO_ADDRESS) {
            exit.at = last;
            // A JMP that a record holds in place stands there: the path ends by jumping back.
            if (!goal_.has("exits") && local_jump_at(last)) {
                exit.bytes = {0x4C, uint8_t(entry_ & 0xFF), uint8_t(entry_ >> 8)};
                exit.cycles = 3;
                exit.text = "a JMP back to its entry";
            }
            return true;
        }
        if (exit.at == last) return true;
        if (with_instructions == 0 && final.exit.kind == RunExit::Part && exit.at > last && exit.at - last <= 3) {
            // A fixed instruction may be that instruction, or a branch that leaves, else a filler.
            if (image_.taken(last) && rules_.opcode_length(image_.at(last)) == int(exit.at - last)) return true;
            for (RunItem& item : plan.straight.items)
                if (item.target != NO_ADDRESS && item.bytes.size() == exit.at - last && item.lo <= last && last <= item.hi) {
                    item.lo = item.hi = last;
                    return true;
                }
            last_before_part_ = int(exit.at - last);
            return true;
        }
        Side extra;
        if (!repeat_exit(extra.run.exit, why)) {
            *why = "last=" + hex(last) + " is not where " + exit.text + " stands, and " + *why;
            return false;
        }
        extra.run.exit.at = last;
        extra.run.compact = true;
        plan.sides.push_back(extra);
        plan.straight.exit_before = std::min(plan.straight.exit_before, last);
        return true;
    }

    // The straight path; when it runs into a part's start and `last` names the instruction before
    // it, that instruction is a filler of every cycles the straight path may need.
    bool lay_straight(Plan& plan, RunLayout& main, std::string* why) {
        auto lay = [&](const RunRequest& request) {
            if (lay_run(image_, rules_, request, main, why)) return true;
            *why = "the straight path from " + hex(entry_) + " to " + (request.exit.text.empty() ? "its end" : request.exit.text) +
                   ": " + *why;
            return false;
        };
        if (last_before_part_ == 0) return lay(plan.straight);
        std::string first;
        for (int cycles = 2; cycles <= 8; ++cycles) {
            std::vector<uint8_t> bytes = filler_bytes(last_before_part_, cycles);
            if (bytes.empty()) continue;
            RunRequest request = plan.straight;
            RunItem item;
            item.bytes = bytes;
            item.cycles = cycles;
            item.what = "the instruction before the part";
            request.items.push_back(item);
            if (lay(request)) return true;  // (a run that fails lays nothing)
            if (first.empty()) first = *why;
        }
        *why = first;
        return false;
    }

    // The fewest instructions the side paths take: their exits and items.
    int side_minimum(const std::vector<Side>& sides) const {
        int n = 0;
        for (const Side& s : sides) n += (s.run.exit.kind == RunExit::Part ? 0 : 1) + int(s.run.items.size());
        return n;
    }

    // The exit of a side path that only adds instructions: one the row names again, or a JMP back
    // to the straight path.
    bool repeat_exit(RunExit& exit, std::string* why) {
        for (const WantedExit& w : exits_)
            if (w.repeatable) {
                exit = w.exit;
                exit.at = NO_ADDRESS;
                return true;
            }
        if (rules_.family().decode == DecodeMode::Sweep) {
            *why = "a side path needs an exit the row names again (" + goal_text("exits") +
                   " has none), and in this family every JMP leaves";
            return false;
        }
        exit = RunExit{};
        exit.bytes = {0x4C, 0, 0};  // the JMP back, aimed once the straight path is laid
        exit.cycles = 3;
        exit.text = "a JMP back";
        return true;
    }

    // Where a side path starts: after the one before it, past any fixed exit that would end it
    // before its own exit, and (in a walk) not at another translation's entry, which a branch
    // leaves for.
    uint32_t side_start(uint32_t at, const RunRequest& run, int count) const {
        // A branch to a part's start is the whole side path: the decode calls the part there.
        if (run.exit.kind == RunExit::Part && run.items.empty()) return run.exit.at;
        uint32_t start = at;
        if (run.exit.at != NO_ADDRESS) {
            for (uint32_t a = at; a < run.exit.at;) {
                if (!image_.taken(a)) {
                    ++a;
                    continue;
                }
                Instr in;
                in.op = &opcode_table[image_.at(a)];
                in.length = rules_.opcode_length(image_.at(a));
                in.operand = uint16_t(image_.at(a + 1) | (in.length == 3 ? image_.at(a + 2) << 8 : 0));
                a += uint32_t(in.length);
                if (in.falls_through()) continue;
                if (in.op->kind == Kind::Jsr)
                    if (const TableJumpRecord* table = table_record(m_, rules_, a - 3)) a += 2 * uint32_t(table->cases);
                start = std::max(start, a);
            }
            // An exact count: the fillers before the exit about two bytes each.
            if (count > 0) {
                int items_bytes = 0;
                for (const RunItem& item : run.items) items_bytes += int(item.bytes.size());
                long fillers = long(count) - 1 - long(run.items.size());
                long want = long(run.exit.at) - items_bytes - 2 * std::max(fillers, 0L);
                if (want > long(start)) start = uint32_t(want);
            }
        }
        while (start < 0x10000 && (rules_.part_at(start) || run.not_starts.count(start) ||
                                   (rules_.walk() && rules_.other_entry(start))))
            ++start;
        return start;
    }

    bool lay_sides(const RunLayout& main, std::vector<Side>& sides, std::string* why) {
        uint32_t at = main.end;
        int laid = main.count;
        for (size_t s = 0; s < sides.size(); ++s) {
            RunRequest& run = sides[s].run;
            if (run.exit.text == "a JMP back") {
                uint32_t back = rejoin_target(main);
                run.exit.bytes = {0x4C, uint8_t(back & 0xFF), uint8_t(back >> 8)};
            }
            int count = 0;
            if (goal_.instructions && s + 1 == sides.size()) {
                count = *goal_.instructions - laid;
                run.min_count = run.max_count = count;
                if (count < (run.exit.kind == RunExit::Part ? 0 : 1) + int(run.items.size())) {
                    *why = "instructions=" + std::to_string(*goal_.instructions) + ": the straight path takes " +
                           std::to_string(main.count) + " and the side paths the exits need take " +
                           std::to_string(laid - main.count + 1 + int(run.items.size())) + " at least";
                    return false;
                }
            }
            run.start = sides[s].start != NO_ADDRESS ? sides[s].start : side_start(at, run, count);
            bool below = run.exit.at != NO_ADDRESS && run.exit.at < entry_;
            if (run.start < at && !below) {
                *why = "the side path to " + run.exit.text + " starts at " + hex(run.start) + ", inside the path before it";
                return false;
            }
            // A linear decode runs on through the bytes between: one-byte fillers keep it in step.
            if (!rules_.walk())
                for (uint32_t a = at; a < run.start; ++a)
                    if (!image_.taken(a)) image_.put(a, {0xEA});
            if (!lay_run(image_, rules_, run, sides[s].layout, why)) {
                *why = "the side path to " + run.exit.text + " from " + hex(run.start) + ": " + *why;
                return false;
            }
            laid += sides[s].layout.count;
            if (!below) at = sides[s].layout.end;
        }
        if (goal_.instructions && sides.empty() && main.count != *goal_.instructions) {
            *why = "instructions=" + std::to_string(*goal_.instructions) + ": the straight path holds " +
                   std::to_string(main.count) + " and no side path can add any";
            return false;
        }
        return true;
    }

    uint32_t rejoin_target(const RunLayout& main) const {
        bool body_call = rules_.unit().kind == Unit::Kind::Body && rules_.family().body_entry_jumps_call;
        if (main.exit_addr != 0 && !rules_.other_entry(main.exit_addr) && !(body_call && rules_.own_entry(main.exit_addr)) &&
            !rules_.part_at(main.exit_addr))
            return main.exit_addr;
        return entry_;
    }

    // Sets every branch's offset now that its target is placed, and checks its reach.
    bool link(RunLayout& main, std::vector<Side>& sides, std::string* why) {
        auto aim = [&](const RunItem& item) {
            if (item.bytes.size() != 2 || opcode_table[item.bytes[0]].kind != Kind::Branch) return true;
            uint32_t target = item.addr;  // a branch back to itself
            if (item.target != NO_ADDRESS) target = item.target;
            if (item.to_path >= 0) target = sides.at(size_t(item.to_path)).run.start;
            long offset = long(target) - long(item.addr + 2);
            if (offset < -128 || offset > 127) {
                *why = item.what + " at " + hex(item.addr) + " cannot reach " + hex(target);
                return false;
            }
            image_.put(item.addr + 1, {uint8_t(offset & 0xFF)});
            return true;
        };
        for (const RunItem& item : main.items)
            if (!aim(item)) return false;
        for (const Side& s : sides)
            for (const RunItem& item : s.layout.items)
                if (!aim(item)) return false;
        return true;
    }

    // In a linear decode a forward branch extends the run up to its target: a target past every
    // path is covered by an instruction laid across it, so that it starts none.
    bool cover(const std::set<uint32_t>& targets, const RunLayout& main, const std::vector<Side>& sides) {
        if (rules_.walk()) return true;
        uint32_t end = sides.empty() ? main.end : sides.back().layout.end;
        for (uint32_t t : targets) {
            if (t <= end || t > 0xFFFF) continue;
            bool clear = true;
            for (uint32_t a = end; a <= t && clear; ++a) clear = !image_.taken(a);
            if (!clear) continue;
            for (uint32_t a = end; a + 1 < t; ++a) image_.put(a, {0xEA});
            image_.put(t - 1, {0xA9, 0x10});
            end = t + 1;
        }
        return true;
    }

    // ---- checking the laid image ----

    bool verify(std::vector<std::string>& diffs) {
        Unit analysed;
        std::string error;
        if (!analyse_alone(m_, image_.rom(), rules_.unit(), analysed, &error)) {
            diffs = {"the analysis fails: " + error};
            return false;
        }
        diffs = check_unit(m_, analysed, row_);
        if (diffs.empty()) diffs = unmet_records(m_, analysed);
        if (diffs.empty()) return true;
        learn(analysed);
        return false;
    }

    // What the instructions on the decode that this attempt did not lay gave: the next attempt
    // counts on what the row allows and keeps its straight path clear of the rest.
    void learn(const Unit& analysed) {
        seen_.back_edges = 0;
        for (uint32_t addr : reached_from(analysed, entry_)) {
            if (!image_.fixed(addr) && !analysed.span.at(addr).is_part_call()) continue;
            const Instr& in = analysed.span.at(addr);
            DecodeSummary s = one_instruction(analysed, in);
            if (image_.fixed(addr)) seen_.back_edges += s.back_edges;
            for (const Element& e : elements_of(s)) {
                if (!goal_.refuses(e)) {
                    seen_.given.emplace(e, addr);
                } else if (addr > entry_ && addr < seen_.barrier) {
                    seen_.barrier = addr;
                    seen_.barrier_text = "the fixed " + disassemble(in) + " at " + hex(addr) + " gives " + e.set + " " + e.item;
                }
            }
        }
    }

    const Manifest& m_;
    LaidImage& image_;
    const DecodeRow& row_;
    const Goal& goal_;
    const UnitRules& rules_;
    uint32_t entry_;
    std::vector<WantedExit> exits_;
    std::vector<size_t> finals_;
    std::vector<WantedCall> calls_;
    std::set<uint32_t> pinned_calls_;  // pinned JSRs that a call of the plan takes
    int last_before_part_ = 0;         // the length of the instruction at `last` before a part's start
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> presets_;
    std::vector<std::pair<uint32_t, uint8_t>> branch_presets_;  // fixed branch opcodes another branch replaces
    std::vector<RunItem> extra_items_;
    std::string loop_;                 // why the straight path ends at a JMP back, when it does
    Seen seen_;
};

// ---- laying a table line ----

class TableLayer {
public:
    TableLayer(const Manifest& m, LaidImage& image, const DecodeRow& row) : m_(m), image_(image), row_(row) {}

    bool lay(std::string* why) {
        if (!parse(why) || !find_unit(why)) return false;
        UnitRules rules(m_, unit_);
        image_.set_bank(unit_.bank, unit_.family->past_bank_end_ff);
        const TableJumpRecord* table = table_record(m_, rules, site_.addr);
        if (!table) return fail("no table_jump record names " + loc_text(site_) + " or " + unit_.name, why);
        if (cases_ >= 0 && cases_ != table->cases)
            return fail("cases=" + std::to_string(cases_) + ", but the table_jump record at " + table->origin.where() +
                            " gives " + std::to_string(table->cases), why);
        int mapped = -2;
        std::map<int, uint32_t> words;
        if (!case_words(*table, rules, mapped, words, why) || !cycles_hold(*table, why)) return false;
        // The path from the unit's entry below the site to the table jump, with its words.
        Goal goal;
        goal.sets["exits"] = {"table:" + hex(site_.addr)};
        goal.more_exits = true;
        RowLayer layer(m_, image_, row_, goal, rules, entry_below(unit_, site_.addr));
        for (const auto& [k, word] : words) {
            uint32_t at = site_.addr + 3 + 2 * uint32_t(k);
            std::vector<uint8_t> bytes = {uint8_t(word & 0xFF), uint8_t(word >> 8)};
            for (uint32_t i = 0; i < 2; ++i) {
                uint32_t b = at + i;
                if (!image_.taken(b) || image_.at(b) == bytes[i]) continue;
                // A branch record states a branch, not which: another branch opcode may stand there.
                bool branch = opcode_table[image_.at(b)].kind == Kind::Branch && opcode_table[bytes[i]].kind == Kind::Branch &&
                              std::any_of(m_.branches.begin(), m_.branches.end(), [&](const BranchOverride& r) {
                                  return r.site == rules.loc_at(b) && r.target < 0 && !r.direct;
                              });
                if (branch) {
                    layer.preset_branch_opcode(b, bytes[i]);
                    continue;
                }
                char found[64];
                std::snprintf(found, sizeof found, ", where the fixed bytes $%02X $%02X stand", image_.at(at), image_.at(at + 1));
                return fail("case." + std::to_string(k) + " needs the word " + hex(word) + " at " + hex(at) + found, why);
            }
            layer.preset(at, bytes);
        }
        if (mapped >= 0) {
            RunItem load;
            load.bytes = {0xA9, uint8_t(mapped)};
            load.what = "the LDA #" + std::to_string(mapped) + " before the bank switch";
            RunItem sw;
            sw.bytes = {0x20, 0xAC, 0xFF};
            sw.cycles = 6;
            sw.what = "the bank switch";
            layer.add_item(load);
            layer.add_item(sw);
        }
        if (!layer.lay(why)) return false;
        result_ = layer.result();
        return true;
    }

    const std::vector<uint8_t>& result() const { return result_; }

private:
    bool fail(const std::string& reason, std::string* why) {
        *why = reason;
        return false;
    }

    bool parse(std::string* why) {
        auto site = row_.keys.find("site");
        if (site == row_.keys.end() || !parse_place(site->second, site_))
            return fail("a table line needs site=$XXXX or site=$XXXX/bN", why);
        auto cases = row_.keys.find("cases");
        if (cases != row_.keys.end()) cases_ = std::atoi(cases->second.c_str());
        for (const auto& [key, value] : row_.keys) {
            if (key == "site" || key == "cases" || key == "unit") continue;
            size_t dot = key.find('.');
            std::string kind = key.substr(0, dot);
            if (dot == std::string::npos || (kind != "case" && kind != "cycles")) return fail("unknown key '" + key + "'", why);
            int k = std::atoi(key.c_str() + dot + 1);
            (kind == "case" ? targets_ : cycles_)[k] = value;
        }
        return true;
    }

    bool find_unit(std::string* why) {
        auto named = row_.keys.find("unit");
        std::string name = named != row_.keys.end() ? named->second : unit_below(m_, site_);
        if (name.empty()) return fail("no unit of the manifest has an entry below " + loc_text(site_), why);
        if (!build_unit(m_, name, unit_)) return fail(name + " is no translation, body or part of the manifest", why);
        if (site_.bank != FIXED && unit_.bank != site_.bank)
            return fail(name + " decodes bank " + std::to_string(unit_.bank) + ", not the site's", why);
        return true;
    }

    // The bank mapped before the table jump: the record's, else the site's bank, else one the
    // path switches to (returned in `mapped`).
    int bank_for(const TableJumpRecord& table, int wanted, int& mapped) const {
        if (table.mapped_bank != -2) return table.mapped_bank;
        if (mapped >= 0) return mapped;
        if (site_.bank != FIXED && !(site_.bank == 1 && site_.addr >= 0xA500 && site_.addr <= 0xB86F)) return site_.bank;
        mapped = wanted;
        return wanted;
    }



    // The word each case named by the line needs, from its target and the case rules; a case the
    // line does not name whose rule names its routine gets that routine's word, which the rule
    // states.
    bool case_words(const TableJumpRecord& table, const UnitRules& rules, int& mapped, std::map<int, uint32_t>& words,
                    std::string* why) {
        for (int k = 0; k < table.cases; ++k) {
            if (targets_.count(k)) continue;
            const Origin* origin = nullptr;
            const TransferRule* rule = case_rule(table, rules, k, &origin);
            if (rule && (rule->mode == CallMode::Body || !rule->label.empty())) words[k] = rule_word(m_, *rule);
        }
        for (const auto& [k, target] : targets_) {
            std::string key = "case." + std::to_string(k) + "=" + target;
            if (k < 0 || k >= table.cases) return fail(key + ": the table has " + std::to_string(table.cases) + " cases", why);
            const Origin* origin = nullptr;
            const TransferRule* rule = case_rule(table, rules, k, &origin);
            if (rule) {
                if (!rule_case(*rule, *origin, k, key, words, why)) return false;
                continue;
            }
            if (target.rfind("inline:", 0) == 0 || target.find('(') != std::string::npos)
                return fail(key + ", but no case record makes case " + std::to_string(k) + " run in line or call a body", why);
            uint32_t addr = 0;
            if (target[0] == '$') {
                if (!parse_address(target, addr) || addr > 0xFFFF) return fail(key + ": no address", why);
                words[k] = addr;
                if (addr >= 0x8000 && addr < 0xC000 && table.banked_dispatched) continue;
                int bank = addr >= 0xC000 ? FIXED : bank_for(table, -1, mapped);
                Loc to{uint16_t(addr), bank};
                if (addr >= 0x8000 && (addr >= 0xC000 || bank >= 0) && m_.has_translation(to))
                    return fail(key + ", but a case to " + hex(addr) + " calls " + label_of(to) + " directly", why);
                continue;
            }
            const TranslationRecord* t = m_.find(target);
            if (!t) return fail(key + ": " + target + " is no translation of the manifest", why);
            words[k] = t->entry.addr;
            if (t->entry.bank == FIXED) continue;
            if (table.banked_dispatched)
                return fail(key + ", but the table_jump record at " + table.origin.where() + " dispatches every banked case", why);
            int bank = bank_for(table, t->entry.bank, mapped);
            if (bank != t->entry.bank)
                return fail(key + ", but bank " + std::to_string(bank) + " is mapped before the table jump", why);
        }
        return true;
    }

    bool rule_case(const TransferRule& rule, const Origin& origin, int k, const std::string& key, std::map<int, uint32_t>& words,
                   std::string* why) {
        const std::string& target = targets_.at(k);
        std::string gives;
        switch (rule.mode) {
        case CallMode::Inline:
            gives = "inline:" + rule.label;
            words[k] = rule_word(m_, rule);
            break;
        case CallMode::Body:
            gives = rule.body + "(" + std::to_string(rule.index) + ")";
            words[k] = rule_word(m_, rule);
            break;
        case CallMode::Direct:
            if (!rule.label.empty()) {
                gives = rule.label;
                words[k] = rule_word(m_, rule);
            } else {
                uint32_t addr = 0;
                if (!address_of(m_, target, addr)) return fail(key + ": " + target + " is no translation", why);
                words[k] = addr;
                gives = target;
            }
            break;
        case CallMode::Dispatched: {
            uint32_t addr = 0;
            if (!parse_address(target, addr)) return fail(key + ", but the case record at " + origin.where() + " dispatches it", why);
            words[k] = addr;
            gives = target;
            break;
        }
        case CallMode::Local: gives = "local"; break;
        }
        if (gives != target) return fail(key + ", but the case record at " + origin.where() + " makes it " + gives, why);
        return true;
    }

    // A case's cycles follow from the place of its words: 43, and one more for each of its two
    // bytes in a later page than the JSR's last byte.
    bool cycles_hold(const TableJumpRecord& table, std::string* why) {
        uint32_t base = site_.addr + 2;
        for (const auto& [k, value] : cycles_) {
            if (k < 0 || k >= table.cases) return fail("cycles." + std::to_string(k) + ": the table has " + std::to_string(table.cases) + " cases", why);
            uint32_t low = base + 1 + 2 * uint32_t(k), high = low + 1;
            int cycles = 43 + ((low >> 8) > (base >> 8)) + ((high >> 8) > (base >> 8));
            if (value != std::to_string(cycles))
                return fail("cycles." + std::to_string(k) + "=" + value + ", but the words of case " + std::to_string(k) + " at " +
                                hex(low) + " make it " + std::to_string(cycles), why);
        }
        return true;
    }

    const Manifest& m_;
    LaidImage& image_;
    const DecodeRow& row_;
    Loc site_;
    int cases_ = -1;
    std::map<int, std::string> targets_, cycles_;
    Unit unit_;
    std::vector<uint8_t> result_;
};

}  // namespace

bool lay_row_image(const Manifest& manifest, const std::vector<uint8_t>& base_prg, const std::vector<bool>& fixed,
                   const DecodeRow& row, std::vector<uint8_t>& out_prg, std::string* why) {
    std::string reason;
    auto fail = [&](const std::string& text) {
        *why = row.where + ": " + row.label + ": " + text;
        return false;
    };
    if (base_prg.size() != ROW_IMAGE_PRG_BYTES || fixed.size() != ROW_IMAGE_PRG_BYTES)
        return fail("the image and its fixed bytes must be 8 banks of 16 KB");
    if (!row.malformed.empty()) return fail(row.malformed);
    LaidImage image(base_prg, fixed);
    if (row.is_table()) {
        TableLayer layer(manifest, image, row);
        if (!layer.lay(&reason)) return fail(reason);
        out_prg = layer.result();
        return true;
    }
    RowUnit r = row_unit(manifest, row.label);
    Unit unit;
    if (!r.found || !build_unit(manifest, r.unit, unit)) return fail("not a translation or part of the manifest");
    Goal goal;
    if (!parse_goal(row, goal, &reason)) return fail(reason);
    image.set_bank(unit.bank, unit.family->past_bank_end_ff);
    UnitRules rules(manifest, unit);
    // The layer lays the row's own decode; where it falls in step with others, their decodes
    // must give the instruction starts on the image it lays.
    DecodeRow own = row;
    own.keys.erase("instep");
    RowLayer layer(manifest, image, own, goal, rules, r.entry);
    if (!layer.lay(&reason)) return fail(reason);
    out_prg = layer.result();
    if (row.keys.count("instep")) {
        std::vector<std::string> differences = check_row_on_image(manifest, out_prg, row);
        if (!differences.empty())
            return fail("instep=" + row.keys.at("instep") + " does not hold on the image laid for the row's own decode, and " +
                        "no image is laid for the decodes it falls in step with: " + differences.front());
    }
    return true;
}

std::vector<std::string> check_row_on_image(const Manifest& manifest, const std::vector<uint8_t>& prg, const DecodeRow& row) {
    if (!row.malformed.empty()) return {row.where + ": " + row.malformed};
    std::string name;
    if (row.is_table()) {
        auto unit = row.keys.find("unit");
        auto site = row.keys.find("site");
        Loc place;
        if (unit != row.keys.end()) name = unit->second;
        else if (site != row.keys.end() && parse_place(site->second, place)) name = unit_below(manifest, place);
    } else {
        RowUnit r = row_unit(manifest, row.label);
        if (r.found) name = r.unit;
    }
    Unit unit;
    if (name.empty() || !build_unit(manifest, name, unit))
        return {row.where + ": " + row.label + " has no unit of the manifest to look at"};
    std::vector<bool> none(prg.size(), false);
    LaidImage image(prg, none);
    Unit analysed;
    std::string error;
    if (!analyse_alone(manifest, image.rom(), unit, analysed, &error)) return {row.where + ": the analysis fails: " + error};
    // The decodes the row falls in step with, and those its points' paths go into, each analysed
    // alone on the same image when first named; the decodes from addresses made there too.
    std::map<std::string, Unit> others;
    std::vector<std::string> failed;
    UnitLookup lookup = [&](const std::string& name) -> const Unit* {
        if (name == analysed.name) return &analysed;
        auto found = others.find(name);
        if (found != others.end()) return &found->second;
        Unit other;
        std::string why;
        if (!build_unit(manifest, name, other)) return nullptr;
        if (!analyse_alone(manifest, image.rom(), other, others[name], &why)) {
            others.erase(name);
            std::string text = row.where + ": the analysis of " + name + " fails: " + why;
            if (std::find(failed.begin(), failed.end(), text) == failed.end()) failed.push_back(text);
            return nullptr;
        }
        return &others.at(name);
    };
    auto instep = row.keys.find("instep");
    std::vector<InStepPoint> points;
    if (instep != row.keys.end() && parse_instep(instep->second, points))
        for (const InStepPoint& point : points) {
            RowUnit r = row_unit(manifest, point.label);
            std::string other_name = r.found ? r.unit : manifest.bodies.count(point.label) ? point.label : "";
            if (!other_name.empty() && !lookup(other_name) && !failed.empty()) return {failed.front()};
        }
    std::vector<std::string> differences = check_decode_row(manifest, lookup, {&analysed}, row, address_decoder(manifest, image.rom()));
    differences.insert(differences.begin(), failed.begin(), failed.end());
    for (std::string& unmet : unmet_records(manifest, analysed)) differences.push_back(row.where + ": " + unmet);
    return differences;
}

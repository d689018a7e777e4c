/*
 * Checks decode-table text against the translator's decodes: each line names a translation, part
 * or table-jump site plus key=value figures, and each figure is compared with what the unit's
 * analysis gives, one message per difference, prefixed by file:line. parse_decode_table turns
 * lines into DecodeRow records. check_decode_table builds a name lookup over the translation
 * result, and an AddressDecoder when a ROM is given, then passes each row to check_decode_row,
 * which hands it to RowChecker as a label row or a table row. The instep checks build a path with
 * instep_path and compare it, instruction by instruction, with another decode, across split-part
 * calls and the two windows of bank 7. data_decodes_unlisted_opcodes is a separate check over the
 * decodes of $C000-$E43F.
 */
#include "decode_table.h"

#include <algorithm>
#include <filesystem>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <memory>
#include <tuple>

#include "analysis.h"
#include "summary.h"

namespace {

// Used only for messages: the comparison itself is done on the sets, and this renders one as
// comma-separated text in set order, or "(none)" when it is empty.
std::string join(const std::set<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ",") + item;
    return text.empty() ? "(none)" : text;
}

// Names where a table case goes in the form a table line writes it, so check_switch can compare by
// text: a label, "inline:" plus the helper's routine, body(index), or else the target address.
// helpers.at throws std::out_of_range for an index past the unit's helpers.
std::string case_target(const Unit& unit, const TableCase& c) {
    switch (c.transfer.kind) {
    case Transfer::Direct: return c.transfer.label;
    case Transfer::Inline: return "inline:" + unit.helpers.at(size_t(c.transfer.helper)).routine;
    case Transfer::Body: return c.transfer.body + "(" + std::to_string(c.transfer.index) + ")";
    default: return summary_address(c.transfer.target);
    }
}

// Holds one row and what is needed to check it. Every difference or problem is appended to out as
// text beginning with the row's file:line, and check_decode_row returns out. The members are
// references, so a checker must not outlive the manifest, lookup, candidates, row or decoder it
// was built from.
struct RowChecker {
    const Manifest& m;
    const UnitLookup& lookup;
    const std::vector<const Unit*>& candidates;
    const DecodeRow& row;
    const AddressDecoder& decode_at;
    std::vector<std::string> out;

    // Every figure mismatch has the same shape, e.g. "t.txt:4: Foo cycles: the table says 12, the
    // decode gives 14".
    void differ(const std::string& what, const std::string& expected, const std::string& found) {
        out.push_back(row.where + ": " + what + ": the table says " + expected + ", the decode gives " + found);
    }

    // Resolves the label to a unit and entry, summarises that decode once, and checks every key of
    // the row against it. until and instep run their own checks and skip the common comparison.
    // Set-valued keys are compared as sets. An unknown key adds a message, but the other keys of
    // the row are still checked.
    void check_label() {
        RowUnit r = row_unit(m, row.label);
        // lookup is called only when row_unit found a record; a record whose unit has no decode
        // gets the same message as an unknown label.
        const Unit* unit = r.found ? lookup(r.unit) : nullptr;
        if (!unit) {
            out.push_back(row.where + ": " + row.label + " is not a translation or part of the manifest");
            return;
        }
        DecodeSummary s = summarise(*unit, r.entry);
        for (const auto& [key, value] : row.keys) {
            std::string found;
            // Scalar figures are compared as text, so instructions=12 matches a count of 12, but
            // instructions=012 does not.
            if (key == "instructions") found = std::to_string(s.instructions);
            else if (key == "first") found = summary_address(s.first);
            else if (key == "last") found = summary_address(s.last);
            else if (key == "straight") found = std::to_string(s.straight);
            else if (key == "cycles") found = std::to_string(s.straight_cycles);
            else if (key == "charged") found = std::to_string(s.straight_charged);
            else if (key == "until") {
                check_until(*unit, r.entry, value);
                continue;
            } else if (key == "instep") {
                check_instep(*unit, r.entry, value);
                continue;
            } else if (key == "charges") found = straight_charges(*unit, r.entry);
            else if (key == "back_edges") found = std::to_string(s.back_edges);
            else if (key == "limit") found = s.limit ? "yes" : "no";
            else if (key == "exits" || key == "calls" || key == "dispatches" || key == "inlined") {
                // The value is split at commas with empty items dropped, so "b,a" and "a,,b" both
                // equal the set {a,b}.
                const std::set<std::string>& set = key == "exits" ? s.exits : key == "calls" ? s.calls
                                                  : key == "dispatches" ? s.dispatches : s.inlined;
                if (split_decode_list(value) != set) differ(row.label + " " + key, join(split_decode_list(value)), join(set));
                continue;
            } else {
                out.push_back(row.where + ": unknown key '" + key + "'");
                continue;
            }
            if (found != value) differ(row.label + " " + key, value, found);
        }
    }

    // The instructions of the straight path that only charge cycles, counted by their cycles:
    // "2:41,4:3,7:32" (the costs in rising order, none for a cost that no such instruction has).
    static std::string straight_charges(const Unit& unit, uint32_t entry) {
        // A std::map keeps the costs in rising order. For example, one 2-cycle and three 4-cycle
        // charge-only instructions give "2:1,4:3". Part calls and instructions without an op are
        // not counted.
        std::map<int, int> by_cycles;
        for (uint32_t addr : straight_path(unit, entry)) {
            // Relies on every address that straight_path gives having an instruction in the decode
            // from that entry.
            const Instr& in = *instruction_of(unit, entry, addr);
            if (!in.is_part_call() && in.op && in.op->kind == Kind::ChargeOnly) ++by_cycles[in.cycles];
        }
        std::string text;
        for (const auto& [cycles, count] : by_cycles)
            text += (text.empty() ? "" : ",") + std::to_string(cycles) + ":" + std::to_string(count);
        return text.empty() ? "(none)" : text;
    }

    // The straight path up to and including the instruction at the site: where a branch on it is
    // always taken (its flag fixed just before it), the run ends there.
    void check_until(const Unit& unit, uint32_t entry, const std::string& value) {
        // The value is "$XXXX,instructions,cycles", e.g. until=$C0A3,3,9.
        UntilFigure goal;
        if (!parse_until(value, goal)) {
            out.push_back(row.where + ": until=" + value + " is not $XXXX,instructions,cycles");
            return;
        }
        // The count includes the site itself. Cycles skip instructions marked stack_return. For
        // example, instructions of 2 and 3 cycles followed by a 4-cycle site give 3 instructions
        // and 9 cycles; if the site is a stack_return, they give 5 cycles.
        int count = 0, cycles = 0;
        for (uint32_t addr : straight_path(unit, entry)) {
            const Instr& in = *instruction_of(unit, entry, addr);
            ++count;
            if (!in.stack_return) cycles += in.cycles;
            // The check ends at the first time the site appears on the path.
            if (addr != goal.site) continue;
            std::string expected = std::to_string(goal.instructions) + " instructions, " + std::to_string(goal.cycles) + " cycles";
            std::string found = std::to_string(count) + " instructions, " + std::to_string(cycles) + " cycles";
            if (found != expected) differ(row.label + " until " + summary_address(goal.site), expected, found);
            return;
        }
        // Reached only when the site is not on the straight path at all.
        out.push_back(row.where + ": " + row.label + " until: the straight path does not reach " + summary_address(goal.site));
    }

    // Where a straight path goes after an instruction: the next one, or a held JMP's target;
    // nothing where it ends.
    static std::optional<uint32_t> straight_next(const Instr& in) {
        // A part call or an instruction at the instruction limit ends the path. A local JMP is
        // followed to its target instead of ending the path. Any other instruction that does not
        // fall through ends it.
        if (in.is_part_call() || in.limit) return std::nullopt;
        if (in.op->kind == Kind::Jmp && in.transfer.kind == Transfer::Local) return in.transfer.target;
        if (!in.falls_through()) return std::nullopt;
        return in.next();
    }

    // Bank 7 is the fixed bank seen at $8000-$BFFF: its byte at $8000 + n is the fixed bank's at
    // $C000 + n. Two instructions stand on the same bytes where they have one address and bank,
    // or where one is bank 7's and the other the fixed bank's at its address + $4000.
    static bool other_window(uint32_t a, int a_bank, uint32_t b, int b_bank) {
        // For example, $8123 in bank 7 and $C123 in the fixed bank are the same byte. The bound
        // below $C000 keeps the bank-7 side inside its $8000-$BFFF window.
        return (a_bank == 7 && b_bank == FIXED && a < 0xC000 && a + 0x4000 == b) ||
               (a_bank == FIXED && b_bank == 7 && b < 0xC000 && b + 0x4000 == a);
    }

    // The decodes a point names: a translation's or part's from its entry, a shared body's from
    // every entry it has, or the decode from an address in the row's own bank.
    bool point_decode(const Unit& unit, const InStepPoint& point, const Unit*& other, std::vector<uint32_t>& entries) {
        // An address point is decoded by decode_at in the row unit's bank and family, so it gives
        // exactly one entry. Without a decoder, the default reason is reported.
        if (point.at_address()) {
            std::string why = "no image to decode it on";
            other = decode_at ? decode_at(unit, point.address(), &why) : nullptr;
            if (!other) {
                out.push_back(row.where + ": instep: " + point.label + " has no decode: " + why);
                return false;
            }
            entries = {point.address()};
            return true;
        }
        // A translation or part resolves through its manifest record. Otherwise, a name that is
        // one of the manifest's bodies is looked up directly as a unit.
        RowUnit r = row_unit(m, point.label);
        other = r.found ? lookup(r.unit) : m.bodies.count(point.label) ? lookup(point.label) : nullptr;
        if (!other) {
            out.push_back(row.where + ": instep: " + point.label + " is not a translation, part or body of the manifest");
            return false;
        }
        entries.clear();
        // A body contributes every one of its entries, in the order of its entries map, which
        // decides the their_entry choice below.
        if (r.found) entries.push_back(r.entry);
        else
            for (const auto& [index, body_entry] : other->entries) entries.push_back(body_entry);
        return true;
    }

    // The decode falls in step with another where the first instruction of its straight path
    // (or of the path the point names, after its last transfer) that is an instruction start of
    // the other's decode stands; from there both render the same instructions, as far as both
    // straight paths go (one may leave by a JMP the other holds, or meet the instruction limit
    // first; a split part's call in one where the other holds its code in line goes on in the
    // part's decode).
    void check_instep(const Unit& unit, uint32_t entry, const std::string& value) {
        // Each point of a value such as "A@$C010,3;never:B" is checked on its own: a point that
        // cannot be resolved adds a message and the next point is still checked.
        std::vector<InStepPoint> points;
        if (!parse_instep(value, points)) {
            out.push_back(row.where + ": instep=" + value + " is not " + INSTEP_FORMS);
            return;
        }
        for (const InStepPoint& point : points) {
            const Unit* other = nullptr;
            std::vector<uint32_t> entries;
            if (!point_decode(unit, point, other, entries)) continue;
            std::vector<PathStep> path;
            size_t after = 0;
            std::string why;
            // path holds each step from the entry across the via transfers; after is the index of
            // the first step in the decode entered by the last transfer (0 when there is none).
            if (!instep_path(m, lookup, decode_at, unit, entry, point.via, path, after, &why)) {
                out.push_back(row.where + ": instep: " + point.named() + ": " + why);
                continue;
            }
            // starts maps every instruction start reached from any of the other decode's entries
            // to the banks it has there; reached keeps each entry's set, at the same index as
            // entries.
            std::map<uint32_t, std::set<int>> starts;  // the starts with their banks
            std::vector<std::set<uint32_t>> reached;   // by entry
            for (uint32_t e : entries) {
                reached.push_back(reached_from(*other, e));
                for (uint32_t addr : reached.back()) starts[addr].insert(instruction_of(*other, e, addr)->bank);
            }
            auto bank_of = [](const PathStep& s) { return instruction_of(*s.unit, s.entry, s.addr)->bank; };
            // Where an instruction of the path stands in their decode: at its own address, or on
            // the same bytes seen through the other window.
            auto theirs_at = [&](const PathStep& s) -> std::optional<uint32_t> {
                // A match at the same address is taken whatever its bank; the comparison loop
                // below then reports a bank mismatch as different instructions.
                if (starts.count(s.addr)) return s.addr;
                int bank = bank_of(s);
                for (uint32_t a : {s.addr + 0x4000, s.addr - 0x4000}) {
                    auto found = starts.find(a);
                    if (found != starts.end())
                        for (int b : found->second)
                            if (other_window(s.addr, bank, a, b)) return a;
                }
                return std::nullopt;
            };
            std::string what = row.label + " in step with " + point.label;
            std::string on = "its straight path";
            if (!point.via.empty()) {
                std::string sites;
                for (const InStepSite& site : point.via) sites += (sites.empty() ? "" : "+") + site.named();
                what += " via " + sites;
                on = "its path via " + sites;
            }
            // Unlike theirs_at, this test needs the same address and the same bank, and it scans
            // the whole path from index 0 rather than from after. Only the first match is
            // reported.
            if (point.never) {
                // Never in step: no instruction of the straight path starts where one of that
                // decode starts, in the same bank.
                for (size_t k = 0; k < path.size(); ++k) {
                    auto found = starts.find(path[k].addr);
                    if (found != starts.end() && found->second.count(bank_of(path[k]))) {
                        differ(what, "never", "after " + std::to_string(k) + ", at " + summary_address(path[k].addr));
                        break;
                    }
                }
                continue;
            }
            // The search starts at after, so steps before the last transfer are never taken as the
            // point of falling in step.
            size_t k = after;
            std::optional<uint32_t> site;
            while (k < path.size() && !(site = theirs_at(path[k]))) ++k;
            // The count and the place the point gives, each where it gives one: the place
            // itself, or a bound it is at or below.
            bool counted = point.instructions >= 0;
            std::string place = point.place == InStepPoint::Place::At   ? "at " + summary_address(point.site)
                                : point.place == InStepPoint::Place::By ? "by " + summary_address(point.site)
                                                                        : "";
            // For example, A@$C010,3 expects "after 3, at $C010" and A@by$C010 expects "by $C010".
            // The found text puts the count first only when the point gives one, so both texts
            // read in the same order.
            std::string expected = counted ? "after " + std::to_string(point.instructions) + (place.empty() ? "" : ", " + place)
                                           : place;
            if (k == path.size()) {
                differ(what, expected, "no instruction start of that decode on " + on);
                continue;
            }
            std::string found = counted ? "after " + std::to_string(k) + ", at " + summary_address(*site)
                                        : "at " + summary_address(*site) + ", after " + std::to_string(k);
            // By accepts any site at or below the bound, e.g. $C00E for by$C010. A point without a
            // place accepts any site.
            bool placed = point.place == InStepPoint::Place::At   ? *site == point.site
                          : point.place == InStepPoint::Place::By ? *site <= point.site
                                                                  : true;
            if (!placed || (counted && k != size_t(point.instructions))) {
                differ(what, expected, found);
                continue;
            }
            // Their decode is looked at from the first entry whose decode holds the place.
            uint32_t their_entry = entries.empty() ? 0 : entries.front();
            for (size_t e = 0; e < entries.size(); ++e)
                if (reached[e].count(*site)) {
                    their_entry = entries[e];
                    break;
                }
            const Unit* mine_unit = path[k].unit;
            uint32_t mine_entry = path[k].entry;
            const Unit* their_unit = other;
            // The path's step may belong to a part or another decode entered by a via transfer, so
            // this side's unit and entry come from the step, not from the row.
            const Instr* mine = instruction_of(*mine_unit, mine_entry, path[k].addr);
            const Instr* theirs = instruction_of(*their_unit, their_entry, *site);
            // Where one decode calls a split part at the instruction the other holds in line, the
            // comparison goes on in the part's decode from its entry: that is the same code.
            auto into_part = [&](const Instr*& in, const Unit*& u, uint32_t& e, uint32_t at) {
                RowUnit r = row_unit(m, in->part);
                const Unit* part = r.found ? lookup(r.unit) : nullptr;
                if (!part || r.entry != at) return false;
                u = part;
                e = r.entry;
                in = instruction_of(*part, r.entry, r.entry);
                return in != nullptr && !in->is_part_call();
            };
            // At most INSTRUCTION_LIMIT + 1 steps are compared, so two paths that loop through
            // JMPs still end. Running out of either decode's instructions ends the comparison
            // without a message.
            for (int steps = 0; mine && theirs && steps <= INSTRUCTION_LIMIT; ++steps) {
                // Two calls of the same part count as agreement and end the comparison, since the
                // part's code is the same code on both sides.
                if (mine->is_part_call() && theirs->is_part_call()) {
                    if (mine->part != theirs->part)
                        differ(what + " at " + summary_address(mine->addr), "the same instructions",
                               "calls of two split parts");
                    break;
                }
                if (mine->is_part_call() || theirs->is_part_call()) {
                    // The address is kept before into_part, which replaces the instruction of the
                    // side it switches.
                    uint32_t at = mine->addr;
                    bool entered = mine->is_part_call() ? into_part(mine, mine_unit, mine_entry, theirs->addr)
                                                        : into_part(theirs, their_unit, their_entry, mine->addr);
                    if (!entered) {
                        differ(what + " at " + summary_address(at), "the same instructions",
                               "a split part's call in one decode only, the part's decode not from there");
                        break;
                    }
                    // Nothing advances here: the entered part's first instruction is compared next
                    // against the other side's current instruction.
                    continue;
                }
                // Equal addresses must also share a bank. Different addresses must be the two
                // windows of one byte, e.g. $8123 in bank 7 against $C123 in the fixed bank.
                bool same_bytes = mine->addr == theirs->addr ? mine->bank == theirs->bank
                                                             : other_window(mine->addr, mine->bank, theirs->addr, theirs->bank);
                if (!same_bytes || mine->opcode != theirs->opcode || mine->operand != theirs->operand ||
                    mine->length != theirs->length) {
                    differ(what + " at " + summary_address(mine->addr), "the same instructions",
                           disassemble(*mine) + " of " + loc_text(Loc{uint16_t(mine->addr), mine->bank}) + " in this decode, " +
                               disassemble(*theirs) + " of " + loc_text(Loc{uint16_t(theirs->addr), theirs->bank}) +
                               " in that one");
                    break;
                }
                std::optional<uint32_t> a = straight_next(*mine), b = straight_next(*theirs);
                // Either straight path ending counts as agreement as far as both went.
                if (!a || !b) break;
                const Instr* next_mine = instruction_of(*mine_unit, mine_entry, *a);
                const Instr* next_theirs = instruction_of(*their_unit, their_entry, *b);
                // The two next addresses must be equal, or both next instructions must exist, be
                // no part calls, and stand on the same bytes through the other window.
                if (*a != *b && !(next_mine && next_theirs && !next_mine->is_part_call() && !next_theirs->is_part_call() &&
                                  other_window(*a, next_mine->bank, *b, next_theirs->bank))) {
                    differ(what + " after " + summary_address(mine->addr), "the same path", "it goes on at " + summary_address(*a) +
                                                                                                 ", that decode at " + summary_address(*b));
                    break;
                }
                mine = next_mine;
                theirs = next_theirs;
            }
        }
    }

    // site and unit only select the row's jump. cases= is compared with the table's size. case.K
    // and cycles.K index the cases from 0, so case.3=Foo checks the fourth case. A key without a
    // dot gives k = -1 and the names-no-case message. A valid index with any other prefix gives
    // the unknown-key message.
    void check_switch(const Unit& u, const Instr& in, const std::string& site) {
        for (const auto& [key, value] : row.keys) {
            if (key == "site" || key == "unit") continue;
            if (key == "cases") {
                if (std::to_string(in.table.size()) != value) differ(site + " cases", value, std::to_string(in.table.size()));
                continue;
            }
            size_t dot = key.find('.');
            int k = dot == std::string::npos ? -1 : std::atoi(key.c_str() + dot + 1);
            if (k < 0 || k >= int(in.table.size())) {
                out.push_back(row.where + ": '" + key + "' names no case of the switch at " + site);
                continue;
            }
            std::string kind = key.substr(0, dot);
            if (kind == "case") {
                std::string found = case_target(u, in.table[size_t(k)]);
                if (found != value) differ(site + " " + key, value, found);
            } else if (kind == "cycles") {
                std::string found = std::to_string(in.table[size_t(k)].cycles);
                if (found != value) differ(site + " " + key, value, found);
            } else {
                out.push_back(row.where + ": unknown key '" + key + "'");
            }
        }
    }

    // unit= narrows the search to one named decode; a name with no decode leaves only a null
    // entry, which is skipped and leads to the no-decode message. Otherwise every candidate is
    // searched in order. Only the first instruction with a table whose location text equals site
    // is checked.
    void check_table() {
        auto site_key = row.keys.find("site");
        if (site_key == row.keys.end()) {
            out.push_back(row.where + ": a table line needs site=");
            return;
        }
        const std::string& site = site_key->second;
        auto unit_key = row.keys.find("unit");
        std::vector<const Unit*> units = candidates;
        if (unit_key != row.keys.end()) units = {lookup(unit_key->second)};
        for (const Unit* u : units) {
            if (!u) continue;
            for (const auto& [addr, in] : u->span) {
                // Span addresses above $FFFF are skipped because Loc holds a 16-bit address.
                if (in.table.empty() || addr > 0xFFFF || loc_text(Loc{uint16_t(addr), in.bank}) != site) continue;
                check_switch(*u, in, site);
                return;
            }
        }
        out.push_back(row.where + ": no decode holds a table jump at " + site);
    }
};

}  // namespace

// Accepts "$XXXX,N,C", e.g. "$C0A3,5,17". The site needs '$' and exactly four hex digits of either
// case, the count is at most 100000 and the cycles at most 1000000. On false, out is left as it
// was.
bool parse_until(const std::string& value, UntilFigure& out) {
    std::vector<std::string> parts;
    std::stringstream in(value);
    for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
    auto number = [](const std::string& text, int base, unsigned long limit, unsigned long& n) {
        // Rejecting empty text and text longer than six characters before stoul means it never
        // sees a sign, a space, or a value outside its range.
        if (text.empty() || text.size() > 6) return false;
        for (char c : text)
            if (!(base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c)))) return false;
        n = std::stoul(text, nullptr, base);
        return n <= limit;
    };
    unsigned long site = 0, count = 0, cycles = 0;
    if (parts.size() != 3 || parts[0].size() != 5 || parts[0][0] != '$' || !number(parts[0].substr(1), 16, 0xFFFF, site) ||
        !number(parts[1], 10, 100000, count) || !number(parts[2], 10, 1000000, cycles))
        return false;
    out = UntilFigure{uint32_t(site), int(count), int(cycles)};
    return true;
}

// The list of accepted forms, quoted in the message when parse_instep rejects a value.
const char* const INSTEP_FORMS =
    "LABEL@$XXXX[,N][,via=$XXXX+...], LABEL@by$XXXX[,N][,via=...], LABEL,N[,via=...] or never:LABEL, LABEL a label "
    "or $XXXX, a site of via= $XXXX or K (points separated by ';')";

namespace {

// Exactly '$' and four uppercase hex digits: "$C000" passes, while "$c000" and "$C00" are
// rejected, which is stricter than parse_until's site.
bool hex_address(const std::string& text, uint32_t& out) {
    if (text.size() != 5 || text[0] != '$' || text.find_first_not_of("0123456789ABCDEF", 1) != std::string::npos) return false;
    out = uint32_t(std::stoul(text.substr(1), nullptr, 16));
    return true;
}

// A label of a translation, part or body, or an address "$XXXX".
bool instep_label(const std::string& label) {
    uint32_t addr = 0;
    if (!label.empty() && label[0] == '$') return hex_address(label, addr);
    return !label.empty() && label.find_first_of("@,:$+=") == std::string::npos;
}

}  // namespace

// Points are separated by ';'. Any malformed point makes the whole value false, leaving out with
// the points parsed before it. An empty value also gives false.
bool parse_instep(const std::string& value, std::vector<InStepPoint>& out) {
    out.clear();
    std::stringstream in(value);
    for (std::string text; std::getline(in, text, ';');) {
        // never:LABEL, or LABEL@$XXXX with the count and the path's transfers when given.
        if (text.compare(0, 6, "never:") == 0) {
            std::string label = text.substr(6);
            if (!instep_label(label)) return false;
            InStepPoint point;
            point.label = label;
            point.never = true;
            out.push_back(std::move(point));
            continue;
        }
        // LABEL@PLACE[,N][,via=...], PLACE $XXXX or by$XXXX, or LABEL,N[,via=...] without one.
        size_t at = text.find('@');
        // The head ends at '@' when there is one, otherwise at the first comma. A point with
        // neither, such as "Foo", is rejected.
        size_t head = at != std::string::npos ? at : text.find(',');
        if (head == std::string::npos || !instep_label(text.substr(0, head))) return false;
        std::vector<std::string> fields;
        std::stringstream rest(text.substr(head + 1));
        for (std::string field; std::getline(rest, field, ',');) fields.push_back(field);
        // getline drops a final empty field, so without the trailing-comma test "Foo,3," would
        // pass as "Foo,3". At most three fields are allowed: place, count and via.
        if (text.back() == ',' || fields.empty() || fields.size() > 3) return false;
        InStepPoint point;
        point.label = text.substr(0, head);
        size_t next = 0;
        if (at != std::string::npos) {
            bool by = fields[0].compare(0, 2, "by") == 0;
            if (!hex_address(by ? fields[0].substr(2) : fields[0], point.site)) return false;
            point.place = by ? InStepPoint::Place::By : InStepPoint::Place::At;
            next = 1;
        } else {
            point.place = InStepPoint::Place::None;
        }
        // Any next field not starting with via= is the count, at most four digits, so 0 to 9999.
        if (next < fields.size() && fields[next].compare(0, 4, "via=") != 0) {
            const std::string& count = fields[next++];
            if (count.empty() || count.size() > 4 || count.find_first_not_of("0123456789") != std::string::npos) return false;
            point.instructions = std::stoi(count);
        }
        if (next < fields.size()) {
            const std::string& via = fields[next++];
            // A trailing '+' is rejected for the same reason as a trailing comma. An empty site
            // between two '+' fails hex_address. An ordinal is a 1-based place on the path, and 0
            // is refused because it marks an address site.
            if (via.compare(0, 4, "via=") != 0 || via.back() == '+') return false;
            std::stringstream sites(via.substr(4));
            for (std::string site; std::getline(sites, site, '+');) {
                InStepSite at;
                if (!site.empty() && site[0] != '$') {
                    if (site.size() > 4 || site.find_first_not_of("0123456789") != std::string::npos) return false;
                    at.ordinal = std::stoi(site);
                    if (at.ordinal == 0) return false;
                } else if (!hex_address(site, at.addr)) {
                    return false;
                }
                point.via.push_back(at);
            }
            if (point.via.empty()) return false;
        }
        // Every field must be used, and a point without a place must give a count, so
        // "Foo,via=$C000" is rejected.
        if (next != fields.size() || (point.place == InStepPoint::Place::None && point.instructions < 0)) return false;
        out.push_back(std::move(point));
    }
    return !out.empty();
}

std::string InStepSite::named() const {
    // An ordinal of 0 means the site is given by its address.
    return ordinal ? "instruction " + std::to_string(ordinal) : summary_address(addr);
}

std::string InStepPoint::named() const {
    // The short name used in messages: for At and By, the count and via sites are left out.
    if (never) return "never:" + label;
    if (place == Place::At) return label + "@" + summary_address(site);
    if (place == Place::By) return label + "@by" + summary_address(site);
    return label + "," + std::to_string(instructions);
}

// Returns a closure that decodes an address as the given unit's bank and family would. It keeps
// every result, the unit or the reason there is none, in a map shared by all copies of the
// closure, so each key is analysed at most once. The manifest and ROM are captured by reference
// and must outlive every copy. Returned units stay owned by the map.
AddressDecoder address_decoder(const Manifest& manifest, const Rom& rom) {
    // By bank, family and address: the decode, or why there is none.
    using Key = std::tuple<int, const Family*, uint32_t>;
    auto made = std::make_shared<std::map<Key, std::pair<std::unique_ptr<Unit>, std::string>>>();
    return [&manifest, &rom, made](const Unit& like, uint32_t addr, std::string* why) -> const Unit* {
        auto& [unit, error] = (*made)[Key{like.bank, like.family, addr}];
        if (!unit && error.empty()) {
            // The fixed bank takes only $C000-$FFFF. Other banks take $8000-$FFFF, the addresses
            // their code is seen at.
            if (addr < 0x8000 || addr > 0xFFFF || (like.bank == FIXED && addr < 0xC000)) {
                error = summary_address(addr) + " is no address of " +
                        (like.bank == FIXED ? std::string("the fixed bank") : "bank " + std::to_string(like.bank));
            } else {
                // A translation of the address as the family decodes it, of no unit's scope.
                auto decode = std::make_unique<Unit>();
                decode->name = summary_address(addr);
                decode->bank = like.bank;
                decode->family = like.family;
                // The single entry is at index 0, the index from which instep_path and
                // reached_from start the decode.
                decode->entries[0] = addr;
                Context ctx{manifest, rom};
                // A failure in either step leaves unit empty and keeps a non-empty error, so the
                // failure is cached too and not retried.
                if (place_unit_table(ctx, *decode, &error) && analyse_unit(ctx, *decode, &error)) unit = std::move(decode);
                else error = "its analysis fails: " + error;
            }
        }
        // why is written only on failure and must then be non-null.
        if (!unit) *why = error;
        return unit.get();
    };
}

// Walks from the entry, adding one step for each instruction, though not for part calls. Local
// JMPs are followed and other instructions fall through, except at the via sites, where the
// transfer is taken, in the order the sites are given. Returns false with a reason when a site
// cannot be followed or is never met. A revisit of the same unit, entry and address ends the walk.
bool instep_path(const Manifest& m, const UnitLookup& lookup, const AddressDecoder& decode_at, const Unit& start,
                 uint32_t entry, const std::vector<InStepSite>& via, std::vector<PathStep>& path, size_t& after,
                 std::string* why) {
    path.clear();
    after = 0;
    const Unit* unit = &start;
    uint32_t addr = entry;
    size_t taken = 0;  // the transfers taken so far
    std::set<std::tuple<const Unit*, uint32_t, uint32_t>> seen;
    // Goes on in another decode, from its entry there.
    auto enter = [&](const Unit* to, uint32_t to_entry) {
        unit = to;
        entry = addr = to_entry;
        ++taken;
        after = path.size();
        seen.clear();
    };
    while (seen.insert({unit, entry, addr}).second) {
        const Instr* in = instruction_of(*unit, entry, addr);
        if (!in) break;
        // The next site is this instruction: by its address, or by its place on the path (the
        // count the instruction would make).
        bool site = taken < via.size() &&
                    (via[taken].ordinal ? size_t(via[taken].ordinal) == path.size() + 1 : via[taken].addr == addr);
        if (in->is_part_call()) {
            // The part's code is the path's from here when the site calls it; else the path ends.
            if (!site) break;
            RowUnit r = row_unit(m, in->part);
            const Unit* part = r.found ? lookup(r.unit) : nullptr;
            if (!part) return *why = in->part + ", which " + summary_address(addr) + " calls, has no decode", false;
            enter(part, r.entry);
            continue;
        }
        path.push_back(PathStep{unit, entry, addr});
        // An instruction at the instruction limit is the last step: a site there is not taken and
        // is reported as not met.
        if (in->limit) break;
        if (site) {
            const Transfer& t = in->transfer;
            std::string text = disassemble(*in) + " at " + summary_address(addr);
            Kind kind = in->op->kind;
            // After a BRK at a site, the path goes on in a decode made from the byte after it.
            if (kind == Kind::Brk) {
                // Past a BRK the decode's run goes on with the next byte.
                std::string error;
                const Unit* run = decode_at ? decode_at(*unit, in->next(), &error) : nullptr;
                if (!decode_at) error = "no image to decode it on";
                if (!run) return *why = text + ": the run past it has no decode: " + error, false;
                enter(run, in->next());
                continue;
            }
            // Table jumps are refused even when they are JMPs, since they name no single target.
            if ((kind != Kind::Branch && kind != Kind::Jmp && kind != Kind::Jsr) || !in->table.empty())
                return *why = text + " is no branch, JMP, JSR, BRK or call of a part", false;
            // A local transfer counts as one and starts a new run in the same decode: for a
            // branch, its taken side. enter sets addr to the entry, and the target then replaces
            // it.
            if (t.kind == Transfer::Local) {
                enter(unit, entry);
                addr = t.target;
                continue;
            }
            const Unit* to = nullptr;
            uint32_t to_entry = 0;
            std::string name;
            if (t.kind == Transfer::Direct) {
                RowUnit r = row_unit(m, t.label);
                to = r.found ? lookup(r.unit) : nullptr;
                to_entry = r.entry;
                name = t.label;
            } else if (t.kind == Transfer::Inline) {
                to = &unit->helpers.at(size_t(t.helper));
                // An inline helper is entered at the first entry of its map.
                to_entry = to->entries.begin()->second;
                name = to->routine;
            } else if (t.kind == Transfer::Body) {
                to = lookup(t.body);
                name = t.body + "(" + std::to_string(t.index) + ")";
                // The body must hold the transfer's index among its entries; otherwise the
                // transfer is reported as having no decode.
                if (to && to->entries.count(t.index)) to_entry = to->entries.at(t.index);
                else to = nullptr;
            } else if (t.kind == Transfer::IdleLoop) {
                return *why = text + " is an idle loop: the path goes nowhere from it", false;
            } else {
                return *why = text + " leaves by the dispatcher, which names no one decode for the path to follow", false;
            }
            if (!to) return *why = text + " goes to " + name + ", which has no decode", false;
            enter(to, to_entry);
            continue;
        }
        // Away from the sites, branches and JSRs fall through and are not taken; only local JMPs
        // are followed.
        if (in->op->kind == Kind::Jmp && in->transfer.kind == Transfer::Local) {
            addr = in->transfer.target;
            continue;
        }
        if (!in->falls_through()) break;
        addr = in->next();
    }
    // For example, "$C010 is not met on the path after instruction 3".
    if (taken < via.size())
        return *why = via[taken].named() + " is not met on the path" +
                      (taken ? " after " + via[taken - 1].named() : std::string(" from the entry")), false;
    return true;
}

// Empty items are dropped, so "", "," and "a,,a" give {} , {} and {a}.
std::set<std::string> split_decode_list(const std::string& text) {
    std::set<std::string> items;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty()) items.insert(item);
    return items;
}

// Gives file names only, without the directory, sorted so the files are checked in a stable order.
// std::filesystem::directory_iterator throws when dir cannot be opened.
std::vector<std::string> decode_table_files(const std::string& dir) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".txt") files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    return files;
}

std::string check_file_test_name(const std::string& file) {
    // For example, "bank-7.rows.txt" becomes "bank_7": everything from the first dot is dropped,
    // and each character that is not a letter or digit becomes '_'.
    std::string name = file.substr(0, file.find('.'));
    std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
}

// '#' starts a comment that runs to the end of the line. Blank and comment-only lines give no row,
// but they still count in the numbering, so where matches the file. The first word is the label.
// rom: and image: keys go to their own maps, and a repeated key keeps its last value.
std::vector<DecodeRow> parse_decode_table(const std::string& text, const std::string& file) {
    std::vector<DecodeRow> rows;
    std::istringstream lines(text);
    std::string raw;
    for (int number = 1; std::getline(lines, raw); ++number) {
        std::istringstream words(raw.substr(0, raw.find('#')));
        DecodeRow row;
        row.where = file + ":" + std::to_string(number);
        if (!(words >> row.label)) continue;
        // The first word that is not key=value is recorded and stops the line; words after it are
        // not read.
        for (std::string word; row.malformed.empty() && words >> word;) {
            size_t equals = word.find('=');
            if (equals == std::string::npos || equals == 0) row.malformed = "'" + word + "' is not key=value";
            else if (word.compare(0, 4, "rom:") == 0) row.rom_keys[word.substr(4, equals - 4)] = word.substr(equals + 1);
            else if (word.compare(0, 6, "image:") == 0) row.image_keys[word.substr(6, equals - 6)] = word.substr(equals + 1);
            else row.keys[word.substr(0, equals)] = word.substr(equals + 1);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

RowUnit row_unit(const Manifest& m, const std::string& label) {
    RowUnit r;
    if (const TranslationRecord* t = m.find(label)) {
        // A translation that shares a body is decoded as that body, from the translation's own
        // entry address.
        r.unit = t->body.empty() ? label : t->body;
        r.entry = t->entry.addr;
        r.found = true;
        return r;
    }
    auto part = m.parts.find(label);
    // A part is its own unit, decoded from its start address. A label that is neither leaves found
    // false.
    if (part != m.parts.end()) {
        r.unit = label;
        r.entry = part->second.start.addr;
        r.found = true;
    }
    return r;
}

std::vector<std::string> check_decode_row(const Manifest& manifest, const UnitLookup& lookup,
                                          const std::vector<const Unit*>& candidates, const DecodeRow& row,
                                          const AddressDecoder& decode_at) {
    RowChecker checker{manifest, lookup, candidates, row, decode_at, {}};
    // A malformed row gets only the malformed message; none of its keys are checked.
    if (!row.malformed.empty()) checker.out.push_back(row.where + ": " + row.malformed);
    else if (row.is_table()) checker.check_table();
    else checker.check_label();
    return checker.out;
}

std::vector<std::string> check_decode_table(const Manifest& manifest, const TranslationResult& result,
                                            const std::string& text, const std::string& file, const Rom* rom) {
    std::vector<std::string> out;
    // Without a ROM there is no decoder, so address points and paths past a BRK report that there
    // is no image to decode on.
    AddressDecoder decode_at = rom ? address_decoder(manifest, *rom) : nullptr;
    std::map<std::string, const Unit*> by_name;
    std::vector<const Unit*> all;
    for (const Unit& u : result.units) {
        // A repeated unit name keeps the last unit. lookup holds by_name by reference and is used
        // only within this call.
        by_name[u.name] = &u;
        all.push_back(&u);
    }
    UnitLookup lookup = [&](const std::string& name) -> const Unit* {
        auto found = by_name.find(name);
        return found == by_name.end() ? nullptr : found->second;
    };
    // The whole row, the figures that only a ROM can check included; those that rest on bytes
    // chosen for the images without it left out.
    for (DecodeRow row : parse_decode_table(text, file)) {
        // Each row is a copy, so the merge leaves the parsed rows as they were. insert does not
        // overwrite, so a plain key that is also written with rom: keeps the plain value.
        // image_keys are not checked here.
        row.keys.insert(row.rom_keys.begin(), row.rom_keys.end());
        for (std::string& d : check_decode_row(manifest, lookup, all, row, decode_at)) out.push_back(std::move(d));
    }
    return out;
}

namespace {

// The undocumented opcodes that the decodes of $C000-$E43F meet, with the rendering the
// translator's opcode table gives each: the cycle-only read-modify-write, immediate, KIL, AHX and
// LAS forms, the reading NOPs, LAX, SAX and SBC #imm.
constexpr uint8_t data_decode_opcodes[] = {
    0x03, 0x23, 0x43, 0xC3, 0xE3, 0x33, 0xD3, 0xF3, 0x07, 0x27, 0x47, 0x17, 0x0F, 0x2F, 0x4F, 0xCF,
    0xEF, 0x1F, 0x3F, 0x5F, 0x7F, 0xDF, 0xFF, 0x5B, 0x7B, 0xDB, 0xFB, 0x0B, 0x2B, 0x4B, 0x8B, 0x9F,
    0xBB, 0x80, 0x82, 0x89, 0xC2, 0xE2, 0x3A, 0x7A, 0xDA, 0xFA, 0x02, 0x92, 0xB2, 0xD2, 0xF2, 0x04,
    0x44, 0x54, 0xD4, 0xF4, 0x0C, 0x1C, 0x3C, 0x5C, 0x7C, 0xFC, 0xA7, 0xB7, 0xAF, 0xBF, 0xA3, 0xB3,
    0xAB, 0x87, 0x97, 0x8F, 0x83, 0xEB,
};

// The one exception: the words of `tile_row_table` ($E400-$E43F) have the high byte $67 at the
// odd places of $E42D-$E43F, as the description of the room tiles states them, and the decodes of
// the entries among them meet each as RRA zp, which the rules of these decodes do not list. The
// two descriptions cannot both hold there; the bytes that the room code reads are kept.
bool stated_table_byte(uint32_t addr, uint8_t opcode) {
    // True only for $67 at the ten odd addresses $E42D, $E42F, ..., $E43F.
    return opcode == 0x67 && addr >= 0xE42D && addr <= 0xE43F && addr % 2 == 1;
}

}  // namespace

// For each fixed-bank translation whose entry lies in $C000-$E43F, looks at every instruction
// reached from its entry and reports the undocumented opcodes that are neither listed nor the
// stated exception. A translation without a decode is reported first, in manifest order.
std::vector<std::string> data_decodes_unlisted_opcodes(const Manifest& manifest, const UnitLookup& lookup) {
    std::set<uint8_t> listed(std::begin(data_decode_opcodes), std::end(data_decode_opcodes));
    std::vector<std::string> out;
    // emplace keeps the first translation, in manifest order, that met an address, and the map
    // yields one message per address in rising order.
    std::map<uint32_t, std::pair<const Instr*, std::string>> met;  // by place: the instruction, the first entry
    for (const TranslationRecord& t : manifest.translations) {
        if (t.entry.bank != FIXED || t.entry.addr < 0xC000 || t.entry.addr > 0xE43F) continue;
        RowUnit r = row_unit(manifest, t.label);
        const Unit* unit = r.found ? lookup(r.unit) : nullptr;
        if (!unit) {
            out.push_back(t.label + " has no decode");
            continue;
        }
        for (uint32_t addr : reached_from(*unit, r.entry)) {
            const Instr* in = instruction_of(*unit, r.entry, addr);
            if (in->is_part_call() || !in->op || in->op->documented || listed.count(in->opcode) ||
                stated_table_byte(addr, in->opcode))
                continue;
            met.emplace(addr, std::make_pair(in, t.label));
        }
    }
    for (const auto& [addr, found] : met) {
        char opcode[8];
        // "$%02X" gives "$" and two hex digits, which fit the 8-byte buffer with its terminator.
        std::snprintf(opcode, sizeof opcode, "$%02X", found.first->opcode);
        out.push_back(summary_address(addr) + ": opcode " + opcode + " (" + disassemble(*found.first) + "), met by " +
                      found.second);
    }
    return out;
}

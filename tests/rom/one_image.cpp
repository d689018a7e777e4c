/*
 * Builds, once per process, the synthetic image with its translation and checks that decodes read
 * only bytes the layout states. one_image() loads the manifest and the layout, makes the synthetic
 * image, translates it, and indexes the translated units by name; each step that fails writes its
 * reason to error and stops there. The three checks take that object and a decode row, an until
 * figure or a label, and walk the instructions their decodes depend on through depended_on. A
 * check returns false with the reason in why at the first unstated byte.
 */
#include "one_image.h"

#include <memory>
#include <set>

#include "summary.h"

// Gives null for a name no translated unit has, so callers must test the result before using it.
const Unit* OneImage::unit(const std::string& name) const {
    auto found = units.find(name);
    return found == units.end() ? nullptr : found->second;
}

const OneImage& one_image() {
    // made is set before any step runs, so a build that fails is kept: every later call returns
    // the same object with its error text and no further retry.
    static std::unique_ptr<OneImage> made;
    if (made) return *made;
    made = std::make_unique<OneImage>();
    OneImage& o = *made;
    if (!load_manifest(GAME_MANIFEST_DIR, o.manifest, &o.error)) return o;
    if (!load_layout(LAYOUT_DIR, o.layout, &o.error)) return o;
    if (!make_synthetic_image(o.manifest, &o.layout, SYNTHETIC_DEFAULT_SEED, SYNTHETIC_DEFAULT_EXIT_PERCENT, o.image)) {
        for (const std::string& c : o.image.conflicts) o.error += "cannot place " + c + "\n";
        return o;
    }
    // laying_base is the image's PRG with every byte outside kept set to 0x60, and kept bytes left
    // as they are.
    o.laying_base = o.image.prg;
    for (size_t i = 0; i < o.laying_base.size(); ++i)
        if (!o.image.kept[i]) o.laying_base[i] = 0x60;
    if (!parse_rom(synthetic_ines_file(o.image.prg), o.rom, &o.error)) return o;
    if (!translate(o.manifest, o.rom, 1, o.result, &o.error)) return o;
    // The map and the list point into o.result.units, which is not changed after this loop, so the
    // pointers stay valid for the object's life.
    for (const Unit& u : o.result.units) {
        o.units[u.name] = &u;
        o.all.push_back(&u);
    }
    o.decode_at = address_decoder(o.manifest, o.rom);
    return o;
}

namespace {

// The bytes of one instruction of a unit's decode. Past $FFFF a family that reads $FF there has
// fixed bytes, which no image can change: they count as stated.
bool bytes_stated(const OneImage& o, const Unit& unit, uint32_t addr, int length, std::string* why) {
    for (int i = 0; i < length; ++i) {
        uint32_t a = addr + uint32_t(i);
        // Only a family marked past_bank_end_ff lets a read past $FFFF pass; for any other unit
        // such a byte fails below.
        if (a > 0xFFFF && unit.family && unit.family->past_bank_end_ff) continue;
        // Addresses from $C000 up are looked up in the fixed bank, lower ones in the unit's own
        // bank.
        Loc loc{uint16_t(a), a >= 0xC000 ? FIXED : unit.bank};
        if (a > 0xFFFF || !o.layout.stated(loc)) {
            *why = (a > 0xFFFF ? "past $FFFF" : loc_text(loc)) + std::string(" is not stated");
            return false;
        }
    }
    return true;
}

}  // namespace

// The instructions a decode from an entry depends on: those it reaches, or, where all of a body's
// code shares one instruction limit and the decode meets it, every instruction of the body (where
// the limit falls depends on all of them).
static std::set<uint32_t> depended_on(const Unit& unit, uint32_t entry) {
    std::set<uint32_t> reached = reached_from(unit, entry);
    // Families without a shared body limit depend only on the reached instructions.
    if (!unit.family->body_limit_shared) return reached;
    for (uint32_t addr : reached)
        if (instruction_of(unit, entry, addr)->limit) {
            for (const auto& [a, in] : unit.span) reached.insert(a);
            break;
        }
    return reached;
}

bool row_on_stated_bytes(const OneImage& o, const DecodeRow& row, std::string* why) {
    if (row.is_table()) {
        auto site = row.keys.find("site");
        auto unit_key = row.keys.find("unit");
        // The comma expression sets the reason and yields false, a pattern used by every early
        // failure in these checks.
        if (site == row.keys.end()) return *why = "no site", false;
        for (const Unit* u : o.all) {
            if (unit_key != row.keys.end() && u->name != unit_key->second) continue;
            for (const auto& [addr, in] : u->span)
                if (!in.table.empty() && addr <= 0xFFFF && loc_text(Loc{uint16_t(addr), in.bank}) == site->second)
                    return bytes_stated(o, *u, addr, 3 + 2 * int(in.table.size()), why);
        }
        return *why = "no decode holds the table jump", false;
    }
    RowUnit r = row_unit(o.manifest, row.label);
    const Unit* unit = r.found ? o.unit(r.unit) : nullptr;
    if (!unit) return *why = row.label + " has no decode", false;
    for (uint32_t addr : depended_on(*unit, r.entry)) {
        const Instr& in = *instruction_of(*unit, r.entry, addr);
        // Part calls are skipped here; only call_on_stated_bytes follows the part's own decode.
        if (in.is_part_call()) continue;
        if (!bytes_stated(o, *unit, addr, in.length, why)) return false;
    }
    // Where the row falls in step with other decodes, theirs decide where their instruction
    // starts lie: they must read stated bytes too, and so must the decodes a point's path goes
    // into.
    auto instep = row.keys.find("instep");
    std::vector<InStepPoint> points;
    if (instep != row.keys.end() && parse_instep(instep->second, points))
        for (const InStepPoint& point : points) {
            std::set<std::pair<const Unit*, uint32_t>> decodes;
            // A point is either an address, whose decode is looked up through decode_at, a body,
            // all of whose entries count, or a label checked as a row of its own.
            if (point.at_address()) {
                std::string error;
                const Unit* decode = o.decode_at(*unit, point.address(), &error);
                if (!decode) return *why = "instep: " + point.label + " has no decode: " + error, false;
                decodes.insert({decode, point.address()});
            } else if (o.manifest.bodies.count(point.label)) {
                const Unit* body = o.unit(point.label);
                if (!body) return *why = "instep: " + point.label + " has no decode", false;
                for (const auto& [index, entry] : body->entries) decodes.insert({body, entry});
            } else {
                DecodeRow other;
                other.label = point.label;
                if (!row_on_stated_bytes(o, other, why)) {
                    *why = "instep: " + point.label + ": " + *why;
                    return false;
                }
            }
            std::vector<PathStep> path;
            size_t after = 0;
            std::string error;
            if (!point.via.empty() && instep_path(o.manifest, o.lookup(), o.decode_at, *unit, r.entry, point.via, path, after, &error))
                for (const PathStep& step : path)
                    if (step.unit != unit) decodes.insert({step.unit, step.entry});
            for (const auto& [decode, entry] : decodes)
                for (uint32_t addr : depended_on(*decode, entry)) {
                    const Instr& in = *instruction_of(*decode, entry, addr);
                    if (!in.is_part_call() && !bytes_stated(o, *decode, addr, in.length, why))
                        return *why = "instep: " + point.label + ": " + *why, false;
                }
        }
    return true;
}

bool until_on_stated_bytes(const OneImage& o, const DecodeRow& row, std::string* why) {
    UntilFigure until;
    auto key = row.keys.find("until");
    if (key == row.keys.end() || !parse_until(key->second, until)) return *why = "no until=$XXXX,N,C", false;
    RowUnit r = row_unit(o.manifest, row.label);
    const Unit* unit = r.found ? o.unit(r.unit) : nullptr;
    if (!unit) return *why = row.label + " has no decode", false;
    for (uint32_t addr : straight_path(*unit, r.entry)) {
        if (!bytes_stated(o, *unit, addr, unit->span.at(addr).length, why)) return false;
        // The check stops at the until site, so bytes on the straight path after it need not be
        // stated.
        if (addr == until.site) return true;
    }
    return *why = "the straight path does not reach " + summary_address(until.site), false;
}

namespace {

struct CallChecker {
    const OneImage& o;
    std::set<std::pair<const Unit*, uint32_t>> seen;
    std::string* why;

    bool decode(const Unit& unit, uint32_t entry, const std::string& name) {
        // Each pair of unit and entry is decoded once, which ends the recursion where calls loop
        // back and keeps shared callees from being checked twice.
        if (!seen.insert({&unit, entry}).second) return true;
        for (uint32_t addr : depended_on(unit, entry)) {
            const Instr& in = *instruction_of(unit, entry, addr);
            if (in.is_part_call()) {
                if (!label(in.part)) return false;
                continue;
            }
            if (!bytes_stated(o, unit, addr, in.length, why)) {
                *why = name + ": " + *why;
                return false;
            }
            // An instruction that meets the limit has its bytes checked, but its transfer and
            // table cases are not followed.
            if (in.limit) continue;
            if (!transfer(unit, in.transfer)) return false;
            for (const TableCase& c : in.table)
                if (!transfer(unit, c.transfer)) return false;
        }
        return true;
    }

    bool transfer(const Unit& unit, const Transfer& t) {
        switch (t.kind) {
        case Transfer::Direct: return label(t.label);
        case Transfer::Inline: {
            const Unit& helper = unit.helpers.at(size_t(t.helper));
            // A helper is decoded from its first entry, the one with the lowest key in its entries
            // map.
            return decode(helper, helper.entries.begin()->second, helper.name);
        }
        case Transfer::Dispatched: return dispatched(t.target);
        case Transfer::Body: {
            const Unit* body = o.unit(t.body);
            if (!body || !body->entries.count(t.index)) return *why = t.body + " has no entry " + std::to_string(t.index), false;
            return decode(*body, body->entries.at(t.index), t.body);
        }
        default: return true;
        }
    }

    // A dispatched call of the routine library's copy in cartridge RAM always runs bank 1's
    // translation, and one of a fixed-bank address its translation: those are followed too.
    bool dispatched(uint32_t target) {
        std::string name;
        // Example: a target of $6C90 is looked up at $A500 in bank 1, and $7FFF at $B86F.
        if (target >= 0x6C90 && target < 0x8000) name = label_of(Loc{uint16_t(target + 0x3870), 1});
        else if (target >= 0xC000 && target <= 0xFFFF) name = label_of(Loc{uint16_t(target), FIXED});
        // A target with no label, or one the manifest does not know, passes without being
        // followed.
        if (name.empty() || !o.manifest.find(name)) return true;
        return label(name);
    }

    bool label(const std::string& name) {
        RowUnit r = row_unit(o.manifest, name);
        const Unit* unit = r.found ? o.unit(r.unit) : nullptr;
        if (!unit) return *why = name + " has no decode", false;
        return decode(*unit, r.entry, name);
    }
};

}  // namespace

bool call_on_stated_bytes(const OneImage& o, const std::string& label, std::string* why) {
    // A fresh checker per call, so the seen set never carries over between labels.
    CallChecker checker{o, {}, why};
    return checker.label(label);
}

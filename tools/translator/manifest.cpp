#include "manifest.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "dispatch_table_builder.h"

namespace fs = std::filesystem;

std::string loc_text(const Loc& loc) {
    char text[16];
    if (loc.bank == FIXED) std::snprintf(text, sizeof text, "$%04X", loc.addr);
    else std::snprintf(text, sizeof text, "$%04X/b%d", loc.addr, loc.bank);
    return text;
}

std::string label_of(const Loc& loc) { return dispatch_builder::label_text(loc.addr, loc.bank); }

const TranslationRecord* Manifest::find(const std::string& label) const {
    auto it = translation_index.find(label);
    return it == translation_index.end() ? nullptr : &translations[it->second];
}

namespace {

// One line split into its kind, an optional name and its key=value fields.
struct Line {
    std::string kind;
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;
    Origin origin;
};

class Reader {
public:
    Reader(const Line& line, std::string* error) : line_(line), error_(error) {}

    bool fail(const std::string& message) {
        if (error_ && error_->empty()) *error_ = line_.origin.where() + ": " + message;
        return false;
    }

    // Every key must be one the kind knows, and given once.
    bool only_keys(std::initializer_list<const char*> known) {
        std::set<std::string> seen;
        for (const auto& field : line_.fields) {
            const std::string& key = field.first;  // clang 14 cannot capture a structured binding
            if (std::find_if(known.begin(), known.end(), [&](const char* k) { return key == k; }) ==
                known.end())
                return fail("'" + line_.kind + "' has no key '" + key + "'");
            if (!seen.insert(key).second) return fail("key '" + key + "' given twice");
        }
        return true;
    }

    const std::string* get(const char* key) const {
        for (const auto& [k, v] : line_.fields)
            if (k == key) return &v;
        return nullptr;
    }

    bool required(const char* key, std::string& out) {
        const std::string* v = get(key);
        if (!v) return fail("'" + line_.kind + "' needs " + key + "=");
        out = *v;
        return true;
    }

    bool integer(const char* key, int& out, int low, int high, bool must = true) {
        const std::string* v = get(key);
        if (!v) return must ? fail("'" + line_.kind + "' needs " + key + "=") : true;
        char* end = nullptr;
        long value = std::strtol(v->c_str(), &end, 10);
        if (v->empty() || *end || value < low || value > high)
            return fail(std::string(key) + "=" + *v + " is not a whole number from " +
                        std::to_string(low) + " to " + std::to_string(high));
        out = int(value);
        return true;
    }

    bool address(const char* key, uint16_t& out, bool must = true) {
        const std::string* v = get(key);
        if (!v) return must ? fail("'" + line_.kind + "' needs " + key + "=") : true;
        return parse_address(key, *v, out);
    }

    bool parse_address(const char* key, const std::string& text, uint16_t& out) {
        if (text.size() != 5 || text[0] != '$' ||
            text.find_first_not_of("0123456789ABCDEF", 1) != std::string::npos)
            return fail(std::string(key) + "=" + text + " is not an address like $C0DE");
        out = uint16_t(std::stoul(text.substr(1), nullptr, 16));
        return true;
    }

    // "$XXXX" for the fixed bank ($C000-$FFFF), "$XXXX/bN" for bank N ($8000-$BFFF).
    bool location(const char* key, Loc& out) {
        std::string text;
        if (!required(key, text)) return false;
        size_t slash = text.find('/');
        if (!parse_address(key, text.substr(0, slash), out.addr)) return false;
        if (slash == std::string::npos) {
            out.bank = FIXED;
            if (out.addr < 0xC000) return fail(std::string(key) + "=" + text + " needs its bank, as $" + text.substr(1) + "/bN");
            return true;
        }
        std::string bank = text.substr(slash + 1);
        if (bank.size() != 2 || bank[0] != 'b' || bank[1] < '0' || bank[1] > '7')
            return fail(std::string(key) + "=" + text + " has no bank b0-b7 after the '/'");
        out.bank = bank[1] - '0';
        if (out.addr < 0x8000 || out.addr > 0xBFFF)
            return fail(std::string(key) + "=" + text + ": a banked place lies in $8000-$BFFF");
        return true;
    }

    bool choice(const char* key, std::initializer_list<const char*> values, std::string& out,
                bool must = true) {
        const std::string* v = get(key);
        if (!v) return must ? fail("'" + line_.kind + "' needs " + key + "=") : true;
        for (const char* value : values)
            if (*v == value) {
                out = *v;
                return true;
            }
        std::string list;
        for (const char* value : values) list += std::string(list.empty() ? "" : "|") + value;
        return fail(std::string(key) + "=" + *v + " is not one of " + list);
    }

    bool label(const std::string& text, Loc& loc) {
        dispatch_builder::TranslationLabel parsed;
        if (!dispatch_builder::parse_label(text, parsed))
            return fail("'" + text + "' is not a translation label (func_XXXX or func_XXXX_bN)");
        loc = Loc{parsed.address, parsed.bank};
        return true;
    }

private:
    const Line& line_;
    std::string* error_;
};

bool split_line(const std::string& raw, Line& out, std::string* error) {
    std::string text = raw.substr(0, raw.find('#'));
    std::istringstream words(text);
    std::string word;
    bool first = true;
    while (words >> word) {
        if (first) {
            out.kind = word;
            first = false;
            continue;
        }
        size_t equals = word.find('=');
        if (equals == std::string::npos) {
            if (!out.name.empty() || !out.fields.empty()) {
                *error = out.origin.where() + ": '" + word + "' is not key=value";
                return false;
            }
            out.name = word;
        } else if (equals == 0 || equals + 1 == word.size()) {
            *error = out.origin.where() + ": '" + word + "' is not key=value";
            return false;
        } else {
            out.fields.emplace_back(word.substr(0, equals), word.substr(equals + 1));
        }
    }
    return true;
}

CallMode call_mode(const std::string& text) {
    if (text == "dispatched") return CallMode::Dispatched;
    if (text == "local") return CallMode::Local;
    if (text == "inline") return CallMode::Inline;
    return CallMode::Direct;
}

bool parse_record(const Line& line, Manifest& m, const std::string& subsystem, std::string* error) {
    Reader r(line, error);
    const std::string& kind = line.kind;
    auto needs_name = [&](const char* what) {
        return line.name.empty() ? r.fail("'" + kind + "' needs " + what) : true;
    };
    auto no_name = [&] { return line.name.empty() ? true : r.fail("'" + kind + "' takes no name"); };

    if (kind == "rom") {
        if (!no_name() || !r.only_keys({"crc32", "prg_banks", "mapper"})) return false;
        if (m.prg_banks) return r.fail("a second 'rom' record");
        if (!r.integer("prg_banks", m.prg_banks, 1, 64) || !r.integer("mapper", m.mapper, 0, 255))
            return false;
        if (const std::string* crc = r.get("crc32")) {
            if (crc->size() != 8 || crc->find_first_not_of("0123456789ABCDEF") != std::string::npos)
                return r.fail("crc32=" + *crc + " is not eight upper-case hexadecimal digits");
            m.rom_crc32 = uint32_t(std::stoul(*crc, nullptr, 16));
        }
        return true;
    }
    if (kind == "family") {
        if (!needs_name("its name") ||
            !r.only_keys({"opcode_1b_length", "local_jmp_cycles", "past_bank_end", "decode", "forward_targets"}))
            return false;
        if (m.families.count(line.name)) return r.fail("family '" + line.name + "' defined twice");
        Family f;
        f.name = line.name;
        f.origin = line.origin;
        std::string text;
        if (!r.choice("opcode_1b_length", {"1", "3"}, text, false)) return false;
        if (!text.empty()) f.opcode_1b_length = std::stoi(text);
        text.clear();
        if (!r.choice("local_jmp_cycles", {"5", "3"}, text, false)) return false;
        if (!text.empty()) f.local_jmp_cycles = std::stoi(text);
        text.clear();
        if (!r.choice("past_bank_end", {"wrap", "ff"}, text, false)) return false;
        f.past_bank_end_ff = text == "ff";
        text.clear();
        if (!r.choice("decode", {"walk", "sweep"}, text, false)) return false;
        f.linear_sweep = text == "sweep";
        text.clear();
        if (!r.choice("forward_targets", {"hold", "dispatch"}, text, false)) return false;
        f.dispatch_forward_targets = text == "dispatch";
        m.families[f.name] = f;
        return true;
    }
    if (kind == "translation" || kind == "stub") {
        if (!needs_name("a label")) return false;
        TranslationRecord t;
        t.label = line.name;
        t.subsystem = subsystem;
        t.origin = line.origin;
        if (!r.label(line.name, t.entry)) return false;
        if (kind == "translation") {
            if (!r.only_keys({"family", "origin"}) || !r.required("family", t.family)) return false;
            if (const std::string* o = r.get("origin")) t.origin_class = *o;
        } else {
            if (!r.only_keys({"body", "index", "origin"}) || !r.required("body", t.body) ||
                !r.integer("index", t.index, 0, 4095))
                return false;
            if (const std::string* o = r.get("origin")) t.origin_class = *o;
        }
        if (m.translation_index.count(t.label)) {
            const TranslationRecord* first = m.find(t.label);
            return r.fail("duplicate label " + t.label + " (first at " + first->origin.where() + ")");
        }
        m.translation_index[t.label] = m.translations.size();
        m.translations.push_back(t);
        return true;
    }
    if (kind == "body") {
        if (!needs_name("its name") || !r.only_keys({"family", "out_of_range"})) return false;
        BodyRecord b;
        b.name = line.name;
        b.origin = line.origin;
        dispatch_builder::TranslationLabel first;
        if (line.name.compare(0, 5, "body_") != 0 || !dispatch_builder::parse_label("func_" + line.name.substr(5), first))
            return r.fail("'" + line.name + "' is not a body name (body_XXXX or body_XXXX_bN)");
        b.bank = first.bank;
        if (!r.required("family", b.family) || !r.integer("out_of_range", b.out_of_range, 0, 4095, false))
            return false;
        if (m.bodies.count(b.name)) return r.fail("body " + b.name + " defined twice");
        m.bodies[b.name] = b;
        return true;
    }
    if (kind == "body_case") {
        if (!needs_name("a body name") || !r.only_keys({"index", "address"})) return false;
        auto body = m.bodies.find(line.name);
        if (body == m.bodies.end()) return r.fail("body_case of unknown body " + line.name);
        int index = 0;
        Loc at{0, body->second.bank};
        if (!r.integer("index", index, 0, 4095) || !r.address("address", at.addr)) return false;
        if (body->second.cases.count(index))
            return r.fail("duplicate (body, index): " + line.name + " index " + std::to_string(index));
        body->second.cases[index] = at;
        body->second.case_origins[index] = line.origin;
        body->second.case_banks[index].insert(at.bank);
        return true;
    }
    if (kind == "part") {
        if (!needs_name("its label") || !r.only_keys({"owner", "start"})) return false;
        PartRecord p;
        p.label = line.name;
        p.origin = line.origin;
        dispatch_builder::TranslationLabel at;
        if (line.name.compare(0, 5, "part_") != 0 || !dispatch_builder::parse_label("func_" + line.name.substr(5), at))
            return r.fail("'" + line.name + "' is not a part label (part_XXXX or part_XXXX_bN)");
        p.start = Loc{at.address, at.bank};
        uint16_t start = 0;
        if (!r.required("owner", p.owner) || !r.address("start", start)) return false;
        if (start != at.address) return r.fail("start= differs from the address in " + line.name);
        if (m.parts.count(p.label)) return r.fail("part " + p.label + " defined twice");
        m.parts[p.label] = p;
        return true;
    }
    if (kind == "table_jump") {
        if (!no_name() || !r.only_keys({"site", "cases", "bank"})) return false;
        TableJumpRecord t;
        t.origin = line.origin;
        if (!r.location("site", t.site) || !r.integer("cases", t.cases, 1, 128) ||
            !r.integer("bank", t.mapped_bank, 0, 7, false))
            return false;
        if (m.table_jumps.count(t.site)) return r.fail("a second table_jump at " + loc_text(t.site));
        m.table_jumps[t.site] = t;
        return true;
    }
    if (kind == "table_case") {
        if (!no_name() || !r.only_keys({"site", "case", "mode", "bank", "label"})) return false;
        Loc site;
        int k = 0;
        std::string mode;
        if (!r.location("site", site) || !r.integer("case", k, 0, 127) ||
            !r.choice("mode", {"direct", "dispatched", "inline"}, mode))
            return false;
        auto table = m.table_jumps.find(site);
        if (table == m.table_jumps.end())
            return r.fail("table_case for " + loc_text(site) + " without its table_jump record");
        if (k >= table->second.cases)
            return r.fail("case " + std::to_string(k) + " is beyond the " +
                          std::to_string(table->second.cases) + " cases of " + loc_text(site));
        TableJumpRecord::Case c;
        c.mode = call_mode(mode);
        c.mode_given = true;
        if (!r.integer("bank", c.bank, 0, 7, false)) return false;
        if (const std::string* l = r.get("label")) c.label = *l;
        if (c.mode == CallMode::Inline && c.label.empty()) return r.fail("an inline case needs label=");
        if (!table->second.overrides.emplace(k, c).second)
            return r.fail("case " + std::to_string(k) + " of " + loc_text(site) + " given twice");
        return true;
    }
    if (kind == "call") {
        if (!no_name() || !r.only_keys({"site", "mode", "bank", "label", "in"})) return false;
        CallOverride c;
        c.origin = line.origin;
        std::string mode;
        if (!r.location("site", c.site) ||
            !r.choice("mode", {"direct", "dispatched", "local", "inline"}, mode) ||
            !r.integer("bank", c.bank, 0, 7, false))
            return false;
        c.mode = call_mode(mode);
        if (const std::string* l = r.get("label")) c.label = *l;
        if (const std::string* in = r.get("in")) c.in = *in;
        if (c.mode == CallMode::Inline && c.label.empty()) return r.fail("an inline call needs label=");
        m.calls.push_back(c);
        return true;
    }
    if (kind == "branch") {
        if (!no_name() || !r.only_keys({"site", "mode", "in"})) return false;
        BranchOverride b;
        b.origin = line.origin;
        std::string mode;
        if (!r.location("site", b.site) || !r.choice("mode", {"hold", "dispatch"}, mode)) return false;
        b.hold = mode == "hold";
        if (const std::string* in = r.get("in")) b.in = *in;
        m.branches.push_back(b);
        return true;
    }
    if (kind == "trace") {
        if (!no_name() || !r.only_keys({"site", "returns", "in"})) return false;
        TraceOverride t;
        t.origin = line.origin;
        if (!r.location("site", t.site) || !r.integer("returns", t.returns, 0, 3)) return false;
        if (const std::string* in = r.get("in")) t.in = *in;
        m.traces.push_back(t);
        return true;
    }
    if (kind == "txs_hook") {
        if (!no_name() || !r.only_keys({"site"})) return false;
        Loc site;
        if (!r.location("site", site)) return false;
        m.txs_hooks.push_back(site);
        return true;
    }
    if (kind == "end") {
        if (!no_name() || !r.only_keys({"site", "in"})) return false;
        EndRecord e;
        e.origin = line.origin;
        if (!r.location("site", e.site)) return false;
        if (const std::string* in = r.get("in")) e.in = *in;
        m.ends.push_back(e);
        return true;
    }
    return r.fail("unknown record kind '" + kind + "'");
}

}  // namespace

bool parse_manifest_text(const std::string& text, const std::string& file, const std::string& subsystem,
                         Manifest& m, std::string* error) {
    std::istringstream in(text);
    std::string raw;
    for (int number = 1; std::getline(in, raw); ++number) {
        Line line;
        line.origin = Origin{file, number};
        if (!split_line(raw, line, error)) return false;
        if (line.kind.empty()) continue;
        if (!parse_record(line, m, subsystem, error)) return false;
    }
    return true;
}

bool load_manifest(const std::string& dir, Manifest& m, std::string* error) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        *error = dir + ": not a manifest directory";
        return false;
    }
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file() && it->path().extension() == ".txt") files.push_back(it->path());
    }
    if (ec) {
        *error = dir + ": " + ec.message();
        return false;
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& path : files) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        if (!in) {
            *error = path.string() + ": cannot read";
            return false;
        }
        fs::path relative = fs::relative(path, dir);
        std::string subsystem = relative.parent_path().generic_string();
        if (!parse_manifest_text(text.str(), path.string(), subsystem, m, error)) return false;
    }
    return check_manifest(m, error);
}

bool check_manifest(Manifest& m, std::string* error) {
    auto fail = [&](const Origin& o, const std::string& message) {
        *error = o.where() + ": " + message;
        return false;
    };
    if (m.prg_banks == 0) {
        *error = "the manifest has no 'rom' record";
        return false;
    }
    for (auto& [name, body] : m.bodies) {
        if (!m.families.count(body.family)) return fail(body.origin, "unknown family '" + body.family + "'");
    }
    for (const TranslationRecord& t : m.translations) {
        if (t.entry.bank != FIXED && t.entry.bank >= m.prg_banks)
            return fail(t.origin, t.label + " names a bank the cartridge does not have");
        if (t.body.empty()) {
            if (!m.families.count(t.family)) return fail(t.origin, "unknown family '" + t.family + "'");
            continue;
        }
        auto body = m.bodies.find(t.body);
        if (body == m.bodies.end()) return fail(t.origin, t.label + " refers to the missing body " + t.body);
        BodyRecord& b = body->second;
        // A body shared by several banks has one stub per bank at the same address and index.
        auto existing = b.cases.find(t.index);
        if (existing != b.cases.end() && existing->second.addr == t.entry.addr &&
            b.case_banks[t.index].insert(t.entry.bank).second)
            continue;
        if (existing != b.cases.end()) {
            const Origin& first = b.case_origins[t.index];
            return fail(t.origin, "duplicate (body, index): " + t.body + " index " + std::to_string(t.index) +
                                      " (first at " + first.where() + ")");
        }
        b.cases[t.index] = Loc{t.entry.addr, b.bank};
        b.case_origins[t.index] = t.origin;
        b.case_banks[t.index].insert(t.entry.bank);
    }
    for (const auto& [name, body] : m.bodies) {
        if (body.cases.empty()) return fail(body.origin, "body " + name + " has no entries");
        if (!body.cases.count(body.out_of_range))
            return fail(body.origin, "out_of_range=" + std::to_string(body.out_of_range) + " is not an index of " + name);
    }
    auto known_scope = [&](const std::string& in) { return in.empty() || m.find(in) || m.bodies.count(in); };
    for (const auto& [label, part] : m.parts) {
        if (!m.find(part.owner)) return fail(part.origin, part.label + " refers to the missing translation " + part.owner);
    }
    for (const CallOverride& c : m.calls) {
        if (!known_scope(c.in)) return fail(c.origin, "in=" + c.in + " is not a translation or body");
        if (c.mode == CallMode::Inline && !m.find(c.label))
            return fail(c.origin, "label=" + c.label + " is not a translation");
    }
    for (const auto& [site, table] : m.table_jumps) {
        for (const auto& [k, c] : table.overrides)
            if (c.mode == CallMode::Inline && !m.find(c.label))
                return fail(table.origin, "case " + std::to_string(k) + ": label=" + c.label + " is not a translation");
    }
    for (const BranchOverride& b : m.branches)
        if (!known_scope(b.in)) return fail(b.origin, "in=" + b.in + " is not a translation or body");
    for (const TraceOverride& t : m.traces)
        if (!known_scope(t.in)) return fail(t.origin, "in=" + t.in + " is not a translation or body");
    for (const EndRecord& e : m.ends)
        if (!known_scope(e.in)) return fail(e.origin, "in=" + e.in + " is not a translation or body");
    return true;
}

#include "decode_table.h"

#include <map>
#include <set>
#include <sstream>

#include "summary.h"

namespace {

std::set<std::string> split_list(const std::string& text) {
    std::set<std::string> items;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty()) items.insert(item);
    return items;
}

std::string join(const std::set<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ",") + item;
    return text.empty() ? "(none)" : text;
}

// The unit whose decode a label's line looks at, and the entry address in it.
struct Found {
    const Unit* unit = nullptr;
    uint32_t entry = 0;
};

const Unit* unit_named(const TranslationResult& result, const std::string& name) {
    for (const Unit& u : result.units)
        if (u.name == name) return &u;
    return nullptr;
}

Found find_label(const Manifest& m, const TranslationResult& result, const std::string& label) {
    Found f;
    const TranslationRecord* t = m.find(label);
    if (t) {
        f.unit = unit_named(result, t->body.empty() ? label : t->body);
        f.entry = t->entry.addr;
        return f;
    }
    auto part = m.parts.find(label);
    if (part != m.parts.end()) {
        f.unit = unit_named(result, label);
        f.entry = part->second.start.addr;
    }
    return f;
}

std::string case_target(const Unit& unit, const TableCase& c) {
    switch (c.transfer.kind) {
    case Transfer::Direct: return c.transfer.label;
    case Transfer::Inline: return "inline:" + unit.helpers.at(size_t(c.transfer.helper)).routine;
    case Transfer::Body: return c.transfer.body + "(" + std::to_string(c.transfer.index) + ")";
    default: return summary_address(c.transfer.target);
    }
}

struct LineChecker {
    const Manifest& m;
    const TranslationResult& result;
    std::string where;
    std::vector<std::string>& out;

    void differ(const std::string& what, const std::string& expected, const std::string& found) {
        out.push_back(where + ": " + what + ": the table says " + expected + ", the decode gives " + found);
    }

    void check_label(const std::string& label, const std::map<std::string, std::string>& keys) {
        Found f = find_label(m, result, label);
        if (!f.unit) {
            out.push_back(where + ": " + label + " is not a translation or part of the manifest");
            return;
        }
        DecodeSummary s = summarise(*f.unit, f.entry);
        for (const auto& [key, value] : keys) {
            std::string found;
            if (key == "instructions") found = std::to_string(s.instructions);
            else if (key == "first") found = summary_address(s.first);
            else if (key == "last") found = summary_address(s.last);
            else if (key == "straight") found = std::to_string(s.straight);
            else if (key == "cycles") found = std::to_string(s.straight_cycles);
            else if (key == "back_edges") found = std::to_string(s.back_edges);
            else if (key == "limit") found = s.limit ? "yes" : "no";
            else if (key == "exits" || key == "calls" || key == "dispatches" || key == "inlined") {
                const std::set<std::string>& set = key == "exits" ? s.exits : key == "calls" ? s.calls
                                                  : key == "dispatches" ? s.dispatches : s.inlined;
                if (split_list(value) != set) differ(label + " " + key, join(split_list(value)), join(set));
                continue;
            } else {
                out.push_back(where + ": unknown key '" + key + "'");
                continue;
            }
            if (found != value) differ(label + " " + key, value, found);
        }
    }

    void check_table(const std::map<std::string, std::string>& keys) {
        auto site_key = keys.find("site");
        if (site_key == keys.end()) {
            out.push_back(where + ": a table line needs site=");
            return;
        }
        const std::string& site = site_key->second;
        auto unit_key = keys.find("unit");
        for (const Unit& u : result.units) {
            if (unit_key != keys.end() && u.name != unit_key->second) continue;
            for (const auto& [addr, in] : u.span) {
                if (in.table.empty() || addr > 0xFFFF || loc_text(Loc{uint16_t(addr), in.bank}) != site) continue;
                for (const auto& [key, value] : keys) {
                    if (key == "site" || key == "unit") continue;
                    if (key == "cases") {
                        if (std::to_string(in.table.size()) != value) differ(site + " cases", value, std::to_string(in.table.size()));
                        continue;
                    }
                    size_t dot = key.find('.');
                    int k = dot == std::string::npos ? -1 : std::atoi(key.c_str() + dot + 1);
                    if (k < 0 || k >= int(in.table.size())) {
                        out.push_back(where + ": '" + key + "' names no case of the switch at " + site);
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
                        out.push_back(where + ": unknown key '" + key + "'");
                    }
                }
                return;
            }
        }
        out.push_back(where + ": no decode holds a table jump at " + site);
    }
};

}  // namespace

std::vector<std::string> check_decode_table(const Manifest& manifest, const TranslationResult& result,
                                            const std::string& text, const std::string& file) {
    std::vector<std::string> out;
    std::istringstream lines(text);
    std::string raw;
    for (int number = 1; std::getline(lines, raw); ++number) {
        std::string line = raw.substr(0, raw.find('#'));
        std::istringstream words(line);
        std::string first, word;
        if (!(words >> first)) continue;
        std::map<std::string, std::string> keys;
        LineChecker checker{manifest, result, file + ":" + std::to_string(number), out};
        bool ok = true;
        while (words >> word) {
            size_t equals = word.find('=');
            if (equals == std::string::npos || equals == 0) {
                out.push_back(checker.where + ": '" + word + "' is not key=value");
                ok = false;
                break;
            }
            keys[word.substr(0, equals)] = word.substr(equals + 1);
        }
        if (!ok) continue;
        if (first == "table") checker.check_table(keys);
        else checker.check_label(first, keys);
    }
    return out;
}

/*
 * Builds the dispatch table from the manifest's labels and sums up both as counts. compute_figures
 * counts translations per bank and subsystem, sorts each of the 0x8000 table entries into direct,
 * banked or miss, and tallies how many entries run each label. format_figures prints each figure
 * as a "name value" line. The labels in the table's entries index table.labels, which
 * build_dispatch_model fills from the same manifest.
 */
#include "figures.h"

#include <algorithm>
#include <vector>

bool build_dispatch_model(const Manifest& m, dispatch_builder::Table& table, std::string* error) {
    std::vector<dispatch_builder::TranslationLabel> labels;
    for (const TranslationRecord& t : m.translations) {
        dispatch_builder::TranslationLabel label;
        dispatch_builder::parse_label(t.label, label);
        labels.push_back(label);
    }
    return dispatch_builder::build_table(labels, table, error);
}

Figures compute_figures(const Manifest& m, const dispatch_builder::Table& table) {
    using dispatch_builder::EntryKind;
    Figures f;
    f.translations = int(m.translations.size());
    for (const TranslationRecord& t : m.translations) {
        if (t.entry.bank == FIXED) ++f.fixed;
        else ++f.per_bank[size_t(t.entry.bank)];
        ++f.per_subsystem[t.subsystem];
    }
    // How many (entry, bank value) pairs run each translation, counted once per entry.
    std::vector<int> entries_reaching(table.labels.size(), 0);
    for (int offset = 0; offset < 0x8000; ++offset) {
        const dispatch_builder::Entry& e = table.entries[size_t(offset)];
        bool high = offset >= 0x4000;
        // Only an entry below 0x4000 has a partner 0x4000 higher; for example, offset 0x1234 looks
        // at 0x5234. High entries never set fixed_above, which also keeps the index inside the
        // 0x8000 entries.
        bool fixed_above = !high && table.entries[size_t(offset) + 0x4000].kind == EntryKind::Direct;
        switch (e.kind) {
        case EntryKind::Direct:
            (high ? f.direct_high : f.direct_low) += 1;
            if (fixed_above) {
                ++f.single_with_fixed;
                if (table.labels[size_t(e.direct)].bank != 7) ++f.single_over_fixed;
            }
            ++entries_reaching[size_t(e.direct)];
            break;
        case EntryKind::Banked: {
            ++f.banked;
            ++f.banked_by_size[e.bank_count];
            if (e.fixed_fallback) ++f.banked_with_fallback;
            std::vector<int> seen;
            for (int label : e.by_bank) {
                // Negative labels mark banks with no translation, and a label that several banks
                // share is counted once, so each entry adds at most one to any translation.
                if (label < 0 || std::find(seen.begin(), seen.end(), label) != seen.end()) continue;
                seen.push_back(label);
                // The fallback belongs to the fixed bank's own direct entry.
                if (e.fixed_fallback && label == e.by_bank[7]) continue;
                ++entries_reaching[size_t(label)];
            }
            break;
        }
        case EntryKind::Miss:
            (high ? f.miss_high : f.miss_low) += 1;
            if (fixed_above) ++f.bankless_with_fixed;
            break;
        }
    }
    // A translation that no entry runs counts as unreachable, and one that two or more entries run
    // counts as reached_twice; a translation that exactly one entry runs adds to neither.
    for (int count : entries_reaching) {
        if (count == 0) ++f.unreachable;
        if (count > 1) ++f.reached_twice;
    }
    return f;
}

std::string format_figures(const Figures& f) {
    std::string out;
    auto line = [&out](const std::string& name, long value) { out += name + " " + std::to_string(value) + "\n"; };
    line("translations", f.translations);
    line("fixed", f.fixed);
    for (int b = 0; b < 8; ++b) line("bank" + std::to_string(b), f.per_bank[size_t(b)]);
    line("direct_high", f.direct_high);
    line("direct_low", f.direct_low);
    line("banked", f.banked);
    line("miss_high", f.miss_high);
    line("miss_low", f.miss_low);
    // Sizes come out in ascending order, as std::map iterates, so the same figures always give the
    // same text.
    for (const auto& [size, count] : f.banked_by_size) line("banked_" + std::to_string(size) + "_banks", count);
    line("banked_with_fallback", f.banked_with_fallback);
    line("single_with_fixed", f.single_with_fixed);
    line("single_over_fixed", f.single_over_fixed);
    line("bankless_with_fixed", f.bankless_with_fixed);
    line("unreachable", f.unreachable);
    line("reached_twice", f.reached_twice);
    for (const auto& [subsystem, count] : f.per_subsystem) line("subsystem " + subsystem, count);
    return out;
}

#include "dispatch_table_builder.h"

#include <cstdio>
#include <map>

namespace dispatch_builder {

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parse_label(const std::string& text, TranslationLabel& out) {
    if (text.size() != 9 && text.size() != 12) return false;
    if (text.compare(0, 5, "func_") != 0) return false;
    unsigned address = 0;
    for (int i = 5; i < 9; ++i) {
        int digit = hex_digit(text[i]);
        if (digit < 0) return false;
        address = address << 4 | unsigned(digit);
    }
    int bank = FIXED_BANK;
    if (text.size() == 12) {
        if (text[9] != '_' || text[10] != 'b' || text[11] < '0' || text[11] > '7') return false;
        bank = text[11] - '0';
        if (address < 0x8000 || address > 0xBFFF) return false;
    } else if (address < 0xC000) {
        return false;
    }
    out.address = uint16_t(address);
    out.bank = bank;
    out.text = text;
    return true;
}

std::string label_text(uint16_t address, int bank) {
    char buffer[16];
    if (bank == FIXED_BANK) std::snprintf(buffer, sizeof buffer, "func_%04X", address);
    else std::snprintf(buffer, sizeof buffer, "func_%04X_b%d", address, bank);
    return buffer;
}

bool build_table(const std::vector<TranslationLabel>& labels, Table& out, std::string* error) {
    out.labels = labels;
    out.entries.assign(0x8000, Entry{});
    for (Entry& entry : out.entries) entry.by_bank.fill(-1);

    std::vector<int> fixed(0x4000, -1);                           // $C000-$FFFF
    std::vector<std::array<int, 8>> switchable(0x4000);           // $8000-$BFFF
    for (auto& banks : switchable) banks.fill(-1);

    for (size_t i = 0; i < labels.size(); ++i) {
        const TranslationLabel& label = labels[i];
        int& slot = label.bank == FIXED_BANK ? fixed[label.address - 0xC000]
                                             : switchable[label.address - 0x8000][label.bank];
        if (slot >= 0) {
            if (error) *error = "translation label given twice: " + label.text;
            return false;
        }
        slot = int(i);
    }

    for (int offset = 0; offset < 0x4000; ++offset) {
        Entry& high = out.entries[0x4000 + offset];
        if (fixed[offset] >= 0) {
            high.kind = EntryKind::Direct;
            high.direct = fixed[offset];
        }

        Entry& low = out.entries[offset];
        const auto& banks = switchable[offset];
        int members = 0, only = -1;
        for (int bank = 0; bank < 8; ++bank) {
            if (banks[bank] >= 0) {
                ++members;
                only = banks[bank];
            }
        }
        low.bank_count = members;
        if (members == 1) {
            low.kind = EntryKind::Direct;
            low.direct = only;
        } else if (members >= 2) {
            low.kind = EntryKind::Banked;
            low.by_bank = banks;
            if (banks[7] < 0 && fixed[offset] >= 0) {
                low.by_bank[7] = fixed[offset];
                low.fixed_fallback = true;
            }
        }
    }
    return true;
}

int resolve(const Table& table, uint16_t address, int mapped_bank) {
    if (address < 0x8000) return -1;
    const Entry& entry = table.entries[address - 0x8000];
    switch (entry.kind) {
    case EntryKind::Direct: return entry.direct;
    case EntryKind::Banked:
        return mapped_bank >= 0 && mapped_bank <= 7 ? entry.by_bank[mapped_bank] : -1;
    default: return -1;
    }
}

std::string emit_cpp(const Table& table) {
    std::string out;
    out += "// Generated from the cartridge's translation set. Do not edit.\n";
    out += "#include \"dispatch.h\"\n\n";
    for (const TranslationLabel& label : table.labels) out += "void " + label.text + "();\n";
    out += "\n";

    // Banked entries: the translation each mapped bank runs (nullptr: a miss).
    std::map<int, int> banked_index;
    for (int offset = 0; offset < 0x8000; ++offset) {
        const Entry& entry = table.entries[offset];
        if (entry.kind != EntryKind::Banked) continue;
        int index = int(banked_index.size());
        banked_index[offset] = index;
        char name[48];
        std::snprintf(name, sizeof name, "banked_%04X", 0x8000 + offset);
        out += std::string("static const BankedEntry ") + name + " = {{";
        for (int bank = 0; bank < 8; ++bank) {
            int label = entry.by_bank[bank];
            out += label >= 0 ? table.labels[label].text : std::string("nullptr");
            out += bank < 7 ? ", " : "}};\n";
        }
    }

    out += "\nconst DispatchEntry dispatch_table[DISPATCH_TABLE_SIZE] = {\n";
    for (int offset = 0; offset < 0x8000; ++offset) {
        const Entry& entry = table.entries[offset];
        char address[16];
        std::snprintf(address, sizeof address, "%04X", 0x8000 + offset);
        if (entry.kind == EntryKind::Direct) {
            out += "    {" + table.labels[entry.direct].text + ", nullptr},\n";
        } else if (entry.kind == EntryKind::Banked) {
            out += std::string("    {nullptr, &banked_") + address + "},\n";
        } else {
            out += "    {nullptr, nullptr},\n";
        }
    }
    out += "};\n";
    return out;
}

}  // namespace dispatch_builder

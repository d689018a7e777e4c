/*
 * Lays bytes into an eight-bank PRG buffer, wraps it in a 16-byte iNES header declaring eight PRG
 * banks, parses the manifest text and the image, and translates them. The stored manifest, parsed
 * Manifest, Rom and result are shared, so the lookups (unit, summary, code, source) only reflect
 * the last translate_all call.
 */
#include "fixture.h"

void Fixture::put(uint16_t addr, const std::vector<uint8_t>& bytes, int bank) {
    // An address of $C000 or above, or bank FIXED, maps to bank 7. Example: $C020 lands at
    // 7*0x4000+0x20 = 0x1C020.
    size_t physical = addr >= 0xC000 || bank == FIXED ? 7 : size_t(bank);
    for (size_t i = 0; i < bytes.size(); ++i) prg[physical * 0x4000 + ((addr + i) & 0x3FFF)] = bytes[i];
}

std::string Fixture::translate_all() {
    // Reset first so a failed run leaves no stale units.
    m = Manifest{};
    result = TranslationResult{};
    std::string error;
    if (!parse_manifest_text(manifest, "m.txt", "", m, &error) || !check_manifest(m, &error)) return error;
    std::vector<uint8_t> file = {'N', 'E', 'S', 0x1A, 8, 0, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    file.insert(file.end(), prg.begin(), prg.end());
    if (!parse_rom(file, rom, &error)) return error;
    if (!::translate(m, rom, 1, result, &error)) return error;
    return "";
}

std::string Fixture::translate(const std::string& records) { return translate_text(head + records); }

std::string Fixture::translate_text(const std::string& text) {
    manifest = text;
    return translate_all();
}

const Unit* Fixture::unit(const std::string& name) const {
    for (const Unit& u : result.units)
        if (u.name == name) return &u;
    return nullptr;
}

DecodeSummary Fixture::summary(const std::string& label) const {
    const TranslationRecord* t = m.find(label);
    if (t) {
        // Use the record's shared body unit when it names one, else the label's own unit.
        const Unit* u = unit(t->body.empty() ? label : t->body);
        return u ? summarise(*u, t->entry.addr) : DecodeSummary{};
    }
    auto part = m.parts.find(label);
    const Unit* u = unit(label);
    return u && part != m.parts.end() ? summarise(*u, part->second.start.addr) : DecodeSummary{};
}

std::string Fixture::code(const std::string& name) const {
    for (const GeneratedFile& f : result.files) {
        size_t at = f.text.find("void " + name + "(");
        // Skip prototypes: "void name();" has ");" right after the name.
        while (at != std::string::npos && f.text.compare(at + 5 + name.size() + 1, 2, ");") == 0)
            at = f.text.find("void " + name + "(", at + 1);
        if (at == std::string::npos) continue;
        size_t end = f.text.find("\n}\n", at);
        return f.text.substr(at, end == std::string::npos ? std::string::npos : end + 3 - at);
    }
    return "";
}

std::string Fixture::source() const {
    std::string text;
    for (const GeneratedFile& f : result.files) text += f.text;
    return text;
}

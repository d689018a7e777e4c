/*
 * Reads a manifest directory of *.txt files into one Manifest and then checks it as a whole.
 * load_manifest lists the files in sorted path order and reads each within a shared byte budget.
 * parse_manifest_text cuts each file into lines, split_line breaks a line into a kind, an optional
 * name and key=value fields, and parse_record turns it into a record, using a Reader to check and
 * convert the fields. Records from all files accumulate in the same Manifest, so a body_case or
 * table_case must follow its body or table_jump in reading order, while other cross-references are
 * settled only afterwards by check_manifest. Most messages name the file and line at fault, and
 * text taken from the files goes through printable so that control bytes and invisible characters
 * show as escapes.
 */
#include "manifest.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "dispatch_table_builder.h"
#include "../../runtime/safe_file.h"

namespace fs = std::filesystem;

// Formats a place as the manifest spells it: {0xC0DE, FIXED} gives "$C0DE" and {0x8123, 2} gives
// "$8123/b2". Messages quote places in this form.
std::string loc_text(const Loc& loc) {
    char text[16];
    if (loc.bank == FIXED) std::snprintf(text, sizeof text, "$%04X", loc.addr);
    else std::snprintf(text, sizeof text, "$%04X/b%d", loc.addr, loc.bank);
    return text;
}

// Spells a place as the dispatch builder's label, so that parts can be compared by name with their
// owners and starts.
std::string label_of(const Loc& loc) { return dispatch_builder::label_text(loc.addr, loc.bank); }

namespace {

// Characters that a terminal shows as nothing, or as a blank that reads as the space between two
// words: format characters (byte-order mark, zero-width and direction marks), variation selectors,
// fillers and every space but the ASCII one.
constexpr std::pair<uint32_t, uint32_t> INVISIBLE_CHARACTERS[] = {
    {0x00A0, 0x00A0}, {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x061C, 0x061C}, {0x115F, 0x1160},
    {0x1680, 0x1680}, {0x17B4, 0x17B5}, {0x180B, 0x180F}, {0x2000, 0x200F}, {0x2028, 0x202F},
    {0x205F, 0x206F}, {0x3000, 0x3000}, {0x3164, 0x3164}, {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF},
    {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFFB}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
};

// Scans the ranges in turn, with both ends of each range inclusive.
bool invisible(uint32_t code_point) {
    for (const auto& [first, last] : INVISIBLE_CHARACTERS)
        if (code_point >= first && code_point <= last) return true;
    return false;
}

}  // namespace

// Makes text fit for a terminal message. Printable ASCII is copied, and well-formed UTF-8 for a
// visible character from U+00A0 on is copied whole. Invisible characters become <U+XXXX>, and
// every other byte becomes \xHH on its own. After an escaped byte the next byte is read afresh, so
// one bad lead byte does not swallow the characters behind it.
std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    auto escape = [&](unsigned char byte) {
        char code[8];
        std::snprintf(code, sizeof code, "\\x%02X", byte);
        out += code;
    };
    for (size_t i = 0; i < text.size();) {
        unsigned char byte = static_cast<unsigned char>(text[i]);
        // 0x20-0x7E is printable ASCII; tab, newline, the other control bytes and DEL fall through
        // to the escape.
        if (byte >= 0x20 && byte < 0x7F) {
            out += char(byte);
            ++i;
            continue;
        }
        // A well-formed UTF-8 sequence of a character from U+00A0 on stays as it is.
        size_t length = byte >= 0xC2 && byte <= 0xDF ? 2 : byte >= 0xE0 && byte <= 0xEF ? 3 : byte >= 0xF0 && byte <= 0xF4 ? 4 : 0;
        // Keeps the payload bits of the lead byte. For length 0 the value goes unused, because
        // whole is false.
        uint32_t code_point = length == 2 ? byte & 0x1F : length == 3 ? byte & 0x0F : byte & 0x07;
        // A sequence cut off by the end of the text is not whole, so the loop below never reads
        // past the end.
        bool whole = length > 0 && i + length <= text.size();
        for (size_t k = 1; whole && k < length; ++k) {
            unsigned char next = static_cast<unsigned char>(text[i + k]);
            // Each following byte must be a continuation byte 10xxxxxx, and its six low bits are
            // appended. Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
            whole = (next & 0xC0) == 0x80;
            code_point = code_point << 6 | (next & 0x3F);
        }
        // Refuses overlong forms: E0 80 80 would decode to 0 in three bytes. Two-byte forms are
        // already shortest, because their lead is at least C2.
        bool shortest = length == 2 || (length == 3 && code_point >= 0x800) || (length == 4 && code_point >= 0x10000);
        // Code points below U+00A0 (the C1 controls), above U+10FFFF or in the surrogate range
        // D800-DFFF are not characters to show, so they fall to the byte escape.
        if (whole && shortest && code_point >= 0xA0 && code_point <= 0x10FFFF && !(code_point >= 0xD800 && code_point <= 0xDFFF)) {
            if (invisible(code_point)) {
                char code[16];
                // Example: a byte-order mark inside the text shows as <U+FEFF> rather than as
                // nothing.
                std::snprintf(code, sizeof code, "<U+%04X>", unsigned(code_point));
                out += code;
            } else {
                out.append(text, i, length);
            }
            i += length;
            continue;
        }
        escape(byte);
        ++i;
    }
    return out;
}

// Searches all parts by start place and returns null when none starts there. check_manifest
// refuses two parts at one start, so once the manifest is checked the answer is unique.
const PartRecord* Manifest::part_at(const Loc& start) const {
    for (const auto& [label, part] : parts)
        if (part.start == start) return &part;
    return nullptr;
}

// Finds the position through translation_index. The pointer points into translations, so it holds
// only until that vector grows.
const TranslationRecord* Manifest::find(const std::string& label) const {
    auto it = translation_index.find(label);
    return it == translation_index.end() ? nullptr : &translations[it->second];
}

namespace {

// A word of the manifest as a message quotes it: whole up to SHOWN_BYTES, else its first
// SHOWN_BEGINNING_BYTES with its length, so that a huge value does not bury the message.
constexpr size_t SHOWN_BYTES = 64;
constexpr size_t SHOWN_BEGINNING_BYTES = 48;

// Example: a 100-byte word shows as its first 48 bytes followed by "... (100 bytes)", while a
// 64-byte word shows whole.
std::string shown(const std::string& word) {
    if (word.size() <= SHOWN_BYTES) return word;
    // The word has more than 64 bytes here, so word[cut] exists. The loop then steps back over
    // continuation bytes, so a multi-byte character is dropped whole rather than split.
    size_t cut = SHOWN_BEGINNING_BYTES;
    while (cut > 0 && (static_cast<unsigned char>(word[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    return word.substr(0, cut) + "... (" + std::to_string(word.size()) + " bytes)";
}

// One line split into its kind, an optional name and its key=value fields.
struct Line {
    // The first word of the line; empty for a blank or comment-only line, which the caller skips.
    std::string kind;
    // The bare word right after the kind, or empty when there is none.
    std::string name;
    // The fields in the order written. Repeated keys are kept here and refused by
    // Reader::only_keys.
    std::vector<std::pair<std::string, std::string>> fields;
    // The file and line number that messages quote.
    Origin origin;
};

// Reads the fields of one Line for parse_record, converting and range-checking each value. Every
// getter returns false after fail() on a bad or missing value. When an optional key is absent, the
// getter leaves its output untouched, so callers set defaults beforehand.
class Reader {
public:
    Reader(const Line& line, std::string* error) : line_(line), error_(error) {}

    bool fail(const std::string& message) {
        // Only the first failure is recorded: a later fail() leaves an existing message alone, and
        // a null error pointer records nothing.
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
                return fail("'" + shown(line_.kind) + "' has no key '" + shown(key) + "'");
            // get() returns the first match, so without this test a repeated key would be silently
            // ignored. Each record kind calls only_keys before it reads any field.
            if (!seen.insert(key).second) return fail("key '" + shown(key) + "' given twice");
        }
        return true;
    }

    // Returns the first field with this key, or null when the key is absent.
    const std::string* get(const char* key) const {
        for (const auto& [k, v] : line_.fields)
            if (k == key) return &v;
        return nullptr;
    }

    bool required(const char* key, std::string& out) {
        const std::string* v = get(key);
        if (!v) return fail("'" + shown(line_.kind) + "' needs " + key + "=");
        out = *v;
        return true;
    }

    // Reads a decimal integer in [low, high]. With must false, an absent key succeeds and leaves
    // out as it was.
    bool integer(const char* key, int& out, int low, int high, bool must = true) {
        const std::string* v = get(key);
        if (!v) return must ? fail("'" + shown(line_.kind) + "' needs " + key + "=") : true;
        // The whole value must be the number: strtol stops at a NUL byte inside it, which
        // would otherwise cut "1<NUL>9" to 1 without a word.
        char* end = nullptr;
        // strtol accepts an optional sign. A value beyond the range of long comes back clamped and
        // is then refused by the range test.
        long value = std::strtol(v->c_str(), &end, 10);
        if (v->empty() || end != v->c_str() + v->size() || value < low || value > high)
            return fail(std::string(key) + "=" + shown(*v) + " is not a whole number from " +
                        std::to_string(low) + " to " + std::to_string(high));
        out = int(value);
        return true;
    }

    bool address(const char* key, uint16_t& out, bool must = true) {
        const std::string* v = get(key);
        if (!v) return must ? fail("'" + shown(line_.kind) + "' needs " + key + "=") : true;
        return parse_address(key, *v, out);
    }

    // Accepts exactly '$' and four upper-case hexadecimal digits: "$C0DE" gives 0xC0DE, while
    // "$c0de", "$C0D" and "C0DE" are refused.
    bool parse_address(const char* key, const std::string& text, uint16_t& out) {
        if (text.size() != 5 || text[0] != '$' ||
            text.find_first_not_of("0123456789ABCDEF", 1) != std::string::npos)
            return fail(std::string(key) + "=" + shown(text) + " is not an address like $C0DE");
        out = uint16_t(std::stoul(text.substr(1), nullptr, 16));
        return true;
    }

    // "$XXXX" for the fixed bank ($C000-$FFFF), "$XXXX/bN" for bank N ($8000-$BFFF).
    bool location(const char* key, Loc& out) {
        std::string text;
        if (!required(key, text)) return false;
        size_t slash = text.find('/');
        // substr(0, npos) is the whole text, so the address part is checked the same way with or
        // without a bank.
        if (!parse_address(key, text.substr(0, slash), out.addr)) return false;
        if (slash == std::string::npos) {
            out.bank = FIXED;
            // A fixed-bank place must lie in $C000-$FFFF. "$8000" alone is refused, with a hint to
            // write "$8000/bN".
            if (out.addr < 0xC000) return fail(std::string(key) + "=" + text + " needs its bank, as $" + text.substr(1) + "/bN");
            return true;
        }
        std::string bank = text.substr(slash + 1);
        // Only one digit 0-7 after 'b' is accepted: "$8123/b2" gives bank 2, while "b8" or "b10"
        // is refused.
        if (bank.size() != 2 || bank[0] != 'b' || bank[1] < '0' || bank[1] > '7')
            return fail(std::string(key) + "=" + shown(text) + " has no bank b0-b7 after the '/'");
        out.bank = bank[1] - '0';
        if (out.addr < 0x8000 || out.addr > 0xBFFF)
            return fail(std::string(key) + "=" + text + ": a banked place lies in $8000-$BFFF");
        return true;
    }

    // Accepts the value only if it equals one of values exactly. On a miss, the message lists the
    // choices joined by '|', as in direct|dispatched.
    bool choice(const char* key, std::initializer_list<const char*> values, std::string& out,
                bool must = true) {
        const std::string* v = get(key);
        if (!v) return must ? fail("'" + shown(line_.kind) + "' needs " + key + "=") : true;
        for (const char* value : values)
            if (*v == value) {
                out = *v;
                return true;
            }
        std::string list;
        for (const char* value : values) list += std::string(list.empty() ? "" : "|") + value;
        return fail(std::string(key) + "=" + shown(*v) + " is not one of " + list);
    }

    // Reads func_XXXX or func_XXXX_bN through the dispatch builder's parser, so manifest labels
    // and dispatch-table labels follow one grammar.
    bool label(const std::string& text, Loc& loc) {
        dispatch_builder::TranslationLabel parsed;
        if (!dispatch_builder::parse_label(text, parsed))
            return fail("'" + shown(text) + "' is not a translation label (func_XXXX or func_XXXX_bN)");
        loc = Loc{parsed.address, parsed.bank};
        return true;
    }

private:
    // Borrowed, so the Line must outlive the Reader.
    const Line& line_;
    // May be null; then failures only return false.
    std::string* error_;
};

// Drops everything from the first '#' and splits the rest at whitespace. The first word is the
// kind. A bare word is taken as the name only once and only before any field. Every other word
// must be key=value with a non-empty key and value. A blank line leaves kind empty. Example:
// "part_held part=part_C180 in=func_C100" gives kind part_held, no name and two fields.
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
        // Only the first '=' splits, so a value may itself hold '=': "a=b=c" gives key a and value
        // b=c.
        size_t equals = word.find('=');
        if (equals == std::string::npos) {
            if (!out.name.empty() || !out.fields.empty()) {
                *error = out.origin.where() + ": '" + shown(word) + "' is not key=value";
                return false;
            }
            out.name = word;
        } else if (equals == 0 || equals + 1 == word.size()) {
            *error = out.origin.where() + ": '" + shown(word) + "' is not key=value";
            return false;
        } else {
            out.fields.emplace_back(word.substr(0, equals), word.substr(equals + 1));
        }
    }
    return true;
}

// A table jump is named by its site, or by the translation whose decode holds it.
bool site_or_unit(Reader& r, Loc& site, std::string& unit) {
    bool has_site = r.get("site") != nullptr, has_unit = r.get("unit") != nullptr;
    // Giving both keys is refused the same way as giving neither.
    if (has_site == has_unit) return r.fail("give either site= or unit=");
    if (has_site) return r.location("site", site);
    // The unit is not checked here; check_manifest's table() checks it against the translations,
    // bodies and parts.
    unit = *r.get("unit");
    return true;
}

// Maps a mode word to its CallMode. choice() has already limited the word to the listed modes, so
// only "direct" reaches the last line.
CallMode call_mode(const std::string& text) {
    if (text == "dispatched") return CallMode::Dispatched;
    if (text == "local") return CallMode::Local;
    if (text == "inline") return CallMode::Inline;
    if (text == "body") return CallMode::Body;
    return CallMode::Direct;
}

// The mode of a call or table case and the keys that go with it.
bool transfer_rule(Reader& r, std::initializer_list<const char*> modes, TransferRule& rule) {
    std::string mode;
    if (!r.choice("mode", modes, mode)) return false;
    rule.mode = call_mode(mode);
    // An absent bank= leaves rule.bank as it was, and the tests below read -2 as no bank given.
    if (!r.integer("bank", rule.bank, 0, 7, false)) return false;
    if (const std::string* l = r.get("label")) rule.label = *l;
    std::string trace;
    if (!r.choice("trace", {"own", "none"}, trace, false)) return false;
    // trace_own is true unless trace=none, so an absent trace= counts as own.
    rule.trace_own = trace != "none";
    if (const std::string* b = r.get("body")) rule.body = *b;
    if (!r.integer("index", rule.index, 0, 4095, false)) return false;
    // The tests that follow tie each key to its mode. label= is needed for inline, allowed for
    // direct and body, and refused for dispatched and local. body= and index= belong to body only,
    // trace= to inline only and bank= to direct only.
    if (rule.mode == CallMode::Inline && rule.label.empty()) return r.fail("mode=inline needs label=");
    // Whether index= was given is tested with get(), because 0 is a valid index and so cannot mark
    // the key as absent.
    if (rule.mode == CallMode::Body && (rule.body.empty() || !r.get("index")))
        return r.fail("mode=body needs body= and index=");
    if (rule.mode != CallMode::Body && (!rule.body.empty() || r.get("index")))
        return r.fail("body= and index= go with mode=body");
    if (rule.mode != CallMode::Inline && r.get("trace")) return r.fail("trace= goes with mode=inline");
    if (rule.bank != -2 && rule.mode != CallMode::Direct) return r.fail("bank= goes with mode=direct");
    if ((rule.mode == CallMode::Dispatched || rule.mode == CallMode::Local) && !rule.label.empty())
        return r.fail("label= does not go with mode=" + mode);
    return true;
}

// Turns one split line into a record in m. Each kind first checks its name rule and its allowed
// keys. It then reads fields through the Reader and refuses duplicates of whatever the kind must
// hold only once. subsystem is stored only on translations and stubs.
bool parse_record(const Line& line, Manifest& m, const std::string& subsystem, std::string* error) {
    Reader r(line, error);
    const std::string& kind = line.kind;
    // needs_name and no_name enforce whether a kind takes the bare word after it.
    auto needs_name = [&](const char* what) {
        return line.name.empty() ? r.fail("'" + kind + "' needs " + what) : true;
    };
    auto no_name = [&] { return line.name.empty() ? true : r.fail("'" + kind + "' takes no name"); };

    if (kind == "rom") {
        if (!no_name() || !r.only_keys({"crc32", "prg_banks", "mapper"})) return false;
        // prg_banks is at least 1 after a successful rom record, so a nonzero value means one was
        // already read. check_manifest uses zero to mean that no rom record exists at all.
        if (m.prg_banks) return r.fail("a second 'rom' record");
        m.rom_origin = line.origin;
        if (!r.integer("prg_banks", m.prg_banks, 1, 64) || !r.integer("mapper", m.mapper, 0, 255))
            return false;
        if (const std::string* crc = r.get("crc32")) {
            // Example: crc32=1A2B3C4D is accepted; lower-case digits or only seven digits are
            // refused.
            if (crc->size() != 8 || crc->find_first_not_of("0123456789ABCDEF") != std::string::npos)
                return r.fail("crc32=" + shown(*crc) + " is not eight upper-case hexadecimal digits");
            m.rom_crc32 = uint32_t(std::stoul(*crc, nullptr, 16));
        }
        return true;
    }
    if (kind == "family") {
        if (!needs_name("its name") ||
            !r.only_keys({"opcode_1b_length", "local_jmp_cycles", "past_bank_end", "decode", "forward_targets",
                          "overlapping_targets", "jmp_to_entry", "jmp_indirect", "body_entry_jumps",
                          "library_branches", "body_limit"}))
            return false;
        if (m.families.count(line.name)) return r.fail("family '" + shown(line.name) + "' defined twice");
        Family f;
        f.name = line.name;
        f.origin = line.origin;
        std::string text;
        // Each optional key is read into text, which is cleared between keys because choice()
        // leaves it untouched when the key is absent. An empty text then picks the default choice.
        // opcode_1b_length and local_jmp_cycles keep the Family's defaults when absent.
        if (!r.choice("opcode_1b_length", {"1", "3"}, text, false)) return false;
        if (!text.empty()) f.opcode_1b_length = std::stoi(text);
        text.clear();
        if (!r.choice("local_jmp_cycles", {"5", "3"}, text, false)) return false;
        if (!text.empty()) f.local_jmp_cycles = std::stoi(text);
        text.clear();
        if (!r.choice("past_bank_end", {"wrap", "ff"}, text, false)) return false;
        f.past_bank_end_ff = text == "ff";
        text.clear();
        if (!r.choice("decode", {"walk", "linear", "sweep"}, text, false)) return false;
        // decode defaults to Walk, and only walk allows body_limit=shared and
        // forward_targets=dispatch, as checked below.
        f.decode = text == "sweep" ? DecodeMode::Sweep : text == "linear" ? DecodeMode::Linear : DecodeMode::Walk;
        text.clear();
        if (!r.choice("forward_targets", {"hold", "dispatch"}, text, false)) return false;
        f.dispatch_forward_targets = text == "dispatch";
        text.clear();
        if (!r.choice("overlapping_targets", {"hold", "dispatch"}, text, false)) return false;
        f.dispatch_overlapping_targets = text == "dispatch";
        text.clear();
        if (!r.choice("jmp_to_entry", {"call", "local", "backward_local"}, text, false)) return false;
        f.jmp_to_entry = text == "local"            ? JmpToEntry::Local
                         : text == "backward_local" ? JmpToEntry::BackwardLocal
                                                    : JmpToEntry::Call;
        text.clear();
        if (!r.choice("jmp_indirect", {"bus", "zero_page"}, text, false)) return false;
        f.jmp_indirect_zero_page = text == "zero_page";
        text.clear();
        if (!r.choice("body_entry_jumps", {"local", "call"}, text, false)) return false;
        f.body_entry_jumps_call = text == "call";
        if (!r.choice("library_branches", {"dispatch", "direct"}, text, false)) return false;
        f.library_branches_direct = text == "direct";
        text.clear();
        if (!r.choice("body_limit", {"entry", "shared"}, text, false)) return false;
        f.body_limit_shared = text == "shared";
        if (f.body_limit_shared && f.decode != DecodeMode::Walk) return r.fail("body_limit=shared goes with decode=walk");
        if (f.dispatch_forward_targets && f.decode != DecodeMode::Walk)
            return r.fail("forward_targets=dispatch goes with decode=walk");
        m.families[f.name] = f;
        return true;
    }
    // Both kinds define a translation label. A stub also names its body and index, and
    // check_manifest later turns it into a case of that body.
    if (kind == "translation" || kind == "stub") {
        if (!needs_name("a label")) return false;
        TranslationRecord t;
        t.label = line.name;
        t.subsystem = subsystem;
        t.origin = line.origin;
        // The label gives the entry place: func_8123_b2 gives $8123 in bank 2.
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
        // Labels are unique across the translations and stubs of all files, and the message points
        // at the first one.
        if (m.translation_index.count(t.label)) {
            const TranslationRecord* first = m.find(t.label);
            return r.fail("duplicate label " + t.label + " (first at " + first->origin.where() + ")");
        }
        // The index takes the size before push_back, which is the position of the new element.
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
        // A body name is body_ followed by what follows func_ in a label: body_8123_b2 is checked
        // as func_8123_b2 and takes bank 2. A name shorter than five bytes simply fails the
        // compare.
        if (line.name.compare(0, 5, "body_") != 0 || !dispatch_builder::parse_label("func_" + line.name.substr(5), first))
            return r.fail("'" + shown(line.name) + "' is not a body name (body_XXXX or body_XXXX_bN)");
        b.bank = first.bank;
        // out_of_range is optional here; bodies() later requires it to be one of the body's
        // indices.
        if (!r.required("family", b.family) || !r.integer("out_of_range", b.out_of_range, 0, 4095, false)) return false;
        if (m.bodies.count(b.name)) return r.fail("body " + b.name + " defined twice");
        m.bodies[b.name] = b;
        return true;
    }
    if (kind == "body_case") {
        if (!needs_name("a body name") || !r.only_keys({"index", "address"})) return false;
        // The body must come earlier in reading order, which is files in path order and then lines
        // in order.
        auto body = m.bodies.find(line.name);
        if (body == m.bodies.end()) return r.fail("body_case of unknown body " + shown(line.name));
        int index = 0;
        // The case takes its bank from the body; only the address is given.
        Loc at{0, body->second.bank};
        if (!r.integer("index", index, 0, 4095) || !r.address("address", at.addr)) return false;
        if (body->second.cases.count(index))
            return r.fail("duplicate (body, index): " + line.name + " index " + std::to_string(index));
        body->second.cases[index] = at;
        body->second.case_origins[index] = line.origin;
        // case_banks starts with the body's own bank. Stubs of other banks at the same address can
        // add theirs in stub().
        body->second.case_banks[index].insert(at.bank);
        return true;
    }
    if (kind == "part") {
        if (!needs_name("its label") || !r.only_keys({"owner", "start"})) return false;
        PartRecord p;
        p.label = line.name;
        p.origin = line.origin;
        dispatch_builder::TranslationLabel named;
        // part_C180 is checked as func_C180. Its bank comes from the name and its address from
        // start=.
        if (line.name.compare(0, 5, "part_") != 0 || !dispatch_builder::parse_label("func_" + line.name.substr(5), named))
            return r.fail("'" + shown(line.name) + "' is not a part label (part_XXXX or part_XXXX_bN)");
        p.start.bank = named.bank;
        if (!r.required("owner", p.owner) || !r.address("start", p.start.addr)) return false;
        if (m.parts.count(p.label)) return r.fail("part " + p.label + " defined twice");
        m.parts[p.label] = p;
        return true;
    }
    if (kind == "part_held") {
        if (!no_name() || !r.only_keys({"part", "in"})) return false;
        PartHeldRecord h;
        h.origin = line.origin;
        if (!r.required("part", h.part) || !r.required("in", h.in)) return false;
        m.parts_held.push_back(h);
        return true;
    }
    if (kind == "table_jump") {
        if (!no_name() || !r.only_keys({"site", "unit", "cases", "bank", "banked"})) return false;
        TableJumpRecord t;
        t.origin = line.origin;
        std::string banked;
        // A table has 1 to 128 cases. bank= and banked= are optional, and banked defaults to
        // direct.
        if (!site_or_unit(r, t.site, t.unit) || !r.integer("cases", t.cases, 1, 128) ||
            !r.integer("bank", t.mapped_bank, 0, 7, false) || !r.choice("banked", {"direct", "dispatched"}, banked, false))
            return false;
        t.banked_dispatched = banked == "dispatched";
        // A table named by site is kept by place and one named by unit is kept by unit name; each
        // key may have only one table.
        if (t.unit.empty()) {
            if (m.table_jumps.count(t.site)) return r.fail("a second table_jump at " + loc_text(t.site));
            m.table_jumps[t.site] = t;
        } else {
            if (m.unit_table_jumps.count(t.unit)) return r.fail("a second table_jump in " + shown(t.unit));
            m.unit_table_jumps[t.unit] = t;
        }
        return true;
    }
    if (kind == "table_case") {
        if (!no_name() || !r.only_keys({"site", "unit", "case", "mode", "bank", "label", "trace", "body", "index", "in"}))
            return false;
        Loc site;
        std::string unit;
        int k = 0;
        if (!site_or_unit(r, site, unit) || !r.integer("case", k, 0, 127)) return false;
        TableJumpRecord* table = nullptr;
        if (unit.empty()) {
            auto found = m.table_jumps.find(site);
            if (found != m.table_jumps.end()) table = &found->second;
        } else {
            auto found = m.unit_table_jumps.find(unit);
            if (found != m.unit_table_jumps.end()) table = &found->second;
        }
        // The table_jump record must be read before its cases.
        if (!table)
            return r.fail("table_case for " + (unit.empty() ? loc_text(site) : shown(unit)) + " without its table_jump record");
        // Example: a table with cases=4 takes case 0 to 3, so case=4 is refused.
        if (k >= table->cases)
            return r.fail("case " + std::to_string(k) + " is beyond the " + std::to_string(table->cases) + " cases of " +
                          (unit.empty() ? loc_text(site) : shown(unit)));
        TransferRule rule;
        if (!transfer_rule(r, {"direct", "dispatched", "inline", "body"}, rule)) return false;
        std::string where = unit.empty() ? loc_text(site) : shown(unit);
        // A case scoped by in= is stored apart, with an index on (case, scope) so each pair is
        // given only once. The same case may appear unscoped and in several scopes.
        if (const std::string* in = r.get("in")) {
            if (!table->scoped_index.emplace(std::make_pair(k, *in), table->scoped_overrides.size()).second)
                return r.fail("case " + std::to_string(k) + " of " + where + " in " + shown(*in) + " given twice");
            table->scoped_overrides.push_back({k, *in, rule, line.origin});
            return true;
        }
        if (!table->overrides.emplace(k, rule).second)
            return r.fail("case " + std::to_string(k) + " of " + where + " given twice");
        // Keeps the line of each unscoped case, so check_manifest can point at it.
        table->override_origins[k] = line.origin;
        return true;
    }
    if (kind == "call") {
        if (!no_name() || !r.only_keys({"site", "target", "mode", "bank", "label", "trace", "body", "index", "in"}))
            return false;
        CallOverride c;
        c.origin = line.origin;
        bool has_site = r.get("site") != nullptr;
        // site= names one call instruction and target= names every call to a place; exactly one of
        // them must be given.
        if (has_site == (r.get("target") != nullptr)) return r.fail("give either site= or target=");
        c.by_target = !has_site;
        if (!(has_site ? r.location("site", c.site) : r.location("target", c.target)) ||
            !transfer_rule(r, {"direct", "dispatched", "local", "inline", "body"}, c.rule))
            return false;
        if (const std::string* in = r.get("in")) c.in = *in;
        m.calls.push_back(c);
        return true;
    }
    if (kind == "inline") {
        if (!needs_name("the label of the routine") || !r.only_keys({"trace", "in", "jumps"})) return false;
        InlineRule rule;
        rule.label = line.name;
        rule.origin = line.origin;
        std::string trace, jumps;
        if (!r.choice("trace", {"own", "none"}, trace, false) || !r.choice("jumps", {"yes", "no"}, jumps, false))
            return false;
        rule.trace_own = trace != "none";
        rule.jumps = jumps == "yes";
        if (const std::string* in = r.get("in")) rule.in = *in;
        // Keyed by (label, in), so a routine may be inlined under several scopes but only once per
        // scope. An empty in is the unscoped rule.
        if (!m.inline_index.emplace(std::make_pair(rule.label, rule.in), m.inlines.size()).second)
            return r.fail("inline " + shown(rule.label) + (rule.in.empty() ? "" : " in=" + shown(rule.in)) + " given twice");
        m.inlines.push_back(rule);
        return true;
    }
    if (kind == "branch") {
        if (!no_name() || !r.only_keys({"site", "mode", "label", "target", "in"})) return false;
        BranchOverride b;
        b.origin = line.origin;
        std::string mode;
        uint16_t target = 0;
        if (!r.location("site", b.site) || !r.choice("mode", {"hold", "dispatch", "direct"}, mode)) return false;
        // target= is an address alone, with no bank.
        if (r.get("target")) {
            if (!r.address("target", target)) return false;
            b.target = target;
        }
        // The three modes map to two flags, and dispatch leaves both false.
        b.hold = mode == "hold";
        b.direct = mode == "direct";
        if (const std::string* label = r.get("label")) {
            if (!b.direct) return r.fail("label= goes with mode=direct");
            b.label = *label;
        }
        if (const std::string* in = r.get("in")) b.in = *in;
        m.branches.push_back(b);
        return true;
    }
    if (kind == "trace") {
        if (!no_name() || !r.only_keys({"site", "returns", "in"})) return false;
        TraceOverride t;
        t.origin = line.origin;
        // returns= takes a value from 0 to 3.
        if (!r.location("site", t.site) || !r.integer("returns", t.returns, 0, 3)) return false;
        if (const std::string* in = r.get("in")) t.in = *in;
        m.traces.push_back(t);
        return true;
    }
    if (kind == "stack_return") {
        if (!no_name() || !r.only_keys({"site", "in"})) return false;
        StackReturnRecord t;
        t.origin = line.origin;
        if (!r.location("site", t.site)) return false;
        if (const std::string* in = r.get("in")) t.in = *in;
        m.stack_returns.push_back(t);
        return true;
    }
    if (kind == "txs_hook") {
        // A txs_hook takes no in=, so it holds in every scope.
        if (!no_name() || !r.only_keys({"site"})) return false;
        TxsHookRecord h;
        h.origin = line.origin;
        if (!r.location("site", h.site)) return false;
        m.txs_hooks.push_back(h);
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
    if (kind == "pin") {
        if (!no_name() || !r.only_keys({"site", "opcode", "in"})) return false;
        PinRecord p;
        p.origin = line.origin;
        std::string opcode;
        if (!r.location("site", p.site) || !r.required("opcode", opcode)) return false;
        // Accepts '$' and two upper-case hexadecimal digits: $A9 gives 0xA9.
        if (opcode.size() != 3 || opcode[0] != '$' || opcode.find_first_not_of("0123456789ABCDEF", 1) != std::string::npos)
            return r.fail("opcode=" + shown(opcode) + " is not a byte like $A9");
        p.opcode = uint8_t(std::stoul(opcode.substr(1), nullptr, 16));
        if (const std::string* in = r.get("in")) p.in = *in;
        m.pins.push_back(p);
        return true;
    }
    // Any other kind, a misspelt one included, is an error rather than being ignored.
    return r.fail("unknown record kind '" + shown(kind) + "'");
}

}  // namespace

// Parses one file's text into m, line by line. Lines are numbered from 1 for messages, and blank
// and comment lines advance the count but add nothing. Every message that leaves here has passed
// through printable, whether it came from this function, split_line or parse_record.
bool parse_manifest_text(const std::string& text, const std::string& file, const std::string& subsystem,
                         Manifest& m, std::string* error) {
    auto refuse = [&](int number, const std::string& message) {
        *error = printable(Origin{file, number}.where() + ": " + message);
        return false;
    };
    // A leading UTF-8 byte-order mark is refused rather than skipped.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        return refuse(1, "the file begins with a byte-order mark (U+FEFF, bytes \\xEF\\xBB\\xBF); the manifest "
                         "is read as UTF-8 without one");
    // Lines end in LF, or in CR LF, which is read as LF. A CR alone is no line end that the
    // manifest knows: read as a space, it would join the lines it separates into one, whose first
    // '#' makes the rest a comment.
    int number = 1;
    for (size_t start = 0; start < text.size(); ++number) {
        // A last line without LF ends at the end of the text, and a final LF ends the loop without
        // an empty extra line. Example: "a\r\nb" gives the lines "a" and "b".
        size_t end = std::min(text.find('\n', start), text.size());
        std::string raw = text.substr(start, end - start);
        start = end + 1;
        // The CR is dropped only when an LF follows it. A CR that ends the text has no LF, so it
        // is left for the test below, which refuses it.
        if (!raw.empty() && raw.back() == '\r' && end < text.size()) raw.pop_back();
        if (raw.find('\r') != std::string::npos)
            return refuse(number, "a carriage return (CR, \\r) without a line feed after it: the manifest's lines "
                                  "end in LF or CR LF, and lines that end in CR alone are not understood");
        Line line;
        line.origin = Origin{file, number};
        // A line with an empty kind is blank or only a comment, so it is skipped. split_line and
        // parse_record leave raw text from the file in *error, and printable escapes it.
        if (!split_line(raw, line, error) || (!line.kind.empty() && !parse_record(line, m, subsystem, error))) {
            *error = printable(*error);
            return false;
        }
    }
    return true;
}

// The manifest's files are the user's: every entry of the directory is looked at without
// following it first. A *.txt entry must be a regular file (behind links, if need be), read only
// while the files together stay within MANIFEST_MAX_BYTES; a link that leads nowhere, or to a
// directory that the walk would not enter, is refused too, so that nothing the user may have meant
// as part of the manifest is left out without a word. Other entries (MANIFEST.md, say) are not
// the manifest's and are never opened.
namespace {

// Walks dir recursively, collecting the *.txt entries and every entry the walk finds a problem
// with. The iterator is not told to follow directory links, so a link to a directory is reported
// rather than entered. The files come back in sorted path order, which is also the order
// load_manifest reads them in.
bool list_manifest_files(const std::string& dir, std::vector<fs::path>& files, std::string* error) {
    // Each entry with what keeps it out ("" for none); the first in path order is reported, so
    // that the message does not depend on the order the directory lists its entries in.
    std::vector<std::pair<fs::path, std::string>> entries;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        std::string problem;
        // symlink_status describes the entry itself, not what it points to.
        fs::file_status own = it->symlink_status(ec);
        if (ec) {
            // A failure on one entry is recorded as that entry's problem and cleared, so it does
            // not end the walk; only an error from the iterator itself does.
            problem = ec.message();
            ec.clear();
        } else if (fs::is_symlink(own)) {
            fs::file_status target = fs::status(path, ec);
            // fs::status follows the link. A missing target gives either an error or a status that
            // does not exist, and both are refused.
            if (ec || !fs::exists(target)) {
                std::error_code why = ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory);
                problem = "a link that leads nowhere (" + why.message() + ")";
                ec.clear();
            } else if (fs::is_directory(target)) {
                problem = "a link to a directory, which the manifest does not follow";
            }
        } else if (fs::is_directory(own)) {
            // Real directories are entered by the iterator and need no entry of their own, even
            // one named *.txt.
            continue;
        }
        // Entries with a problem are kept whatever their extension, so a broken link named
        // notes.md is refused too. Sound entries that are not .txt are dropped.
        if (!problem.empty() || path.extension() == ".txt") entries.emplace_back(path, problem);
    }
    if (ec) {
        *error = dir + ": " + ec.message();
        return false;
    }
    // Pairs sort by path first, so the first problem reported and the order of the files do not
    // depend on the directory's listing order.
    std::sort(entries.begin(), entries.end());
    for (const auto& [path, problem] : entries) {
        if (!problem.empty()) {
            *error = path.string() + ": " + problem;
            return false;
        }
        files.push_back(path);
    }
    return true;
}

}  // namespace

// Loads every *.txt file under dir into m, then checks the whole manifest. Reading stops at the
// first error and leaves m with the records read so far.
bool load_manifest(const std::string& dir, Manifest& m, std::string* error) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        *error = printable(dir) + ": not a manifest directory";
        return false;
    }
    std::vector<fs::path> files;
    // The walk's messages hold paths, which may contain any bytes, so they too pass through
    // printable.
    if (!list_manifest_files(dir, files, error)) {
        *error = printable(*error);
        return false;
    }
    int64_t total = 0;
    for (const fs::path& path : files) {
        std::vector<uint8_t> bytes;
        FileCheck check;
        // This file's limit is the budget less what earlier files used. Example: after 100 bytes,
        // the next file may have at most MANIFEST_MAX_BYTES - 100 bytes.
        if (!file_read_all(path.c_str(), bytes, MANIFEST_MAX_BYTES - total, &check)) {
            *error = printable(path.string()) + ": " +
                     (check.error == FILE_OPEN_TOO_LARGE
                          ? "the manifest's files come to more than " + std::to_string(MANIFEST_MAX_BYTES) +
                                " bytes (" + std::to_string(MANIFEST_MAX_BYTES >> 20) + " MiB), the most the translator reads"
                          : check.error == FILE_OPEN_SYSTEM ? "cannot read (" + check.reason() + ")" : check.reason());
            return false;
        }
        total += int64_t(bytes.size());
        // Example: dir/audio/sfx.txt gives the subsystem "audio", and dir/main.txt gives ".",
        // which is turned into an empty subsystem.
        std::string subsystem = path.parent_path().lexically_relative(dir).generic_string();
        if (subsystem == ".") subsystem.clear();
        if (!parse_manifest_text(std::string(bytes.begin(), bytes.end()), path.string(), subsystem, m, error)) return false;
    }
    // Cross-file references are settled only now, so a record may refer to records from files read
    // later.
    return check_manifest(m, error);
}

// The checks of a whole manifest once every file is read, one small check per kind of record.
namespace {

// Holds the manifest and the error string for the whole-manifest checks. Each method stops at the
// first problem and writes one message through fail. The manifest is held by non-const reference
// because stub() adds cases to bodies.
struct ManifestChecks {
    Manifest& m;
    std::string* error;

    bool fail(const Origin& o, const std::string& message) const {
        *error = printable(o.where() + ": " + message);
        return false;
    }
    // Scopes: a translation, a body or a part.
    bool known_scope(const std::string& in) const { return in.empty() || m.find(in) || m.bodies.count(in) || m.parts.count(in); }
    bool scope(const Origin& o, const std::string& in) const {
        return known_scope(in) || fail(o, "in=" + shown(in) + " is not a translation, body or part");
    }
    // A fixed place always passes. A banked place needs a bank below prg_banks, so with
    // prg_banks=4 banks 0-3 pass.
    bool bank_ok(const Loc& loc) const { return loc.bank == FIXED || loc.bank < m.prg_banks; }
    bool place(const Origin& o, const Loc& loc) const {
        return bank_ok(loc) || fail(o, loc_text(loc) + " names a bank the cartridge does not have");
    }
    // The window a body's bank shows its code in: $C000-$FFFF for the fixed bank, else $8000-$BFFF.
    static bool in_window(const BodyRecord& body, uint16_t addr) {
        return body.bank == FIXED ? addr >= 0xC000 : addr >= 0x8000 && addr <= 0xBFFF;
    }
    static std::string window(const BodyRecord& body) { return body.bank == FIXED ? "$C000-$FFFF" : "$8000-$BFFF"; }

    // Besides checking families and banks, this registers each stub as a case of its body.
    // bodies() relies on those cases for its no-entries and out_of_range tests, so this must run
    // first.
    bool translations() const {
        for (auto& [name, body] : m.bodies)
            if (!m.families.count(body.family)) return fail(body.origin, "unknown family '" + shown(body.family) + "'");
        for (const TranslationRecord& t : m.translations) {
            if (t.entry.bank != FIXED && t.entry.bank >= m.prg_banks)
                return fail(t.origin, t.label + " names a bank the cartridge does not have");
            if (t.body.empty()) {
                if (!m.families.count(t.family)) return fail(t.origin, "unknown family '" + shown(t.family) + "'");
                continue;
            }
            if (!stub(t)) return false;
        }
        return true;
    }

    // An entry stub makes its address a case of its body, in the window of the body's bank: the
    // stubs of a body shared by several switchable banks have one address and index.
    bool stub(const TranslationRecord& t) const {
        auto body = m.bodies.find(t.body);
        if (body == m.bodies.end()) return fail(t.origin, t.label + " refers to the missing body " + shown(t.body));
        BodyRecord& b = body->second;
        // A stub and its body must both be fixed or both be banked. A banked stub may be of a bank
        // other than the body's, which is how several banks share one body.
        if ((b.bank == FIXED) != (t.entry.bank == FIXED))
            return fail(t.origin, t.label + " lies outside the window " + window(b) + " of " + t.body);
        auto existing = b.cases.find(t.index);
        // An index already held at the same address accepts a stub of a bank not yet seen there.
        // Example: func_9000_b1 and func_9000_b2, both with index 3, share that case, while a
        // second bank-1 stub at index 3 finds its bank already present and is reported as a
        // duplicate.
        if (existing != b.cases.end() && existing->second.addr == t.entry.addr &&
            b.case_banks[t.index].insert(t.entry.bank).second)
            return true;
        if (existing != b.cases.end()) {
            const Origin& first = b.case_origins[t.index];
            return fail(t.origin, "duplicate (body, index): " + t.body + " index " + std::to_string(t.index) +
                                      " (first at " + first.where() + ")");
        }
        // The case takes the body's bank, not the stub's; the stub's bank goes into case_banks.
        b.cases[t.index] = Loc{t.entry.addr, b.bank};
        b.case_origins[t.index] = t.origin;
        b.case_banks[t.index].insert(t.entry.bank);
        return true;
    }

    bool bodies() const {
        for (const auto& [name, body] : m.bodies) {
            // A body with neither body_case records nor stubs is refused.
            if (body.cases.empty()) return fail(body.origin, "body " + name + " has no entries");
            // out_of_range must be an index that the body actually has.
            if (!body.cases.count(body.out_of_range))
                return fail(body.origin, "out_of_range=" + std::to_string(body.out_of_range) + " is not an index of " + name);
            // Every case address must lie in the body's window, so a banked body takes only
            // $8000-$BFFF.
            for (const auto& [index, entry] : body.cases)
                if (!in_window(body, entry.addr))
                    return fail(body.case_origins.at(index), "address=" + loc_text(Loc{entry.addr, FIXED}) +
                                                                 " lies outside the window " + window(body) + " of " + name);
        }
        for (const auto& [name, body] : m.bodies)
            if (body.bank != FIXED && body.bank >= m.prg_banks)
                return fail(body.origin, name + " names a bank the cartridge does not have");
        return true;
    }

    bool parts() const {
        std::map<Loc, std::string> starts;  // the first part at each start, in label order
        for (const auto& [label, part] : m.parts) {
            const TranslationRecord* owner = m.find(part.owner);
            if (!owner) return fail(part.origin, part.label + " refers to the missing translation " + shown(part.owner));
            // Named after its owner's address, or after its own start where the game's code is told so.
            std::string named = "func_" + part.label.substr(5);
            if (owner->entry.bank != part.start.bank || (label_of(owner->entry) != named && label_of(part.start) != named))
                return fail(part.origin, part.label + " is not named after its owner " + part.owner + " or its start");
            if (!place(part.origin, part.start)) return false;
            if (part.start.bank == FIXED ? part.start.addr < 0xC000 : part.start.addr < 0x8000 || part.start.addr > 0xBFFF)
                return fail(part.origin, "start=" + loc_text(part.start) + " lies outside the owner's bank");
            auto [first, fresh] = starts.emplace(part.start, label);
            if (!fresh) return fail(part.origin, part.label + " starts where " + first->second + " starts");
        }
        // Each part_held record must name an existing part and, if it gives in=, a known scope.
        for (const PartHeldRecord& h : m.parts_held) {
            if (!m.parts.count(h.part)) return fail(h.origin, "part=" + shown(h.part) + " is not a part");
            if (!scope(h.origin, h.in)) return false;
        }
        return true;
    }

    // A call or case rule names what exists: the routine it calls (a translation, a part or
    // nothing: the target's translation) or writes in line, the body and its entry.
    bool rule(const Origin& o, const TransferRule& rule) const {
        if (rule.mode == CallMode::Inline && !m.find(rule.label))
            return fail(o, "label=" + shown(rule.label) + " is not a translation");
        // A direct rule without a label calls the target's own translation. A label, if given, may
        // also name a part.
        if (rule.mode == CallMode::Direct && !rule.label.empty() && !m.find(rule.label) && !m.parts.count(rule.label))
            return fail(o, "label=" + shown(rule.label) + " is not a translation or part");
        if (rule.mode == CallMode::Body) {
            auto body = m.bodies.find(rule.body);
            if (body == m.bodies.end()) return fail(o, "body=" + shown(rule.body) + " is not a body");
            if (!body->second.cases.count(rule.index))
                return fail(o, "index=" + std::to_string(rule.index) + " is not an entry of " + rule.body);
            if (!rule.label.empty() && !m.find(rule.label)) return fail(o, "label=" + shown(rule.label) + " is not a translation");
        }
        if (rule.bank != -2 && rule.bank >= m.prg_banks)
            return fail(o, "bank=" + std::to_string(rule.bank) + " names a bank the cartridge does not have");
        return true;
    }

    // A call named by a banked target: its bank names the translation meant, which the rule's
    // label, body or bank= must be of.
    bool target_bank(const CallOverride& c) const {
        // Only a banked target needs this test; calls by site and calls to fixed targets pass.
        if (!c.by_target || c.target.bank == FIXED) return true;
        // For a label that is neither a translation nor a part, bank_of answers the target's own
        // bank, so such a label passes here; rule() has already refused it.
        auto bank_of = [&](const std::string& label) {
            if (const TranslationRecord* t = m.find(label)) return t->entry.bank;
            auto part = m.parts.find(label);
            return part != m.parts.end() ? part->second.start.bank : c.target.bank;
        };
        std::string bank = "bank " + std::to_string(c.target.bank) + ", which target=" + loc_text(c.target) + " names";
        if (!c.rule.label.empty() && bank_of(c.rule.label) != c.target.bank)
            return fail(c.origin, "label=" + c.rule.label + " is not of " + bank);
        // at() cannot throw here, because calls() runs rule(), which refuses a missing body,
        // before target_bank().
        if (c.rule.mode == CallMode::Body && m.bodies.at(c.rule.body).bank != c.target.bank)
            return fail(c.origin, "body=" + c.rule.body + " is not of " + bank);
        if (c.rule.bank != -2 && c.rule.bank != c.target.bank)
            return fail(c.origin, "bank=" + std::to_string(c.rule.bank) + " is not " + bank);
        return true;
    }

    bool calls() const {
        // The tests run in order and stop at the first failure, which keeps rule() ahead of
        // target_bank().
        for (const CallOverride& c : m.calls)
            if (!scope(c.origin, c.in) || !place(c.origin, c.by_target ? c.target : c.site) || !rule(c.origin, c.rule) ||
                !target_bank(c))
                return false;
        for (const InlineRule& r : m.inlines) {
            if (!m.find(r.label)) return fail(r.origin, shown(r.label) + " is not a translation");
            if (!scope(r.origin, r.in)) return false;
        }
        return true;
    }

    bool table(const TableJumpRecord& table) const {
        if (!table.unit.empty() && !known_scope(table.unit))
            return fail(table.origin, "unit=" + shown(table.unit) + " is not a translation, body or part");
        if (table.unit.empty() && !place(table.origin, table.site)) return false;
        if (table.mapped_bank >= m.prg_banks)
            return fail(table.origin, "bank=" + std::to_string(table.mapped_bank) + " names a bank the cartridge does not have");
        for (const auto& [k, r] : table.overrides)
            if (!rule(table.override_origins.at(k), r)) return false;
        for (const ScopedCaseRule& scoped : table.scoped_overrides)
            if (!scope(scoped.origin, scoped.in) || !rule(scoped.origin, scoped.rule)) return false;
        return true;
    }

    bool tables() const {
        for (const auto& [site, t] : m.table_jumps)
            if (!table(t)) return false;
        for (const auto& [unit, t] : m.unit_table_jumps)
            if (!table(t)) return false;
        return true;
    }

    bool branches() const {
        for (const BranchOverride& b : m.branches) {
            if (!scope(b.origin, b.in) || !place(b.origin, b.site)) return false;
            if (!b.label.empty() && !m.find(b.label)) return fail(b.origin, "label=" + shown(b.label) + " is not a translation");
        }
        for (const StackReturnRecord& t : m.stack_returns)
            if (!scope(t.origin, t.in) || !place(t.origin, t.site)) return false;
        return true;
    }

    // One fact of a kind per place and scope: a second would never apply.
    template <typename List, typename SiteOf>
    bool once(const List& list, const char* kind, SiteOf site_of) const {
        // Keyed by place and scope, so one place may have one unscoped record and one record per
        // scope. Each key keeps the first origin for the message.
        std::map<std::pair<Loc, std::string>, const Origin*> seen;
        for (const auto& r : list) {
            auto [it, fresh] = seen.emplace(std::make_pair(site_of(r), r.in), &r.origin);
            if (!fresh)
                return fail(r.origin, std::string("a second ") + kind + " record at " + loc_text(site_of(r)) +
                                          (r.in.empty() ? "" : " in " + shown(r.in)) + " (first at " + it->second->where() + ")");
        }
        return true;
    }

    bool each_once() const {
        auto site = [](const auto& r) { return r.site; };
        // Calls by site and calls by target are checked apart, so a site record and a target
        // record at the same place do not clash.
        std::vector<CallOverride> at_sites, at_targets;
        for (const CallOverride& c : m.calls) (c.by_target ? at_targets : at_sites).push_back(c);
        return once(at_sites, "call", site) && once(at_targets, "call", [](const CallOverride& c) { return c.target; }) &&
               once(m.branches, "branch", site) && once(m.traces, "trace", site) && once(m.ends, "end", site) &&
               once(m.pins, "pin", site) && once(m.stack_returns, "stack_return", site) && hooks_once();
    }

    // A stack hook has no scope: one record a place.
    bool hooks_once() const {
        // A txs_hook has no in, so the key is the place alone.
        std::map<Loc, const Origin*> seen;
        for (const TxsHookRecord& h : m.txs_hooks) {
            auto [it, fresh] = seen.emplace(h.site, &h.origin);
            if (!fresh)
                return fail(h.origin, "a second txs_hook record at " + loc_text(h.site) + " (first at " +
                                          it->second->where() + ")");
        }
        return true;
    }

    bool site_facts() const {
        for (const TraceOverride& t : m.traces)
            if (!scope(t.origin, t.in) || !place(t.origin, t.site)) return false;
        for (const EndRecord& e : m.ends)
            if (!scope(e.origin, e.in) || !place(e.origin, e.site)) return false;
        for (const TxsHookRecord& h : m.txs_hooks)
            if (!place(h.origin, h.site)) return false;
        for (const PinRecord& p : m.pins)
            if (!scope(p.origin, p.in) || !place(p.origin, p.site)) return false;
        return true;
    }
};

}  // namespace

// Fails first when no rom record was read, because the bank tests need prg_banks. The checks then
// run in a fixed order and stop at the first failure. translations() must come before bodies(),
// because it adds the stub cases that bodies() tests.
bool check_manifest(Manifest& m, std::string* error) {
    if (m.prg_banks == 0) {
        *error = "the manifest has no 'rom' record";
        return false;
    }
    ManifestChecks checks{m, error};
    return checks.translations() && checks.bodies() && checks.parts() && checks.calls() && checks.tables() &&
           checks.branches() && checks.each_once() && checks.site_facts();
}

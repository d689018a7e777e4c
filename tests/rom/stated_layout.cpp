/*
 * Reads text files of stated bytes into a StatedLayout and lets a PRG image's chosen bytes be
 * altered. Each line gives a place, $XXXX in the fixed bank or $XXXX/bN in a switchable bank, and
 * then items separated by ';'. An item is either hex bytes (with FF*n repeats) or one 6502
 * instruction, assembled against opcode_table at the address where the item falls. LayoutReader
 * lays each byte under layout_place, recording the first line that stated it, whether it starts or
 * continues an instruction, and whether it is chosen. Errors pile up line by line instead of
 * stopping the read. Because load_layout feeds every file into one layout, value conflicts are
 * checked across files.
 */
#include "stated_layout.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "opcodes.h"

namespace fs = std::filesystem;

// A fixed-bank Loc and a bank-numbered Loc at $C000 or above land in the same last layout bank, so
// either spelling of a fixed-bank byte finds one entry.
LayoutPlace layout_place(const Loc& loc) {
    int bank = loc.bank == FIXED || loc.addr >= 0xC000 ? LAYOUT_BANKS - 1 : loc.bank;
    return LayoutPlace{bank, loc.addr & (LAYOUT_BANK_SIZE - 1)};
}

namespace {

std::string trim(const std::string& text) {
    // Stripping '\r' as well lets files with CRLF line ends parse; text of only blanks becomes
    // empty.
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// "$" and exactly `digits` upper-case hexadecimal digits.
bool hex_number(const std::string& text, size_t digits, unsigned& value) {
    // The length must match exactly, so "$0012" is refused where two digits are asked for, and
    // lower-case digits are refused too.
    if (text.size() != digits + 1 || text[0] != '$') return false;
    for (size_t i = 1; i < text.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) || std::islower(static_cast<unsigned char>(text[i])))
            return false;
    value = unsigned(std::stoul(text.substr(1), nullptr, 16));
    return true;
}

// The addressing mode an operand is written in, and its value.
bool operand_mode(const std::string& text, bool branch, Mode& mode, unsigned& value) {
    auto ends = [&](const char* tail) {
        size_t n = std::strlen(tail);
        return text.size() > n && text.compare(text.size() - n, n, tail) == 0;
    };
    value = 0;
    // No operand means implied, as for RTS or TAY.
    if (text.empty()) return mode = Mode::Implied, true;
    if (text == "A") return mode = Mode::Accumulator, true;
    if (text[0] == '#') return mode = Mode::Immediate, hex_number(text.substr(1), 2, value);
    if (text[0] == '(') {
        // The slice drops the '(' and the ",X)" tail, so "($41,X)" yields "$41" and must be a
        // two-digit zero-page address.
        if (ends(",X)")) return mode = Mode::IndirectX, hex_number(text.substr(1, text.size() - 4), 2, value);
        if (ends("),Y")) return mode = Mode::IndirectY, hex_number(text.substr(1, text.size() - 4), 2, value);
        if (ends(")")) return mode = Mode::Indirect, hex_number(text.substr(1, text.size() - 2), 4, value);
        return false;
    }
    std::string base = text;
    char index = 0;
    if (ends(",X") || ends(",Y")) {
        index = text.back();
        base = text.substr(0, text.size() - 2);
    }
    // Zero page is chosen by how many digits are written, not by the value: "$0012" assembles as
    // absolute.
    bool zero_page = base.size() == 3;
    if (!hex_number(base, zero_page ? 2 : 4, value)) return false;
    // A branch takes a four-digit target with no index; the signed offset is worked out later in
    // assemble_instruction.
    if (branch) return mode = Mode::Relative, !index && !zero_page;
    if (zero_page) mode = index == 'X' ? Mode::ZeroPageX : index == 'Y' ? Mode::ZeroPageY : Mode::ZeroPage;
    else mode = index == 'X' ? Mode::AbsoluteX : index == 'Y' ? Mode::AbsoluteY : Mode::Absolute;
    return true;
}

bool is_branch_mnemonic(const std::string& m) {
    for (const Opcode& op : opcode_table)
        if (m == op.mnemonic && op.mode == Mode::Relative) return true;
    return false;
}

// "A9", "FF*43": a byte, or a byte repeated.
bool byte_token(const std::string& token, std::vector<uint8_t>& out) {
    // Both leading characters must be upper-case hex digits.
    if (token.size() < 2 || !std::isxdigit(static_cast<unsigned char>(token[0])) ||
        !std::isxdigit(static_cast<unsigned char>(token[1])) || std::islower(static_cast<unsigned char>(token[0])) ||
        std::islower(static_cast<unsigned char>(token[1])))
        return false;
    uint8_t value = uint8_t(std::stoul(token.substr(0, 2), nullptr, 16));
    if (token.size() == 2) {
        out.push_back(value);
        return true;
    }
    // A repeat needs '*' and one to five decimal digits. "FF*43" gives 43 bytes of $FF, and "FF*0"
    // gives none.
    if (token[2] != '*' || token.size() == 3 || token.find_first_not_of("0123456789", 3) != std::string::npos ||
        token.size() > 8)
        return false;
    out.insert(out.end(), size_t(std::stoul(token.substr(3))), value);
    return true;
}

// A comment starts at a '#' that is not an immediate operand's ("#$12").
size_t comment_start(const std::string& line) {
    // "LDA #$12 # note" skips the '#' before '$' and starts the comment at the second '#'. A '#'
    // at the end of the line also starts one.
    for (size_t at = line.find('#'); at != std::string::npos; at = line.find('#', at + 1))
        if (at + 1 == line.size() || line[at + 1] != '$') return at;
    return std::string::npos;
}

class LayoutReader {
public:
    LayoutReader(const std::string& file, StatedLayout& layout) : file_(file), layout_(layout) {}

    void line(const std::string& raw, int number) {
        where_ = file_ + ":" + std::to_string(number);
        // The comment is cut off before trimming, so a line holding only a comment is skipped.
        std::string text = trim(raw.substr(0, comment_start(raw)));
        if (text.empty()) return;
        size_t space = text.find_first_of(" \t");
        Loc at;
        if (!place(text.substr(0, space), at)) return;
        if (space == std::string::npos) return fail("a place without bytes or instructions");
        std::stringstream items(text.substr(space));
        uint32_t addr = at.addr;
        // Fixed-bank items may run up to $FFFF; switchable-bank items may run only up to $BFFF.
        uint32_t window_end = at.bank == FIXED ? 0x10000 : 0xC000;
        // Items are laid back to back: addr moves past each item's bytes, so a later branch is
        // assembled at its true address.
        for (std::string item; std::getline(items, item, ';');) {
            item = trim(item);
            if (item.empty()) return fail("an empty item between ';'");
            std::vector<uint8_t> bytes;
            bool instruction = false;
            bool chosen = chosen_mark(item);
            if (chosen && item.empty()) return fail("'chosen' without the bytes or instruction it marks");
            // item_bytes has already recorded its error; the rest of the line is dropped.
            if (!item_bytes(item, uint16_t(addr), bytes, instruction)) return;
            // For example, "$FFFE FF*3" would reach $10001 and is refused.
            if (addr + bytes.size() > window_end)
                return fail("'" + item + "' at " + loc_text(Loc{uint16_t(addr), at.bank}) + " runs past the end of its bank");
            for (size_t i = 0; i < bytes.size(); ++i)
                lay(Loc{uint16_t(addr + i), at.bank}, bytes[i], instruction && i == 0, instruction && i > 0, chosen);
            addr += uint32_t(bytes.size());
        }
    }

    const std::vector<std::string>& errors() const { return errors_; }

private:
    void fail(const std::string& message) { errors_.push_back(where_ + ": " + message); }

    // "$XXXX" in the fixed bank ($C000-$FFFF), "$XXXX/bN" in bank N ($8000-$BFFF).
    bool place(const std::string& text, Loc& out) {
        size_t slash = text.find('/');
        unsigned addr = 0;
        // The comma expression records the error and still returns false. place and item_bytes use
        // this same pattern.
        if (!hex_number(text.substr(0, slash), 4, addr)) return fail("'" + text + "' is not a place like $C0DE or $8123/b4"), false;
        out.addr = uint16_t(addr);
        if (slash == std::string::npos) {
            out.bank = FIXED;
            // A place without a bank must lie in $C000-$FFFF.
            if (addr < 0xC000) return fail(text + " needs its bank, as " + text + "/bN"), false;
            return true;
        }
        std::string bank = text.substr(slash + 1);
        if (bank.size() != 2 || bank[0] != 'b' || bank[1] < '0' || bank[1] > '7')
            return fail("'" + text + "' has no bank b0-b7 after the '/'"), false;
        out.bank = bank[1] - '0';
        if (addr < 0x8000 || addr > 0xBFFF) return fail(text + " lies outside $8000-$BFFF"), false;
        return true;
    }

    // "chosen 00 04 08": the item's bytes are chosen, not stated; the word is taken off the item.
    static bool chosen_mark(std::string& item) {
        static const std::string word = "chosen";
        if (item.compare(0, word.size(), word) != 0) return false;
        // The word must stand alone: "chosen" followed by anything but a blank is not a mark. The
        // item left over may be empty, which line rejects.
        if (item.size() > word.size() && item[word.size()] != ' ' && item[word.size()] != '\t') return false;
        item = trim(item.substr(word.size()));
        return true;
    }

    bool item_bytes(const std::string& item, uint16_t addr, std::vector<uint8_t>& bytes, bool& instruction) {
        std::stringstream tokens(item);
        std::string first;
        tokens >> first;
        // The first token decides the item's kind. Mnemonics such as ADC, DEC or BEQ begin with
        // two hex digits, but their third character is not '*', so they fall through to the
        // assembler.
        if (byte_token(first, bytes)) {
            for (std::string token; tokens >> token;)
                if (!byte_token(token, bytes)) return fail("'" + token + "' is not a byte like A9 or FF*12"), false;
            return true;
        }
        std::string error;
        instruction = true;
        if (!assemble_instruction(item, addr, bytes, &error)) return fail(error), false;
        return true;
    }

    void lay(const Loc& loc, uint8_t value, bool starts, bool operand, bool chosen) {
        StatedByte& b = layout_.bytes[layout_place(loc)];
        // A byte that any line states is stated, whatever other lines say of it.
        b.chosen = b.origin.empty() ? chosen : b.chosen && chosen;
        // A different value is an error, and the first line's value and origin are kept.
        if (!b.origin.empty() && b.value != value) {
            char text[160];
            std::snprintf(text, sizeof text, "%s is $%02X here, but $%02X at %s", loc_text(loc).c_str(), value, b.value,
                          b.origin.c_str());
            return fail(text);
        }
        if (b.origin.empty()) b.origin = where_;
        b.value = value;
        // The instruction marks are ORed, so one line's instruction view of a byte survives
        // another line's raw bytes.
        b.starts_instruction = b.starts_instruction || starts;
        b.operand = b.operand || operand;
    }

    std::string file_;
    std::string where_;
    StatedLayout& layout_;
    std::vector<std::string> errors_;
};

}  // namespace

bool assemble_instruction(const std::string& text, uint16_t addr, std::vector<uint8_t>& out, std::string* error) {
    std::stringstream words(text);
    std::string mnemonic, operand, rest;
    // A third word makes the text invalid.
    words >> mnemonic >> operand >> rest;
    Mode mode;
    unsigned value = 0;
    bool branch = is_branch_mnemonic(mnemonic);
    if (!rest.empty() || !operand_mode(operand, branch, mode, value)) {
        *error = "'" + text + "' is not an instruction like LDA $0300,X";
        return false;
    }
    // The opcode is picked by mnemonic and addressing mode. When several opcodes match, exactly
    // one of them must be documented.
    int found = -1, documented = -1, candidates = 0, documented_candidates = 0;
    for (int op = 0; op < 256; ++op) {
        if (mnemonic != opcode_table[op].mnemonic || opcode_table[op].mode != mode) continue;
        found = op;
        ++candidates;
        if (opcode_table[op].documented) documented = op, ++documented_candidates;
    }
    if (candidates == 0) {
        *error = "'" + text + "': no opcode is " + mnemonic + " in that addressing mode";
        return false;
    }
    // Two or more matches with no single documented one cannot be settled, so the bytes must be
    // written out.
    if (candidates > 1 && documented_candidates != 1) {
        *error = "'" + text + "' has " + std::to_string(candidates) + " opcodes: write its bytes";
        return false;
    }
    uint8_t opcode = uint8_t(candidates == 1 ? found : documented);
    out.push_back(opcode);
    if (mode == Mode::Relative) {
        // The offset counts from the byte after the two-byte branch. BEQ $EE10 at $EDF8 gives
        // $EE10 - $EDFA = $16, so the bytes are F0 16.
        int offset = int(value) - (int(addr) + 2);
        if (offset < -128 || offset > 127) {
            char at[8];
            std::snprintf(at, sizeof at, "$%04X", addr);
            *error = "'" + text + "' at " + at + ": the target lies out of a branch's reach";
            return false;
        }
        out.push_back(uint8_t(offset));
        return true;
    }
    int length = mode_length(mode);
    // Operands are stored low byte first, with the length taken from the mode.
    if (length >= 2) out.push_back(uint8_t(value & 0xFF));
    if (length == 3) out.push_back(uint8_t(value >> 8));
    return true;
}

std::vector<uint8_t> change_bytes(const std::vector<uint8_t>& prg, const std::vector<uint32_t>& offsets, ChosenChange how) {
    std::vector<uint8_t> changed = prg;
    for (uint32_t at : offsets) {
        // Offsets past the image's end are skipped.
        if (at >= changed.size()) continue;
        // plus_13 wraps modulo 256 ($F0 becomes $03); the other change flips every bit ($F0
        // becomes $0F).
        changed[at] = how == ChosenChange::plus_13 ? uint8_t(changed[at] + 0x13) : uint8_t(changed[at] ^ 0xFF);
    }
    return changed;
}

std::map<std::string, std::vector<uint32_t>> chosen_bytes_by_line(const StatedLayout& layout) {
    std::map<std::string, std::vector<uint32_t>> by_line;
    for (const auto& [place, b] : layout.bytes)
        if (b.chosen) by_line[b.origin].push_back(uint32_t(place.bank) * LAYOUT_BANK_SIZE + uint32_t(place.offset));
    return by_line;
}

// Every chosen byte of the layout is changed in one pass.
std::vector<uint8_t> change_chosen_bytes(const std::vector<uint8_t>& prg, const StatedLayout& layout, ChosenChange how) {
    std::vector<uint32_t> chosen;
    for (const auto& [line, offsets] : chosen_bytes_by_line(layout)) chosen.insert(chosen.end(), offsets.begin(), offsets.end());
    return change_bytes(prg, chosen, how);
}

bool parse_layout(const std::string& text, const std::string& file, StatedLayout& layout, std::string* error) {
    LayoutReader reader(file, layout);
    std::istringstream lines(text);
    std::string raw;
    // Every line is read even after errors, so one call reports all of a text's faults.
    for (int number = 1; std::getline(lines, raw); ++number) reader.line(raw, number);
    // New errors are appended after any text already in *error, one per line. The result is false
    // when this text has errors.
    for (const std::string& e : reader.errors()) *error += (error->empty() ? "" : "\n") + e;
    return reader.errors().empty();
}

bool load_layout(const std::string& dir, StatedLayout& layout, std::string* error) {
    std::vector<fs::path> files;
    std::error_code ec;
    // Only .txt files are read, and a failing directory iteration ends the loop with ec set.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".txt") files.push_back(it->path());
    if (ec) {
        *error = dir + ": " + ec.message();
        return false;
    }
    // Sorting fixes the read order, which decides which file's line becomes a byte's origin and
    // the order of errors.
    std::sort(files.begin(), files.end());
    bool ok = true;
    for (const fs::path& path : files) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        // An unreadable file is reported and the others are still read, but the result stays
        // false.
        if (!in) {
            *error += (error->empty() ? "" : "\n") + path.string() + ": cannot be read";
            ok = false;
            continue;
        }
        ok = parse_layout(text.str(), path.filename().string(), layout, error) && ok;
    }
    return ok;
}

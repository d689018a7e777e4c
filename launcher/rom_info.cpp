// ROM inspection and the game database: the iNES header and CRC-32 of the ROM the launcher
// hands back, and the titles and regions that gamedb.json gives for known digests.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "battery.h"
#include "crc32.h"
#include "nes_launcher.h"
#include "safe_file.h"
#include "startup.h"

namespace nes_launcher {

std::vector<GameDbEntry> game_db;

std::vector<uint8_t> read_file_bytes(const std::string& path) {
    // Only regular files of at most an iNES image's size: a directory, a device or a pipe could
    // block or never end, and nothing the launcher reads is larger.
    std::vector<uint8_t> bytes;
    if (!file_read_all(path.c_str(), bytes, ROM_FILE_MAX_BYTES)) bytes.clear();
    return bytes;
}

std::string find_json_string(const std::string& text, size_t& pos, const std::string& key) {
    std::string needle = "\"" + key + "\"";
    size_t k = text.find(needle, pos);
    if (k == std::string::npos) return {};
    size_t colon = text.find(':', k + needle.size());
    if (colon == std::string::npos) return {};
    size_t q1 = text.find('"', colon + 1);
    if (q1 == std::string::npos) return {};
    size_t q2 = text.find('"', q1 + 1);
    if (q2 == std::string::npos) return {};
    pos = q2 + 1;
    return text.substr(q1 + 1, q2 - q1 - 1);
}

namespace {

// Where the key stands as a key (quoted and followed by a colon) at or after pos and before
// limit; npos when it does not. A value that reads like the key is passed over. The limit keeps
// a look-up inside one entry from scanning the rest of the file.
size_t find_key(const std::string& text, size_t pos, const std::string& key, size_t limit = std::string::npos) {
    std::string needle = "\"" + key + "\"";
    std::string_view within(text.data(), std::min(limit, text.size()));
    for (size_t k = within.find(needle, pos); k != std::string::npos; k = within.find(needle, k + 1)) {
        size_t after = text.find_first_not_of(" \t\r\n", k + needle.size());
        if (after != std::string::npos && text[after] == ':') return k;
    }
    return std::string::npos;
}

const char* const no_digest = "no \"crc\" value";

// Standard error names each entry that is passed over, by its name and the line where it starts,
// and says what is wrong with it (no_digest, or what the value holds). Past the first
// passed_over_named, only their number is said at the end, so that a file of broken entries
// does not flood the terminal.
class PassedOver {
public:
    static constexpr int passed_over_named = 20;

    PassedOver(const std::string& path, const std::string& text) : path_(path), text_(text) {}

    void Report(size_t at, const std::string& name, const std::string& problem = no_digest) {
        if (++count_ > passed_over_named) return;
        std::string entry = name.empty() ? "an entry without a name" : "the entry \"" + name + "\"";
        std::fprintf(stderr, "launcher: %s:%d: %s has %s; it is passed over\n", path_.c_str(), LineOf(at), entry.c_str(),
                     problem.c_str());
    }

    void Finish() const {
        if (count_ > passed_over_named)
            std::fprintf(stderr, "launcher: %s: %d more entries are passed over\n", path_.c_str(), count_ - passed_over_named);
    }

private:
    // Lines are counted on from the place last asked for, as entries are reported in the order
    // of the file: counting from the start each time would take time of the square of its size.
    int LineOf(size_t at) {
        if (at < counted_to_) counted_to_ = 0, line_ = 1;
        line_ += int(std::count(text_.begin() + std::ptrdiff_t(counted_to_), text_.begin() + std::ptrdiff_t(at), '\n'));
        counted_to_ = at;
        return line_;
    }

    const std::string& path_;
    const std::string& text_;
    size_t counted_to_ = 0;
    int line_ = 1;
    int count_ = 0;
};

// Whether the value of the key that entry_text starts with is written in double quotes.
bool value_is_quoted(const std::string& entry_text) {
    size_t colon = entry_text.find(':');
    size_t value = colon == std::string::npos ? colon : entry_text.find_first_not_of(" \t\r\n", colon + 1);
    return value != std::string::npos && entry_text[value] == '"';
}

// The digest a "crc" value writes: hexadecimal digits after optional white space, a sign and
// "0x", kept to their low 32 bits, with nothing but white space after them. False for a value
// without digits or with anything else after them, which no ROM could be found under.
bool read_digest(const std::string& value, uint32_t& digest) {
    const char* start = value.c_str();
    char* end = nullptr;
    unsigned long number = std::strtoul(start, &end, 16);
    if (end == start) return false;
    for (const char* rest = end; *rest; ++rest)
        if (!std::isspace(static_cast<unsigned char>(*rest))) return false;
    digest = uint32_t(number);
    return true;
}

// The entries in text[start, end) that have a name but no "crc" key before it: each is passed
// over with a message.
void report_names_without_digest(PassedOver& passed_over, const std::string& text, size_t start, size_t end) {
    for (size_t k = find_key(text, start, "name", end); k != std::string::npos; k = find_key(text, k + 1, "name", end)) {
        size_t pos = k;
        passed_over.Report(k, find_json_string(text, pos, "name"));
    }
}

}  // namespace

void load_game_db(const std::string& base_path) {
    game_db.clear();
    std::string path = base_path + "/gamedb.json";
    // A missing database is no fault; one that is there but cannot be read is named, since the
    // titles it would have given are then missing for a reason the user can mend.
    std::vector<uint8_t> bytes;
    FileCheck check;
    if (!file_read_all(path.c_str(), bytes, ROM_FILE_MAX_BYTES, &check)) {
        if (!check.missing())
            std::fprintf(stderr, "launcher: %s: %s; no game is named from it\n", path.c_str(), check.reason().c_str());
        return;
    }
    std::string text(bytes.begin(), bytes.end());
    PassedOver passed_over(path, text);
    // Each entry runs from its "crc" key to the next one, and its name and region are looked
    // for there only, before a second name (which starts an entry without a digest): an entry
    // that lacks one takes nothing from the next, and one without a digest is passed over
    // with a message while the rest are read.
    size_t first = find_key(text, 0, "crc");
    report_names_without_digest(passed_over, text, 0, first);
    for (size_t start = first; start != std::string::npos;) {
        size_t end = find_key(text, start + 1, "crc");
        size_t own_name = find_key(text, start, "name", end);
        size_t second_name = own_name == std::string::npos ? own_name : find_key(text, own_name + 1, "name", end);
        size_t entry_end = std::min(end, second_name);
        std::string entry_text = text.substr(start, entry_end == std::string::npos ? std::string::npos : entry_end - start);
        // The digest comes first; its name and region are read after it when it is a string, and
        // from the entry's start when it is not (the name then serves the message).
        size_t pos = 0;
        std::string problem;
        GameDbEntry entry;
        if (!value_is_quoted(entry_text)) {
            problem = "a \"crc\" value that is not in double quotes";
        } else {
            std::string crc_text = find_json_string(entry_text, pos, "crc");
            if (crc_text.empty()) problem = no_digest;
            else if (!read_digest(crc_text, entry.crc))
                problem = "the \"crc\" value \"" + crc_text + "\", which is not a hexadecimal number";
        }
        entry.name = find_json_string(entry_text, pos, "name");
        entry.region = find_json_string(entry_text, pos, "region");
        if (!problem.empty()) passed_over.Report(start, entry.name, problem);
        else game_db.push_back(std::move(entry));
        if (second_name != std::string::npos) report_names_without_digest(passed_over, text, second_name, end);
        start = end;
    }
    passed_over.Finish();
}

std::string file_name_of(const std::string& path) {
    size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string size_text(int64_t bytes) {
    char text[48];
    if (bytes < 1024) std::snprintf(text, sizeof text, "%ld B", long(bytes));
    else if (bytes < 1048576) std::snprintf(text, sizeof text, "%ld KB", long(bytes / 1024));
    else std::snprintf(text, sizeof text, "%.2f MB", double(bytes) / 1048576.0);
    return text;
}

namespace {

const char* mapper_name(int mapper) {
    switch (mapper) {
        case 0: return "NROM";
        case 1: return "MMC1";
        case 2: return "UxROM";
        case 3: return "CNROM";
        case 4: return "MMC3";
        case 5: return "MMC5";
        case 7: return "AxROM";
        case 9: return "MMC2";
        case 10: return "MMC4";
        case 11: return "Color Dreams";
        case 66: return "GxROM";
        case 69: return "FME-7";
        default: return nullptr;
    }
}

}  // namespace

namespace {

// A sentence for the dashboard on why a file could not be read.
std::string read_problem(const FileCheck& check) {
    if (check.missing()) return "The file does not exist.";
    switch (check.error) {
        case FILE_OPEN_NOT_REGULAR: return "It is not a regular file.";
        case FILE_OPEN_TOO_LARGE: return "The file is too large for an iNES ROM.";
        default: return "The file cannot be read: " + check.reason() + ".";
    }
}

}  // namespace

void inspect_rom(LauncherView& view, const GameInfo& game, const std::string& path) {
    view.rom_loaded = false;
    view.crc_match = false;
    view.rom_problem.clear();
    if (path.empty()) {
        view.rom_file = "(none)";
        return;
    }
    std::vector<uint8_t> bytes;
    FileCheck check;
    bool read = file_read_all(path.c_str(), bytes, ROM_FILE_MAX_BYTES, &check) != 0;
    if (!read || bytes.size() < 16 || bytes[0] != 'N' || bytes[1] != 'E' || bytes[2] != 'S' || bytes[3] != 0x1A) {
        view.rom_file = file_name_of(path) + " (not an iNES ROM)";
        view.rom_problem = read ? "The file is not an iNES ROM." : read_problem(check);
        return;
    }
    int prg = bytes[4], chr = bytes[5], flags6 = bytes[6], flags7 = bytes[7];
    view.uses_sram = (flags6 & 0x02) != 0 || game.force_sram;
    int mapper = (flags7 & 0xF0) | (flags6 >> 4);
    uint32_t crc = crc32(bytes.data() + 16, bytes.size() - 16);
    view.rom_file = file_name_of(path);
    const GameDbEntry* entry = nullptr;
    for (const GameDbEntry& e : game_db)
        if (e.crc == crc) {
            entry = &e;
            break;
        }
    if (entry) {
        view.rom_title = entry->name.empty() ? view.rom_file : entry->name;
        if (!entry->region.empty()) view.game_region = entry->region;
    } else {
        view.rom_title = view.rom_file;
        view.game_region = game.region ? game.region : "";
    }
    view.rom_size = size_text(int64_t(bytes.size()));
    char text[64];
    if (game.mapper_text && game.mapper_text[0]) {
        view.rom_mapper = game.mapper_text;
    } else {
        if (const char* name = mapper_name(mapper)) std::snprintf(text, sizeof text, "Mapper %d (%s)", mapper, name);
        else std::snprintf(text, sizeof text, "Mapper %d", mapper);
        view.rom_mapper = text;
    }
    std::snprintf(text, sizeof text, "%d KB", prg * 16);
    view.rom_prg = text;
    if (chr == 0) {
        view.rom_chr = "CHR RAM";
    } else {
        std::snprintf(text, sizeof text, "%d KB", chr * 8);
        view.rom_chr = text;
    }
    std::snprintf(text, sizeof text, "0x%08X", crc);
    view.rom_crc = text;
    view.crc_known = game.crc_known;
    view.crc_match = game.crc_known && crc == game.expected_crc;
    view.rom_loaded = true;
}

// ---- Battery save and password --------------------------------------------------------------------

void refresh_save_info(LauncherView& view) {
    if (!view.uses_sram) {
        view.save_file = "(none)";
        view.save_size = "0 KB";
        return;
    }
    std::string path = sram_path();
    view.save_file = path.empty() ? "(none)" : file_name_of(path);
    view.save_size = sram_exists() ? size_text(sram_file_size()) : "0 KB";
}

void refresh_password(LauncherView& view) {
    if (!view.has_password_save) return;
    if (view.password_path.empty()) {
        view.password_value = "(none)";
        return;
    }
    std::vector<uint8_t> bytes = read_file_bytes(view.password_path);
    std::string line;
    for (uint8_t b : bytes) {
        if (b == '\n' || b == '\r') break;
        line += char(b);
    }
    size_t start = line.find_first_not_of(" \t");
    size_t end = line.find_last_not_of(" \t");
    line = start == std::string::npos ? std::string() : line.substr(start, end - start + 1);
    line = std::string(line.c_str());  // ends at a NUL byte inside
    view.password_value = line.empty() ? "(none)" : line;
}

}  // namespace nes_launcher

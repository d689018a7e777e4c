#include "settings.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "safe_file.h"
#include "startup.h"
#include "text.h"

RuntimeSettings runtime_settings = {3, 0, 1, 0, 0, 0, 100, 1, 2, 30, 30, 0};

static char config_path_buffer[1024];

void default_settings(RuntimeSettings* settings) {
    if (!settings) return;
    *settings = RuntimeSettings{3, 0, 1, 0, 0, 0, 100, 1, 2, 30, 30, 0};
}

// ---- Paths ----------------------------------------------------------------------------------

// exe_dir_path is at most 259 characters, so both names always fit their buffers; an unknown
// directory (empty) gives no path at all rather than a file in the working directory.
const char* config_path() {
    if (!exe_dir_path[0]) {
        config_path_buffer[0] = '\0';
    } else {
        std::snprintf(config_path_buffer, sizeof config_path_buffer, "%sconfig.ini", exe_dir_path);
    }
    return config_path_buffer;
}

void rom_cfg_path(char out[ROM_PATH_SIZE]) {
    if (!exe_dir_path[0]) {
        out[0] = '\0';
    } else {
        std::snprintf(out, ROM_PATH_SIZE, "%srom.cfg", exe_dir_path);
    }
}

// ---- config.ini ------------------------------------------------------------------------------


static int32_t clamp(int32_t value, int32_t low, int32_t high) {
    return value < low ? low : value > high ? high : value;
}

struct SettingKey {
    const char* name;
    int32_t RuntimeSettings::*field;
    int32_t low, high;
    bool flag;  // any non-zero number is 1
};

static const SettingKey setting_keys[12] = {
    {"WindowScale", &RuntimeSettings::window_scale, 1, 8, false},
    {"Fullscreen", &RuntimeSettings::fullscreen, 0, 1, true},
    {"IntegerScale", &RuntimeSettings::integer_scale, 0, 1, true},
    {"LinearFilter", &RuntimeSettings::linear_filter, 0, 1, true},
    {"Renderer", &RuntimeSettings::renderer, 0, 1, false},
    {"Widescreen", &RuntimeSettings::widescreen, 0, 1, true},
    {"Volume", &RuntimeSettings::volume, 0, 100, false},
    {"Player1Source", &RuntimeSettings::player1_source, 0, 2, false},
    {"Player2Source", &RuntimeSettings::player2_source, 0, 2, false},
    {"Player1Deadzone", &RuntimeSettings::player1_deadzone, 0, 100, false},
    {"Player2Deadzone", &RuntimeSettings::player2_deadzone, 0, 100, false},
    {"SkipLauncher", &RuntimeSettings::skip_launcher, 0, 1, true},
};

// A value's leading decimal number, 0 when it has none. A number that no 32-bit setting can
// hold is no value at all: cut to 32 bits it would read as another number (-4294967295 as 1).
static bool setting_number(const char* text, int32_t* out) {
    errno = 0;
    long long value = std::strtoll(text, nullptr, 10);
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return false;
    *out = int32_t(value);
    return true;
}

// One piece of a line: "Key = value", a comment, a section header or anything else.
static void apply_config_line(char* piece, int line_number, const char* path) {
    char* line = trim(piece);
    if (!line[0] || line[0] == '#' || line[0] == ';' || line[0] == '[') return;
    char* equals = std::strchr(line, '=');
    if (!equals) return;
    *equals = '\0';
    const char* key = trim(line);
    const char* value_text = trim(equals + 1);
    for (const SettingKey& k : setting_keys) {
        if (std::strcmp(key, k.name) != 0) continue;
        int32_t value;
        if (!setting_number(value_text, &value)) {
            std::fprintf(stderr, "[Config] Line %d of %s: %s = %s is out of range; ignored\n", line_number,
                         path, key, value_text);
            return;
        }
        runtime_settings.*k.field = k.flag ? (value != 0 ? 1 : 0) : clamp(value, k.low, k.high);
        return;
    }
}

// A config.ini whose read was given up holds settings that the defaults must not replace.
static std::string config_unanswered;

void config_load(const char* path) {
    default_settings(&runtime_settings);
    config_unanswered.clear();
    if (!path || !path[0]) return;
    FileCheck check;
    std::vector<uint8_t> bytes;
    if (!file_read_all(path, bytes, SETTINGS_FILE_MAX_BYTES, &check)) {
        if (check.error == FILE_OPEN_NO_ANSWER) config_unanswered = path;
        // A missing or unreadable file gives the defaults silently; something that is no
        // settings file at all is worth a word.
        if (check.error != FILE_OPEN_SYSTEM)
            std::fprintf(stderr, "[Config] %s is %s; the default settings are used\n", path,
                         check.reason().c_str());
        return;
    }
    TextLines lines(bytes.data(), bytes.size());
    std::string line;
    for (int line_number = 1; lines.next(line); ++line_number) {
        // An over-long line is one line, skipped whole: its tail is never read as a setting.
        if (line.size() > TEXT_LINE_MAX) {
            std::fprintf(stderr, "[Config] Line %d of %s is longer than %zu characters; skipped\n",
                         line_number, path, TEXT_LINE_MAX);
            continue;
        }
        // A byte-order mark that an editor put before the first key is not part of the key.
        if (line_number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        apply_config_line(line.data(), line_number, path);
    }
}

void config_save(const char* path) {
    if (!path || !path[0]) {
        std::fprintf(stderr, "[Config] Cannot write config.ini: the program's directory is unknown\n");
        return;
    }
    if (!config_unanswered.empty() && config_unanswered == path) {
        std::fprintf(stderr, "[Config] %s did not answer when it was read; it is not replaced\n", path);
        return;
    }
    const RuntimeSettings& s = runtime_settings;
    char text[1024];
    int length = std::snprintf(
        text, sizeof text,
        "# Corvatine settings \xE2\x80\x94 edited by the launcher's Settings view.\n"
        "[Display]\n"
        "WindowScale = %d\nFullscreen = %d\nIntegerScale = %d\nLinearFilter = %d\nRenderer = %d\n"
        "Widescreen = %d\n"
        "[Audio]\n"
        "Volume = %d\n"
        "[Input]\n"
        "Player1Source = %d\nPlayer2Source = %d\nPlayer1Deadzone = %d\nPlayer2Deadzone = %d\n"
        "[Launcher]\n"
        "SkipLauncher = %d\n",
        s.window_scale, s.fullscreen, s.integer_scale, s.linear_filter, s.renderer, s.widescreen,
        s.volume, s.player1_source, s.player2_source, s.player1_deadzone, s.player2_deadzone,
        s.skip_launcher);
    FileWriteStatus status = file_write_replace(path, reinterpret_cast<const uint8_t*>(text), size_t(length), CONFIG_FILE);
    if (!status.ok()) std::fprintf(stderr, "[Config] Cannot write %s (%s)\n", path, status.reason().c_str());
}

// ---- rom.cfg ---------------------------------------------------------------------------------

void rom_cfg_load(char out[ROM_PATH_SIZE]) {
    out[0] = '\0';
    char path[ROM_PATH_SIZE];
    rom_cfg_path(path);
    if (!path[0]) return;
    // rom.cfg problems are silent: without a usable file the ROM search goes on to the choosers.
    // Like config.ini it is a small file; a larger one is not read at all.
    // Only the first line, and of it no more than a path and a carriage return can take, and
    // one character more to tell a longer line by, then its line end: the rest of the file is
    // never read.
    char line[ROM_PATH_SIZE + 1];
    std::vector<uint8_t> bytes;
    if (!file_read_start(path, bytes, sizeof line + 1, SETTINGS_FILE_MAX_BYTES)) return;
    size_t length = 0;
    while (length < bytes.size() && bytes[length] != '\n' && length < sizeof line) {
        line[length] = char(bytes[length]);
        ++length;
    }
    // The line ends within what was read: at its line end, or at the end of the file.
    const bool whole_line = length == bytes.size() || bytes[length] == '\n';
    // Blanks after the path are never part of it: an editor or a shell's echo leaves them.
    while (length > 0 && std::isspace((unsigned char)line[length - 1])) --length;
    if (!whole_line || length > ROM_PATH_SIZE - 1) {
        std::fprintf(stderr, "[Config] %s holds a path longer than %d characters; ignored\n", path,
                     ROM_PATH_SIZE - 1);
        return;
    }
    std::memcpy(out, line, length);
    out[length] = '\0';
}

void rom_cfg_save() {
    char path[ROM_PATH_SIZE];
    rom_cfg_path(path);
    if (!path[0]) return;
    std::string text = std::string(rom_path) + "\n";
    FileWriteStatus status = file_write_replace(path, reinterpret_cast<const uint8_t*>(text.data()), text.size(), ROM_CFG_FILE);
    if (!status.ok()) std::fprintf(stderr, "[Config] Cannot write %s (%s)\n", path, status.reason().c_str());
}

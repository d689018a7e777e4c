#include "script.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bus.h"
#include "crc32.h"
#include "cycles.h"
#include "host_frame.h"
#include "machine.h"
#include "safe_file.h"
#include "savestate.h"
#include "text.h"

// The bound on a script's memory (see script.h) counts on this size.
static_assert(sizeof(ScriptCommand) == 20);
std::vector<ScriptCommand> script_commands;
std::string script_texts(1, '\0');

const char* script_command_text(const ScriptCommand& command) { return script_texts.c_str() + command.text; }

// The interpreter starts without a script.
static ScriptState script_start_state() {
    ScriptState s{};
    s.exit_code = -1;
    s.screenshot_counter = 1;
    return s;
}
ScriptState script_state = script_start_state();

const char* const script_button_names[8] = {"A", "B", "SELECT", "START", "UP", "DOWN", "LEFT", "RIGHT"};

constexpr uint64_t WAIT_RAM8_TIMEOUT_FRAMES = 1800;  // 30 seconds

// Gives the memory of the commands and their texts back, and leaves the empty text at 0.
static void forget_commands() {
    std::vector<ScriptCommand>().swap(script_commands);
    std::string(1, '\0').swap(script_texts);
}

void script_reset() {
    forget_commands();
    script_state = script_start_state();
}

// ---- Loading ------------------------------------------------------------------------------

static uint8_t button_bit(const char* name) {
    char upper[TEXT_LINE_MAX + 1];
    std::snprintf(upper, sizeof upper, "%s", name);
    upper_case(upper);
    for (int b = 0; b < 8; ++b)
        if (std::strcmp(upper, script_button_names[b]) == 0) return uint8_t(0x80 >> b);
    std::fprintf(stderr, "[Script] Unknown button: %s\n", upper);
    return 0;  // kept as a command that presses nothing
}

static uint32_t hex_number(const char* text) { return uint32_t(std::strtoul(text, nullptr, 16)); }

// A decimal argument: its leading number, 0 when there is none.
static long long decimal_number(const char* text) { return std::strtoll(text, nullptr, 10); }

enum LineResult { LINE_COMMAND, LINE_UNKNOWN, LINE_REFUSED };

// A recording's check: the comment text (after its "#", trimmed) is the label followed by
// exactly eight hexadecimal digits.
static bool crc_comment(const char* comment, const char* label, uint32_t* crc) {
    size_t length = std::strlen(label);
    if (std::strncmp(comment, label, length) != 0) return false;
    const char* digits = comment + length;
    if (std::strlen(digits) != 8 || std::strspn(digits, "0123456789abcdefABCDEF") != 8) return false;
    *crc = uint32_t(std::strtoul(digits, nullptr, 16));
    return true;
}

// A file name is kept whole or not at all: a cut name would write or read another file.
bool script_path_replayable(const char* path, char* why, size_t why_size) {
    size_t length = std::strlen(path);
    if (length == 0) {
        std::snprintf(why, why_size, "an empty path");
    } else if (length > SCRIPT_TEXT_MAX) {
        std::snprintf(why, why_size, "path of %zu characters, more than %zu: %.40s...", length,
                      SCRIPT_TEXT_MAX, path);
    } else if (std::strpbrk(path, "#\r\n")) {
        std::snprintf(why, why_size, "a path with a '#' or a line break, which a script line cannot hold");
    } else if (std::isspace((unsigned char)path[0]) || std::isspace((unsigned char)path[length - 1])) {
        std::snprintf(why, why_size, "a path with white space at its start or end, which a script line drops");
    } else {
        return true;
    }
    return false;
}

// The rest of a cleaned line after its command word: a file name may hold spaces.
static const char* after_command_word(const char* line) {
    while (*line && !std::isspace((unsigned char)*line)) ++line;
    while (std::isspace((unsigned char)*line)) ++line;
    return line;
}

// Keeps a command's text in script_texts; an empty one is the text at 0.
static uint32_t keep_text(const char* text) {
    if (!text[0]) return 0;
    uint32_t at = uint32_t(script_texts.size());
    script_texts.append(text, std::strlen(text) + 1);
    return at;
}

// Builds the command of one cleaned line. A refused line (an argument outside its range)
// writes the reason into why.
static LineResult parse_command(char* line, ScriptCommand& cmd, char* why, size_t why_size) {
    // A line holds at most TEXT_LINE_MAX characters, so no word is ever cut here.
    char word[TEXT_LINE_MAX + 1] = "", arg1[TEXT_LINE_MAX + 1] = "", arg2[TEXT_LINE_MAX + 1] = "";
    int n = std::sscanf(line, "%255s %255s %255s", word, arg1, arg2);
    static_assert(TEXT_LINE_MAX == 255, "the widths above");
    upper_case(word);
    cmd = ScriptCommand{};
    auto is = [&](const char* name) { return std::strcmp(word, name) == 0; };

    if (is("WAIT") && n >= 2) {
        long long frames = decimal_number(arg1);
        if (frames < 0 || frames > INT32_MAX) {
            std::snprintf(why, why_size, "WAIT count %s is not 0-%d", arg1, INT32_MAX);
            return LINE_REFUSED;
        }
        cmd.kind = SCRIPT_WAIT, cmd.num = int32_t(frames);
    } else if ((is("HOLD") || is("RELEASE")) && n >= 2) {
        cmd.kind = is("HOLD") ? SCRIPT_HOLD : SCRIPT_RELEASE;
        cmd.val = button_bit(arg1);
    } else if (is("TURBO") && n >= 2) {
        upper_case(arg1);
        cmd.kind = std::strcmp(arg1, "ON") == 0 ? SCRIPT_TURBO_ON : SCRIPT_TURBO_OFF;
    } else if (is("SCREENSHOT")) {
        cmd.kind = SCRIPT_SCREENSHOT;
        const char* path = after_command_word(line);
        if (path[0] && !script_path_replayable(path, why, why_size)) return LINE_REFUSED;
        cmd.text = keep_text(path);
    } else if (is("LOG")) {
        cmd.kind = SCRIPT_LOG;
        const char* space = std::strchr(line, ' ');
        char text[SCRIPT_TEXT_MAX + 1] = "";
        if (space) std::snprintf(text, sizeof text, "%s", space + 1);
        cmd.text = keep_text(text);
    } else if (is("EXIT")) {
        long long code = n >= 2 ? decimal_number(arg1) : 0;
        if (code < 0 || code > 255) {
            // The process status keeps only 8 bits: 256 would end the run as a success.
            std::snprintf(why, why_size, "EXIT code %s is not 0-255", arg1);
            return LINE_REFUSED;
        }
        cmd.kind = SCRIPT_EXIT, cmd.num = int32_t(code);
    } else if ((is("WAIT_RAM8") || is("ASSERT_RAM8") || is("WRITE_RAM8") || is("DUMP_RAM")) && n >= 3) {
        cmd.kind = is("WAIT_RAM8")     ? SCRIPT_WAIT_RAM8
                   : is("ASSERT_RAM8") ? SCRIPT_ASSERT_RAM8
                   : is("WRITE_RAM8")  ? SCRIPT_WRITE_RAM8
                                       : SCRIPT_DUMP_RAM;
        cmd.num = int32_t(hex_number(arg1) & 0x7FF);
        cmd.val = uint8_t(hex_number(arg2));
    } else if (is("WRITE_SRAM8") && n >= 3) {
        cmd.kind = SCRIPT_WRITE_SRAM8;
        cmd.num = int32_t(hex_number(arg1) & 0x1FFF);
        cmd.val = uint8_t(hex_number(arg2));
    } else if ((is("SAVE_STATE") || is("LOAD_STATE")) && n >= 2) {
        cmd.kind = is("SAVE_STATE") ? SCRIPT_SAVE_STATE : SCRIPT_LOAD_STATE;
        const char* path = after_command_word(line);
        if (!script_path_replayable(path, why, why_size)) return LINE_REFUSED;
        cmd.text = keep_text(path);
    } else if (is("TRIGGER")) {
        cmd.kind = SCRIPT_TRIGGER;
        char* end_x = nullptr;
        char* end_y = nullptr;
        long x = n >= 3 ? std::strtol(arg1, &end_x, 10) : 0;
        long y = n >= 3 ? std::strtol(arg2, &end_y, 10) : 0;
        bool two_numbers = n >= 3 && end_x != arg1 && end_y != arg2;
        cmd.num = two_numbers ? int32_t(x) : 128;
        cmd.val = two_numbers ? uint8_t(y) : 120;
    } else if (is("TRIGGER_OFF")) {
        cmd.kind = SCRIPT_TRIGGER_OFF;
    } else {
        std::snprintf(why, why_size, "Unknown command: %s", word);
        return LINE_UNKNOWN;
    }
    return LINE_COMMAND;
}

// What loading a file has found besides its commands.
struct Loading {
    const char* path;
    int32_t line_number = 0;
    int32_t refused = 0;     // lines refused, each a failure of the run
    bool recording = false;  // the file begins with a recording's header line
    uint8_t held = 0;        // the buttons held from the first frame
    bool battery_crc_given = false;
    uint32_t battery_crc = 0;  // the battery save the recording began with
};

// A line that holds only a comment. Two of a recording's comments are read: the battery save
// it began with (a replay on another one may not play as recorded; compared once the run's
// battery save is loaded) and the buttons held from its first frame, which must come before
// the first command.
static void read_comment(const char* comment, Loading& l) {
    uint32_t crc = 0;
    if (crc_comment(comment, "battery save CRC-32 ", &crc)) {
        l.battery_crc_given = true;
        l.battery_crc = crc;
        return;
    }
    const size_t label = std::strlen(SCRIPT_HELD_FROM_THE_FIRST_FRAME);
    if (std::strncmp(comment, SCRIPT_HELD_FROM_THE_FIRST_FRAME, label) != 0) return;
    if (!script_commands.empty()) {
        std::fprintf(stderr, "[Script] Line %d of %s: the buttons held from the first frame come after a command\n",
                     l.line_number, l.path);
        ++l.refused;
        return;
    }
    char names[TEXT_LINE_MAX + 1];
    std::snprintf(names, sizeof names, "%s", comment + label);
    char* rest = nullptr;
    for (char* name = strtok_r(names, " \t", &rest); name; name = strtok_r(nullptr, " \t", &rest))
        l.held |= button_bit(name);
}

int32_t script_load(const char* path) {
    FileCheck check;
    std::vector<uint8_t> bytes;
    if (!file_read_all(path, bytes, SCRIPT_FILE_MAX_BYTES, &check)) {
        if (check.error == FILE_OPEN_SYSTEM) {
            std::fprintf(stderr, "[Script] Cannot open: %s\n", path);
        } else {
            std::fprintf(stderr, "[Script] Cannot open: %s (%s)\n", path, check.reason().c_str());
        }
        return 0;
    }
    // Room for the most commands and text a file of this size can hold (a command line has at
    // least 4 bytes, "LOG" and its line end), taken at once: the lists are never copied while
    // they grow, and take at most six times the file's size.
    forget_commands();
    script_commands.reserve(bytes.size() / 4 + 1);
    script_texts.reserve(bytes.size() + 1);
    Loading l{path};
    TextLines lines(bytes.data(), bytes.size());
    std::string text;
    bool ended = true;
    while (lines.next(text, SIZE_MAX, &ended)) {
        ++l.line_number;
        if (l.line_number == 1) l.recording = text == SCRIPT_RECORDING_HEADER;
        // The recorder ends every line it writes: a last line without its end is what a
        // recording killed while it wrote (or out of disk space) leaves, and may be a part of a
        // command.
        if (l.recording && !ended) {
            std::fprintf(stderr, "[Script] Line %d of %s is cut short (it has no line end); it is left out\n",
                         l.line_number, path);
            break;
        }
        char why[200];
        if (text.size() > TEXT_LINE_MAX) {
            // One line however long: its tail is never read as a command of its own.
            std::fprintf(stderr, "[Script] Line %d of %s: longer than %zu characters\n", l.line_number,
                         path, TEXT_LINE_MAX);
            ++l.refused;
            continue;
        }
        char* hash = std::strchr(text.data(), '#');
        const char* comment = "";
        if (hash) {
            *hash = '\0';
            comment = trim(hash + 1);
        }
        char* line = trim(text.data());
        if (!line[0]) {
            read_comment(comment, l);
            continue;
        }
        ScriptCommand command;
        LineResult result = parse_command(line, command, why, sizeof why);
        uint32_t crc = 0;
        if (result == LINE_COMMAND && command.kind == SCRIPT_LOAD_STATE && crc_comment(comment, "CRC-32 ", &crc)) {
            command.num = 1;
            command.crc = crc;
        }
        if (result == LINE_COMMAND) {
            script_commands.push_back(command);
        } else {
            // An unknown command is dropped, a refused one also fails the run; both name their
            // line, so that a typing error is found at once.
            std::fprintf(stderr, "[Script] Line %d of %s: %s\n", l.line_number, path, why);
            if (result == LINE_REFUSED) ++l.refused;
        }
    }
    // A recording ends with EXIT; one without it was cut short. Its replay plays one frame past
    // its last step, so that a HOLD or RELEASE there reaches the game.
    if (l.recording && (script_commands.empty() || script_commands.back().kind != SCRIPT_EXIT)) {
        std::fprintf(stderr,
                     "[Script] %s ends before the recording's EXIT: it was cut short (its run was killed or "
                     "crashed, or its disk was full); the replay plays what it holds\n",
                     path);
        script_commands.push_back(ScriptCommand{SCRIPT_WAIT, 2, 0, 0, 0});
    }
    std::printf("[Script] Loaded %zu commands from %s\n", script_commands.size(), path);

    script_state.held = l.held;
    script_state.loaded = 1;
    script_state.pc = 0;
    script_state.wait_counter = 0;
    script_state.waiting_for_ram = 0;
    script_state.exit_code = -1;
    script_state.failures = l.refused;
    script_state.battery_crc_given = l.battery_crc_given ? 1 : 0;
    script_state.battery_crc = l.battery_crc;
    return 1;
}

void script_check_battery() {
    if (!script_state.loaded || !script_state.battery_crc_given) return;
    uint32_t battery = crc32(cart_ram, sizeof cart_ram);
    if (battery == script_state.battery_crc) return;
    std::fprintf(stderr,
                 "[Script] The battery save (CRC-32 %08X) is not the one the recording began with (CRC-32 "
                 "%08X): the replay may not play as recorded\n",
                 battery, script_state.battery_crc);
}

// ---- Running ------------------------------------------------------------------------------

// The status the run ends with: a failure anywhere turns a clean 0 into 1.
static int32_t final_status(int32_t code) { return code == 0 && script_state.failures > 0 ? 1 : code; }

static void finish(int32_t code) { script_state.exit_code = code; }

void script_report_failures() {
    if (script_state.exit_code < 0 || script_state.failures == 0) return;
    std::fprintf(stderr, "[Script] %d failure(s); exit status %d\n", script_state.failures,
                 final_status(script_state.exit_code));
}

void script_note_failure() {
    if (script_state.loaded) script_state.failures += 1;
}

static void dump_ram(const uint8_t* ram, int32_t addr, uint8_t count) {
    int32_t n = count == 0 ? 256 : count;
    std::printf("[Script] DUMP_RAM $%03X-%03X:", addr, addr + n - 1);
    for (int32_t i = 0; i < n && addr + i <= 0x7FF; ++i) {
        if (i % 16 == 0) std::printf("\n  $%03X:", addr + i);
        std::printf(" %02X", ram[addr + i]);
    }
    std::printf("\n");
}

// Runs one command. Returns false when the frame stops at it.
static bool run_command(const ScriptCommand& cmd, uint64_t frame, uint8_t* ram) {
    ScriptState& s = script_state;
    const char* text = script_command_text(cmd);
    unsigned long long frame_number = frame;
    switch (cmd.kind) {
    case SCRIPT_WAIT:
        if (s.wait_counter == 0) {
            s.wait_counter = cmd.num;
            if (cmd.num == 0) break;
        }
        s.wait_counter -= 1;
        if (s.wait_counter > 0) return false;
        break;
    case SCRIPT_WAIT_RAM8:
        if (!s.waiting_for_ram || frame < s.wait_ram_start) {
            s.waiting_for_ram = 1;
            s.wait_ram_start = frame;
        }
        if (ram[cmd.num] == cmd.val) {
            std::printf("[Script] WAIT_RAM8 $%03X==%02X satisfied at frame %llu\n", cmd.num, cmd.val,
                        frame_number);
            s.waiting_for_ram = 0;
            break;
        }
        if (frame - s.wait_ram_start > WAIT_RAM8_TIMEOUT_FRAMES) {
            std::fprintf(stderr, "[Script] WAIT_RAM8 $%03X==%02X TIMEOUT (got %02X)\n", cmd.num,
                         cmd.val, ram[cmd.num]);
            s.waiting_for_ram = 0;
            s.failures += 1;
            s.pc += 1;  // the next command runs in the next frame
        }
        return false;
    case SCRIPT_HOLD:
        s.held |= cmd.val;
        std::printf("[Script] HOLD %02X (held=%02X)\n", cmd.val, s.held);
        break;
    case SCRIPT_RELEASE:
        s.held &= uint8_t(~cmd.val);
        std::printf("[Script] RELEASE %02X (held=%02X)\n", cmd.val, s.held);
        break;
    case SCRIPT_TURBO_ON:
    case SCRIPT_TURBO_OFF:
        turbo = cmd.kind == SCRIPT_TURBO_ON ? 1 : 0;
        std::printf("[Script] TURBO %s\n", turbo ? "ON" : "OFF");
        break;
    case SCRIPT_SCREENSHOT: {
        char path[sizeof s.pending_screenshots[0]];
        if (text[0]) {
            std::snprintf(path, sizeof path, "%s", text);
        } else {
            std::snprintf(path, sizeof path, "%s", script_default_screenshot_name(s.screenshot_counter).c_str());
            s.screenshot_counter += 1;
        }
        if (s.pending_screenshot_count == SCRIPT_SCREENSHOTS_PER_FRAME) {
            std::fprintf(stderr, "[Script] SCREENSHOT -> %s: more than %d in one frame; not taken\n", path,
                         SCRIPT_SCREENSHOTS_PER_FRAME);
            s.failures += 1;
            break;
        }
        std::memcpy(s.pending_screenshots[s.pending_screenshot_count++], path, sizeof path);
        std::printf("[Script] SCREENSHOT -> %s\n", path);
        break;
    }
    case SCRIPT_LOG:
        std::printf("[Script] %s\n", text);
        break;
    case SCRIPT_EXIT:
        std::printf("[Script] EXIT %d at frame %llu\n", cmd.num, frame_number);
        finish(cmd.num);
        break;
    case SCRIPT_ASSERT_RAM8:
        if (ram[cmd.num] == cmd.val) {
            std::printf("[Script] ASSERT OK: $%03X==%02X %s\n", cmd.num, cmd.val, text);
        } else {
            std::fprintf(stderr, "[Script] ASSERT FAIL: $%03X expected %02X got %02X %s\n", cmd.num,
                         cmd.val, ram[cmd.num], text);
            s.failures += 1;
        }
        break;
    case SCRIPT_WRITE_RAM8:
        ram[cmd.num] = cmd.val;
        std::printf("[Script] WRITE_RAM8 $%03X=%02X\n", cmd.num, cmd.val);
        break;
    case SCRIPT_WRITE_SRAM8:
        cart_ram[cmd.num] = cmd.val;
        std::printf("[Script] WRITE_SRAM8 $%04X=%02X\n", 0x6000 + cmd.num, cmd.val);
        break;
    case SCRIPT_DUMP_RAM:
        dump_ram(ram, cmd.num, cmd.val);
        break;
    case SCRIPT_SAVE_STATE:
    case SCRIPT_LOAD_STATE:
        // A state is saved or loaded only in a frame that began in the game's main code: in one
        // forced while the NMI handler runs, the state would hold half the handler's work, or be
        // undone by the handler's return. The command waits for the next such frame.
        if (get_vblank_depth() > 1) return false;
        if (cmd.kind == SCRIPT_SAVE_STATE) {
            std::printf("[Script] SAVE_STATE %s at frame %llu\n", text, frame_number);
            if (!prepare_temp_directory(text)) {
                std::fprintf(stderr, "[SaveState] Cannot create the directory of %s\n", text);
                s.failures += 1;
            } else if (!save_state_write(text, SCRIPT_STATE_FILE)) {
                s.failures += 1;  // reported there
            }
        } else {
            std::printf("[Script] LOAD_STATE %s at frame %llu\n", text, frame_number);
            uint32_t crc = 0;
            if (!save_state_load(text, &crc)) {
                s.failures += 1;
            } else if (cmd.num == 1 && crc != cmd.crc) {
                std::fprintf(stderr,
                             "[Script] LOAD_STATE %s: not the state the recording loaded (CRC-32 %08X, "
                             "recorded %08X): the replay may not play as recorded\n",
                             text, crc, cmd.crc);
            }
        }
        break;
    case SCRIPT_TRIGGER:
        light_gun_trigger = 1;
        s.trigger = 1;
        light_gun_aim_x = cmd.num;
        light_gun_aim_y = cmd.val;
        std::printf("[Script] TRIGGER at (%d,%d)\n", cmd.num, cmd.val);
        break;
    case SCRIPT_TRIGGER_OFF:
        light_gun_trigger = 0;
        s.trigger = 0;
        std::printf("[Script] TRIGGER_OFF\n");
        break;
    }
    return true;
}

void script_step(uint64_t frame, uint8_t* ram) {
    ScriptState& s = script_state;
    if (!s.loaded || s.exit_code != -1) return;
    while (s.exit_code == -1) {
        if (size_t(s.pc) >= script_commands.size()) {
            std::printf("[Script] Script complete at frame %llu\n", (unsigned long long)frame);
            finish(0);
            return;
        }
        if (!run_command(script_commands[s.pc], frame, ram)) return;
        s.pc += 1;
    }
}

int32_t script_pad_override() { return script_state.loaded ? script_state.held : -1; }
int32_t script_exit_code() {
    return script_state.exit_code < 0 ? script_state.exit_code : final_status(script_state.exit_code);
}
int32_t script_trigger_active() { return script_state.trigger; }

void script_set_screenshot_prefix(const char* prefix) {
    std::snprintf(script_state.screenshot_prefix, sizeof script_state.screenshot_prefix, "%s",
                  prefix ? prefix : "");
}

// ---- Screenshots ------------------------------------------------------------------------------

static const char screenshot_directory[] = "C:/temp/";

static const char default_screenshot_format[] = "%snes_script_%03d.png";

std::string script_default_screenshot_name(int32_t number) {
    char name[sizeof script_state.pending_screenshots[0]];
    std::snprintf(name, sizeof name, default_screenshot_format, script_state.screenshot_prefix, number);
    return name;
}

int32_t script_default_screenshot_number(const std::string& final_name) {
    // The final name is the prefix's last part, "nes_script_", the number and ".png".
    const char* prefix = script_state.screenshot_prefix;
    const char* slash = std::strrchr(prefix, '/');
    std::string before = std::string(slash ? slash + 1 : prefix) + "nes_script_";
    if (final_name.compare(0, before.size(), before) != 0) return 0;
    const char* digits = final_name.c_str() + before.size();
    if (!std::isdigit((unsigned char)digits[0])) return 0;
    errno = 0;
    long long number = std::strtoll(digits, nullptr, 10);
    if (errno != 0 || number < 1 || number > INT32_MAX) return 0;
    // The name the number gives, to the letter (001, not 1 or 0001).
    std::string name = script_default_screenshot_name(int32_t(number));
    size_t last = name.rfind('/');
    return name.substr(last == std::string::npos ? 0 : last + 1) == final_name ? int32_t(number) : 0;
}

std::string script_screenshot_file(const char* given) {
    bool as_given = given[0] == '/' || given[0] == '\\' || (given[0] && given[1] == ':');
    return std::string(as_given ? "" : screenshot_directory) + given;
}

int32_t script_take_screenshot(char* out, size_t size) {
    ScriptState& s = script_state;
    if (s.pending_screenshot_count == 0) return 0;
    std::snprintf(out, size, "%s", script_screenshot_file(s.pending_screenshots[0]).c_str());
    s.pending_screenshot_count -= 1;
    std::memmove(s.pending_screenshots[0], s.pending_screenshots[1],
                 size_t(s.pending_screenshot_count) * sizeof s.pending_screenshots[0]);
    return 1;
}

int32_t prepare_temp_directory(const char* path) {
    if (std::strncmp(path, screenshot_directory, sizeof screenshot_directory - 1) != 0) return 1;
    return make_parent_directories(path);
}

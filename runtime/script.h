// Scripted input: a text file of commands that drives the game without a player. It holds and
// releases buttons of controller 1, waits for frames or for a RAM byte, checks, writes and
// dumps RAM, queues screenshots, saves and loads states, switches turbo and the light-gun
// trigger, and ends the run with an exit status. One step runs per host frame.
//
// One command per line; "#" starts a comment; the command word is not case-sensitive:
//   WAIT n                 n frames (decimal); WAIT 0 and WAIT 1 take no frame
//   HOLD b / RELEASE b     b: A B SELECT START UP DOWN LEFT RIGHT
//   TURBO ON|OFF           any word but ON switches turbo off
//   SCREENSHOT [path]      default nes_script_001.png, 002, ...; the path is the rest of the
//                          line, spaces included, as for SAVE_STATE and LOAD_STATE
//   LOG text...
//   EXIT [code]            0-255, default 0
//   WAIT_RAM8 a v          until work RAM a holds v (hexadecimal), at most 1,800 frames
//   ASSERT_RAM8 a v        report whether work RAM a holds v
//   WRITE_RAM8 a v         work RAM a := v
//   WRITE_SRAM8 o v        cartridge RAM $6000 + o := v
//   DUMP_RAM a n           n bytes (hexadecimal, 0 = 256) from a
//   SAVE_STATE path / LOAD_STATE path
//   TRIGGER [x y] / TRIGGER_OFF
// A failed assertion, a WAIT_RAM8 that times out, a save, load or screenshot that fails, or a
// line refused when loading (an argument out of range, a file name longer than 127 characters,
// a line longer than 255) makes the final exit status non-zero. A script that cannot be read is
// not run at all. A script holds as many commands as its file of at most SCRIPT_FILE_MAX_BYTES
// has lines, so that a recording of any length the recorder writes plays back; a command line
// takes at least 4 bytes ("LOG" and its line end) and a command 20 bytes of memory besides its
// text, so the commands take at most six times the file's size (96 MiB for the largest file).
//
// Recordings (see record.h) begin with the line "# NES input recording", and some of their
// comments are read:
// - "# battery save CRC-32 X" and a "# CRC-32 X" after a LOAD_STATE's path are checks: when the
//   cartridge RAM once the battery save is loaded (script_check_battery), or a state loaded,
//   has another CRC-32, the replay says that it may not play as recorded, and plays on.
// - "# held from the first frame: A RIGHT", before the first command, names the buttons held
//   before the first step, which the game sees from the first frame on (a HOLD in the first
//   step reaches it in the second).
// A recording ends with EXIT, and the recorder ends each of its lines. A recording cut short
// (killed while it wrote, or out of disk space) is played as far as it goes: a last line
// without its line end is left out, and when the EXIT is missing the replay says so and plays
// one frame past its last step, so that the last HOLD or RELEASE reaches the game.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum ScriptCommandKind {
    SCRIPT_WAIT = 0, SCRIPT_HOLD = 1, SCRIPT_RELEASE = 2, SCRIPT_TURBO_ON = 3,
    SCRIPT_TURBO_OFF = 4, SCRIPT_SCREENSHOT = 5, SCRIPT_LOG = 6, SCRIPT_EXIT = 7,
    SCRIPT_WAIT_RAM8 = 8, SCRIPT_ASSERT_RAM8 = 9, SCRIPT_WRITE_RAM8 = 10, SCRIPT_WRITE_SRAM8 = 11,
    SCRIPT_DUMP_RAM = 12, SCRIPT_SAVE_STATE = 13, SCRIPT_LOAD_STATE = 14, SCRIPT_TRIGGER = 15,
    SCRIPT_TRIGGER_OFF = 16,
};

struct ScriptCommand {
    int32_t kind;   // ScriptCommandKind
    int32_t num;    // frames, exit code, address or x; LOAD_STATE: 1 when crc is given
    uint8_t val;    // button bit, value, count or y
    uint32_t crc;   // LOAD_STATE: CRC-32 of the state the recording loaded
    uint32_t text;  // where its text (a path or a LOG line) begins in script_texts; 0: none
};

// The longest text a command holds (a file name or a LOG line).
constexpr size_t SCRIPT_TEXT_MAX = 127;
// Screenshots asked for in one frame, all of the same picture; one more is a failure.
constexpr int SCRIPT_SCREENSHOTS_PER_FRAME = 16;
constexpr int64_t SCRIPT_FILE_MAX_BYTES = 16 << 20;  // a larger file is not read
extern std::vector<ScriptCommand> script_commands;
// The commands' texts one after the other, each ending with a NUL; it starts with the empty
// text, so that a command's text 0 is "".
extern std::string script_texts;
const char* script_command_text(const ScriptCommand& command);

// The interpreter's state between steps.
struct ScriptState {
    int32_t loaded;
    int32_t pc;                // index of the next command
    int32_t wait_counter;      // frames left of the current WAIT
    int32_t waiting_for_ram;   // 1 while a WAIT_RAM8 waits
    uint64_t wait_ram_start;   // the frame its wait began
    uint8_t held;              // the pad byte the script holds for player 1
    int32_t exit_code;         // -1 while running
    int32_t failures;          // failed assertions, RAM-wait timeouts and refused lines
    char pending_screenshots[SCRIPT_SCREENSHOTS_PER_FRAME][128];  // in the order asked for
    int32_t pending_screenshot_count;
    int32_t screenshot_counter;    // number of the next unnamed screenshot
    char screenshot_prefix[32];
    int32_t trigger;
    int32_t battery_crc_given;  // a recording's "# battery save CRC-32" line was read
    uint32_t battery_crc;       // the CRC-32 it gives
};
extern ScriptState script_state;

// A recording's first line, and the comment label of the buttons held from its first frame.
inline constexpr char SCRIPT_RECORDING_HEADER[] = "# NES input recording";
inline constexpr char SCRIPT_HELD_FROM_THE_FIRST_FRAME[] = "held from the first frame:";

// The button names of scripts and recordings, A (bit 7) first.
extern const char* const script_button_names[8];

// Whether a script line can name path: at most 127 characters, no "#" (a comment starts
// there), no line break and no white space at either end (the line is trimmed). Writes the
// reason into why otherwise.
bool script_path_replayable(const char* path, char* why, size_t why_size);

// Forgets any loaded script: the program-start state.
void script_reset();

// 1 when loaded. 0, with a message and no script, when the file cannot be read or is not a
// regular file of at most SCRIPT_FILE_MAX_BYTES. Loading reads the file only: the program
// loads the script before it writes anything, so that the files the script writes are checked
// with the run's other outputs first.
int32_t script_load(const char* path);
// Compares the battery save that a recording began with (its "# battery save CRC-32" line) with
// the cartridge RAM, and says when they differ; called once the run's battery save is loaded.
void script_check_battery();
void script_step(uint64_t frame, uint8_t* ram);    // ram: work_ram
int32_t script_pad_override();                    // the held byte while loaded, else -1
// -1 while the script runs; then its exit status, 1 in place of 0 after any failure.
int32_t script_exit_code();
// Once the script has ended, and when anything failed: the line "[Script] N failure(s); exit
// status S". The host frame prints it as the run ends, after the last frame's screenshots.
void script_report_failures();
// A failure outside the script's own steps (a screenshot that could not be written) that must
// make the run's status non-zero, like a failed assertion. Nothing without a loaded script.
void script_note_failure();

// The name of the unnamed screenshot with the given number: the prefix and
// "nes_script_%03d.png" (nes_script_001.png first).
std::string script_default_screenshot_name(int32_t number);
// The number of the unnamed screenshot whose file has the given final name (the part of its
// path after the last "/"), 0 when it is no unnamed screenshot's.
int32_t script_default_screenshot_number(const std::string& final_name);
// The file a screenshot's path names: one that starts with "/" or "\" or whose second character
// is ":" as it is, any other under "C:/temp/".
std::string script_screenshot_file(const char* given);
// Hands out the first pending screenshot's path (a relative path goes under "C:/temp/") and
// forgets it; 0 when none is pending. The host frame takes them all at the end of the frame.
int32_t script_take_screenshot(char* out, size_t size);
// Creates the directories that a path under "C:/temp/" needs (on this system a directory "C:"
// in the working directory): a screenshot's, and a state the script saves there, as F6 does for
// its quick save, so that a recording replays in a directory without "C:/temp". Returns 1 when
// the file's directory exists afterwards.
int32_t prepare_temp_directory(const char* path);

int32_t script_trigger_active();
void script_set_screenshot_prefix(const char* prefix);

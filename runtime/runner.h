// The runner: turns the argument vector that start-up built (the program, the ROM path, then
// options) into a running game. It parses the options, loads the iNES file, sets up the
// mapper, the pattern memory and the machine, the key bindings and the battery save, opens
// the window, renderer, audio device and game controllers (none of them in smoke mode) and
// enters the game's reset code, which never returns.
//
// Options: "--script" F, "--record" F, "--loadstate" F, "--debug", "--smoke" N,
// "--smoke-interval" N, "--smoke-output" F, and the debug options "--tcp-port" P, "--verify",
// "--emulated" (both verify options fall back to the translated code).
//
// Essential steps end the process with status 1 and a bare message line: the ROM file and its
// header, the image's memory, SDL_Init, the window, the renderer and the texture. The audio
// device, the controllers and the debug windows are optional: a message and the run goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

extern const char* script_path;     // null when not given
extern const char* record_path;
extern const char* loadstate_path;
extern int32_t tcp_port;            // default 4370; the debug server does nothing in this program

// Resets the option results to their defaults, then reads argv from entry 2 on. Returns 0,
// after a message, when "--smoke" or "--smoke-interval" has a value that is not a positive
// whole number.
int32_t runner_parse_options(int argc, char** argv);
// 1 when arg is one of the debug options (which then took value, when it needs one).
int32_t parse_debug_option(const char* arg, const char* value);
const char* debug_usage_text();
void debug_ini_check();

// The iNES header's fields.
struct InesHeader {
    int32_t prg_count;  // 16 KB PRG ROM banks
    int32_t chr_count;  // 8 KB CHR ROM banks, 0: CHR RAM
    int32_t mapper;
    int32_t vertical;   // vertical mirroring
    int32_t battery;    // battery-backed cartridge RAM
    int32_t trainer;    // a 512-byte trainer follows the header
};
extern InesHeader rom_header;

// Loads the iNES file, hands its images to the mapper and fills the pattern memory from CHR
// ROM. Returns 0 after the fatal message when the file cannot be opened, is not a regular file
// of at most ROM_FILE_MAX_BYTES, is not iNES, declares no PRG bank, is shorter than its header
// declares or cannot be loaded.
int32_t runner_load_rom(const char* path);
// The same for a whole file already in memory; path names it in messages.
int32_t runner_load_rom_bytes(const uint8_t* bytes, size_t size, const char* path);
// The steps of runner_load_rom, so that the run's outputs can be checked between them, before
// the mapper opens its trace. Reading the file whole (0 after the fatal message when it cannot
// be opened or is refused); checking the image and giving its header's fields (0 after the
// fatal message when it is not iNES, declares no PRG bank or is shorter than its header
// declares); handing the checked image to the mapper and the pattern memory, which makes
// header the run's rom_header (0 after the fatal message when that fails).
int32_t runner_read_rom(const char* path, std::vector<uint8_t>& bytes);
int32_t runner_parse_rom(const uint8_t* bytes, size_t size, const char* path, InesHeader* header);
int32_t runner_install_rom(const uint8_t* bytes, const InesHeader& header, const char* path);

// Notes the ROM, the script, the starting state and the program as the run's inputs: no file the run writes
// (the recording, the smoke report, a script's states and screenshots, a quick-save) may
// replace one of them.
void runner_note_inputs(const char* rom);
// Refuses, with a message, an output of the run that would replace another file of the run:
// a recording, a smoke report, the quick save of F6 and F7 or a state or screenshot of the
// loaded script (unnamed screenshots by the names they will take) naming a file the run reads
// or keeps (its ROM, script, starting state or battery save, config.ini, keybinds.ini, rom.cfg
// or the program itself), or another of its outputs, by any of its names or by the name it
// would be created under. The quick save may be the starting state and a state the script
// saves; the smoke report may be what a smoke run does not write (the quick save, the script's
// outputs). A recording that another run is writing is refused too. Returns 0 when one is
// refused. Called with the script loaded and before anything is written; each distinct path
// and directory is looked at once.
int32_t runner_check_outputs(const char* program_path, const char* rom);

// The file name of the game's older battery save, which debug_ini_check hands to the battery
// save for migration. It belongs to the game's program only: a program built for another
// cartridge (the test cartridge) sets it to null.
extern const char* game_legacy_save;

// Whether the game's window can be seen: where SDL finds no display it takes a video driver whose
// windows nobody sees, and the game would play on unseen for ever. Returns 0 after a message
// then; 1 when SDL_VIDEODRIVER asks for a driver by name, whatever it is. Called before anything
// of a run in a window is written.
int32_t runner_check_display();

// Window, renderer, texture, audio device, controllers and the "--debug" windows, from
// runtime_settings. The window is WindowScale times the picture, or smaller where the screen's
// usable area has no room for that. Returns 0 after the fatal message when an essential part fails.
int32_t runner_sdl_setup();
// Called on each window event: once the window manager has framed the game's window, a window
// whose frame reaches past the screen's usable area is made to fit it again.
void keep_game_window_on_screen();
// Destroys what runner_sdl_setup made and quits SDL.
void runner_sdl_shutdown();

// Never returns: every way out ends the process.
[[noreturn]] void runner_main(int argc, char** argv);

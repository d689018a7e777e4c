// Program start-up: the executable's directory, the launcher decision, the choice and check of
// the ROM file, and the argument list handed to the runner.
//
// The ROM is the user's own iNES file. Its identity is the CRC-32 of the file without its
// 16-byte header, compared with the digest that the build carries (expected_rom_crc, defined
// by the translated code of the cartridge the program is built for).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "settings.h"

// The executable's directory, ending with its separator; computed once at start. Empty when
// the directory does not fit: the settings files are then neither read nor written.
extern char exe_dir_path[260];

// Writes the executable's directory (APPIMAGE, else /proc/self/exe, else "./") into out.
// Returns 1, or 0 with a message and an empty out when the directory does not fit into size
// bytes: a cut directory would name another place.
int32_t exe_dir(char* out, size_t size);

// The command that starts the program again, for a hint to the user: the program as it was
// started (argv[0] as given), or the AppImage that APPIMAGE names; "corvatine" without either.
// Quoted for the shell where it needs it.
std::string program_command(const char* started_as, const char* appimage);

// The chosen ROM; what the runner receives as its first argument.
extern char rom_path[ROM_PATH_SIZE];

// The game's title: names the window and the battery save. The test cartridge's program
// sets a title of its own, so that it never shares the game's save.
extern const char* game_title_text;
const char* game_title();

// The description of the game handed to the launcher.
struct RuntimeGameInfo {
    const char* name;
    const char* region;
    uint32_t expected_crc;
    int32_t crc_known;
    const char* mapper_text;
    int32_t force_sram;
    const char* save_name;
    int32_t widescreen_supported;
    const char* password_file;
    const char* password_label;
};
void fill_game_info(RuntimeGameInfo* info, uint32_t expected_crc);

// Files larger than this cannot be iNES images (255 PRG and 255 CHR banks, a trainer and
// some slack) and are not read.
constexpr long long ROM_FILE_MAX_BYTES = 16ll * 1024 * 1024;

// 1 when the file named by rom_path has the expected digest (always, when expected is 0).
// A file that cannot be opened, is not a regular file, is too large, has no bytes after its
// header or does not match gives 0; every case but the short file is reported on stderr.
int32_t rom_crc_matches(uint32_t expected);

// Whether the launcher runs, from the first argument, the SkipLauncher setting and whether
// CORVATINE_NO_LAUNCHER is set.
enum LaunchChoice { LAUNCH_DIRECT, LAUNCH_LAUNCHER, LAUNCH_SEARCH };
LaunchChoice launcher_decision(int argc, char** argv, int32_t skip_launcher, int32_t no_launcher_env);

// The launcher's entry point (see launcher/launcher.h); passed in so that start-up does not
// depend on the launcher being built.
using LauncherFunction = int32_t (*)(const char* title, RuntimeSettings* settings,
                                     RuntimeGameInfo* info, const char* asset_dir,
                                     const char* current_rom, char* rom_out, size_t rom_out_size);
enum LauncherOutcome {
    LAUNCHER_EXIT,    // the window was closed: the program ends with status 0
    LAUNCHER_PLAY,    // rom_path holds the launcher's ROM; config.ini and rom.cfg are written
    LAUNCHER_SEARCH,  // go on without the launcher: the ROM search
};
LauncherOutcome launcher_step(LauncherFunction launcher, uint32_t expected_crc);

// The directory of the launcher's files: "launcher" under the working directory when it holds
// the document "launcher.rml", else "launcher" beside the program, where the build puts them.
void launcher_asset_dir(char* out, size_t size);

// A ROM path given as the first argument: copied into rom_path and checked, a mismatch of the
// digest only warned about. Returns 0, with one line that says what is wrong, for a path too long
// for rom_path and for a file that is no iNES file to read (missing, a directory, a device, not
// readable, too large, or without the iNES header).
int32_t direct_run_rom(const char* path, uint32_t expected_crc);

// The four file choosers, shell command lines tried in this order.
extern const char* const rom_chooser_commands[4];
// 1 when the program of one of the choosers is on the PATH, so that the ROM search can ask.
int32_t rom_chooser_available();
// rom.cfg, then the choosers until one yields a matching ROM. Returns 1 with rom_path set and
// rom.cfg rewritten, or 0 after the messages when no chooser yields one.
int32_t rom_search(uint32_t expected_crc);

// The runner's argument vector: argv[0], rom_path, then the remaining arguments (those after
// argv[1] when argv[1] was the ROM path, all from argv[1] on otherwise), at most 63 entries
// and a null entry. Returns the number of entries, or 0 with a message when the arguments do
// not fit.
constexpr int RUNNER_ARGS_MAX = 63;
int build_runner_args(int argc, char** argv, bool rom_was_first_argument,
                      char* out[RUNNER_ARGS_MAX + 1]);

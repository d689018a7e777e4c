#include "startup.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "crc32.h"
#include "safe_file.h"

char exe_dir_path[260] = "./";
char rom_path[ROM_PATH_SIZE];
const char* game_title_text = "The Ballad of Orwen";

const char* game_title() { return game_title_text; }

// ---- The executable's directory -----------------------------------------------------------

// The program's path: APPIMAGE when it names one, else what /proc/self/exe points to ("" when
// that cannot be read).
static void exe_path(char (&path)[1024]) {
    path[0] = '\0';
    const char* appimage = std::getenv("APPIMAGE");
    if (appimage && appimage[0] && std::strlen(appimage) <= 1023) {
        std::snprintf(path, sizeof path, "%s", appimage);
    } else {
        ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
        path[length > 0 ? length : 0] = '\0';
    }
}

// The later of the last '/' and the last '\\' of a path, or null when it has neither.
static const char* last_separator(const char* path) {
    const char* slash = std::strrchr(path, '/');
    const char* backslash = std::strrchr(path, '\\');
    return !backslash || (slash && slash > backslash) ? slash : backslash;
}

int32_t exe_dir(char* out, size_t size) {
    if (size == 0) return 0;
    char path[1024];
    exe_path(path);
    const char* cut = last_separator(path);
    if (!path[0] || !cut) {
        std::snprintf(out, size, "./");
        return 1;
    }
    size_t keep = size_t(cut - path) + 1;
    if (keep > size - 1) {
        std::fprintf(stderr,
                     "[Startup] The program's directory is %zu characters long, more than %zu; "
                     "config.ini and rom.cfg are not used: %.*s\n",
                     keep, size - 1, int(keep), path);
        out[0] = '\0';
        return 0;
    }
    std::memcpy(out, path, keep);
    out[keep] = '\0';
    return 1;
}

std::string program_command(const char* started_as, const char* appimage) {
    // An AppImage's runtime starts the program inside it by another path; APPIMAGE names the
    // file the user started.
    std::string command = appimage && appimage[0] ? appimage : started_as && started_as[0] ? started_as : "corvatine";
    if (command.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./+-") ==
        std::string::npos)
        return command;
    // Quoted as a shell reads it back.
    std::string quoted = "'";
    for (char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// ---- The ROM check ------------------------------------------------------------------------

int32_t rom_crc_matches(uint32_t expected) {
    if (expected == 0) return 1;
    // A directory, a device or a pipe is never a ROM, and reading one whole could take for ever.
    std::vector<uint8_t> bytes;
    FileCheck check;
    if (!file_read_all(rom_path, bytes, ROM_FILE_MAX_BYTES, &check)) {
        if (check.error == FILE_OPEN_NOT_REGULAR) {
            std::fprintf(stderr, "[Launcher] '%s' is not a regular file\n", rom_path);
        } else if (check.error == FILE_OPEN_TOO_LARGE) {
            std::fprintf(stderr, "[Launcher] '%s' is %lld bytes, too large for an iNES ROM\n", rom_path,
                         (long long)check.size);
        } else {
            std::fprintf(stderr, "[Launcher] Cannot open '%s'\n", rom_path);
        }
        return 0;
    }
    if (bytes.size() <= 16) return 0;
    uint32_t got = crc32(bytes.data() + 16, bytes.size() - 16);
    if (got == expected) return 1;
    char message[256];
    std::snprintf(message, sizeof message,
                  "ROM CRC32 mismatch!\n\nExpected: %08X\nGot:      %08X\n\nPlease select the "
                  "correct ROM file.",
                  expected, got);
    std::fprintf(stderr, "[Launcher] %s\n", message);
    return 0;
}

// ---- The launcher --------------------------------------------------------------------------

LaunchChoice launcher_decision(int argc, char** argv, int32_t skip_launcher, int32_t no_launcher_env) {
    const char* first = argc >= 2 ? argv[1] : nullptr;
    if (first && first[0] != '-') return LAUNCH_DIRECT;
    if (no_launcher_env) return LAUNCH_SEARCH;
    if (!skip_launcher || (first && std::strcmp(first, "--launcher") == 0)) return LAUNCH_LAUNCHER;
    return LAUNCH_SEARCH;
}

void fill_game_info(RuntimeGameInfo* info, uint32_t expected_crc) {
    *info = RuntimeGameInfo{};
    info->name = game_title();
    info->region = "NTSC-U (USA)";
    info->expected_crc = expected_crc;
    info->crc_known = expected_crc != 0 ? 1 : 0;
    info->save_name = game_title();
}

LauncherOutcome launcher_step(LauncherFunction launcher, uint32_t expected_crc) {
    char current_rom[ROM_PATH_SIZE];
    rom_cfg_load(current_rom);
    RuntimeSettings settings = runtime_settings;
    RuntimeGameInfo info;
    fill_game_info(&info, expected_crc);
    char title[96];
    std::snprintf(title, sizeof title, "%s - NES Launcher", info.name ? info.name : "NES");
    char asset_dir[sizeof exe_dir_path + 16];
    launcher_asset_dir(asset_dir, sizeof asset_dir);
    int32_t result = launcher(title, &settings, &info, asset_dir, current_rom, rom_path, sizeof rom_path);
    if (result == 1) return LAUNCHER_EXIT;
    if (result != 0) return LAUNCHER_SEARCH;
    runtime_settings = settings;
    config_save(config_path());
    if (!rom_path[0]) return LAUNCHER_SEARCH;
    // The player chose this file in the launcher; it is used as it is.
    rom_cfg_save();
    return LAUNCHER_PLAY;
}

void launcher_asset_dir(char* out, size_t size) {
    // A program started from elsewhere (a menu, a file manager, another directory) still finds
    // the files the build put beside it.
    if (file_exists("launcher/launcher.rml") || !exe_dir_path[0]) std::snprintf(out, size, "launcher");
    else std::snprintf(out, size, "%slauncher", exe_dir_path);
}

// ---- The ROM on the command line -------------------------------------------------------------

// What is wrong with the file named as the ROM, in one line ("" when it is an iNES file): a
// file that cannot be read, or that is no iNES file, has no digest to compare, and the player
// is told only what the file is.
static std::string rom_file_problem(const char* path) {
    std::vector<uint8_t> bytes;
    FileCheck check;
    if (file_read_all(path, bytes, ROM_FILE_MAX_BYTES, &check)) {
        if (bytes.size() < 16 || std::memcmp(bytes.data(), "NES\x1A", 4) != 0)
            return std::string(path) + " is not an iNES ROM file";
        return "";
    }
    struct stat info;
    if (check.missing()) {
        char target[ROM_PATH_SIZE];
        ssize_t length = lstat(path, &info) == 0 && S_ISLNK(info.st_mode) ? readlink(path, target, sizeof target) : -1;
        if (length > 0) return std::string(path) + " is a link to a missing file (" + std::string(target, size_t(length)) + ")";
        return std::string("no such ROM file: ") + path;
    }
    if (check.error == FILE_OPEN_NOT_REGULAR) {
        if (stat(path, &info) == 0 && S_ISDIR(info.st_mode)) return std::string(path) + " is a directory, not a ROM file";
        return std::string(path) + " is not a regular file (a device, a pipe or a socket), not a ROM file";
    }
    if (check.error == FILE_OPEN_TOO_LARGE)
        return std::string(path) + " is " + std::to_string(check.size) + " bytes, too large for an iNES ROM";
    if (check.error == FILE_OPEN_SYSTEM && check.saved_errno == EACCES)
        return std::string(path) + " cannot be read (no permission)";
    return std::string(path) + " cannot be read (" + check.reason() + ")";
}

int32_t direct_run_rom(const char* path, uint32_t expected_crc) {
    size_t length = std::strlen(path);
    if (length > ROM_PATH_SIZE - 1) {
        std::fprintf(stderr, "[Launcher] ROM path is %zu characters long, more than %d: %s\n", length,
                     ROM_PATH_SIZE - 1, path);
        return 0;
    }
    std::memcpy(rom_path, path, length + 1);
    std::string problem = rom_file_problem(rom_path);
    if (!problem.empty()) {
        std::fprintf(stderr, "[Launcher] %s\n", problem.c_str());
        return 0;
    }
    if (expected_crc != 0 && !rom_crc_matches(expected_crc)) {
        std::fprintf(stderr, "[Launcher] Warning: CRC mismatch for '%s' \xE2\x80\x94 continuing anyway\n",
                     rom_path);
    }
    return 1;
}

// ---- The ROM search ------------------------------------------------------------------------

// Running these command lines through the shell is their purpose: each tests whether its
// program exists and runs it. What they print is only ever used as a file name.
const char* const rom_chooser_commands[4] = {
    "command -v zenity >/dev/null 2>&1 && zenity --file-selection --title='Select NES ROM' "
    "--file-filter='NES ROMs (.nes) | *.nes *.NES' --file-filter='All files | *' 2>/dev/null",
    "command -v kdialog >/dev/null 2>&1 && kdialog --getopenfilename \"${HOME:-/}\" "
    "'*.nes *.NES|NES ROMs' 2>/dev/null",
    "command -v qarma >/dev/null 2>&1 && qarma --file-selection --title='Select NES ROM' 2>/dev/null",
    "command -v osascript >/dev/null 2>&1 && osascript -e 'POSIX path of (choose file with prompt "
    "\"Select NES ROM\")' 2>/dev/null",
};

// Whether the program of one chooser's command line is on the PATH. Each command line begins
// "command -v NAME": NAME is the chooser's program.
static bool chooser_installed(const char* command) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    const char* name = command + std::strlen("command -v ");
    std::string program(name, std::strcspn(name, " "));
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = end > start ? dirs.substr(start, end - start) : ".";
        std::string candidate = dir + "/" + program;
        struct stat info;
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

int32_t rom_chooser_available() {
    for (const char* command : rom_chooser_commands)
        if (chooser_installed(command)) return 1;
    return 0;
}

// How one chooser ended: with a path, closed without a choice by the user, or with nothing
// to use (not installed, failed, or an answer that is no path).
enum ChooserEnd { CHOOSER_PICKED, CHOOSER_CANCELLED, CHOOSER_NO_ANSWER };

// Runs one chooser and copies the path it printed into rom_path. A path counts only with the
// exit status 0 and at most 511 characters. zenity, kdialog and qarma end with the status 1
// and print nothing when the user closes them without a choice; the command line's own
// "command -v" test ends the same way when the program is missing, so that end is a cancel
// only when the program is installed. *status receives the shell's exit status (-1 when it
// could not be had).
static ChooserEnd run_chooser(const char* command, int* status) {
    *status = -1;
    FILE* pipe = popen(command, "r");
    if (!pipe) return CHOOSER_NO_ANSWER;
    char line[1024];
    bool got_line = std::fgets(line, sizeof line, pipe) != nullptr;
    int wait_status = pclose(pipe);
    if (wait_status != -1 && WIFEXITED(wait_status)) *status = WEXITSTATUS(wait_status);
    size_t length = got_line ? std::strlen(line) : 0;
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) line[--length] = '\0';
    if (length == 0 && *status == 1 && chooser_installed(command)) return CHOOSER_CANCELLED;
    if (length == 0 || wait_status != 0 || length > ROM_PATH_SIZE - 1) return CHOOSER_NO_ANSWER;
    std::memcpy(rom_path, line, length + 1);
    return CHOOSER_PICKED;
}

int32_t rom_search(uint32_t expected_crc) {
    rom_cfg_load(rom_path);
    bool accepted = rom_path[0] && rom_crc_matches(expected_crc);
    if (!accepted) rom_path[0] = '\0';
    while (!accepted) {
        int chooser = 0;
        bool cancelled = false;
        const char* failed = nullptr;  // the program of an installed chooser that gave no answer
        int failed_status = -1;
        for (; chooser < 4; ++chooser) {
            const char* command = rom_chooser_commands[chooser];
            int status;
            ChooserEnd end = run_chooser(command, &status);
            if (end == CHOOSER_PICKED) break;
            if (end == CHOOSER_CANCELLED) cancelled = true;
            else if (!failed && chooser_installed(command)) {
                failed = command;
                failed_status = status;
            }
        }
        if (chooser == 4) {
            // Only a chooser that the user closed is a cancel; one that is installed but could
            // not ask is no reason to install one either.
            if (cancelled) {
                std::fprintf(stderr, "[Launcher] The choice of a ROM was cancelled in the file chooser.\n");
            } else if (failed) {
                const char* name = failed + std::strlen("command -v ");
                std::fprintf(stderr, "[Launcher] The file chooser %.*s ended with status %d and gave no ROM.\n",
                             int(std::strcspn(name, " ")), name, failed_status);
            } else {
                std::fprintf(stderr,
                             "[Launcher] No ROM specified and no graphical file chooser found (install "
                             "zenity or kdialog).\nUsage: pass the ROM path as the first argument.\n");
            }
            std::fprintf(stderr, "[Launcher] No ROM selected \xE2\x80\x94 exiting.\n");
            return 0;
        }
        // A pick that does not match offers the choosers again from the first.
        accepted = rom_crc_matches(expected_crc);
        if (!accepted) rom_path[0] = '\0';
    }
    rom_cfg_save();
    std::printf("[Launcher] ROM: %s\n", rom_path);
    return 1;
}

// ---- The runner's arguments ------------------------------------------------------------------

int build_runner_args(int argc, char** argv, bool rom_was_first_argument,
                      char* out[RUNNER_ARGS_MAX + 1]) {
    int first = rom_was_first_argument ? 2 : 1;
    int options = argc > first ? argc - first : 0;
    // Dropping the last options would run something else than what was asked for.
    if (2 + options > RUNNER_ARGS_MAX) {
        std::fprintf(stderr, "[Launcher] %d options are more than the %d the program takes\n", options,
                     RUNNER_ARGS_MAX - 2);
        out[0] = nullptr;
        return 0;
    }
    int count = 0;
    out[count++] = argv[0];
    out[count++] = rom_path;
    for (int i = first; i < argc; ++i) out[count++] = argv[i];
    out[count] = nullptr;
    return count;
}

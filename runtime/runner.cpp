#include "runner.h"

#include <SDL.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "battery.h"
#include "bus.h"
#include "cycles.h"
#include "debug_tools.h"
#include "host_frame.h"
#include "input.h"
#include "keybinds.h"
#include "machine.h"
#include "mapper.h"
#include "palette.h"
#include "record.h"
#include "render.h"
#include "safe_file.h"
#include "script.h"
#include "settings.h"
#include "smoke.h"
#include "startup.h"
#include "window_place.h"

const char* script_path;
const char* record_path;
const char* loadstate_path;
int32_t tcp_port = 4370;

InesHeader rom_header;

// The images live for the whole run: the mapper reads the game's code and tables from them.
static uint8_t* prg_image;
static uint8_t* chr_image;

// ---- Options -------------------------------------------------------------------------------

int32_t parse_debug_option(const char* arg, const char* value) {
    if (std::strcmp(arg, "--tcp-port") == 0 && value) {
        tcp_port = int32_t(std::strtol(value, nullptr, 10));
        std::printf("[Debug] TCP port set to %d\n", tcp_port);
        return 1;
    }
    if (std::strcmp(arg, "--verify") == 0) {
        verify_mode = 1;
        std::printf("[Verify] Dual-execution verify mode enabled\n");
        return 1;
    }
    if (std::strcmp(arg, "--emulated") == 0) {
        verify_mode = 2;
        std::printf("[Verify] Reference-emulator mode enabled\n");
        return 1;
    }
    return 0;
}

const char* debug_usage_text() {
    return "  --tcp-port PORT   debug server port (default 4370)\n"
           "  --verify          dual-execution verify mode (falls back to the translated code)\n"
           "  --emulated        emulated mode (falls back to the translated code)\n";
}

// Frame counts must be whole numbers above 0: a count that is not one would otherwise run
// something else than the comparison asked for.
static bool parse_positive(const char* option, const char* text, int32_t* out) {
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || value <= 0 || value > INT32_MAX) {
        std::fprintf(stderr, "[Smoke] %s needs a positive whole number, not '%s'\n", option, text);
        return false;
    }
    *out = int32_t(value);
    return true;
}

int32_t runner_parse_options(int argc, char** argv) {
    script_path = record_path = loadstate_path = nullptr;
    debug_windows = 0;
    smoke_frames = 0;
    smoke_interval = 100;
    smoke_output = nullptr;
    tcp_port = 4370;
    verify_mode = 0;

    bool ok = true;
    int i = 2;
    while (i < argc) {
        const char* arg = argv[i];
        bool has_value = i + 1 < argc;
        const char* value = has_value ? argv[i + 1] : nullptr;
        if (std::strcmp(arg, "--debug") == 0) {
            debug_windows = 1;
            i += 1;
            continue;
        }
        if (has_value) {
            // A value option takes the next argument, whatever it looks like.
            bool taken = true;
            if (std::strcmp(arg, "--script") == 0) script_path = value;
            else if (std::strcmp(arg, "--record") == 0) record_path = value;
            else if (std::strcmp(arg, "--loadstate") == 0) loadstate_path = value;
            else if (std::strcmp(arg, "--smoke-output") == 0) smoke_output = value;
            else if (std::strcmp(arg, "--smoke") == 0) ok = parse_positive(arg, value, &smoke_frames) && ok;
            else if (std::strcmp(arg, "--smoke-interval") == 0) ok = parse_positive(arg, value, &smoke_interval) && ok;
            else taken = false;
            if (taken) {
                // An empty name is no file: it would be found out only when the run ends.
                bool output = std::strcmp(arg, "--record") == 0 || std::strcmp(arg, "--smoke-output") == 0;
                if (output && !value[0]) {
                    std::fprintf(stderr, "[Runner] %s needs a file name, not an empty one\n", arg);
                    ok = false;
                }
                i += 2;
                continue;
            }
        }
        // Anything else, and a value option without its value, may be a debug option.
        if (!has_value) {
            parse_debug_option(arg, nullptr);
            break;
        }
        if (value[0] == '-') {
            parse_debug_option(arg, nullptr);
            i += 1;
            continue;
        }
        i += parse_debug_option(arg, value) ? 2 : 1;
    }
    return ok ? 1 : 0;
}

const char* game_legacy_save = "orwen.srm";

void debug_ini_check() {
    if (game_legacy_save) sram_set_legacy_path(game_legacy_save);
    // Only its presence counts; nothing is read, so nothing here can wait on a FIFO.
    if (access("debug.ini", R_OK) == 0) {
        debug_ini_found = 1;
        std::printf("[Debug] debug.ini found -- TCP server and verify mode enabled\n");
    } else {
        debug_ini_found = verify_mode != 0 ? 1 : 0;
    }
    if (debug_ini_found) debug_server_start(tcp_port);
    verify_fallback();
}

// ---- The iNES file ---------------------------------------------------------------------------

int32_t runner_parse_rom(const uint8_t* bytes, size_t size, const char* path, InesHeader* header) {
    if (size < 16 || std::memcmp(bytes, "NES\x1A", 4) != 0) {
        std::fprintf(stderr, "Not an iNES ROM\n");
        return 0;
    }
    InesHeader h;
    h.prg_count = bytes[4];
    h.chr_count = bytes[5];
    h.mapper = (bytes[7] & 0xF0) | (bytes[6] >> 4);
    h.vertical = bytes[6] & 1;
    h.battery = (bytes[6] >> 1) & 1;
    h.trainer = (bytes[6] >> 2) & 1;
    std::printf("[Runner] ROM: %d PRG banks x 16KB, %d CHR banks x 8KB, Mapper %d\n", h.prg_count,
                h.chr_count, h.mapper);
    if (h.prg_count == 0) {
        std::fprintf(stderr, "ROM declares no PRG ROM bank: %s\n", path);
        return 0;
    }
    size_t declared = 16 + (h.trainer ? 512 : 0) + size_t(h.prg_count) * 0x4000 + size_t(h.chr_count) * 0x2000;
    if (size < declared) {
        std::fprintf(stderr, "ROM file is truncated: %s is %zu bytes, its header declares %zu\n", path,
                     size, declared);
        return 0;
    }
    *header = h;
    return 1;
}

int32_t runner_install_rom(const uint8_t* bytes, const InesHeader& h, const char* path) {
    size_t prg_size = size_t(h.prg_count) * 0x4000;
    size_t chr_size = size_t(h.chr_count) * 0x2000;
    size_t prg_offset = 16 + (h.trainer ? 512 : 0);

    // The mapper keeps the images it has until it is handed the new ones, so a load that fails
    // leaves nothing pointing at freed memory.
    uint8_t* prg = static_cast<uint8_t*>(std::malloc(prg_size));
    uint8_t* chr = chr_size ? static_cast<uint8_t*>(std::malloc(chr_size)) : nullptr;
    if (!prg || (chr_size && !chr)) {
        std::free(prg);
        std::free(chr);
        std::fprintf(stderr, "Not enough memory for the ROM image of %s\n", path);
        return 0;
    }
    std::memcpy(prg, bytes + prg_offset, prg_size);
    if (chr) {
        std::memcpy(chr, bytes + prg_offset + prg_size, chr_size);
        std::printf("[Runner] CHR ROM: loaded %zu bytes (%d banks)\n", chr_size, h.chr_count);
    }
    const uint8_t* vectors = prg + prg_size - 6;
    std::printf("[Runner] Vectors: NMI=$%04X RESET=$%04X IRQ=$%04X\n", vectors[0] | vectors[1] << 8,
                vectors[2] | vectors[3] << 8, vectors[4] | vectors[5] << 8);
    if (!mapper_init(prg, h.prg_count, h.mapper, h.vertical)) {
        std::free(prg);
        std::free(chr);
        return 0;
    }
    if (chr) std::memcpy(chr_memory, chr, sizeof chr_memory);
    chr_is_rom = chr ? 1 : 0;
    mapper_init_chr(chr, h.chr_count);  // without CHR ROM: forgets an earlier image
    std::free(prg_image);
    std::free(chr_image);
    prg_image = prg;
    chr_image = chr;
    rom_header = h;
    return 1;
}

int32_t runner_load_rom_bytes(const uint8_t* bytes, size_t size, const char* path) {
    InesHeader header;
    return runner_parse_rom(bytes, size, path, &header) && runner_install_rom(bytes, header, path) ? 1 : 0;
}

int32_t runner_read_rom(const char* path, std::vector<uint8_t>& bytes) {
    // The whole file is read at once; a directory, a device, a FIFO or a file too large to be
    // an iNES image is refused before anything is read from it.
    FileCheck check;
    if (!file_read_all(path, bytes, ROM_FILE_MAX_BYTES, &check)) {
        if (check.error == FILE_OPEN_SYSTEM) {
            std::fprintf(stderr, "Cannot open %s\n", path);
        } else {
            std::fprintf(stderr, "Cannot open %s: %s\n", path, check.reason().c_str());
        }
        return 0;
    }
    return 1;
}

int32_t runner_load_rom(const char* path) {
    std::vector<uint8_t> bytes;
    return runner_read_rom(path, bytes) && runner_load_rom_bytes(bytes.data(), bytes.size(), path) ? 1 : 0;
}

void runner_note_inputs(const char* rom) {
    clear_run_files();
    note_run_input(rom, "ROM");
    note_run_input(script_path, "script");
    note_run_input(loadstate_path, "starting state");
    note_run_input("/proc/self/exe", "program");
}

// ---- The files of a run -----------------------------------------------------------------------
//
// No file a run writes may replace another file of the same run: one it reads or keeps (the
// program and its settings beside it, the ROM with its battery save, the save's copy and the
// save it moves aside, the script and the starting state) or one of its other outputs (the
// quick save of F6 and F7, the recording, the smoke report, the script's states and
// screenshots, unnamed screenshots by the names they will take). Every one of them is checked
// before anything is written, each directory and each existing file looked at once, so that a
// script of millions of lines starts at once; and they are noted (run_files.h), so that each
// write is checked again at the moment it is made, links followed as they are then.

namespace {

constexpr RunFileKind KEPT = RUN_FILE_KEPT;

struct RunFile {
    RunFileKind kind;
    const char* role;  // in messages: "the run's <role>"
    std::string path;
    bool input = false;  // read at the start, and noted as the file it was (runner_note_inputs)
};

// The run's files other than the script's outputs, the ones it reads or keeps first, then its
// outputs in the order in which their refusals name each other.
std::vector<RunFile> run_files(const char* program_path, const char* rom) {
    char rom_cfg[ROM_PATH_SIZE];
    rom_cfg_path(rom_cfg);
    keybinds_resolve_path(program_path);
    const std::string save = rom_header.battery || sram_force ? sram_path_for(game_title()) : "";
    std::vector<RunFile> files = {
        {KEPT, "ROM", rom ? rom : "", true},
        {KEPT, "script", script_path ? script_path : "", true},
        {RUN_FILE_STARTING_STATE, "starting state", loadstate_path ? loadstate_path : "", true},
        {KEPT, BATTERY_SAVE_FILE.role, save},
        {KEPT, BATTERY_BACKUP_FILE.role, save.empty() ? "" : save + ".bak"},
        {KEPT, SAVE_ASIDE_ROLE, sram_aside_path},
        {KEPT, CONFIG_FILE.role, config_path()},
        {KEPT, KEYBINDS_FILE.role, keybinds_path},
        {KEPT, ROM_CFG_FILE.role, rom_cfg},
        {KEPT, "program", "/proc/self/exe", true},
    };
    if (const char* appimage = std::getenv("APPIMAGE"); appimage && appimage[0]) files.push_back({KEPT, "program", appimage});
    // The saves moved aside by earlier runs are kept as this run's own.
    if (!save.empty())
        for (const std::string& aside : sram_saves_set_aside(game_title())) files.push_back({KEPT, SAVE_ASIDE_ROLE, aside});
    files.push_back({QUICK_SAVE_FILE.kind, QUICK_SAVE_FILE.role, quicksave_path});
    files.push_back({RECORDING_FILE.kind, RECORDING_FILE.role, record_path ? record_path : ""});
    files.push_back({SMOKE_REPORT_FILE.kind, SMOKE_REPORT_FILE.role, smoke_output ? smoke_output : ""});
    return files;
}

// The files read at the start are noted as the files they were (runner_note_inputs); the others
// by their paths, whatever these name when a write comes.
void note_files_by_path(const std::vector<RunFile>& files) {
    for (const RunFile& file : files)
        if (!file.input) note_run_file(file.path.c_str(), file.role, file.kind);
}

// The refusal of an output that names another file of the run.
void refuse_output(const RunFile& output, const char* shown_path, const RunFile& other) {
    switch (output.kind) {
    case RUN_FILE_QUICK_SAVE:
        std::fprintf(stderr, "[SaveState] Cannot keep the quick save of F6 and F7 in %s: it is the run's %s\n",
                     shown_path, other.role);
        break;
    case RUN_FILE_RECORDING:
        std::fprintf(stderr, "[Record] Cannot open: %s (it is the run's %s)\n", shown_path, other.role);
        break;
    case RUN_FILE_SMOKE_REPORT:
        std::fprintf(stderr, "[Smoke] Cannot open %s for the report: it is the run's %s\n", shown_path, other.role);
        break;
    default:  // a script's state or screenshot
        std::fprintf(stderr, "[Script] %s %s would replace the run's %s; the script is not run\n", output.role,
                     shown_path, other.role);
        break;
    }
}

// The run's files by identity.
class RunFileIndex {
public:
    // The file noted earlier that file may not be one with, or null.
    const RunFile* conflict(const RunFile& file, const FileIdentity& identity) const {
        auto found = files_.find(identity.key());
        if (found == files_.end()) return nullptr;
        for (const RunFile* other : found->second)
            if (!run_files_may_be_one(file.kind, other->kind)) return other;
        return nullptr;
    }
    void note(const RunFile& file, const FileIdentity& identity) { files_[identity.key()].push_back(&file); }

private:
    std::unordered_map<std::string, std::vector<const RunFile*>> files_;
};

// Paths of a script's outputs remembered as looked at, at most: past them a path is looked at
// again each time it comes (each look is cheap; the bound keeps the memory small).
constexpr size_t SCRIPT_CHECKED_PATHS_MAX = 1 << 16;

// The file the unnamed screenshot with the given number will be written to.
std::string unnamed_screenshot_file(int32_t number) {
    return script_screenshot_file(script_default_screenshot_name(number).c_str());
}

// The numbers of the script's unnamed screenshots (count of them, numbered from the counter's
// start) whose files may be files of the run. They all lie in one directory, and only a name
// that the directory holds, or under which a file of the run would be created, can be one:
// those are the ones looked at, however many screenshots the script takes. (All of them where
// the directory cannot be listed.)
std::vector<int32_t> unnamed_screenshots_to_check(const std::vector<RunFile>& files, FileIdentityCache& identities,
                                                  int32_t count) {
    const int32_t first = script_state.screenshot_counter;
    std::vector<int32_t> numbers;
    if (count <= 0) return numbers;
    std::string directory, first_name;
    split_path(unnamed_screenshot_file(first), directory, first_name);  // the same for every number
    std::vector<std::string> names;
    if (!identities.list(directory, names)) {
        for (int32_t i = 0; i < count; ++i) numbers.push_back(first + i);
        return numbers;
    }
    const std::string absolute = identities.absolute_name(directory);
    for (const RunFile& file : files) {
        if (file.path.empty()) continue;
        FileIdentity identity = file_identity(file.path.c_str());
        std::string where, name;
        split_path(identity.name, where, name);
        if (!identity.exists && where == absolute) names.push_back(name);
    }
    for (const std::string& name : names) {
        int32_t number = script_default_screenshot_number(name);
        if (number >= first && number - first < count) numbers.push_back(number);
    }
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return numbers;
}

}  // namespace

int32_t runner_check_outputs(const char* program_path, const char* rom) {
    // A save of the wrong size is moved aside by the load, to a name chosen now: no output may
    // take it (a smoke run reads the save and moves nothing).
    const bool keeps_save = rom_header.battery || sram_force;
    sram_aside_path = keeps_save && !smoke_frames ? sram_aside_path_for(game_title()) : "";
    // The files it reads or keeps come first, so that an output's refusal names the file it would
    // replace.
    const std::vector<RunFile> files = run_files(program_path, rom);
    RunFileIndex index;
    for (const RunFile& file : files) {
        if (file.path.empty()) continue;
        FileIdentity identity = file_identity(file.path.c_str());
        if (const RunFile* other = index.conflict(file, identity)) {
            refuse_output(file, file.path.c_str(), *other);
            return 0;
        }
        index.note(file, identity);
    }

    // The script's states and named screenshots. A path written many times is looked at once.
    FileIdentityCache identities;
    struct ScriptOutput {
        RunFile file;
        std::unordered_set<std::string_view> checked;  // the texts of the commands looked at
    } state{{SCRIPT_STATE_FILE.kind, SCRIPT_STATE_FILE.role, ""}, {}},
        screenshot{{SCREENSHOT_FILE.kind, SCREENSHOT_FILE.role, ""}, {}};
    int32_t unnamed = 0;
    for (const ScriptCommand& command : script_commands) {
        const char* text = script_command_text(command);
        ScriptOutput* output;
        if (command.kind == SCRIPT_SAVE_STATE) {
            output = &state;
        } else if (command.kind == SCRIPT_SCREENSHOT && text[0]) {
            output = &screenshot;
        } else {
            unnamed += command.kind == SCRIPT_SCREENSHOT ? 1 : 0;
            continue;
        }
        std::string_view path(text);
        if (output->checked.count(path)) continue;
        if (output->checked.size() < SCRIPT_CHECKED_PATHS_MAX) output->checked.insert(path);
        std::string file = output == &state ? std::string(path) : script_screenshot_file(text);
        if (const RunFile* other = index.conflict(output->file, identities.identity(file))) {
            refuse_output(output->file, file.c_str(), *other);
            return 0;
        }
    }
    // The unnamed screenshots, by the names they will take.
    for (int32_t number : unnamed_screenshots_to_check(files, identities, unnamed)) {
        std::string file = unnamed_screenshot_file(number);
        if (const RunFile* other = index.conflict(screenshot.file, identities.identity(file))) {
            refuse_output(screenshot.file, file.c_str(), *other);
            return 0;
        }
    }

    // A file another run is writing (its recording, its battery save) would be taken from it:
    // the outputs opened at the start are refused now, the others when they are written.
    if (record_path && file_held_by_writer(resolved_file_path(record_path).c_str())) {
        std::fprintf(stderr, "[Record] Cannot open: %s (another run is writing it)\n", record_path);
        return 0;
    }
    if (smoke_output && file_held_by_writer(resolved_file_path(smoke_output).c_str())) {
        std::fprintf(stderr, "[Smoke] Cannot open %s for the report: another run is writing it\n", smoke_output);
        return 0;
    }
    note_files_by_path(files);
    return 1;
}

// ---- SDL -----------------------------------------------------------------------------------

int32_t runner_check_display() {
    // A video driver asked for by name is taken as it is: the tests run the game so.
    const char* asked = std::getenv("SDL_VIDEODRIVER");
    if (asked && asked[0]) return 1;
    // Without any driver SDL_Init fails later, with its own message.
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return 1;
    // The video subsystem stays up for the window.
    const char* driver = SDL_GetCurrentVideoDriver();
    if (!video_driver_shows_nothing(driver)) return 1;
    std::fprintf(stderr,
                 "No display to show the game's window on: SDL found none and took its %s video driver, whose "
                 "windows nobody sees (set SDL_VIDEODRIVER=%s to run the game so all the same)\n",
                 driver, driver);
    return 0;
}

static void open_audio_device() {
    SDL_AudioSpec wanted{};
    wanted.freq = 44100;
    wanted.format = AUDIO_S16LSB;
    wanted.channels = 1;
    wanted.samples = 512;
    wanted.callback = nullptr;  // the host frame queues each frame's samples
    SDL_AudioSpec obtained{};
    audio_device = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, 0);
    if (audio_device == 0) {
        std::fprintf(stderr, "[APU] SDL_OpenAudioDevice: %s (continuing without audio)\n", SDL_GetError());
        return;
    }
    SDL_PauseAudioDevice(audio_device, 0);
    std::printf("[APU] Audio device opened: %d Hz, %d ch\n", obtained.freq, obtained.channels);
}

static void open_debug_windows() {
    oam_debug_window = SDL_CreateWindow("OAM Debug", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                        512, 512, SDL_WINDOW_SHOWN);
    if (!oam_debug_window) {
        std::fprintf(stderr, "[Debug] SDL_CreateWindow: %s\n", SDL_GetError());
    } else if (!(oam_debug_renderer = SDL_CreateRenderer(oam_debug_window, -1, SDL_RENDERER_ACCELERATED))) {
        std::fprintf(stderr, "[Debug] SDL_CreateRenderer: %s\n", SDL_GetError());
    } else if (!(oam_debug_texture = SDL_CreateTexture(oam_debug_renderer, SDL_PIXELFORMAT_ARGB8888,
                                                       SDL_TEXTUREACCESS_STREAMING, OAM_DEBUG_SIZE,
                                                       OAM_DEBUG_SIZE))) {
        std::fprintf(stderr, "[Debug] SDL_CreateTexture: %s\n", SDL_GetError());
    } else {
        std::printf("[Debug] OAM window created (256x256 content, 512x512 display)\n");
    }
    ram_watch_window = SDL_CreateWindow("RAM Watch", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                        560, 152, SDL_WINDOW_SHOWN);
    if (ram_watch_window)
        ram_watch_renderer = SDL_CreateRenderer(ram_watch_window, -1, SDL_RENDERER_ACCELERATED);
    if (ram_watch_renderer) std::printf("[Debug] Watch window created (%d entries)\n", 0);
}

// The game's window: WindowScale times the picture where the screen has room for it, else the
// largest size of the picture's shape whose frame fits the screen's usable area, on that area.

// The frame the window was last placed for: none at first, as the frame is known only once the
// window manager took the window up.
static FrameBorders game_window_placed_for;

static WindowWish game_window_wish() {
    int scale = runtime_settings.window_scale > 0 ? runtime_settings.window_scale : 1;
    return {FRAME_WIDTH * scale, FRAME_HEIGHT * scale, true};
}

static SDL_Window* open_game_window(const char* title, uint32_t flags) {
    const WindowWish wish = game_window_wish();
    SDL_Rect inside{int(SDL_WINDOWPOS_CENTERED), int(SDL_WINDOWPOS_CENTERED), wish.width, wish.height};
    SDL_Rect area;
    if (display_usable_area(0, area)) inside = window_place(area, FrameBorders{}, wish);
    game_window_placed_for = FrameBorders{};
    return SDL_CreateWindow(title, inside.x, inside.y, inside.w, inside.h, flags);
}

void keep_game_window_on_screen() {
    SDL_Rect inside;
    if (!game_window || !window_to_place_again(game_window, game_window_placed_for, game_window_wish(), inside)) return;
    SDL_SetWindowSize(game_window, inside.w, inside.h);
    SDL_SetWindowPosition(game_window, inside.x, inside.y);
}

int32_t runner_sdl_setup() {
    if (SDL_Init(SDL_INIT_AUDIO | SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) != 0) {
        std::fprintf(stderr, "SDL_Init: %s\n", SDL_GetError());
        return 0;
    }
    controllers_init();
    open_audio_device();

    const RuntimeSettings& s = runtime_settings;
    char title[64];
    std::snprintf(title, sizeof title, "Corvatine - %s", game_title());
    uint32_t flags = SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE;
    // In fullscreen from the start, the window keeps its place and size for when it leaves it.
    if (s.fullscreen) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
    game_window = open_game_window(title, flags);
    if (!game_window) {
        std::fprintf(stderr, "SDL_CreateWindow: %s\n", SDL_GetError());
        return 0;
    }
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, s.linear_filter ? "linear" : "nearest");
    uint32_t renderer_flags = (s.renderer == 1 ? SDL_RENDERER_SOFTWARE : SDL_RENDERER_ACCELERATED) |
                              SDL_RENDERER_PRESENTVSYNC;
    game_renderer = SDL_CreateRenderer(game_window, -1, renderer_flags);
    if (!game_renderer) {
        std::fprintf(stderr, "SDL_CreateRenderer: %s\n", SDL_GetError());
        return 0;
    }
    SDL_RenderSetLogicalSize(game_renderer, FRAME_WIDTH, FRAME_HEIGHT);
    SDL_RenderSetIntegerScale(game_renderer, s.integer_scale ? SDL_TRUE : SDL_FALSE);
    game_texture = SDL_CreateTexture(game_renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                     FRAME_WIDTH, FRAME_HEIGHT);
    if (!game_texture) {
        std::fprintf(stderr, "SDL_CreateTexture: %s\n", SDL_GetError());
        return 0;
    }
    SDL_RenderSetLogicalSize(game_renderer, FRAME_WIDTH, FRAME_HEIGHT);
    std::memset(frame_buffer, 0, sizeof frame_buffer);
    color_lut_init();
    if (light_gun_active && zapper_mouse_enabled() && zapper_crosshair_enabled()) SDL_ShowCursor(SDL_DISABLE);
    if (debug_windows) open_debug_windows();
    return 1;
}

void runner_sdl_shutdown() {
    if (oam_debug_texture) SDL_DestroyTexture(oam_debug_texture);
    if (oam_debug_renderer) SDL_DestroyRenderer(oam_debug_renderer);
    if (oam_debug_window) SDL_DestroyWindow(oam_debug_window);
    if (ram_watch_renderer) SDL_DestroyRenderer(ram_watch_renderer);
    if (ram_watch_window) SDL_DestroyWindow(ram_watch_window);
    oam_debug_texture = nullptr;
    oam_debug_renderer = nullptr;
    oam_debug_window = nullptr;
    ram_watch_renderer = nullptr;
    ram_watch_window = nullptr;
    if (game_texture) SDL_DestroyTexture(game_texture);
    if (game_renderer) SDL_DestroyRenderer(game_renderer);
    if (game_window) SDL_DestroyWindow(game_window);
    game_texture = nullptr;
    game_renderer = nullptr;
    game_window = nullptr;
    if (audio_device) SDL_CloseAudioDevice(audio_device);
    audio_device = 0;
    controllers_close();
    SDL_Quit();
}

// ---- The start-up sequence -------------------------------------------------------------------

void runner_main(int argc, char** argv) {
    if (!runner_parse_options(argc, argv)) std::exit(1);
    if (debug_windows) std::printf("[Debug] OAM debug window enabled\n");
    // The ROM's header tells whether the run keeps a battery save; the script is read too, since
    // the files it writes are outputs of the run. A run without the script it was given would
    // play on unattended for ever.
    std::vector<uint8_t> rom;
    if (argc < 2 || !runner_read_rom(argv[1], rom) || !runner_parse_rom(rom.data(), rom.size(), argv[1], &rom_header))
        std::exit(1);
    runner_note_inputs(argv[1]);
    if (script_path && !script_load(script_path)) std::exit(1);
    // Refused before anything is written (the mapper opens its trace) or run. A game that only
    // a window nobody sees would show plays on unattended for ever; a smoke run needs none.
    if (!runner_check_outputs(argv[0], argv[1])) std::exit(1);
    if (!smoke_frames && !runner_check_display()) std::exit(1);
    // A run that writes the battery save holds it, and one that finds another run holding it
    // stops here: two runs on one save would each replace the other's play.
    if ((rom_header.battery || sram_force) && !smoke_frames && !sram_claim(game_title())) std::exit(1);
    if (!runner_install_rom(rom.data(), rom_header, argv[1])) std::exit(1);
    std::vector<uint8_t>().swap(rom);
    // A report file that cannot be written stops the run before it begins.
    if (smoke_frames && !smoke_open_output()) std::exit(1);
    runtime_reset();
    keybinds_load(argv[0]);
    debug_ini_check();
    // A smoke run compares builds: it reads the battery save but never writes the player's data.
    sram_read_only = smoke_frames ? 1 : 0;
    sram_load(game_title(), rom_header.battery);
    script_check_battery();
    if (light_gun_active) {
        light_gun_set_rerender(light_gun_rerender);
        if (zapper_mouse_enabled())
            std::printf("[Zapper] Mouse mode enabled \xE2\x80\x94 left click to shoot\n");
    }
    pending_state_path = loadstate_path;
    if (record_path) {
        record_open(record_path);
        std::atexit([] { record_close(); });
    }

    if (smoke_frames) {
        std::printf("[Smoke] Headless mode: running %d frames, hashing every %d\n", smoke_frames,
                    smoke_interval);
        std::memset(frame_buffer, 0, sizeof frame_buffer);
        start_game();
    }
    if (!runner_sdl_setup()) std::exit(1);
    std::printf("[Runner] Starting main game loop...\n");
    start_game();
}

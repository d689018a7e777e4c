// The launcher's own types and steps: the settings copy and game description it works on, the
// view state bound to the document's data model "launcher", the events of that model, the ROM
// inspection with the game database, the battery-save and password information and the
// input-source selects.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Rml.h"

namespace nes_launcher {

// The launcher's working copy of config.ini's settings, in the file's key order.
struct NesLauncherSettings {
    int32_t WindowScale = 3;
    int32_t Fullscreen = 0;
    bool IntegerScale = true;
    bool LinearFilter = false;
    int32_t Renderer = 0;
    bool Widescreen = false;
    int32_t Volume = 100;
    int32_t Player1Source = 1;
    int32_t Player2Source = 2;
    int32_t Player1Deadzone = 30;
    int32_t Player2Deadzone = 30;
    bool SkipLauncher = false;
};

// What the launcher shows of the game; the texts belong to the caller.
struct GameInfo {
    const char* name = nullptr;
    const char* region = nullptr;
    uint32_t expected_crc = 0;
    bool crc_known = false;
    const char* mapper_text = nullptr;
    bool force_sram = false;
    const char* save_name = nullptr;
    bool widescreen_supported = false;
    const char* password_file = nullptr;
    const char* password_label = nullptr;
};

// Runs the launcher in a window whose OpenGL 3.3 context is current. 0 play (the ROM path is
// in out_path, empty when there is none), 1 the window was closed, 2 the launcher is
// unavailable. settings is edited in place.
int run(SDL_Window* window, void* gl_context, NesLauncherSettings& settings, const GameInfo& game,
        const char* asset_dir, const char* current_rom, char* out_path, unsigned long out_size);

// The window was closed, or Escape pressed on the dashboard: where the program has set
// launcher_closed_ends_program (launcher.h), the window, its GL context and the connection to
// the display are closed and the program ends there; otherwise (and in a trial's copy) nothing
// is done, and the launcher goes on to return 1.
void end_program_at_close();

// ---- The view state -----------------------------------------------------------------------------

struct SrcOption {
    std::string value;  // "none", "kbd" or "pad"
    std::string label;
};

// Every field the document shows; all but the three internal ones are bound by name.
struct LauncherView {
    std::string view = "dashboard";
    std::string game_name;
    std::string game_region;
    bool rom_loaded = false;
    bool has_cartridge = false;
    std::string rom_title, rom_file, rom_size, rom_mapper, rom_prg, rom_chr, rom_crc;
    std::string rom_problem;         // why the ROM path names no ROM that can be played; "" when none is named
    bool chooser_available = false;  // a file chooser is installed: play without a ROM asks for one
    std::string program_name = "corvatine";  // the command that started the program, to start it with a ROM's path
    bool crc_known = false;
    bool crc_match = false;
    std::vector<std::string> controller_names;  // internal
    std::string p1_status = "Enabled", p2_status = "Enabled";
    bool p1_enabled = true, p2_enabled = true;
    std::vector<SrcOption> p1_options, p2_options;
    std::string p1_src_value = "kbd", p2_src_value = "pad";
    bool uses_sram = false;
    std::string save_file = "(none)";
    std::string save_size = "0 KB";
    bool show_save_clear_confirm = false;
    std::string save_problem;  // why the last clearing of the save failed; "" when it did not
    bool has_password_save = false;
    std::string password_label = "Password";
    std::string password_value = "(none)";
    bool password_editing = false;
    std::string password_input;
    bool show_password_confirm = false;
    std::string password_path;  // internal
    bool skip_launcher = false;
    bool show_skip_modal = false;
    std::string scale_label, renderer_label;
    bool integer_scale = true;
    bool filter = false;
    int volume = 100;
    bool widescreen = false;
    bool widescreen_supported = false;
    int cfg_player = 0;  // internal
    std::string cfg_player_label = "1";
    int cfg_deadzone = 30;
};

// What the events act on: the view, the caller's settings, the ROM path and the loop's state.
struct LauncherSession {
    LauncherSession(NesLauncherSettings& settings_, LauncherView& view_, std::string rom_path_ = "",
                    char* out_path_ = nullptr, unsigned long out_size_ = 0)
        : settings(settings_), view(view_), rom_path(std::move(rom_path_)), out_path(out_path_), out_size(out_size_) {}
    NesLauncherSettings& settings;
    LauncherView& view;
    std::string rom_path;
    char* out_path;
    unsigned long out_size;
    bool running = true;
    int result = 1;
};

// The view's first values from the game description and the asset directory.
void init_view(LauncherView& view, const GameInfo& game, bool has_cartridge);
// The settings variables from the settings; marks nothing dirty.
void refresh_settings_labels(LauncherView& view, const NesLauncherSettings& settings);
// 1 "kbd", 2 "pad", anything else "none".
const char* source_name(int32_t source);

// The Escape key: closes the open dialog, else the password editor, else goes back to the
// dashboard. Returns true when it changed something (the model is to be marked dirty).
bool escape_pressed(LauncherSession& session);
// Whether Escape would end the launcher in this view: on the dashboard, with no dialog open
// and the password not being edited (an open list aside, which Escape closes).
bool escape_ends_launcher(const LauncherView& view);

// One event of the data model: its rule returns true when the model is to be marked dirty.
struct LauncherEvent {
    const char* name;
    bool (*rule)(LauncherSession& session);
};
// The events in binding order.
const std::vector<LauncherEvent>& launcher_events();
// Registers SrcOption and its arrays, binds the variables and the events; false when any
// binding failed.
bool bind_launcher_model(Rml::DataModelConstructor& constructor, LauncherSession& session);

// ---- ROM inspection and the game database ------------------------------------------------------

struct GameDbEntry {
    uint32_t crc = 0;
    std::string name;
    std::string region;
};
extern std::vector<GameDbEntry> game_db;

// Files larger than an iNES image can be, and anything that is not a regular file, are not read.
std::vector<uint8_t> read_file_bytes(const std::string& path);
std::string find_json_string(const std::string& text, size_t& pos, const std::string& key);
void load_game_db(const std::string& base_path);
std::string file_name_of(const std::string& path);
std::string size_text(int64_t bytes);
void inspect_rom(LauncherView& view, const GameInfo& game, const std::string& path);

// ---- Battery save and password ------------------------------------------------------------------

void refresh_save_info(LauncherView& view);
void refresh_password(LauncherView& view);

// ---- Input sources ------------------------------------------------------------------------------

// Lists the joysticks, opens the game controllers, corrects the sources and builds both option
// lists (SDL's game-controller subsystem must be started).
void collect_controllers(LauncherView& view, NesLauncherSettings& settings, std::vector<SDL_GameController*>& opened);
// Corrects a source that names a controller that is not there.
void correct_sources(NesLauncherSettings& settings, size_t device_count);
void build_source_options(std::vector<SrcOption>& list, int index, const std::vector<std::string>& names);

class SelListener : public Rml::EventListener {
public:
    explicit SelListener(std::function<void()> callback) : callback_(std::move(callback)) {}
    void ProcessEvent(Rml::Event&) override {
        if (callback_) callback_();
    }

private:
    std::function<void()> callback_;
};

// Fills the select of that id with the player's options, selects the current source and
// attaches a listener that writes the choice into the settings.
void setup_source_select(Rml::ElementDocument* document, const char* id, int index, LauncherSession& session,
                         Rml::DataModelHandle model, std::vector<std::unique_ptr<SelListener>>& listeners);
void on_source_changed(Rml::ElementFormControlSelect* select, int index, LauncherSession& session,
                       Rml::DataModelHandle model);

// ---- Controller navigation ----------------------------------------------------------------------

// One stick axis: a push beyond the threshold steps the focus once until the stick comes back.
struct StickLatch {
    int state = 0;
    // +1 (step forwards), -1 (backwards) or 0 (nothing) for a motion value.
    int Step(int value);
};

// A controller button: A presses Return, B closes an open list or else goes back to the
// dashboard, START clicks "play", the pad's directions move the focus (in an open list, the
// choice).
void handle_controller_button(int button, Rml::Context* context, Rml::ElementDocument* document,
                              LauncherSession& session, Rml::DataModelHandle model);
// Tab for a direction above 0, Shift+Tab below, nothing for 0.
void send_focus_step(Rml::Context* context, int direction);
// A direction of the pad or the stick: in an open list the option after (above 0) or before
// (below 0), as the arrow keys choose it; elsewhere a focus step.
void send_direction(Rml::Context* context, int direction);
// Whether the focused control is a select whose list is open (Escape then closes the list).
bool select_list_open(Rml::Context* context);
// Gives the keyboard's focus to a view that was just shown: play on the dashboard, else (and
// when play is disabled) the first control of the view's element (whose id is the view's name)
// that can act. The focus never lands on a disabled control; with none that can act, it stays.
void focus_view(Rml::ElementDocument* document, const std::string& view, bool focus_visible = true);

// Called after each frame is drawn and before it is shown, when set (used by the tests to read
// the frame and to send input).
extern std::function<void(SDL_Window*, Rml::Context*)> after_frame;

}  // namespace nes_launcher

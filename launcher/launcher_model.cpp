// The data model "launcher": the view's first values, the settings variables, the events with
// their rules, and the binding of it all.
#include <cstdio>
#include <cstring>

#include "battery.h"
#include "nes_launcher.h"
#include "safe_file.h"

namespace nes_launcher {

// Player source 1 maps to "kbd", 2 to "pad", and any other value, 0 included, to "none"; the
// results become p1_src_value and p2_src_value.
const char* source_name(int32_t source) {
    switch (source) {
        case 1: return "kbd";
        case 2: return "pad";
        default: return "none";
    }
}

// Null strings from GameInfo fall back to defaults, so the view's strings are always set even for
// a game with no database entry.
void init_view(LauncherView& view, const GameInfo& game, bool has_cartridge) {
    view.game_name = game.name ? game.name : "NES Game";
    view.game_region = game.region ? game.region : "";
    view.uses_sram = game.force_sram;
    view.has_cartridge = has_cartridge;
    view.widescreen_supported = game.widescreen_supported;
    // A password save needs a non-null and non-empty file name; with none, the path and label
    // below are empty or default, and the password events refuse to act.
    bool has_password = game.password_file && game.password_file[0];
    view.has_password_save = has_password;
    view.password_path = has_password ? game.password_file : "";
    view.password_label = has_password && game.password_label && game.password_label[0] ? game.password_label : "Password";
}

// Rebuilds the settings labels and flags from the settings as a whole, so the cycle events can
// change one field and call this. Example: WindowScale 3 gives "3x", while 0 or a negative value
// shows "1x"; Renderer 1 gives "Software", and any other value "Accelerated".
void refresh_settings_labels(LauncherView& view, const NesLauncherSettings& settings) {
    char text[32];
    std::snprintf(text, sizeof text, "%dx", settings.WindowScale <= 0 ? 1 : settings.WindowScale);
    view.scale_label = text;
    view.renderer_label = settings.Renderer == 1 ? "Software" : "Accelerated";
    view.widescreen = settings.Widescreen;
    view.integer_scale = settings.IntegerScale;
    view.filter = settings.LinearFilter;
    view.volume = settings.Volume;
    view.p1_enabled = settings.Player1Source != 0;
    view.p2_enabled = settings.Player2Source != 0;
    view.p1_src_value = source_name(settings.Player1Source);
    view.p2_src_value = source_name(settings.Player2Source);
    view.p1_status = view.p1_enabled ? "Enabled" : "Disabled";
    view.p2_status = view.p2_enabled ? "Enabled" : "Disabled";
}

namespace {

// Only spaces and tabs are cut, at both ends; an empty or all-blank text gives "". Example: "  ab
// c\t" gives "ab c".
std::string trim_spaces_and_tabs(const std::string& text) {
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos) return {};
    size_t end = text.find_last_not_of(" \t");
    return text.substr(start, end - start + 1);
}

// Adds step, then clamps to 0..100. Example: 98 + 5 gives 100, and 3 - 5 gives 0.
int step_clamped(int value, int step) {
    value += step;
    return value < 0 ? 0 : value > 100 ? 100 : value;
}

// The controller page of one player (0 or 1), numbered from 1 on the page.
bool show_controller(LauncherSession& s, int player, int deadzone) {
    // The player index picks which deadzone the cfg_dz events change; the label is one-based, so
    // player 0 shows "1". The deadzone is copied into the view, and the dz events keep the copy in
    // step.
    s.view.cfg_player = player;
    s.view.cfg_player_label = std::to_string(player + 1);
    s.view.cfg_deadzone = deadzone;
    s.view.view = "controller";
    return true;
}

// Each rule returns true when the document must read the model again.
const std::vector<LauncherEvent> events = {
    {"show_dashboard", [](LauncherSession& s) { s.view.view = "dashboard"; return true; }},
    {"show_settings", [](LauncherSession& s) { s.view.view = "settings"; return true; }},
    {"config_p1", [](LauncherSession& s) { return show_controller(s, 0, s.settings.Player1Deadzone); }},
    {"config_p2", [](LauncherSession& s) { return show_controller(s, 1, s.settings.Player2Deadzone); }},
    // The document offers both, but there is no way yet to pick a file from the launcher.
    {"change_rom", [](LauncherSession&) { return false; }},
    {"save_import", [](LauncherSession&) { return false; }},
    // Clearing the battery save asks first; only the confirmation clears it.
    {"save_clear",
     [](LauncherSession& s) {
         // Without a battery save there is nothing to clear, so no dialog opens and nothing is
         // redrawn.
         if (!s.view.uses_sram) return false;
         s.view.show_save_clear_confirm = true;
         return true;
     }},
    {"save_clear_confirm_ok",
     [](LauncherSession& s) {
         // Clears only while the dialog is open for a game with a battery save; in every case the
         // dialog closes below.
         if (s.view.uses_sram && s.view.show_save_clear_confirm) {
             // The clear keeps a verified copy in <file>.bak before it removes the save; when
             // that fails nothing is removed, and the dashboard says so, and why, beside the size.
             bool cleared = sram_clear() != 0;
             std::string why = sram_clear_failure();
             // Refreshed before the message is built, so save_file in the message and the size
             // beside it describe the file as it is after the attempt.
             refresh_save_info(s.view);
             // Example failure: "Clearing failed: game.sav is left as it was, because <why>.";
             // with no reason given, the ", because" part is left out. A successful clear empties
             // the message.
             s.view.save_problem = cleared ? ""
                                   : "Clearing failed: " + s.view.save_file + " is left as it was" +
                                         (why.empty() ? "" : ", because " + why) + ".";
         }
         s.view.show_save_clear_confirm = false;
         return true;
     }},
    {"save_clear_confirm_cancel", [](LauncherSession& s) { s.view.show_save_clear_confirm = false; return true; }},
    {"password_edit",
     [](LauncherSession& s) {
         if (!s.view.has_password_save) return false;
         // The shown value "(none)" stands for no password, so editing starts from an empty field
         // instead of that text.
         s.view.password_input = s.view.password_value == "(none)" ? "" : s.view.password_value;
         s.view.password_editing = true;
         return true;
     }},
    {"password_edit_cancel", [](LauncherSession& s) { s.view.password_editing = false; return true; }},
    {"password_request_save",
     [](LauncherSession& s) {
         if (!s.view.has_password_save) return false;
         s.view.show_password_confirm = true;
         return true;
     }},
    {"password_confirm_ok",
     [](LauncherSession& s) {
         // The trimmed input is written with one trailing newline; an all-blank input writes just
         // "\n".
         std::string line = trim_spaces_and_tabs(s.view.password_input) + "\n";
         // Written whole through a temporary file, so a failed write leaves the old password.
         if (!s.view.password_path.empty())
             file_write_replace(s.view.password_path.c_str(), reinterpret_cast<const uint8_t*>(line.data()), line.size());
         // The view shows what refresh_password reads back from the file, whatever the write did.
         // Both the editor and the confirmation then close.
         refresh_password(s.view);
         s.view.password_editing = false;
         s.view.show_password_confirm = false;
         return true;
     }},
    {"password_confirm_cancel", [](LauncherSession& s) { s.view.show_password_confirm = false; return true; }},
    {"toggle_skip_launcher",
     [](LauncherSession& s) {
         // Turning skipping off takes effect at once; turning it on only opens the modal, and
         // skip_modal_confirm sets it.
         if (s.settings.SkipLauncher) {
             s.settings.SkipLauncher = false;
             s.view.skip_launcher = false;
         } else {
             s.view.show_skip_modal = true;
         }
         return true;
     }},
    {"skip_modal_confirm",
     [](LauncherSession& s) {
         s.settings.SkipLauncher = true;
         s.view.skip_launcher = true;
         s.view.show_skip_modal = false;
         return true;
     }},
    {"skip_modal_cancel", [](LauncherSession& s) { s.view.show_skip_modal = false; return true; }},
    {"cycle_scale",
     [](LauncherSession& s) {
         // Cycles 1 through 6: 6 wraps to 1, and any value below 6 goes up by one (0 gives 1). Any
         // value above 6 also goes to 1.
         s.settings.WindowScale = s.settings.WindowScale < 6 ? s.settings.WindowScale + 1 : 1;
         refresh_settings_labels(s.view, s.settings);
         return true;
     }},
    {"cycle_renderer",
     [](LauncherSession& s) {
         // 0 becomes 1, and any other value becomes 0.
         s.settings.Renderer = s.settings.Renderer == 0 ? 1 : 0;
         refresh_settings_labels(s.view, s.settings);
         return true;
     }},
    {"toggle_integer_scale",
     [](LauncherSession& s) {
         // These toggles copy the new value into the view directly, since no label is derived from
         // them.
         s.settings.IntegerScale = !s.settings.IntegerScale;
         s.view.integer_scale = s.settings.IntegerScale;
         return true;
     }},
    {"toggle_widescreen",
     [](LauncherSession& s) {
         s.settings.Widescreen = !s.settings.Widescreen;
         s.view.widescreen = s.settings.Widescreen;
         return true;
     }},
    {"toggle_filter",
     [](LauncherSession& s) {
         s.settings.LinearFilter = !s.settings.LinearFilter;
         s.view.filter = s.settings.LinearFilter;
         return true;
     }},
    {"vol_up",
     [](LauncherSession& s) {
         // The chained assignment stores the clamped value in both settings and view, in steps of
         // 5 within 0..100.
         s.view.volume = s.settings.Volume = step_clamped(s.settings.Volume, 5);
         return true;
     }},
    {"vol_down",
     [](LauncherSession& s) {
         s.view.volume = s.settings.Volume = step_clamped(s.settings.Volume, -5);
         return true;
     }},
    {"cfg_dz_up",
     [](LauncherSession& s) {
         // The reference selects the deadzone of the player on the controller page: 0 is player 1,
         // and any other value player 2.
         int32_t& zone = s.view.cfg_player == 0 ? s.settings.Player1Deadzone : s.settings.Player2Deadzone;
         s.view.cfg_deadzone = zone = step_clamped(zone, 5);
         return true;
     }},
    {"cfg_dz_down",
     [](LauncherSession& s) {
         int32_t& zone = s.view.cfg_player == 0 ? s.settings.Player1Deadzone : s.settings.Player2Deadzone;
         s.view.cfg_deadzone = zone = step_clamped(zone, -5);
         return true;
     }},
    // Play hands the ROM path back and ends the loop. Without a ROM it can play (none named, or
    // one that cannot be read or is no iNES ROM) it ends the launcher with no path: start-up
    // then asks for a ROM with a file chooser. Without a chooser that would end the program,
    // so play does nothing (the document shows it disabled and says why).
    {"play",
     [](LauncherSession& s) {
         // Playable needs both a path and a ROM the view reports as loaded. Without that, play can
         // still end the launcher, but only when a file chooser can ask for a ROM afterwards.
         bool playable = !s.rom_path.empty() && s.view.rom_loaded;
         if (!playable && !s.view.chooser_available) return false;
         // snprintf truncates to out_size and always terminates; an empty string tells the caller
         // there is no ROM. Nothing is written when no buffer was given.
         if (s.out_path && s.out_size != 0) std::snprintf(s.out_path, s.out_size, "%s", playable ? s.rom_path.c_str() : "");
         s.result = 0;
         s.running = false;
         // No redraw is asked for: with running false the loop in run ends after its next update.
         return false;
     }},
};

}  // namespace

// The same table bind_launcher_model registers, for callers that dispatch events by name.
const std::vector<LauncherEvent>& launcher_events() { return events; }

// Escape ends the launcher only where escape_pressed has nothing to back out of: the dashboard,
// with no dialog or editor open.
bool escape_ends_launcher(const LauncherView& v) {
    return v.view == "dashboard" && !v.show_save_clear_confirm && !v.show_password_confirm && !v.show_skip_modal &&
           !v.password_editing;
}

bool escape_pressed(LauncherSession& session) {
    LauncherView& v = session.view;
    // One press closes only the first open dialog in this order; the password editor and the view
    // change wait for later presses.
    for (bool* dialog : {&v.show_save_clear_confirm, &v.show_password_confirm, &v.show_skip_modal}) {
        if (*dialog) {
            *dialog = false;
            return true;
        }
    }
    if (v.password_editing) {
        v.password_editing = false;
        return true;
    }
    // False means nothing was undone; the caller then ends the launcher as a window close does.
    if (v.view == "dashboard") return false;
    v.view = "dashboard";
    return true;
}

// SrcOption and its array type are registered first, because p1_options and p2_options are bound
// as arrays of that struct. Each result is combined into ok, so one failed binding makes the whole
// call fail while the rest are still attempted.
bool bind_launcher_model(Rml::DataModelConstructor& constructor, LauncherSession& session) {
    if (auto option = constructor.RegisterStruct<SrcOption>()) {
        option.RegisterMember("value", &SrcOption::value);
        option.RegisterMember("label", &SrcOption::label);
    }
    bool ok = constructor.RegisterArray<std::vector<SrcOption>>();
    LauncherView& v = session.view;
    ok &= constructor.Bind("view", &v.view);
    ok &= constructor.Bind("game_name", &v.game_name);
    ok &= constructor.Bind("game_region", &v.game_region);
    ok &= constructor.Bind("rom_loaded", &v.rom_loaded);
    ok &= constructor.Bind("has_cartridge", &v.has_cartridge);
    ok &= constructor.Bind("rom_title", &v.rom_title);
    ok &= constructor.Bind("rom_file", &v.rom_file);
    ok &= constructor.Bind("rom_size", &v.rom_size);
    ok &= constructor.Bind("rom_mapper", &v.rom_mapper);
    ok &= constructor.Bind("rom_prg", &v.rom_prg);
    ok &= constructor.Bind("rom_chr", &v.rom_chr);
    ok &= constructor.Bind("rom_crc", &v.rom_crc);
    ok &= constructor.Bind("rom_problem", &v.rom_problem);
    ok &= constructor.Bind("chooser_available", &v.chooser_available);
    ok &= constructor.Bind("program_name", &v.program_name);
    ok &= constructor.Bind("crc_known", &v.crc_known);
    ok &= constructor.Bind("crc_match", &v.crc_match);
    ok &= constructor.Bind("p1_options", &v.p1_options);
    ok &= constructor.Bind("p2_options", &v.p2_options);
    ok &= constructor.Bind("p1_src_value", &v.p1_src_value);
    ok &= constructor.Bind("p2_src_value", &v.p2_src_value);
    ok &= constructor.Bind("p1_status", &v.p1_status);
    ok &= constructor.Bind("p2_status", &v.p2_status);
    ok &= constructor.Bind("p1_enabled", &v.p1_enabled);
    ok &= constructor.Bind("p2_enabled", &v.p2_enabled);
    ok &= constructor.Bind("uses_sram", &v.uses_sram);
    ok &= constructor.Bind("save_file", &v.save_file);
    ok &= constructor.Bind("save_size", &v.save_size);
    ok &= constructor.Bind("show_save_clear_confirm", &v.show_save_clear_confirm);
    ok &= constructor.Bind("save_problem", &v.save_problem);
    ok &= constructor.Bind("has_password_save", &v.has_password_save);
    ok &= constructor.Bind("password_label", &v.password_label);
    ok &= constructor.Bind("password_value", &v.password_value);
    ok &= constructor.Bind("password_editing", &v.password_editing);
    ok &= constructor.Bind("password_input", &v.password_input);
    ok &= constructor.Bind("show_password_confirm", &v.show_password_confirm);
    ok &= constructor.Bind("skip_launcher", &v.skip_launcher);
    ok &= constructor.Bind("show_skip_modal", &v.show_skip_modal);
    ok &= constructor.Bind("scale_label", &v.scale_label);
    ok &= constructor.Bind("renderer_label", &v.renderer_label);
    ok &= constructor.Bind("widescreen", &v.widescreen);
    ok &= constructor.Bind("widescreen_supported", &v.widescreen_supported);
    ok &= constructor.Bind("integer_scale", &v.integer_scale);
    ok &= constructor.Bind("filter", &v.filter);
    ok &= constructor.Bind("volume", &v.volume);
    ok &= constructor.Bind("cfg_player_label", &v.cfg_player_label);
    ok &= constructor.Bind("cfg_deadzone", &v.cfg_deadzone);
    // Each named rule becomes an event callback. The rule is copied into the lambda, but the
    // session is captured by reference, so the session must outlive the data model. The model is
    // marked dirty only when the rule returns true.
    for (const LauncherEvent& event : events) {
        auto rule = event.rule;
        ok &= constructor.BindEventCallback(
            event.name, [&session, rule](Rml::DataModelHandle model, Rml::Event&, const Rml::VariantList&) {
                if (rule(session)) model.DirtyAllVariables();
            });
    }
    return ok;
}

}  // namespace nes_launcher

// The launcher's data model: every event rule and the settings labels as tables, the battery
// save's clear with its confirmation and the password editing on real files, and the contract
// between the document and the model.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "battery.h"
#include "nes_launcher.h"
#include "rml_internal.h"
#include "temp_dir.h"

using namespace nes_launcher;

namespace {

// Settings and view come first because members are built in declaration order, and the session is
// built from references to both.
struct Session {
    NesLauncherSettings settings;
    LauncherView view;
    LauncherSession session{settings, view};
};

// Finds the name in the table that launcher_events returns, runs that rule and returns its result,
// which the tests read as whether the view must be redrawn. An unknown name records a non-fatal
// failure and returns false.
bool fire(LauncherSession& session, const std::string& name) {
    for (const LauncherEvent& event : launcher_events())
        if (name == event.name) return event.rule(session);
    ADD_FAILURE() << "no event " << name;
    return false;
}

TEST(LauncherModel, SettingsLabelsFollowTheSettings) {
    // Each case changes the default settings, then checks the labels and flags that
    // refresh_settings_labels copies into a view.
    struct Case {
        const char* name;
        std::function<void(NesLauncherSettings&)> set;
        std::function<void(const LauncherView&)> check;
    } cases[] = {
        {"defaults", [](NesLauncherSettings&) {},
         [](const LauncherView& v) {
             // The defaults come from the initialisers of the settings and view types: scale 3
             // shows as "3x", player 1 reads the keyboard and player 2 a pad.
             EXPECT_EQ(v.scale_label, "3x");
             EXPECT_EQ(v.renderer_label, "Accelerated");
             EXPECT_EQ(v.p1_src_value, "kbd");
             EXPECT_EQ(v.p2_src_value, "pad");
             EXPECT_EQ(v.p1_status, "Enabled");
             EXPECT_TRUE(v.integer_scale);
             EXPECT_EQ(v.volume, 100);
         }},
        {"scale 0 shows 1x", [](NesLauncherSettings& s) { s.WindowScale = 0; }, [](const LauncherView& v) { EXPECT_EQ(v.scale_label, "1x"); }},
        {"software renderer", [](NesLauncherSettings& s) { s.Renderer = 1; }, [](const LauncherView& v) { EXPECT_EQ(v.renderer_label, "Software"); }},
        {"renderer 2", [](NesLauncherSettings& s) { s.Renderer = 2; }, [](const LauncherView& v) { EXPECT_EQ(v.renderer_label, "Accelerated"); }},
        {"no player 2",
         [](NesLauncherSettings& s) { s.Player2Source = 0; },
         [](const LauncherView& v) {
             // A player 2 source of 0 means no source: the player is disabled and its selector
             // value is "none".
             EXPECT_FALSE(v.p2_enabled);
             EXPECT_EQ(v.p2_status, "Disabled");
             EXPECT_EQ(v.p2_src_value, "none");
         }},
        {"unknown source", [](NesLauncherSettings& s) { s.Player1Source = 9; },
         [](const LauncherView& v) {
             // An unknown source number also shows as "none", yet player 1 stays enabled, unlike
             // player 2 with a source of 0.
             EXPECT_EQ(v.p1_src_value, "none");
             EXPECT_TRUE(v.p1_enabled);
         }},
        {"toggles and volume",
         [](NesLauncherSettings& s) {
             s.Widescreen = true;
             s.LinearFilter = true;
             s.IntegerScale = false;
             s.Volume = 35;
         },
         [](const LauncherView& v) {
             EXPECT_TRUE(v.widescreen);
             EXPECT_TRUE(v.filter);
             EXPECT_FALSE(v.integer_scale);
             EXPECT_EQ(v.volume, 35);
         }},
    };
    // Every case starts from a new Session, so no change leaks from one case into the next;
    // SCOPED_TRACE names the failing case in the message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        c.set(s.settings);
        refresh_settings_labels(s.view, s.settings);
        c.check(s.view);
    }
}

TEST(LauncherModel, EventRulesChangeTheSettingsAndTheView) {
    // Each case prepares a session, fires its events in order, and compares the result of the last
    // one with dirty.
    struct Case {
        const char* name;
        std::function<void(Session&)> set;
        std::vector<const char*> events;
        bool dirty;  // what the last event asks for
        std::function<void(const Session&)> check;
    } cases[] = {
        {"views", [](Session&) {}, {"show_settings"}, true, [](const Session& s) { EXPECT_EQ(s.view.view, "settings"); }},
        {"back", [](Session& s) { s.view.view = "controller"; }, {"show_dashboard"}, true,
         [](const Session& s) { EXPECT_EQ(s.view.view, "dashboard"); }},
        {"scale cycles through 6 to 1", [](Session& s) { s.settings.WindowScale = 4; },
         {"cycle_scale", "cycle_scale", "cycle_scale", "cycle_scale"}, true,
         [](const Session& s) {
             // Four cycles from 4 go to 5, then 6, then wrap to 1, then 2. The next case shows
             // that a value of 8 read from the file also goes to 1.
             EXPECT_EQ(s.settings.WindowScale, 2);
             EXPECT_EQ(s.view.scale_label, "2x");
         }},
        {"scale 8 from the file goes to 1", [](Session& s) { s.settings.WindowScale = 8; }, {"cycle_scale"}, true,
         [](const Session& s) { EXPECT_EQ(s.settings.WindowScale, 1); }},
        {"renderer 2 becomes 0", [](Session& s) { s.settings.Renderer = 2; }, {"cycle_renderer"}, true,
         [](const Session& s) {
             // Renderer 0 cycles to Software, and 2 cycles back to 0, which is labelled
             // Accelerated, as 2 also is.
             EXPECT_EQ(s.settings.Renderer, 0);
             EXPECT_EQ(s.view.renderer_label, "Accelerated");
         }},
        {"renderer 0 becomes software", [](Session&) {}, {"cycle_renderer"}, true,
         [](const Session& s) { EXPECT_EQ(s.view.renderer_label, "Software"); }},
        {"volume stays at 100", [](Session&) {}, {"vol_up"}, true, [](const Session& s) { EXPECT_EQ(s.settings.Volume, 100); }},
        {"volume 97 up", [](Session& s) { s.settings.Volume = 97; }, {"vol_up"}, true,
         [](const Session& s) {
             // Raising the volume stops at 100, and both the setting and the view's copy are
             // updated. Lowering it likewise stops at 0, from 3 and from 0.
             EXPECT_EQ(s.settings.Volume, 100);
             EXPECT_EQ(s.view.volume, 100);
         }},
        {"volume 3 down", [](Session& s) { s.settings.Volume = 3; }, {"vol_down"}, true,
         [](const Session& s) { EXPECT_EQ(s.view.volume, 0); }},
        {"volume stays at 0", [](Session& s) { s.settings.Volume = 0; }, {"vol_down"}, true,
         [](const Session& s) { EXPECT_EQ(s.settings.Volume, 0); }},
        {"player 2's dead zone", [](Session& s) { s.settings.Player2Deadzone = 40; }, {"config_p2", "cfg_dz_up"}, true,
         [](const Session& s) {
             // config_p2 picks player 2 and opens the controller view, so the dead-zone step of 5
             // (40 to 45) changes only player 2's value, while player 1 keeps its default of 30.
             EXPECT_EQ(s.settings.Player2Deadzone, 45);
             EXPECT_EQ(s.settings.Player1Deadzone, 30);
             EXPECT_EQ(s.view.cfg_deadzone, 45);
             EXPECT_EQ(s.view.cfg_player_label, "2");
             EXPECT_EQ(s.view.view, "controller");
         }},
        {"player 1's dead zone stops at 0", [](Session& s) { s.settings.Player1Deadzone = 3; }, {"config_p1", "cfg_dz_down", "cfg_dz_down"}, true,
         [](const Session& s) { EXPECT_EQ(s.settings.Player1Deadzone, 0); }},
        {"dead zone reads 30 before a player is chosen", [](Session& s) { s.settings.Player1Deadzone = 70; }, {"show_dashboard"}, true,
         [](const Session& s) { EXPECT_EQ(s.view.cfg_deadzone, 30); }},
        {"skipping asks first", [](Session&) {}, {"toggle_skip_launcher"}, true,
         [](const Session& s) {
             // Turning skip on only opens the confirmation. The setting changes on
             // skip_modal_confirm, and skip_modal_cancel closes the modal and leaves the setting
             // off.
             EXPECT_FALSE(s.settings.SkipLauncher);
             EXPECT_TRUE(s.view.show_skip_modal);
         }},
        {"cancelled skip", [](Session&) {}, {"toggle_skip_launcher", "skip_modal_cancel"}, true,
         [](const Session& s) {
             EXPECT_FALSE(s.settings.SkipLauncher);
             EXPECT_FALSE(s.view.show_skip_modal);
         }},
        {"confirmed skip", [](Session&) {}, {"toggle_skip_launcher", "skip_modal_confirm"}, true,
         [](const Session& s) {
             EXPECT_TRUE(s.settings.SkipLauncher);
             EXPECT_TRUE(s.view.skip_launcher);
             EXPECT_FALSE(s.view.show_skip_modal);
         }},
        {"skip off needs no confirmation", [](Session& s) { s.settings.SkipLauncher = s.view.skip_launcher = true; },
         {"toggle_skip_launcher"}, true,
         [](const Session& s) {
             // Turning skip off takes effect at once, with no modal. set writes the view too,
             // because the labels were refreshed before set ran.
             EXPECT_FALSE(s.settings.SkipLauncher);
             EXPECT_FALSE(s.view.skip_launcher);
             EXPECT_FALSE(s.view.show_skip_modal);
         }},
        {"toggles", [](Session&) {}, {"toggle_integer_scale", "toggle_widescreen", "toggle_filter"}, true,
         [](const Session& s) {
             // Each toggle flips its setting from the default and mirrors the new value into the
             // view. The next case shows that widescreen flips even when the view marks it
             // unsupported.
             EXPECT_FALSE(s.settings.IntegerScale);
             EXPECT_FALSE(s.view.integer_scale);
             EXPECT_TRUE(s.settings.Widescreen);
             EXPECT_TRUE(s.view.widescreen);
             EXPECT_TRUE(s.settings.LinearFilter);
             EXPECT_TRUE(s.view.filter);
         }},
        {"widescreen toggles without support too", [](Session& s) { s.view.widescreen_supported = false; }, {"toggle_widescreen"}, true,
         [](const Session& s) { EXPECT_TRUE(s.settings.Widescreen); }},
        {"change_rom does nothing", [](Session&) {}, {"change_rom"}, false, [](const Session& s) { EXPECT_EQ(s.view.view, "dashboard"); }},
        {"save_import does nothing", [](Session&) {}, {"save_import"}, false, [](const Session&) {}},
        {"clearing without a battery does nothing", [](Session&) {}, {"save_clear"}, false,
         [](const Session& s) { EXPECT_FALSE(s.view.show_save_clear_confirm); }},
        {"editing without a password file does nothing", [](Session&) {}, {"password_edit"}, false,
         [](const Session& s) { EXPECT_FALSE(s.view.password_editing); }},
        {"no confirmation without a password file", [](Session&) {}, {"password_request_save"}, false,
         [](const Session& s) { EXPECT_FALSE(s.view.show_password_confirm); }},
    };
    // The labels are refreshed before set runs, so whatever set changes in the settings reaches
    // the view only through an event's rule.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        refresh_settings_labels(s.view, s.settings);
        c.set(s);
        bool dirty = false;
        // Each event overwrites dirty, so a sequence that ends in a rule that does nothing reports
        // false even if earlier events changed something.
        for (const char* event : c.events) dirty = fire(s.session, event);
        EXPECT_EQ(dirty, c.dirty);
        // running stays true through every event here; play, tested below, is the event shown
        // ending the loop.
        EXPECT_TRUE(s.session.running);
        c.check(s);
    }
}

TEST(LauncherModel, EscapeClosesWhatIsOpenFromTheTopDown) {
    // Each case opens some layers of the view and expects one Escape to close only the topmost.
    struct Case {
        const char* name;
        std::function<void(LauncherView&)> set;
        bool dirty;
        std::function<void(const LauncherView&)> check;
    } cases[] = {
        {"the clear confirmation over the password editor",
         [](LauncherView& v) { v.show_save_clear_confirm = v.password_editing = true; }, true,
         [](const LauncherView& v) {
             // The clear confirmation closes before the password editor under it, so the editor is
             // still open after one press.
             EXPECT_FALSE(v.show_save_clear_confirm);
             EXPECT_TRUE(v.password_editing);
         }},
        {"the password confirmation", [](LauncherView& v) { v.show_password_confirm = v.password_editing = true; }, true,
         [](const LauncherView& v) {
             EXPECT_FALSE(v.show_password_confirm);
             EXPECT_TRUE(v.password_editing);
         }},
        {"the skip confirmation on the settings", [](LauncherView& v) { v.view = "settings"; v.show_skip_modal = true; }, true,
         [](const LauncherView& v) {
             // The skip confirmation closes while the settings view stays open.
             EXPECT_FALSE(v.show_skip_modal);
             EXPECT_EQ(v.view, "settings");
         }},
        {"the password editor", [](LauncherView& v) { v.password_editing = true; }, true,
         [](const LauncherView& v) { EXPECT_FALSE(v.password_editing); }},
        {"a view", [](LauncherView& v) { v.view = "controller"; }, true,
         [](const LauncherView& v) { EXPECT_EQ(v.view, "dashboard"); }},
        {"nothing on the dashboard", [](LauncherView&) {}, false, [](const LauncherView& v) { EXPECT_EQ(v.view, "dashboard"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        c.set(s.view);
        // escape_pressed returns true when it closed something. On the dashboard with nothing open
        // it changes nothing and returns false.
        EXPECT_EQ(escape_pressed(s.session), c.dirty);
        EXPECT_TRUE(s.session.running);
        c.check(s.view);
    }
}

// Play copies the ROM path into the caller's buffer and ends the loop when a ROM is loaded or a
// file chooser can take over. Otherwise it leaves the buffer and the loop alone. result is 0 when
// the loop ends and 1 otherwise.
TEST(LauncherModel, PlayHandsBackThePathOrNoneAndEndsTheLoop) {
    struct Case {
        const char* name;
        std::string rom;
        bool loaded, chooser;
        // Passed as out_size; every case uses the buffer's real size of 512.
        unsigned long size;
        bool ends;
        std::string expected;
    } cases[] = {
        {"a ROM", "/roms/game.nes", true, false, 512, true, "/roms/game.nes"},
        {"a path longer than the buffer", std::string(600, 'p'), true, false, 512, true, std::string(511, 'p')},
        // Without a ROM, play ends the launcher with no path: start-up then asks a file chooser.
        {"no ROM", "", false, true, 512, true, ""},
        {"a ROM that cannot be played", "/roms/missing.nes", false, true, 512, true, ""},
        // Without a chooser that would end the program: play does nothing.
        {"no ROM and no chooser", "", false, false, 512, false, "previous"},
        {"a ROM that cannot be played and no chooser", "/roms/missing.nes", false, false, 512, false, "previous"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        // Filled in advance with "previous", so a case where play writes nothing can be seen in
        // the buffer afterwards.
        char out[512] = "previous";
        s.session.rom_path = c.rom;
        s.session.out_path = out;
        s.session.out_size = c.size;
        s.view.rom_loaded = c.loaded;
        s.view.chooser_available = c.chooser;
        // Play never asks for a redraw, whether or not it ends the launcher.
        EXPECT_FALSE(fire(s.session, "play"));
        // The path is cut to out_size minus one characters and terminated: 600 characters come
        // back as 511.
        EXPECT_EQ(std::string(out), c.expected);
        EXPECT_EQ(s.session.result, c.ends ? 0 : 1);
        EXPECT_EQ(s.session.running, !c.ends);
    }
}

// Each test gets its own TempDir. SetUp resets the battery-save state so the save name is derived
// again from "Launcher Test", which the tests see as saves/launcher_test.srm.
class LauncherFiles : public ::testing::Test {
protected:
    TempDir dir{true};
    void SetUp() override {
        // These are not members of the fixture, so without this reset they would keep values set
        // by an earlier test.
        sram_path_set = 0;
        sram_save_name[0] = '\0';
        sram_set_game_name("Launcher Test");
    }
};

// Walks the whole clear: asking, cancelling, a confirmation with nothing asked, and a confirmed
// clear that moves the save aside.
TEST_F(LauncherFiles, ClearingTheBatterySaveAsksAndKeepsACopy) {
    std::vector<uint8_t> save(8192);
    // uint8_t(i * 7) wraps modulo 256, so the bytes vary and a truncated or shifted copy would not
    // compare equal.
    for (size_t i = 0; i < save.size(); ++i) save[i] = uint8_t(i * 7);
    write_bytes("saves/launcher_test.srm", save);
    Session s;
    s.view.uses_sram = true;
    refresh_save_info(s.view);
    EXPECT_EQ(s.view.save_file, "launcher_test.srm");
    // A save of 8192 bytes is shown as "8 KB".
    EXPECT_EQ(s.view.save_size, "8 KB");

    EXPECT_TRUE(fire(s.session, "save_clear"));
    EXPECT_TRUE(s.view.show_save_clear_confirm);
    // Cancelling closes the confirmation and still asks for a redraw, and the file stays
    // untouched.
    EXPECT_TRUE(fire(s.session, "save_clear_confirm_cancel"));
    EXPECT_FALSE(s.view.show_save_clear_confirm);
    EXPECT_EQ(read_bytes("saves/launcher_test.srm"), save);
    // The confirmation alone (without asking first) clears nothing.
    EXPECT_TRUE(fire(s.session, "save_clear_confirm_ok"));
    EXPECT_EQ(read_bytes("saves/launcher_test.srm"), save);

    // The clear prints to stdout; capturing it keeps that text out of the test's output, and the
    // captured text is then thrown away.
    testing::internal::CaptureStdout();
    fire(s.session, "save_clear");
    EXPECT_TRUE(fire(s.session, "save_clear_confirm_ok"));
    testing::internal::GetCapturedStdout();
    // The confirmed clear leaves no save file and a .bak copy with the old bytes. The view keeps
    // the file name and shows the size as 0 KB.
    EXPECT_FALSE(std::filesystem::exists("saves/launcher_test.srm"));
    EXPECT_EQ(read_bytes("saves/launcher_test.srm.bak"), save);
    EXPECT_EQ(s.view.save_file, "launcher_test.srm");
    EXPECT_EQ(s.view.save_size, "0 KB");
    EXPECT_FALSE(s.view.show_save_clear_confirm);

    // Without battery-backed RAM the view shows "(none)" even though files are on disk.
    s.view.uses_sram = false;
    refresh_save_info(s.view);
    EXPECT_EQ(s.view.save_file, "(none)");
    EXPECT_EQ(s.view.save_size, "0 KB");
}

// A clear that fails (its copy cannot be written where a directory stands) leaves the save and
// says so on the dashboard with the system's reason, until a clear succeeds.
TEST_F(LauncherFiles, AClearThatFailsKeepsTheSaveAndSaysSo) {
    // The expected messages rely on the system's error text for writing over a directory.
    std::vector<uint8_t> save(8192, 0x5A);
    write_bytes("saves/launcher_test.srm", save);
    // A directory that holds a child stands where the .bak copy must go, so the copy cannot be
    // written.
    std::filesystem::create_directories("saves/launcher_test.srm.bak/in_the_way");
    Session s;
    s.view.uses_sram = true;
    refresh_save_info(s.view);
    EXPECT_EQ(s.view.save_problem, "");

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    fire(s.session, "save_clear");
    EXPECT_TRUE(fire(s.session, "save_clear_confirm_ok"));
    testing::internal::GetCapturedStdout();
    // The stderr line names the backup path as ./saves/..., with the system's reason in
    // parentheses.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[SRAM] Backup to ./saves/launcher_test.srm.bak failed (Is a directory)"),
              std::string::npos);
    // The failed clear leaves the save byte for byte and at 8 KB, sets save_problem for the
    // dashboard, and still closes the confirmation.
    EXPECT_EQ(read_bytes("saves/launcher_test.srm"), save);
    EXPECT_EQ(s.view.save_size, "8 KB");
    EXPECT_EQ(s.view.save_problem, "Clearing failed: launcher_test.srm is left as it was, because its copy "
                                   "./saves/launcher_test.srm.bak could not be made (Is a directory).");
    EXPECT_FALSE(s.view.show_save_clear_confirm);

    // With the directory gone, the same steps succeed, and a successful clear empties save_problem
    // again.
    std::filesystem::remove_all("saves/launcher_test.srm.bak");
    testing::internal::CaptureStdout();
    fire(s.session, "save_clear");
    EXPECT_TRUE(fire(s.session, "save_clear_confirm_ok"));
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(std::filesystem::exists("saves/launcher_test.srm"));
    EXPECT_EQ(s.view.save_size, "0 KB");
    EXPECT_EQ(s.view.save_problem, "");
}

// Walks reading, editing, cancelling, confirming and writing a password file, and what is shown
// after an empty save or a save that cannot be written.
TEST_F(LauncherFiles, ThePasswordIsEditedConfirmedAndWrittenAsOneLine) {
    // The file has leading spaces, a trailing tab, a carriage return and a second line; only the
    // first line, trimmed, is shown.
    write_text("password.txt", "  first words\t\r\nsecond line\n");
    GameInfo game;
    game.password_file = "password.txt";
    game.password_label = "Code";
    Session s;
    init_view(s.view, game, false);
    EXPECT_EQ(s.view.password_label, "Code");
    refresh_password(s.view);
    EXPECT_EQ(s.view.password_value, "first words");

    EXPECT_TRUE(fire(s.session, "password_edit"));
    EXPECT_TRUE(s.view.password_editing);
    EXPECT_EQ(s.view.password_input, "first words");
    s.view.password_input = "typed";
    // Cancelling closes the editor but keeps what was typed in password_input.
    EXPECT_TRUE(fire(s.session, "password_edit_cancel"));
    EXPECT_FALSE(s.view.password_editing);
    EXPECT_EQ(s.view.password_input, "typed");

    fire(s.session, "password_edit");
    s.view.password_input = " \t new  code \t";
    // Asking to save opens a confirmation on top of the editor; nothing is written until
    // password_confirm_ok.
    EXPECT_TRUE(fire(s.session, "password_request_save"));
    EXPECT_TRUE(s.view.show_password_confirm);
    EXPECT_TRUE(fire(s.session, "password_confirm_cancel"));
    EXPECT_FALSE(s.view.show_password_confirm);
    EXPECT_TRUE(s.view.password_editing);  // back in the editor
    EXPECT_EQ(read_text("password.txt"), "  first words\t\r\nsecond line\n");

    fire(s.session, "password_request_save");
    EXPECT_TRUE(fire(s.session, "password_confirm_ok"));
    // The input is trimmed at both ends but keeps its inner double space. It is written as a
    // single line ending in a newline, and the old second line is gone.
    EXPECT_EQ(read_text("password.txt"), "new  code\n");
    EXPECT_EQ(s.view.password_value, "new  code");
    EXPECT_FALSE(s.view.password_editing);
    EXPECT_FALSE(s.view.show_password_confirm);

    // Only spaces: an empty line, shown as "(none)"; editing "(none)" starts empty.
    fire(s.session, "password_edit");
    s.view.password_input = "   ";
    // password_confirm_ok writes even though password_request_save was not fired first. In
    // contrast, save_clear_confirm_ok clears nothing without save_clear.
    fire(s.session, "password_confirm_ok");
    EXPECT_EQ(read_text("password.txt"), "\n");
    EXPECT_EQ(s.view.password_value, "(none)");
    fire(s.session, "password_edit");
    EXPECT_EQ(s.view.password_input, "");

    // A file that cannot be written stays as it was, and the shown value is read from it again.
    s.view.password_path = "missing-directory/password.txt";
    s.view.password_input = "lost";
    fire(s.session, "password_confirm_ok");
    EXPECT_EQ(s.view.password_value, "(none)");
    // The failed write does not create the missing directory.
    EXPECT_FALSE(std::filesystem::exists("missing-directory"));
}

// With a default GameInfo there is no password file. The password view is off, the label and the
// game name fall back to their defaults, and the shown value is "(none)".
TEST_F(LauncherFiles, WithoutAPasswordFileThePasswordViewIsOff) {
    Session s;
    init_view(s.view, GameInfo{}, false);
    EXPECT_FALSE(s.view.has_password_save);
    EXPECT_EQ(s.view.password_label, "Password");
    EXPECT_EQ(s.view.game_name, "NES Game");
    refresh_password(s.view);
    EXPECT_EQ(s.view.password_value, "(none)");
    GameInfo labelled;
    labelled.password_label = "Code";  // a label without a file is not used
    init_view(s.view, labelled, false);
    EXPECT_EQ(s.view.password_label, "Password");
}

// ---- The document and the model ----------------------------------------------------------------

class Contract : public ::testing::Test {
protected:
    // Declared before session, which is built from references to them, so they exist when it is
    // constructed.
    NesLauncherSettings settings;
    LauncherView view;
    LauncherSession session{settings, view};
    // Set in SetUp. Rml::Shutdown in TearDown ends them, so each test works on a new context,
    // model and document.
    Rml::Context* context = nullptr;
    Rml::ElementDocument* document = nullptr;
    Rml::DataModel* model = nullptr;

    void SetUp() override {
        ASSERT_TRUE(Rml::Initialise());
        Rml::LoadFontFace(std::string(LAUNCHER_ASSETS) + "/fonts/LatoLatin-Regular.ttf");
        context = Rml::CreateContext("contract", {1024, 768});
        ASSERT_NE(context, nullptr);
        Rml::DataModelConstructor constructor = context->CreateDataModel("launcher");
        ASSERT_TRUE(bool(constructor));
        // The model is bound before the document loads, because the document's data-model
        // attribute looks the model up by name when the document is read.
        ASSERT_TRUE(bind_launcher_model(constructor, session));
        model = constructor.GetModel();
        document = context->LoadDocument(LAUNCHER_DOCUMENT);
        ASSERT_NE(document, nullptr);
        // The document is shown so that layout runs and the visibility checks below reflect its
        // styles.
        document->Show();
    }
    void TearDown() override { Rml::Shutdown(); }
};

// Gathers every variable and event name that the subtree's bindings use, and puts each binding
// expression that fails to parse into bad. aliases is taken by value, so a data-for alias is in
// scope only for that element and its descendants.
void collect(Rml::Element* element, std::set<std::string> aliases, Rml::ExpressionNames& names, std::vector<std::string>& bad) {
    for (const auto& [name, value] : element->GetAttributes()) {
        if (name == "data-for") {
            // The part before the first colon holds the alias, with spaces removed; the expression
            // after it is parsed as a variable expression.
            size_t colon = value.find(':');
            std::string alias = value.substr(0, colon);
            alias.erase(std::remove(alias.begin(), alias.end(), ' '), alias.end());
            aliases.insert(alias);
            if (!Rml::CollectExpressionNames(value.substr(colon + 1), false, names)) bad.push_back(value);
        } else if (name.rfind("data-event-", 0) == 0) {
            // Event bindings are parsed with the event flag set, so their names go into
            // names.events.
            if (!Rml::CollectExpressionNames(value, true, names)) bad.push_back(value);
        } else if (name == "data-if" || name == "data-visible" || name == "data-value" || name.rfind("data-class-", 0) == 0 ||
                   name.rfind("data-attrif-", 0) == 0) {
            if (!Rml::CollectExpressionNames(value, false, names)) bad.push_back(value);
        }
        // Every attribute value, bound or not, is also searched for interpolations, as is the text
        // of every text element.
        for (const std::string& e : Rml::FindInterpolations(value))
            if (!Rml::CollectExpressionNames(e, false, names)) bad.push_back(e);
    }
    if (auto* text = dynamic_cast<Rml::ElementText*>(element))
        for (const std::string& e : Rml::FindInterpolations(text->GetText()))
            if (!Rml::CollectExpressionNames(e, false, names)) bad.push_back(e);
    // Names that are data-for aliases are not model variables.
    names.variables.erase(std::remove_if(names.variables.begin(), names.variables.end(),
                                         [&](const std::string& n) { return aliases.count(n) != 0; }),
                          names.variables.end());
    // Children are visited depth first, with this element's aliases in scope.
    for (int i = 0; i < element->GetNumChildren(); ++i) collect(element->GetChild(i), aliases, names, bad);
}

// Checks the contract both ways: each name the document uses is bound by the model, and each event
// the model binds is raised somewhere in the document.
TEST_F(Contract, EveryBindingOfTheDocumentNamesAVariableOrEventOfTheModel) {
    std::vector<std::string> variables = model->GetVariableNames();
    std::vector<std::string> events = model->GetEventNames();
    // The three views' variables and events, with the battery save's confirmation and why it
    // failed, and the name of the program to start with a ROM's path.
    EXPECT_EQ(variables.size(), 47u);
    // These counts change whenever the model gains or loses a binding, and must change with it.
    EXPECT_EQ(events.size(), 27u);
    Rml::ExpressionNames names;
    std::vector<std::string> bad;
    collect(document, {}, names, bad);
    // The message is streamed only when the check fails, so bad.front() is reached only when bad
    // holds an entry.
    EXPECT_TRUE(bad.empty()) << bad.front();
    // Each missing name fails on its own, with the name as the message.
    for (const std::string& name : names.variables)
        EXPECT_NE(std::find(variables.begin(), variables.end(), name), variables.end()) << name;
    for (const std::string& name : names.events)
        EXPECT_NE(std::find(events.begin(), events.end(), name), events.end()) << name;
    for (const std::string& name : events)
        EXPECT_NE(std::find(names.events.begin(), names.events.end(), name), names.events.end()) << name << " is never raised";
    // Both players' source selectors must be real select controls, not plain elements with those
    // ids.
    EXPECT_NE(Rml::rmlui_dynamic_cast<Rml::ElementFormControlSelect*>(document->GetElementById("p1src")), nullptr);
    EXPECT_NE(Rml::rmlui_dynamic_cast<Rml::ElementFormControlSelect*>(document->GetElementById("p2src")), nullptr);
    ASSERT_NE(document->GetElementById("play"), nullptr);
    // A click on the play button raises "play", the event that hands the ROM path back.
    EXPECT_EQ(document->GetElementById("play")->GetAttribute("data-event-click"), "play");
}

// A title from the game database with a NUL byte in it is shown whole, and the dashboard after
// it with the Play button and both players.
TEST_F(Contract, ANulByteInTheGameTitleLeavesTheDashboardWhole) {
    using namespace std::string_literals;
    // The s suffix builds a std::string whose length includes the NUL and the bytes after it; a
    // plain character pointer would stop at the NUL.
    view.rom_loaded = true;
    view.rom_title = "Test\0Cart"s;
    view.uses_sram = true;
    // The view is not updated until the model is marked dirty, so every variable is dirtied before
    // the update.
    model->DirtyAllVariables();
    context->Update();
    for (const char* id : {"play", "p1src", "p2src"}) {
        ASSERT_NE(document->GetElementById(id), nullptr) << id;
        EXPECT_TRUE(document->GetElementById(id)->IsVisible()) << id;
    }
    // The NUL appears in the laid-out markup as the UTF-8 replacement character. The literal is
    // split in two so that the hex escape does not swallow the letter C.
    EXPECT_NE(document->LayoutMarkup().find("Test\xEF\xBF\xBD" "Cart"), std::string::npos);
}

// Appends every element of the subtree that carries the class, in document order.
void collect_by_class(Rml::Element* element, const std::string& name, std::vector<Rml::Element*>& out) {
    if (element->IsClassSet(name)) out.push_back(element);
    for (int i = 0; i < element->GetNumChildren(); ++i) collect_by_class(element->GetChild(i), name, out);
}

// Each page highlights the tab it belongs to, and only that one: a player's Configure page is a
// page of the dashboard. Its sources are text that marks the one in use, as the player's list on
// the dashboard has it (they are chosen there).
TEST_F(Contract, EachPageHighlightsItsTabAndTheSourcesMarkTheOneInUse) {
    // The source numbers in the cases map to these options: 0 is None, 1 is Keyboard and 2 is the
    // first pad, as the expected marks show.
    build_source_options(view.p1_options, 0, {"Pad One"});
    build_source_options(view.p2_options, 1, {"Pad One"});  // no second pad: None and Keyboard
    struct Case {
        const char* event;
        const char* tab;                  // the tab highlighted
        int32_t source1, source2;         // the players' sources
        std::vector<std::string> marked;  // the sources shown, and the one marked as in use
        const char* in_use;
    } cases[] = {
        {"show_dashboard", "Dashboard", 1, 0, {}, ""},
        {"show_settings", "Settings", 1, 0, {}, ""},
        {"config_p1", "Dashboard", 2, 0, {"None", "Keyboard", "Pad One"}, "Pad One"},
        {"config_p2", "Dashboard", 2, 1, {"None", "Keyboard"}, "Keyboard"},
        {"config_p2", "Dashboard", 2, 0, {"None", "Keyboard"}, "None"},
    };
    for (const Case& c : cases) {
        // The event and the source in use together name the case, because config_p2 appears twice.
        SCOPED_TRACE(std::string(c.event) + " " + c.in_use);
        settings.Player1Source = c.source1;
        settings.Player2Source = c.source2;
        // Labels are refreshed from the new sources before the event runs, so the view's source
        // values match the case.
        refresh_settings_labels(view, settings);
        // Unlike fire, an unknown event name is skipped without a failure here. The rule's result
        // is ignored because every variable is dirtied next.
        for (const LauncherEvent& event : launcher_events())
            if (std::string(event.name) == c.event) event.rule(session);
        model->DirtyAllVariables();
        context->Update();
        std::vector<Rml::Element*> tabs, selected, sources;
        collect_by_class(document, "tab", tabs);
        collect_by_class(document, "selected", selected);
        // The document has exactly two tabs and one selected element, and the selected element's
        // text names the highlighted tab.
        ASSERT_EQ(tabs.size(), 2u);
        ASSERT_EQ(selected.size(), 1u);
        EXPECT_EQ(selected[0]->GetTextContent(), c.tab);
        collect_by_class(document, "source", sources);
        std::vector<std::string> shown, in_use;
        for (Rml::Element* source : sources) {
            // Hidden source lists are skipped, so only the list of the open page is compared. The
            // label is the text of each source's first child.
            if (!source->IsVisible()) continue;
            std::string label = source->GetChild(0)->GetTextContent();
            shown.push_back(label);
            if (source->IsClassSet("current")) in_use.push_back(label);
        }
        EXPECT_EQ(shown, c.marked);
        // An empty in_use means that no source may be marked current.
        EXPECT_EQ(in_use, c.in_use[0] ? std::vector<std::string>{c.in_use} : std::vector<std::string>{});
    }
}

// Every event has an element that a player can see in some state of the model; all but those
// that do nothing can be clicked, and those are shown disabled.
void collect_shown_events(Rml::Element* element, std::set<std::string>& shown, std::set<std::string>& disabled) {
    // Visibility is judged for each element on its own, and children are visited either way. A
    // disabled element's click event goes into disabled instead of shown.
    if (element->IsVisible())
        for (const auto& [name, value] : element->GetAttributes())
            if (name == "data-event-click") (element->IsDisabled() ? disabled : shown).insert(value);
    for (int i = 0; i < element->GetNumChildren(); ++i) collect_shown_events(element->GetChild(i), shown, disabled);
}

TEST_F(Contract, EveryEventIsReachableInSomeStateOfTheView) {
    // These are set before any state is tried, so the elements that depend on them can appear.
    view.uses_sram = true;
    view.has_password_save = true;
    view.rom_loaded = true;
    std::set<std::string> shown, disabled;
    // The states accumulate, since none is undone before the next. For example, the password
    // editor stays open under every view and modal that follows it.
    std::vector<std::function<void()>> states = {
        [&] { view.view = "dashboard"; },
        [&] { view.password_editing = true; },
        [&] { view.view = "settings"; },
        [&] { view.view = "controller"; },
        [&] { view.show_skip_modal = true; },
        [&] { view.show_password_confirm = true; },
        [&] { view.show_save_clear_confirm = true; },
    };
    for (auto& state : states) {
        state();
        model->DirtyAllVariables();
        context->Update();
        // Events seen in any state go into the same two sets.
        collect_shown_events(document, shown, disabled);
    }
    // Only these two events are shown disabled; their rules also return false, as the event-rule
    // test shows.
    EXPECT_EQ(disabled, (std::set<std::string>{"change_rom", "save_import"}));
    for (const std::string& name : model->GetEventNames()) {
        if (disabled.count(name)) continue;
        // Every other event must have a visible, enabled click target in at least one state.
        EXPECT_EQ(shown.count(name), 1u) << name;
    }
}

}  // namespace

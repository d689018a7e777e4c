// The game played from power-on by a script (scripts/new_game.txt): Start on the title, the
// save-slot menu, a name for slot 0 on the name screen, the menu again, and a new game from that
// slot. The run must pass every check of the script, make no dispatch miss, go through the game
// modes in that order, and the sound driver must write the APU registers in every frame from its
// first one on. It needs the user's ROM: set CORVATINE_ROM=path/to/rom.nes and configure the
// build with it (scripts/test.sh does both); without it the test is skipped. Without the ROM the
// tests below play the game translated from the synthetic image instead.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

struct Session {
    int status = -1;  // the exit status; -1 when the process did not exit normally
    std::map<std::string, std::string> report;
    std::string err;
};

// A run of the game's program in a directory of its own, started and not yet waited for.
struct Running {
    pid_t child = -1;
    std::unique_ptr<TempDir> dir;
};

Running start(const std::string& rom, const std::string& script) {
    std::fflush(stdout);
    Running run;
    run.dir = std::make_unique<TempDir>();
    std::string report_path = run.dir->path("report.txt"), err_path = run.dir->path("stderr.txt");
    run.child = fork();
    if (run.child == 0) {
        if (chdir(run.dir->root().c_str()) != 0) _exit(126);
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        setenv("LSAN_OPTIONS", "suppressions=" LSAN_SUPPRESSIONS ":print_suppressions=0", 1);
        unsetenv("CORVATINE_DISPATCH_MISS");
        unsetenv("CORVATINE_BRK");
        if (!freopen("/dev/null", "w", stdout) || !freopen(err_path.c_str(), "w", stderr)) _exit(126);
        alarm(900);  // a run that hangs fails instead of holding up the tests
        execl(GAME_SESSION, GAME_SESSION, rom.c_str(), script.c_str(), report_path.c_str(), nullptr);
        _exit(127);
    }
    return run;
}

// Waits for a started run and reads what it reported.
Session finish(Running& run) {
    int wait_status = 0;
    waitpid(run.child, &wait_status, 0);
    Session s;
    s.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    s.err = read_text(run.dir->path("stderr.txt"));
    std::istringstream lines(read_text(run.dir->path("report.txt")));
    std::string line;
    while (std::getline(lines, line)) {
        size_t space = line.find(' ');
        s.report[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    return s;
}

Session play(const std::string& rom, const std::string& script) {
    Running run = start(rom, script);
    return finish(run);
}

// The game modes the run went through, in order, from its report.
std::vector<int> game_modes(Session& s) {
    std::vector<int> modes;
    std::istringstream list(s.report["modes"]);
    for (int mode; list >> mode;) modes.push_back(mode);
    return modes;
}

// Whether `wanted` appears in `seen` in order, other values allowed in between.
bool in_order(const std::vector<int>& seen, const std::vector<int>& wanted) {
    size_t next = 0;
    for (int mode : seen)
        if (next < wanted.size() && mode == wanted[next]) ++next;
    return next == wanted.size();
}

TEST(GameSession, StartReachesTheTitleTheMenuTheNameScreenAndANewGame) {
    const char* rom = std::getenv("CORVATINE_ROM");
    if (!rom || !rom[0]) GTEST_SKIP() << "CORVATINE_ROM is not set: no game ROM to play";
    ASSERT_TRUE(GAME_SESSION_HAS_GAME)
        << "CORVATINE_ROM is set, but this build was configured without it: configure with -DCORVATINE_ROM="
        << rom << " (scripts/test.sh does)";

    Session s = play(rom, NEW_GAME_SCRIPT);
    ASSERT_EQ(s.status, 0) << s.err;
    ASSERT_EQ(s.report["status"], "0") << s.err;
    EXPECT_EQ(s.report["misses"], "0") << s.err;

    std::vector<int> modes = game_modes(s);
    // Title, save-slot menu, name screen, the title's validation pass after the names are stored,
    // the menu again, and the game from slot 0.
    EXPECT_TRUE(in_order(modes, {0, 1, 14, 0, 1, 2})) << s.report["modes"];

    // The NMI handler calls the sound driver every frame, and every call writes the APU registers
    // ($4017 in every frame, $4015 twice in a paused one).
    long nmis = std::atol(s.report["nmis"].c_str());
    EXPECT_GT(nmis, 600);
    EXPECT_EQ(s.report["driver_first"], "1");
    EXPECT_EQ(s.report["driver_silent"], "0");
}

// Without the ROM the same script runs on the game translated from the synthetic image, whose
// chosen bytes (save slots' pointer records, the name screen's and the menu's tables, the songs'
// segment headers) let a new game start: every check of the script passes, the game modes go from
// the title through the name screen to the room of game mode 5 with no dispatch miss, and the
// sound driver writes the APU registers in every frame. The room's play itself still meets
// unstated code (the keepers' handler of bank 1 before its switch), so its misses are not
// checked here.
TEST(GameSession, TheSyntheticGameStartsANewGame) {
    if (GAME_SESSION_HAS_GAME) GTEST_SKIP() << "this build plays the user's ROM, not the synthetic image";
    Session s = play(SYNTHETIC_ROM, NEW_GAME_SCRIPT);
    ASSERT_EQ(s.status, 0) << s.err;
    ASSERT_EQ(s.report["status"], "0") << s.err;
    EXPECT_EQ(s.report["misses_before_play"], "0") << s.err;

    std::vector<int> modes = game_modes(s);
    // The title, the menu, the name screen, the validation pass, the menu, the level load, the
    // level entry, the room entry and the room's play.
    EXPECT_TRUE(in_order(modes, {0, 1, 14, 0, 1, 2, 3, 4, 5})) << s.report["modes"];
    EXPECT_EQ(s.report["brks"], "0") << s.err;
    EXPECT_EQ(s.report["driver_first"], "1");
    EXPECT_EQ(s.report["driver_silent"], "0");
}

// The new game played on (scripts/synthetic_play.txt): the walk takes the hero through a floor
// exit (game mode 16) into the room of game mode 11, the sub-screen scrolls in and out, A and B
// are pressed, and the game plays on to more than 3,500 frames, all checks of the script passing,
// with no BRK, no dispatch miss and no hang. The rooms it crosses are chosen in the stated layout:
// the start room of level 0 is a floor of exit tiles, whose exit leads to game mode 11, and the
// room of game mode 11 is a floor walled on the left, the right and at the bottom. That room
// holds a keeper (type $6A) in slot 1, run by bank 1's keeper code.
TEST(GameSession, TheSyntheticGamePlaysThroughARoomChange) {
    if (GAME_SESSION_HAS_GAME) GTEST_SKIP() << "this build plays the user's ROM, not the synthetic image";
    Session s = play(SYNTHETIC_ROM, SYNTHETIC_PLAY_SCRIPT);
    ASSERT_EQ(s.status, 0) << s.err;
    ASSERT_EQ(s.report["status"], "0") << s.err;
    EXPECT_EQ(s.report["misses_before_play"], "0") << s.err;
    EXPECT_EQ(s.report["miss_sites"], "") << s.err;
    EXPECT_EQ(s.report["brks"], "0") << s.err;
    EXPECT_GT(std::atol(s.report["nmis"].c_str()), 3500);

    std::vector<int> modes = game_modes(s);
    EXPECT_TRUE(in_order(modes, {0, 1, 14, 0, 1, 2, 3, 4, 5, 16, 11})) << s.report["modes"];
    EXPECT_EQ(s.report["driver_silent"], "0");
}

// A defeat and what follows it (scripts/defeat.txt): an object of type $10 defeats the hero in the
// room of game mode 11; the spin of game mode 17, the three-choice screen of game mode 8, and its
// first choice, which refills the hit points and loads the level again, lead back to play, every
// check of the script passing, with no dispatch miss and no BRK.
TEST(GameSession, TheSyntheticGameGoesOnAfterADefeat) {
    if (GAME_SESSION_HAS_GAME) GTEST_SKIP() << "this build plays the user's ROM, not the synthetic image";
    Session s = play(SYNTHETIC_ROM, DEFEAT_SCRIPT);
    ASSERT_EQ(s.status, 0) << s.err;
    ASSERT_EQ(s.report["status"], "0") << s.err;
    EXPECT_EQ(s.report["misses"], "0") << s.err;
    EXPECT_EQ(s.report["brks"], "0") << s.err;

    std::vector<int> modes = game_modes(s);
    EXPECT_TRUE(in_order(modes, {0, 1, 14, 0, 1, 2, 3, 4, 5, 16, 11, 17, 8, 2, 3, 4, 5})) << s.report["modes"];
    EXPECT_EQ(modes.back(), 5) << s.report["modes"];
}

// The title left alone (scripts/attract_cycle.txt): game mode 0 shows the title picture, hands
// over to the scrolling text, which runs through its five steps and hands back to the title
// picture; Start then leads to the save-slot menu. Every check of the script passes, the game
// stays in game mode 0 until Start (no other mode in between), and there is no dispatch miss and
// no BRK in the more than 5,000 frames of the cycle.
TEST(GameSession, TheSyntheticTitleRunsItsAttractCycleAndComesBack) {
    if (GAME_SESSION_HAS_GAME) GTEST_SKIP() << "this build plays the user's ROM, not the synthetic image";
    Session s = play(SYNTHETIC_ROM, ATTRACT_SCRIPT);
    ASSERT_EQ(s.status, 0) << s.err;
    ASSERT_EQ(s.report["status"], "0") << s.err;
    EXPECT_EQ(s.report["misses"], "0") << s.err;
    EXPECT_EQ(s.report["miss_sites"], "") << s.err;
    EXPECT_EQ(s.report["brks"], "0") << s.err;
    EXPECT_EQ(s.report["modes"], "0 1");
    EXPECT_GT(std::atol(s.report["nmis"].c_str()), 5000);
    EXPECT_EQ(s.report["driver_silent"], "0");
}

void write_script(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

// Plays a script that saves the machine state of a room and ends; the run must end cleanly.
void reach_room(const std::string& path, const std::string& script) {
    write_script(path, script);
    Session reached = play(SYNTHETIC_ROM, path);
    ASSERT_EQ(reached.status, 0) << reached.err;
    ASSERT_EQ(reached.report["status"], "0") << reached.err;
}

// The object types run on the synthetic game: for each type $01-$7D, the new game of
// new_game.txt up to the room of game mode 11 that the start room's floor exit leads to, walking
// right onto it (played once, its machine state saved, and loaded for every type once the game's
// start-up code has run: loaded earlier, that code would set up the cartridge RAM under the
// loaded state and leave the routine library's tables empty), then an object of the type created
// the way the game creates one: the type stored, and the slot reset's stores (push_dir,
// push_count, timer, state and the hit-flash timer 0, uninit $FF, meta 1), so that the object-type
// jump runs the type's creation and then its appearing animation, in slot 10 at x $80, y $80, or
// in slot 1 for the multi-slot objects and the keepers, which expect their object there; then 320
// frames of play. The hero stands where the room put it (x $70, y $D5) unless the row places it.
// Each run must end with the script's status 0 (no hang and no watchdog, every check passed) in
// the game mode the table gives (the room's 11 unless a row says otherwise), with no dispatch
// miss and no BRK.
struct ObjectOutcome {
    int type, last_type;
    int game_mode;      // at the end of the 320 frames
    int hero_x, hero_y; // where the hero is put with the object; -1: left where the room put it
    const char* why;
};

const ObjectOutcome object_outcomes[] = {
    {0x10, 0x10, 0x11, -1, -1, "its contact damage empties the hero's hearts: the death's game mode 17"},
    {0x18, 0x18, 0x11, -1, -1, "the splitting flier's contact damage empties the hero's hearts: game mode 17"},
    {0x20, 0x20, 0x11, -1, -1, "the leaper's contact damage empties the hero's hearts: game mode 17"},
    {0x22, 0x22, 0x11, -1, -1, "the flier's contact damage empties the hero's hearts: game mode 17"},
    {0x28, 0x28, 0x11, -1, -1, "the charger's contact damage empties the hero's hearts: game mode 17"},
    {0x33, 0x34, 0x11, -1, -1,
     "the wide patroller fires a type-$56 shot every 65 frames; the shots' damage empties the "
     "hero's hearts: game mode 17"},
    {0x37, 0x37, 0x13, 0x78, 0x95,
     "the hero stands on the trigger spot (x $70-$80, y $95): held for $80 frames, then the room "
     "ends in game mode $13"},
    {0x3D, 0x3D, 0x11, -1, -1,
     "its volleys of three type-$55 shots empty the hero's hearts: game mode 17"},
    {0x46, 0x46, 0x11, -1, -1,
     "the roamer's random type-$56 shots empty the hero's hearts: game mode 17"},
};

// The new game of new_game.txt up to its room, then right onto the floor exit and into the room
// of game mode 11, whose machine state is saved to STATE for the runs of the types.
std::string room_script(const std::string& state) {
    std::istringstream lines(read_text(NEW_GAME_SCRIPT));
    std::ostringstream script;
    for (std::string line; std::getline(lines, line);) {
        script << line << "\n";
        if (line == "WAIT_RAM8 0012 02") break;
    }
    script << "WAIT_RAM8 0012 05\nWAIT_RAM8 0011 01\nWAIT 30\nHOLD RIGHT\nWAIT_RAM8 0012 0B\nRELEASE RIGHT\n"
           << "WAIT_RAM8 0011 01\nWAIT 30\nSAVE_STATE " << state << "\nEXIT 0\n";
    return script.str();
}

// The multi-slot objects and the keepers expect their object in slot 1.
bool in_slot_one(int type) {
    return type == 0x37 || (type >= 0x3A && type <= 0x3C) || type == 0x3E || (type >= 0x41 && type <= 0x45) ||
           type == 0x47 || type == 0x48 || (type >= 0x6A && type <= 0x7D);
}

// One run's script: the game's start-up, then for each row of RUNS the saved room loaded, the
// object of the row's type created in its slot, the hero placed where the row says, 320 frames,
// and a check of the game mode the row gives.
std::string object_script(const std::string& state, const std::vector<ObjectOutcome>& runs) {
    std::ostringstream script;
    script << "TURBO ON\nWAIT_RAM8 0012 00\nWAIT_RAM8 0011 01\n";
    for (const ObjectOutcome& run : runs) {
        int slot = in_slot_one(run.type) ? 1 : 10;
        char line[64];
        auto write = [&](int address, int value) {
            std::snprintf(line, sizeof line, "WRITE_RAM8 %04X %02X\n", address, value);
            script << line;
        };
        script << "LOAD_STATE " << state << "\n";
        write(0x0070 + slot, 0x80);  // x
        write(0x0084 + slot, 0x80);  // y
        write(0x034F + slot, run.type);
        for (int cleared : {0x00C0, 0x00D3, 0x0028, 0x00AC, 0x04F0})  // push_dir, push_count, timer, state, flash
            write(cleared + slot, 0);
        write(0x0405 + slot, 1);     // meta
        write(0x0492 + slot, 0xFF);  // uninit
        if (run.hero_x >= 0) {
            write(0x0070, run.hero_x);
            write(0x0084, run.hero_y);
        }
        std::snprintf(line, sizeof line, "WAIT 320\nASSERT_RAM8 0012 %02X\n", run.game_mode);
        script << line;
    }
    script << "EXIT 0\n";
    return script.str();
}

// Checks a run of one type against its row.
void check_object_run(const Session& s, const ObjectOutcome& row) {
    char name[16];
    std::snprintf(name, sizeof name, "type $%02X", row.type);
    std::string why = std::string(" (") + row.why + ")";
    auto report = [&](const char* key) {
        auto found = s.report.find(key);
        return found == s.report.end() ? std::string("(none)") : found->second;
    };
    EXPECT_EQ(s.status, 0) << name << why << ": " << s.err;
    EXPECT_EQ(report("status"), "0") << name << why;
    EXPECT_EQ(report("miss_sites"), "") << name;
    EXPECT_EQ(report("brks"), "0") << name;
    std::string modes = report("modes");
    EXPECT_EQ(modes.substr(modes.rfind(' ') + 1), std::to_string(row.game_mode)) << name << why;
}

TEST(GameSession, EveryObjectTypeRunsOnTheSyntheticGame) {
    if (GAME_SESSION_HAS_GAME) GTEST_SKIP() << "this build plays the user's ROM, not the synthetic image";
    TempDir room;
    std::string state = room.path("room.state"), room_path = room.path("room.txt");
    ASSERT_NO_FATAL_FAILURE(reach_room(room_path, room_script(state)));

    std::vector<ObjectOutcome> rows;
    for (int type = 0x01; type <= 0x7D; ++type) {
        ObjectOutcome row{type, type, 0x0B, -1, -1, "stays in the room"};
        for (const ObjectOutcome& listed : object_outcomes)
            if (listed.type <= type && type <= listed.last_type) row = listed;
        row.type = row.last_type = type;
        rows.push_back(row);
    }
    // Five types to a run, one after the other on the reloaded room, and four runs at a time; a
    // run that fails in any way is played again one type to a run, so that each failure names
    // its type.
    const size_t per_run = 5, at_once = 4;
    struct Batch {
        std::vector<ObjectOutcome> rows;
        std::unique_ptr<TempDir> scripts;
        Running running;
    };
    auto launch = [&](std::vector<ObjectOutcome> batch_rows) {
        Batch batch{std::move(batch_rows), std::make_unique<TempDir>(), {}};
        std::string path = batch.scripts->path("objects.txt");
        write_script(path, object_script(state, batch.rows));
        batch.running = start(SYNTHETIC_ROM, path);
        return batch;
    };
    auto settle = [&](Batch& batch) {
        Session s = finish(batch.running);
        bool clean = s.status == 0 && s.report["status"] == "0" && s.report["miss_sites"].empty() &&
                     s.report["brks"] == "0";
        if (clean) return;
        for (const ObjectOutcome& row : batch.rows) {
            Batch alone = launch({row});
            check_object_run(finish(alone.running), row);
        }
    };
    std::vector<Batch> running;
    for (size_t first = 0; first < rows.size(); first += per_run) {
        size_t end = std::min(rows.size(), first + per_run);
        running.push_back(launch(std::vector<ObjectOutcome>(rows.begin() + long(first), rows.begin() + long(end))));
        if (running.size() == at_once) {
            settle(running.front());
            running.erase(running.begin());
        }
    }
    for (Batch& batch : running) settle(batch);
}

// The keepers of object types $6A-$7D on the synthetic game: the new game of new_game.txt up to
// the room's play of game mode 5 (played once, its machine state saved), then for each type a
// keeper in slot 1 with its creation pending, the way the room's set-up gives its objects one (the
// type, and uninit $FF so that the object-type jump runs bank 1's creation first), and 300
// frames: the creation, the frame step and the state machine of bank 1 run with no dispatch
// miss (their switch at $8721 among them) and no BRK, and the game stays in game mode 5.
// The new game of new_game.txt up to the play of game mode 5 in its first room, whose machine
// state is saved to STATE.
std::string play_room_script(const std::string& state) {
    std::istringstream lines(read_text(NEW_GAME_SCRIPT));
    std::ostringstream script;
    for (std::string line; std::getline(lines, line);) {
        script << line << "\n";
        if (line == "WAIT_RAM8 0012 02") break;
    }
    script << "WAIT_RAM8 0012 05\nWAIT 30\nSAVE_STATE " << state << "\nEXIT 0\n";
    return script.str();
}

TEST(GameSession, TheKeepersRunOnTheSyntheticGame) {
    if (GAME_SESSION_HAS_GAME) GTEST_SKIP() << "this build plays the user's ROM, not the synthetic image";
    TempDir room;
    std::string state = room.path("room.state"), room_path = room.path("room.txt");
    ASSERT_NO_FATAL_FAILURE(reach_room(room_path, play_room_script(state)));
    for (int type = 0x6A; type <= 0x7D; ++type) {
        char steps[256], name[16];
        std::snprintf(steps, sizeof steps,
                      "TURBO ON\nLOAD_STATE %s\nWRITE_RAM8 0071 78\nWRITE_RAM8 0085 80\nWRITE_RAM8 0350 %02X\n"
                      "WRITE_RAM8 0493 FF\nWAIT 300\nASSERT_RAM8 0012 05\nEXIT 0\n",
                      state.c_str(), type);
        std::snprintf(name, sizeof name, "type $%02X", type);
        TempDir dir;
        std::string path = dir.path("keeper.txt");
        write_script(path, steps);
        Session s = play(SYNTHETIC_ROM, path);
        EXPECT_EQ(s.status, 0) << name << ": " << s.err;
        EXPECT_EQ(s.report["status"], "0") << name;
        EXPECT_EQ(s.report["misses"], "0") << name << ": " << s.report["miss_sites"];
        EXPECT_EQ(s.report["brks"], "0") << name;
    }
}

// A walk through a door on the synthetic game: in the play of game mode 5 of the first room, the
// stores with which the door test hands a passed door on (game mode + 1, that is 6; sub_mode,
// sub, step_dir and the hero's state, push and flash bytes 0), with the hero entering normally
// (room_flag_5a 0). Game mode 6's set-up runs (the hero's room entry, its starting grid offset,
// the room step), its per-frame step finds the hero on a grid point and hands on to the room
// scroll of game mode 7, which ends in the room entry of game mode 4 and the play of game mode 5
// again: the modes 6, 7, 4, 5 in that order, with no dispatch miss and no BRK.
TEST(GameSession, TheSyntheticGameWalksThroughADoorIntoTheNextRoom) {
    if (GAME_SESSION_HAS_GAME) GTEST_SKIP() << "this build plays the user's ROM, not the synthetic image";
    TempDir room;
    std::string state = room.path("room.state"), room_path = room.path("room.txt");
    ASSERT_NO_FATAL_FAILURE(reach_room(room_path, play_room_script(state)));

    std::string door_path = room.path("door.txt");
    write_script(door_path, "TURBO ON\nLOAD_STATE " + state +
                                "\nWRITE_RAM8 0012 06\nWRITE_RAM8 0013 00\nWRITE_RAM8 0011 00\nWRITE_RAM8 000F 00\n"
                                "WRITE_RAM8 00AC 00\nWRITE_RAM8 00C0 00\nWRITE_RAM8 00D3 00\nWRITE_RAM8 04F0 00\n"
                                "WRITE_RAM8 005A 00\nWAIT_RAM8 0012 07\nWAIT_RAM8 0012 04\nWAIT_RAM8 0012 05\n"
                                "WAIT_RAM8 0011 01\nWAIT 30\nASSERT_RAM8 0012 05\nEXIT 0\n");
    Session s = play(SYNTHETIC_ROM, door_path);
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.report["status"], "0") << s.err;
    EXPECT_EQ(s.report["misses"], "0") << s.report["miss_sites"];
    EXPECT_EQ(s.report["brks"], "0");
    EXPECT_TRUE(in_order(game_modes(s), {6, 7, 4, 5})) << s.report["modes"];
}

}  // namespace

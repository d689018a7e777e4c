// Battery saves: loading, the change-driven autosave, the exit write, the launcher's clear and
// import with their backups, the legacy migration and save-name sanitising. Every test runs in
// a fresh temporary working directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "battery.h"
#include "child_process.h"
#include "hostile_files.h"
#include "machine.h"
#include "output_of.h"
#include "safe_file.h"
#include "save_bytes.h"
#include "stand_ins.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* GAME = "The Ballad of Orwen";
const std::string SAVE = "./saves/the_ballad_of_orwen.srm";

class Battery : public ::testing::Test {
protected:
    TempDir dir{true};
    void SetUp() override {
        reset_runtime_for_test();
        std::memset(cart_ram, 0xFF, sizeof cart_ram);  // the machine reset's value
    }
    void TearDown() override { reset_runtime_for_test(); }

    std::string stdout_of_autosaves(int calls) {
        return output_of([&] {
                   for (int i = 0; i < calls; ++i) sram_autosave();
               }).first;
    }
    void make_save(const std::vector<uint8_t>& bytes) {
        fs::create_directories("saves");
        write_bytes(SAVE, bytes);
    }
};

TEST_F(Battery, WithoutBatteryNothingIsReadOrWritten) {
    auto [out, err] = output_of([] { sram_load(GAME, 0); });
    EXPECT_EQ(out + err, "");
    EXPECT_FALSE(fs::exists("saves"));
    cart_ram[5] = 1;
    EXPECT_EQ(stdout_of_autosaves(120), "");
    sram_save_at_exit();
    EXPECT_FALSE(fs::exists("saves"));
    EXPECT_EQ(sram_is_enabled(), 0);
}

TEST_F(Battery, ForceFlagEnablesWithoutTheHeaderBit) {
    sram_force_battery("Forced Name");
    sram_load(GAME, 0);
    EXPECT_EQ(sram_is_enabled(), 1);
    EXPECT_STREQ(sram_path(), "./saves/forced_name.srm");
}

TEST_F(Battery, LoadsAWholeSave) {
    make_save(pattern(3));
    auto [out, err] = output_of([] { sram_load(GAME, 1); });
    EXPECT_EQ(out, "[SRAM] Loaded " + SAVE + "\n");
    EXPECT_EQ(cart_ram_bytes(), pattern(3));
    EXPECT_EQ(sram_is_enabled(), 1);
    EXPECT_EQ(stdout_of_autosaves(120), "");  // nothing changed
}

TEST_F(Battery, MissingOrEmptySaveStartsFreshAndTheFirstChangeWritesAWholeFile) {
    for (bool empty_file : {false, true}) {
        SCOPED_TRACE(empty_file ? "empty file" : "no file");
        reset_runtime_for_test();
        std::memset(cart_ram, 0xFF, sizeof cart_ram);
        fs::remove_all("saves");
        if (empty_file) make_save({});
        auto [out, err] = output_of([] { sram_load(GAME, 1); });
        EXPECT_EQ(out, "[SRAM] No save yet (" + SAVE + ") — starting fresh\n");
        for (uint8_t b : cart_ram) ASSERT_EQ(b, 0xFF);
        cart_ram[0x1FFF] = 0x42;
        EXPECT_EQ(stdout_of_autosaves(60), "[SRAM] Saved " + SAVE + "\n");
        EXPECT_EQ(read_bytes(SAVE), cart_ram_bytes());
        EXPECT_FALSE(fs::exists(SAVE + ".tmp"));
    }
}

TEST_F(Battery, AutosaveChecksEverySixtiethCallAndWritesOnlyChanges) {
    make_save(pattern(1));
    sram_load(GAME, 1);
    cart_ram[100] ^= 0xFF;
    EXPECT_EQ(stdout_of_autosaves(59), "");
    EXPECT_EQ(read_bytes(SAVE), pattern(1));
    EXPECT_EQ(stdout_of_autosaves(1), "[SRAM] Saved " + SAVE + "\n");
    EXPECT_EQ(read_bytes(SAVE), cart_ram_bytes());
    EXPECT_EQ(stdout_of_autosaves(600), "");  // no change, no write
    cart_ram[200] = 9;
    EXPECT_EQ(stdout_of_autosaves(60), "[SRAM] Saved " + SAVE + "\n");
    EXPECT_EQ(read_bytes(SAVE)[200], 9);
}

// The reason is told once, not at every retry; the exit write says whether the save is kept.
TEST_F(Battery, AFailedWriteIsReportedOnceWithItsReasonAndRetried) {
    sram_load(GAME, 1);
    fs::remove_all("saves");
    write_text("saves", "not a directory");
    cart_ram[1] = 1;
    auto [out, err] = output_of([] {
        for (int i = 0; i < 120; ++i) sram_autosave();
        EXPECT_EQ(sram_save_now(), 0);
    });
    EXPECT_EQ(err, "[SRAM] Failed to write " + SAVE + " (Not a directory)\n");
    fs::remove("saves");
    fs::create_directory("saves");
    EXPECT_EQ(stdout_of_autosaves(60), "[SRAM] Saved " + SAVE + "\n");
    EXPECT_EQ(read_bytes(SAVE), cart_ram_bytes());
    EXPECT_EQ(sram_save_now(), 1);  // nothing left to write

    // After a success, a new failure is told again.
    fs::remove_all("saves");
    write_text("saves", "not a directory");
    cart_ram[1] = 2;
    EXPECT_EQ(output_of([] { sram_save_now(); }).second,
              "[SRAM] Failed to write " + SAVE + " (Not a directory)\n");
}

TEST_F(Battery, ExitWriteHappensOnlyAfterAChange) {
    make_save(pattern(2));
    sram_load(GAME, 1);
    EXPECT_EQ(output_of([] { sram_save_at_exit(); }).first, "");
    cart_ram[7] = 0;
    EXPECT_EQ(output_of([] { sram_save_at_exit(); }).first, "[SRAM] Saved " + SAVE + "\n");
    EXPECT_EQ(read_bytes(SAVE), cart_ram_bytes());
}

TEST_F(Battery, ExitHandlerWritesWhenTheProcessEnds) {
    make_save(pattern(2));
    EXPECT_EXIT(
        {
            sram_load(GAME, 1);
            cart_ram[9] = 0x99;
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    std::vector<uint8_t> expected = pattern(2);
    expected[9] = 0x99;
    EXPECT_EQ(read_bytes(SAVE), expected);
}

// A save of the wrong size is kept under another name and never overwritten.
TEST_F(Battery, WrongSizedSaveIsMovedAside) {
    // The size is known before anything is read: a huge sparse file costs nothing.
    const size_t sizes[] = {size_t(1) << 31, 4, 8191, 8193, 20000};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        reset_runtime_for_test();
        std::memset(cart_ram, 0xFF, sizeof cart_ram);
        fs::remove_all("saves");
        bool huge = size > 20000;
        if (huge) {
            fs::create_directories("saves");
            make_sparse_file(SAVE, off_t(size));
        } else {
            make_save(pattern(5, size));
        }
        auto [out, err] = output_of([] { sram_load(GAME, 1); });
        EXPECT_EQ(err, "[SRAM] " + SAVE + " is " + std::to_string(size) + " bytes, not 8192; moved to " +
                           SAVE + ".bad — starting fresh\n");
        if (huge) {
            EXPECT_EQ(fs::file_size(SAVE + ".bad"), size);
            fs::remove(SAVE + ".bad");
        } else {
            EXPECT_EQ(read_bytes(SAVE + ".bad"), pattern(5, size));
        }
        for (uint8_t b : cart_ram) ASSERT_EQ(b, 0xFF);
        EXPECT_EQ(sram_is_enabled(), 1);
        cart_ram[0] = 1;
        sram_save_at_exit();
        EXPECT_EQ(read_bytes(SAVE), cart_ram_bytes());
        if (!huge) {
            EXPECT_EQ(read_bytes(SAVE + ".bad"), pattern(5, size));
        }
    }
    // Another bad file finds the first name taken.
    reset_runtime_for_test();
    make_save(pattern(6, 10));
    output_of([] { sram_load(GAME, 1); });
    EXPECT_EQ(read_bytes(SAVE + ".bad2"), pattern(6, 10));
    EXPECT_EQ(read_bytes(SAVE + ".bad"), pattern(5, 20000));
}

// The save set aside takes the name the run chose for it before it wrote anything, one that no
// file of the run has; a file that appears at that name before the move is never replaced: the
// save stays where it is and nothing is written.
TEST_F(Battery, TheSaveSetAsideTakesTheNameChosenBeforeAnythingIsWritten) {
    make_save(pattern(5, 100));
    note_run_file((SAVE + ".bad").c_str(), "recording", RUN_FILE_RECORDING);  // not made yet
    sram_aside_path = sram_aside_path_for(GAME);
    EXPECT_EQ(sram_aside_path, SAVE + ".bad2");
    ASSERT_EQ(sram_claim(GAME), 1);
    auto [out, err] = output_of([] { sram_load(GAME, 1); });
    EXPECT_EQ(err, "[SRAM] " + SAVE + " is 100 bytes, not 8192; moved to " + SAVE + ".bad2 — starting fresh\n");
    EXPECT_EQ(read_bytes(SAVE + ".bad2"), pattern(5, 100));
    EXPECT_FALSE(fs::exists(SAVE + ".bad"));
    // An empty file holds the save's place for this run.
    EXPECT_EQ(fs::file_size(SAVE), 0u);
    EXPECT_TRUE(file_held_by_writer(SAVE.c_str()));
    // Neither a save of the right size nor an empty one is moved.
    EXPECT_EQ(sram_aside_path_for(GAME), "");
    sram_release();
    make_save(pattern(5));
    EXPECT_EQ(sram_aside_path_for(GAME), "");

    reset_runtime_for_test();
    make_save(pattern(6, 100));
    sram_aside_path = sram_aside_path_for(GAME);
    ASSERT_EQ(sram_aside_path, SAVE + ".bad");
    write_text(SAVE + ".bad", "made since");
    ASSERT_EQ(sram_claim(GAME), 1);
    err = output_of([] { sram_load(GAME, 1); }).second;
    EXPECT_EQ(err, "[SRAM] " + SAVE + " is 100 bytes, not 8192, and cannot be moved aside (File exists); battery "
                   "saving is off for this run\n");
    EXPECT_EQ(read_text(SAVE + ".bad"), "made since");
    EXPECT_EQ(read_bytes(SAVE), pattern(6, 100));
    EXPECT_EQ(sram_is_enabled(), 0);
    EXPECT_FALSE(file_held_by_writer(SAVE.c_str()));  // let go: this run writes nothing
}

// One run at a time plays with a save: a run that would write it holds it locked from its start
// to its end, also through every write, which renames a new file over it. A second run is told
// at its start; nothing else of it (a write, the launcher's clear or import) replaces the save.
// A run killed while it plays leaves no lock behind.
TEST_F(Battery, ASaveIsPlayedByOneRunAtATime) {
    make_save(pattern(3));
    const std::string in_use = "[SRAM] Another run is playing with the battery save " + SAVE +
                               "; this run stops, so that neither run's play is lost. End the other run first.\n";
    {
        Child other([] {
            if (!sram_claim(GAME)) _exit(3);
            sram_load(GAME, 1);
        });
        auto [out, err] = output_of([] { EXPECT_EQ(sram_claim(GAME), 0); });
        EXPECT_EQ(err, in_use);
        FileWriteStatus status = file_write_replace(SAVE.c_str(), pattern(4).data(), SRAM_SIZE, BATTERY_SAVE_FILE);
        EXPECT_EQ(status.result, FILE_WRITE_IN_USE);
        write_bytes("import.srm", pattern(4));
        output_of([] {
            EXPECT_EQ(sram_clear(), 0);
            EXPECT_EQ(sram_import("import.srm"), 0);
        });
        EXPECT_STREQ(sram_clear_failure(), "another run is playing with it");
        EXPECT_EQ(read_bytes(SAVE), pattern(3));
        EXPECT_FALSE(fs::exists(SAVE + ".bak"));
        other.kill_it();
    }
    ASSERT_EQ(sram_claim(GAME), 1);
    output_of([] { sram_load(GAME, 1); });
    for (int write = 0; write < 3; ++write) {
        SCOPED_TRACE(write);
        EXPECT_TRUE(file_held_by_writer(SAVE.c_str()));
        cart_ram[write] ^= 0xFF;
        output_of([] { EXPECT_EQ(sram_save_now(), 1); });
        EXPECT_EQ(read_bytes(SAVE), cart_ram_bytes());
    }
    EXPECT_TRUE(file_held_by_writer(SAVE.c_str()));
    sram_release();
    EXPECT_FALSE(file_held_by_writer(SAVE.c_str()));
    EXPECT_EQ(read_bytes(SAVE), cart_ram_bytes());
}

// Without a save, the run holds an empty file in its place: it reads as no save, an older save
// is still migrated into it, and it is taken away again when the run ends without a write.
TEST_F(Battery, AnEmptyFileHoldsThePlaceOfASaveNotMadeYet) {
    ASSERT_EQ(sram_claim(GAME), 1);
    EXPECT_EQ(fs::file_size(SAVE), 0u);
    EXPECT_TRUE(file_held_by_writer(SAVE.c_str()));
    EXPECT_EQ(output_of([] { sram_load(GAME, 1); }).first, "[SRAM] No save yet (" + SAVE + ") — starting fresh\n");
    sram_release();
    EXPECT_FALSE(fs::exists(SAVE));

    write_bytes("orwen.srm", pattern(8));
    sram_set_legacy_path("orwen.srm");
    ASSERT_EQ(sram_claim(GAME), 1);
    EXPECT_EQ(output_of([] { sram_load(GAME, 1); }).first,
              "[SRAM] Migrated legacy save orwen.srm -> " + SAVE + "\n[SRAM] Loaded " + SAVE + "\n");
    EXPECT_TRUE(file_held_by_writer(SAVE.c_str()));
    sram_release();
    EXPECT_EQ(read_bytes(SAVE), pattern(8));
}

TEST_F(Battery, UnreadableSaveTurnsSavingOff) {
    fs::create_directories(SAVE);  // something is there that cannot be read as a file
    auto [out, err] = output_of([] { sram_load(GAME, 1); });
    EXPECT_EQ(err.rfind("[SRAM] Cannot read " + SAVE, 0), 0u) << err;
    EXPECT_EQ(sram_is_enabled(), 0);
    cart_ram[0] = 0;
    sram_save_at_exit();
    EXPECT_TRUE(fs::is_directory(SAVE));
}

// A FIFO or a device in place of the save is never read (a FIFO would hold the start for
// ever, a device such as /dev/zero would never end) and never replaced.
TEST_F(Battery, ASaveThatIsNotARegularFileTurnsSavingOffAtOnce) {
    fs::create_directories("saves");
    make_fifo(SAVE);
    std::pair<std::string, std::string> printed;
    EXPECT_TRUE(returns_promptly([&] { printed = output_of([] { sram_load(GAME, 1); }); }, SAVE));
    EXPECT_EQ(printed.second,
              "[SRAM] Cannot read " + SAVE + " (not a regular file); battery saving is off for this run\n");
    EXPECT_EQ(sram_is_enabled(), 0);

    {
        reset_runtime_for_test();
        fs::remove(SAVE);
        fs::create_symlink("/dev/null", SAVE);
        auto [out, err] = output_of([] { sram_load(GAME, 1); });
        EXPECT_EQ(err, "[SRAM] Cannot read " + SAVE + " (not a regular file); battery saving is off for this run\n");
        EXPECT_EQ(sram_is_enabled(), 0);
        cart_ram[0] = 0;
        sram_save_at_exit();
        EXPECT_TRUE(fs::is_symlink(SAVE));
        EXPECT_EQ(sram_file_size(), 0);
        EXPECT_EQ(sram_exists(), 0);
    }
}

// A save kept behind a link (in a synced folder, say) goes on being written where the link
// points, and the link stays a link.
TEST_F(Battery, ALinkedSaveIsWrittenWhereItPoints) {
    fs::create_directories("saves");
    fs::create_directories("synced");
    write_bytes("synced/orwen.srm", pattern(3));
    fs::create_symlink("../synced/orwen.srm", SAVE);
    output_of([] { sram_load(GAME, 1); });
    ASSERT_EQ(cart_ram_bytes(), pattern(3));
    for (uint8_t round = 1; round <= 2; ++round) {
        cart_ram[0] = round;
        EXPECT_EQ(output_of([] { sram_save_now(); }).first, "[SRAM] Saved " + SAVE + "\n");
        EXPECT_TRUE(fs::is_symlink(SAVE));
        EXPECT_EQ(read_bytes("synced/orwen.srm"), cart_ram_bytes());
    }
}

// Clearing a linked save, or moving a linked save of the wrong size aside, keeps the link: the
// next save still goes where it points.
TEST_F(Battery, ALinkedSaveStaysLinkedWhenClearedOrMovedAside) {
    fs::create_directories("saves");
    fs::create_directories("synced");
    write_bytes("synced/orwen.srm", pattern(3));
    fs::create_symlink("../synced/orwen.srm", SAVE);
    sram_set_game_name(GAME);
    output_of([] { EXPECT_EQ(sram_clear(), 1); });
    EXPECT_TRUE(fs::is_symlink(SAVE));
    EXPECT_FALSE(fs::exists("synced/orwen.srm"));
    EXPECT_EQ(read_bytes(SAVE + ".bak"), pattern(3));

    write_bytes("synced/orwen.srm", pattern(4, 100));
    auto [out, err] = output_of([] { sram_load(GAME, 1); });
    EXPECT_EQ(err, "[SRAM] " + SAVE + " is 100 bytes, not 8192; moved to ./saves/../synced/orwen.srm.bad — starting fresh\n");
    EXPECT_TRUE(fs::is_symlink(SAVE));
    EXPECT_EQ(read_bytes("synced/orwen.srm.bad"), pattern(4, 100));
    cart_ram[0] = 1;
    output_of([] { sram_save_now(); });
    EXPECT_EQ(read_bytes("synced/orwen.srm"), cart_ram_bytes());
    EXPECT_TRUE(fs::is_symlink(SAVE));
}

// A save of the wrong size that is a link to a file the run reads (its ROM, above all) is never
// moved aside: battery saving is off for the run and the file stays where and what it was.
TEST_F(Battery, ASaveThatIsTheRunsRomIsNeverMovedAside) {
    fs::create_directories("saves");
    write_bytes("game.nes", pattern(9, 40976));
    struct Case {
        const char* name;
        std::function<void()> link;
    } cases[] = {
        {"symbolic link", [] { fs::create_symlink("../game.nes", SAVE); }},
        {"hard link", [] { fs::create_hard_link("game.nes", SAVE); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_runtime_for_test();
        c.link();
        note_run_input("game.nes", "ROM");
        auto [out, err] = output_of([] { sram_load(GAME, 1); });
        EXPECT_EQ(err, "[SRAM] " + SAVE + " is 40976 bytes, not 8192, and it is the run's ROM, which is "
                       "never moved aside; battery saving is off for this run\n");
        EXPECT_EQ(sram_enabled, 0);
        EXPECT_EQ(read_bytes("game.nes"), pattern(9, 40976));
        EXPECT_FALSE(fs::exists("game.nes.bad"));
        EXPECT_FALSE(fs::exists(SAVE + ".bad"));
        fs::remove(SAVE);
    }
}

// Whatever stands at the temporary name (a FIFO, a link planted there) neither holds the game
// at its autosave nor receives the save.
TEST_F(Battery, ThingsAtTheTemporaryNameAreLeftAlone) {
    make_save(pattern(1));
    output_of([] { sram_load(GAME, 1); });
    make_fifo(SAVE + ".tmp");
    cart_ram[0] = 0x42;
    EXPECT_TRUE(returns_promptly([&] { stdout_of_autosaves(60); }, SAVE + ".tmp"));
    EXPECT_EQ(read_bytes(SAVE), cart_ram_bytes());
    EXPECT_TRUE(fs::is_fifo(SAVE + ".tmp"));

    fs::remove(SAVE + ".tmp");
    write_text("victim", "untouched");
    fs::create_symlink("../victim", SAVE + ".tmp");
    cart_ram[0] = 0x43;
    EXPECT_EQ(output_of([] { sram_save_now(); }).first, "[SRAM] Saved " + SAVE + "\n");
    EXPECT_EQ(read_text("victim"), "untouched");
    EXPECT_EQ(read_bytes(SAVE), cart_ram_bytes());
}

TEST_F(Battery, LegacySaveIsMigratedOnlyIntoAnEmptyPlace) {
    write_bytes("orwen.srm", pattern(8));
    sram_set_legacy_path("orwen.srm");
    auto [out, err] = output_of([] { sram_load(GAME, 1); });
    EXPECT_EQ(out, "[SRAM] Migrated legacy save orwen.srm -> " + SAVE + "\n[SRAM] Loaded " + SAVE + "\n");
    EXPECT_EQ(cart_ram_bytes(), pattern(8));
    EXPECT_EQ(read_bytes("orwen.srm"), pattern(8));  // stays in place

    // An existing save is never replaced by the older file.
    reset_runtime_for_test();
    make_save(pattern(9));
    sram_set_legacy_path("orwen.srm");
    out = output_of([] { sram_load(GAME, 1); }).first;
    EXPECT_EQ(out, "[SRAM] Loaded " + SAVE + "\n");
    EXPECT_EQ(read_bytes(SAVE), pattern(9));

    // An empty legacy path is ignored; a missing legacy file creates nothing.
    reset_runtime_for_test();
    fs::remove_all("saves");
    sram_set_legacy_path("");
    EXPECT_STREQ(sram_legacy_path, "");
    sram_set_legacy_path("gone.srm");
    output_of([] { sram_load(GAME, 1); });
    EXPECT_FALSE(fs::exists(SAVE));

    // A legacy file of the wrong size is left alone.
    reset_runtime_for_test();
    write_bytes("short.srm", pattern(1, 100));
    sram_set_legacy_path("short.srm");
    err = output_of([] { sram_load(GAME, 1); }).second;
    EXPECT_EQ(err, "[SRAM] Legacy save short.srm is 100 bytes, not 8192; not migrated\n");
    EXPECT_FALSE(fs::exists(SAVE));
}

TEST_F(Battery, SaveNamesAreSanitised) {
    struct Case {
        const char* name;
        std::string file;
    } cases[] = {
        {"The Ballad of Orwen", "the_ballad_of_orwen"},
        {"A-B c_d!", "a-b_c_d"},
        {"!!!", "game"},
        {"", "game"},
        {nullptr, "game"},
        {"Caf\xC3\xA9 \xFF" "9", "caf_9"},
        {"../../etc/passwd", "etcpasswd"},
        {"a/b\\c:d", "abcd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        reset_runtime_for_test();
        sram_set_game_name(c.name);
        EXPECT_EQ(std::string(sram_path()), "./saves/" + c.file + ".srm");
    }
    reset_runtime_for_test();
    sram_set_game_name(std::string(300, 'x').c_str());
    EXPECT_EQ(std::string(sram_save_name), std::string(255, 'x'));
    // The forced name is sanitised as well.
    reset_runtime_for_test();
    sram_force_battery("../up/../Name");
    sram_load(GAME, 0);
    EXPECT_STREQ(sram_path(), "./saves/upname.srm");
    // Once set, the name stays for the run.
    reset_runtime_for_test();
    sram_set_game_name("First");
    sram_set_name("Second");
    EXPECT_STREQ(sram_path(), "./saves/first.srm");
}

TEST_F(Battery, LauncherQueries) {
    EXPECT_STREQ(sram_path(), "");
    EXPECT_EQ(sram_exists(), 0);
    EXPECT_EQ(sram_file_size(), 0);
    EXPECT_EQ(sram_clear(), 0);
    EXPECT_EQ(sram_import("x"), 0);
    sram_set_game_name(GAME);
    EXPECT_TRUE(fs::is_directory("saves"));
    EXPECT_EQ(sram_path(), SAVE);
    EXPECT_EQ(sram_exists(), 0);
    make_save(pattern(1, 300));
    EXPECT_EQ(sram_exists(), 1);
    EXPECT_EQ(sram_file_size(), 300);
}

TEST_F(Battery, ClearKeepsAVerifiedBackup) {
    sram_set_game_name(GAME);
    make_save(pattern(4));
    write_bytes(SAVE + ".bak", pattern(99, 10));  // an older backup is replaced
    std::memset(cart_ram, 0x12, sizeof cart_ram);
    auto [out, err] = output_of([] { EXPECT_EQ(sram_clear(), 1); });
    EXPECT_EQ(out, "[SRAM] Cleared " + SAVE + "\n");
    EXPECT_EQ(read_bytes(SAVE + ".bak"), pattern(4));
    EXPECT_FALSE(fs::exists(SAVE));
    for (uint8_t b : cart_ram) ASSERT_EQ(b, 0xFF);
    EXPECT_EQ(std::memcmp(sram_last_written, cart_ram, SRAM_SIZE), 0);
    // Nothing to clear still succeeds.
    EXPECT_EQ(output_of([] { EXPECT_EQ(sram_clear(), 1); }).first, "[SRAM] Cleared " + SAVE + "\n");
}

// A clear that cannot keep a copy leaves the save and cart_ram alone, and tells why in the
// system's words, on standard error and to the launcher; the next clear that succeeds forgets it.
TEST_F(Battery, ClearWithAFailedBackupKeepsTheSaveAndTellsWhy) {
    sram_set_game_name(GAME);
    struct Case {
        const char* name;
        const char* in_the_way;  // a directory made here
        std::string why;
    } cases[] = {
        {"a directory where the copy goes", ".bak/inside", "Is a directory"},
        {"a directory as the save", "/inside", "the save cannot be read: not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(SAVE);
        fs::remove_all(SAVE + ".bak");
        if (std::string(c.in_the_way) != "/inside") make_save(pattern(4));
        fs::create_directories(SAVE + c.in_the_way);
        std::memset(cart_ram, 0x12, sizeof cart_ram);
        auto [out, err] = output_of([] { EXPECT_EQ(sram_clear(), 0); });
        EXPECT_EQ(err, "[SRAM] Backup to " + SAVE + ".bak failed (" + c.why + "); " + SAVE + " is left in place\n");
        EXPECT_EQ(std::string(sram_clear_failure()), "its copy " + SAVE + ".bak could not be made (" + c.why + ")");
        if (fs::is_regular_file(SAVE)) {
            EXPECT_EQ(read_bytes(SAVE), pattern(4));
        }
        EXPECT_EQ(cart_ram[0], 0x12);
    }
    fs::remove_all(SAVE);
    fs::remove_all(SAVE + ".bak");
    make_save(pattern(4));
    output_of([] { EXPECT_EQ(sram_clear(), 1); });
    EXPECT_STREQ(sram_clear_failure(), "");
}

TEST_F(Battery, ImportReplacesTheSaveAfterItsBackup) {
    sram_set_game_name(GAME);
    make_save(pattern(1));
    write_bytes("import.srm", pattern(2));
    auto [out, err] = output_of([] { EXPECT_EQ(sram_import("import.srm"), 1); });
    EXPECT_EQ(out, "[SRAM] Imported import.srm\n");
    EXPECT_EQ(read_bytes(SAVE + ".bak"), pattern(1));
    EXPECT_EQ(read_bytes(SAVE), pattern(2));
    EXPECT_EQ(cart_ram_bytes(), pattern(2));
    EXPECT_EQ(std::memcmp(sram_last_written, cart_ram, SRAM_SIZE), 0);
}

TEST_F(Battery, FailedImportsLeaveTheSave) {
    sram_set_game_name(GAME);
    make_save(pattern(1));
    write_bytes("short.srm", pattern(2, 100));
    write_bytes("good.srm", pattern(3));
    const std::string import_failed = "[SRAM] Import failed: ";
    struct Case {
        const char* source;
        std::function<void()> prepare;
        std::string err;
    } cases[] = {
        {"missing.srm", [] {}, import_failed + "missing.srm -> " + SAVE + "\n"},
        {"short.srm", [] {},
         "[SRAM] short.srm is 100 bytes, not 8192\n" + import_failed + "short.srm -> " + SAVE + "\n"},
        {"good.srm", [] { fs::create_directories(SAVE + ".bak/inside"); },
         "[SRAM] Backup to " + SAVE + ".bak failed (Is a directory); " + SAVE + " is left in place\n" + import_failed +
             "good.srm -> " + SAVE + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        c.prepare();
        std::memset(cart_ram, 0x34, sizeof cart_ram);
        auto [out, err] = output_of([&] { EXPECT_EQ(sram_import(c.source), 0); });
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(read_bytes(SAVE), pattern(1));
        EXPECT_EQ(cart_ram[0], 0x34);
    }
    EXPECT_EQ(sram_import(""), 0);
    EXPECT_EQ(sram_import(nullptr), 0);
}

}  // namespace

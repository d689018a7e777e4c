// The run's files on file systems that behave otherwise than a local disk: one that offers no
// locks (flock fails with ENOLCK, EOPNOTSUPP or ENOSYS, played by file_system_shim.cpp), folders
// and files moved or replaced while a run holds them, and a file whose reads never answer.
// Every test runs in a fresh temporary working directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "battery.h"
#include "file_system_shim.h"
#include "keybinds.h"
#include "machine.h"
#include "mapper.h"
#include "record.h"
#include "output_of.h"
#include "safe_file.h"
#include "save_bytes.h"
#include "savestate.h"
#include "script.h"
#include "settings.h"
#include "startup.h"
#include "stand_ins.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* GAME = "The Ballad of Orwen";
const std::string SAVE = "./saves/the_ballad_of_orwen.srm";

// The names in a folder and all folders below it, relative to it.
std::set<std::string> names_below(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        names.insert(fs::relative(entry.path(), folder).string());
    return names;
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

class FileSystems : public ::testing::Test {
protected:
    TempDir dir{true};
    std::string root = fs::canonical(dir.root()).string();
    std::vector<uint8_t> prg = std::vector<uint8_t>(8 * 0x4000);

    void SetUp() override {
        reset_runtime_for_test();
        ASSERT_TRUE(mapper_init(prg.data(), 8, 1, 0));
        std::memset(cart_ram, 0xFF, sizeof cart_ram);
    }
    void TearDown() override {
        reset_runtime_for_test();
        shim_set_flock_error(0);
        shim_set_hanging_read("");
        shim_set_hanging_open("");
        shim_release_reads();
        file_read_notice_ms = FILE_READ_NOTICE_MS;
        file_read_give_up_ms = FILE_READ_GIVE_UP_MS;
        file_wait_notice = nullptr;
        file_wait_poll = nullptr;
    }

    // A run that claims and loads its battery save and starts a recording.
    void start_run(const std::string& recording) {
        ASSERT_EQ(sram_claim(GAME), 1);
        sram_load(GAME, 1);
        record_open(recording.c_str());
    }
};

// Where flock fails because the file system has no locks, a run still writes its battery save,
// its recording and a script's state, unlocked: each folder is named once as not guarded against
// a second run, the failed lock is never given as another reason, and no temporary is left. A
// temporary that a gone writer left there is swept by the next write; one whose writer still
// runs is not.
TEST_F(FileSystems, WithoutLocksARunWritesItsFilesAndSaysOnceWhereNothingGuardsThem) {
    for (int error : {ENOLCK, EOPNOTSUPP, ENOSYS}) {
        SCOPED_TRACE(std::strerror(error));
        const std::string folder = root + "/" + std::to_string(error);
        fs::create_directories(folder + "/saves");
        fs::current_path(folder);
        reset_runtime_for_test();
        std::memset(cart_ram, 0xFF, sizeof cart_ram);
        write_bytes(SAVE, pattern(1));
        const std::string stale = SAVE + ".tmp-99999999-1", live = SAVE + ".tmp-" + std::to_string(getppid()) + "-1";
        write_text(stale, "left by a killed writer");
        write_text(live, "a live writer's");
        shim_set_flock_error(error, folder);

        auto [out, err] = output_of([&] {
            start_run("run.rec");
            for (int frame = 0; frame < 3; ++frame) {
                cart_ram[frame] ^= 0x5A;
                EXPECT_EQ(sram_save_now(), 1);
                record_frame(uint8_t(frame), 0);
                EXPECT_EQ(save_state_write("state.sav", SCRIPT_STATE_FILE), 1);
                record_save_state("state.sav");
            }
            EXPECT_EQ(record_close(), 1);
            sram_release();
        });
        EXPECT_EQ(read_bytes(SAVE), cart_ram_bytes());
        EXPECT_EQ(fs::file_size("state.sav"), size_t(SAVE_STATE_FILE_SIZE));
        const std::string recording = read_text("run.rec");
        EXPECT_EQ(recording.rfind("# NES input recording\n", 0), 0u);
        EXPECT_EQ(recording.substr(recording.size() - 7), "EXIT 0\n");
        EXPECT_EQ(count_of(out, "[SRAM] Saved " + SAVE + "\n"), 3u) << out;
        EXPECT_EQ(err.find("File exists"), std::string::npos) << err;
        EXPECT_EQ(err.find("Failed"), std::string::npos) << err;
        for (const std::string& unguarded : {folder, folder + "/saves"}) {
            EXPECT_EQ(count_of(err, "[Files] " + unguarded + " offers no file locks (" + std::strerror(error) +
                                        "): this run writes its files there unlocked, and nothing there keeps a "
                                        "second run from writing the same files at the same time\n"),
                      1u)
                << err;
        }
        EXPECT_EQ(names_below(folder), (std::set<std::string>{"saves", "saves/the_ballad_of_orwen.srm",
                                                               "saves/the_ballad_of_orwen.srm.tmp-" +
                                                                   std::to_string(getppid()) + "-1",
                                                               "run.rec", "state.sav"}));
        fs::current_path(root);
    }
}

// A lock that fails for any other reason is that reason, never "File exists"; nothing is left.
TEST_F(FileSystems, ALockThatFailsOtherwiseIsReportedAsItsOwnReason) {
    const std::string folder = root + "/failing";
    fs::create_directory(folder);
    shim_set_flock_error(0);
    // EIO is no file system without locks: the write fails with it, and leaves nothing.
    shim_set_flock_error(EIO, folder);
    const std::string text = "x";
    FileWriteStatus status =
        file_write_replace((folder + "/f").c_str(), reinterpret_cast<const uint8_t*>(text.data()), text.size());
    EXPECT_EQ(status.result, FILE_WRITE_OPEN_FAILED);
    EXPECT_EQ(status.reason(), std::strerror(EIO));
    EXPECT_TRUE(fs::is_empty(folder));
}

// The battery save goes to the file the run loaded, in the folder it was in at the start: the
// save's folder moved aside and replaced by a link to another folder receives nothing; a file
// moved over the held save is left as it is, and the run's save goes to <save>.new beside it.
// The player is told where the save is, once for each place.
TEST_F(FileSystems, TheBatterySaveGoesWhereTheRunLoadedIt) {
    fs::create_directories("saves");
    write_bytes(SAVE, pattern(1));
    fs::create_directories("other");
    write_bytes("other/the_ballad_of_orwen.srm", pattern(2));
    output_of([&] {
        ASSERT_EQ(sram_claim(GAME), 1);
        sram_load(GAME, 1);
    });
    EXPECT_EQ(cart_ram_bytes(), pattern(1));

    // The folder moved aside, a link to another one in its place.
    fs::rename("saves", "saves.old");
    fs::create_directory_symlink("other", "saves");
    cart_ram[0] ^= 0xFF;
    auto [out, err] = output_of([] { EXPECT_EQ(sram_save_now(), 1); });
    const std::string moved = root + "/saves.old/the_ballad_of_orwen.srm";
    EXPECT_EQ(read_bytes("other/the_ballad_of_orwen.srm"), pattern(2));
    EXPECT_EQ(read_bytes(moved), cart_ram_bytes());
    EXPECT_EQ(out, "[SRAM] Saved " + moved + "\n");
    EXPECT_EQ(err, "[SRAM] " + SAVE +
                       " no longer leads to the save this run loaded: it was moved or replaced during the run. "
                       "Nothing there is replaced; this run's save is kept in " + moved + "\n");
    cart_ram[1] ^= 0xFF;
    std::tie(out, err) = output_of([] { EXPECT_EQ(sram_save_now(), 1); });
    EXPECT_EQ(read_bytes(moved), cart_ram_bytes());
    EXPECT_EQ(err, "");  // told once

    // A backup moved over the held save.
    write_bytes("saves.old/backup.srm", pattern(3));
    fs::rename("saves.old/backup.srm", moved);
    cart_ram[2] ^= 0xFF;
    std::tie(out, err) = output_of([] { EXPECT_EQ(sram_save_now(), 1); });
    EXPECT_EQ(read_bytes(moved), pattern(3));
    EXPECT_EQ(read_bytes(moved + ".new"), cart_ram_bytes());
    EXPECT_NE(err.find("this run's save is kept in " + moved + ".new\n"), std::string::npos) << err;
    // The save at the new name is the run's from then on; it is replaced by the next write.
    cart_ram[3] ^= 0xFF;
    std::tie(out, err) = output_of([] { EXPECT_EQ(sram_save_now(), 1); });
    EXPECT_EQ(read_bytes(moved + ".new"), cart_ram_bytes());
    EXPECT_EQ(read_bytes(moved), pattern(3));
    EXPECT_FALSE(fs::exists(moved + ".new2"));
    EXPECT_EQ(read_bytes("other/the_ballad_of_orwen.srm"), pattern(2));
    EXPECT_EQ(names_below("saves.old"), (std::set<std::string>{"the_ballad_of_orwen.srm", "the_ballad_of_orwen.srm.new"}));
}

// A save moved over in its own folder, with the folder where it was: the first free new name is
// taken, and a name at which anything stands is left alone.
TEST_F(FileSystems, TheNewNameOfASaveReplacesNothing) {
    fs::create_directories("saves");
    write_bytes(SAVE, pattern(1));
    write_text(SAVE + ".new", "someone's");
    output_of([&] {
        ASSERT_EQ(sram_claim(GAME), 1);
        sram_load(GAME, 1);
    });
    write_bytes("backup.srm", pattern(4));
    fs::rename("backup.srm", SAVE);
    cart_ram[0] ^= 0xFF;
    auto [out, err] = output_of([] { EXPECT_EQ(sram_save_now(), 1); });
    EXPECT_EQ(read_bytes(SAVE), pattern(4));
    EXPECT_EQ(read_text(SAVE + ".new"), "someone's");
    EXPECT_EQ(read_bytes(SAVE + ".new2"), cart_ram_bytes());
    EXPECT_EQ(out, "[SRAM] Saved " + root + "/saves/the_ballad_of_orwen.srm.new2\n");
}

// The recording goes on in the file the run made: a folder moved aside and replaced keeps the
// new folder's file as it is, and a file moved over the recording leaves the recording under a
// new name beside it. The run says where the recording is.
TEST_F(FileSystems, TheRecordingIsFoundWhereTheRunSaysItIs) {
    struct Case {
        const char* name;
        std::string change;  // what is done to the recording's place during the run
        std::string kept;    // where the recording is then
    } cases[] = {
        {"folder moved", "folder", root + "/rec.old/run.rec"},
        {"file moved over", "file", root + "/rec/run.rec.new"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all("rec");
        fs::remove_all("rec.old");
        fs::create_directory("rec");
        reset_runtime_for_test();
        std::string err;
        output_of([] { record_open("rec/run.rec"); });
        record_frame(0, 0);
        record_frame(0x80, 0);
        if (c.change == "folder") {
            fs::rename("rec", "rec.old");
            fs::create_directory("rec");
        }
        write_text("other.rec", "another file\n");
        fs::rename("other.rec", "rec/run.rec");
        record_frame(0, 0);
        std::tie(std::ignore, err) = output_of([] { EXPECT_EQ(record_close(), 1); });
        EXPECT_EQ(read_text("rec/run.rec"), "another file\n");
        const std::string recording = read_text(c.kept);
        EXPECT_NE(recording.find("HOLD A\n"), std::string::npos) << recording;
        EXPECT_EQ(recording.substr(recording.size() - 7), "EXIT 0\n");
        EXPECT_EQ(err, "[Record] rec/run.rec no longer leads to this run's recording: it was moved or replaced "
                       "during the run. Nothing there is replaced; the recording is in " + c.kept + "\n");
    }
}

// A file whose read does not answer is named after file_read_notice_ms, to the terminal and to
// file_wait_notice, and given up after file_read_give_up_ms as a file that could not be read:
// every reader goes on. A config.ini given up so is not replaced by the defaults.
TEST_F(FileSystems, AReadThatDoesNotAnswerIsNamedAndGivenUp) {
    file_read_notice_ms = 200;
    file_read_give_up_ms = 1000;
    static std::vector<std::string> notices;
    notices.clear();
    file_wait_notice = [](const char* path) { notices.push_back(path ? path : "(over)"); };
    const std::string hanging = root + "/config.ini";
    write_text(hanging, "Volume = 50\n");
    shim_set_hanging_read(hanging);

    const std::string waiting = "[Files] Waiting for " + hanging + ", which does not answer; it is given up in 1 s\n";
    const std::string gave_up = "[Files] Gave up reading " + hanging + ": it did not answer\n";
    const clock_t processor_before = std::clock();
    auto [out, err] = output_of([&] { config_load(hanging.c_str()); });
    EXPECT_EQ(err, waiting + gave_up + "[Config] " + hanging +
                       " is not answering: given up after 1 s; the default settings are used\n");
    EXPECT_EQ(runtime_settings.volume, 100);
    EXPECT_EQ(notices, (std::vector<std::string>{hanging, "(over)"}));
    std::tie(out, err) = output_of([&] { config_save(hanging.c_str()); });
    EXPECT_EQ(err, "[Config] " + hanging + " did not answer when it was read; it is not replaced\n");
    EXPECT_EQ(read_text(hanging), "Volume = 50\n");

    // The other readers: the whole file, and its start.
    std::vector<uint8_t> bytes;
    FileCheck check;
    std::tie(out, err) = output_of([&] { EXPECT_EQ(file_read_all(hanging.c_str(), bytes, 4096, &check), 0); });
    EXPECT_EQ(check.error, FILE_OPEN_NO_ANSWER);
    EXPECT_EQ(err, waiting + gave_up);
    output_of([&] { EXPECT_EQ(file_read_start(hanging.c_str(), bytes, 4, 4096, &check), 0); });
    EXPECT_EQ(check.error, FILE_OPEN_NO_ANSWER);
    EXPECT_EQ(shim_hanging_reads(), 3);
    // The waiting costs no processor time to speak of.
    EXPECT_LT(double(std::clock() - processor_before) / CLOCKS_PER_SEC, 1.0);

    // Reads of other files are made as before, also while given-up reads still wait.
    write_text("answering.txt", "here");
    EXPECT_EQ(file_read_all("answering.txt", bytes, 4096), 1);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "here");
    shim_release_reads();
}

// Each small file the program reads is read whole and bounded as a whole, from its open to its
// last byte: one that stops answering after its first bytes, and one whose every read answers
// just under the notice (so that a bound on each read would never tell), is named once after
// the notice and given up once after the give-up, as a file that could not be read.
TEST_F(FileSystems, EachKindOfFileIsBoundedAsAWholeFromItsOpenToItsLastByte) {
    using Clock = std::chrono::steady_clock;
    file_read_notice_ms = 300;
    file_read_give_up_ms = 1000;
    const int slow_read_ms = 270;  // just under the notice
    static Clock::time_point opened, named;
    static std::vector<std::string> notices;
    file_wait_notice = [](const char* path) {
        if (path) named = Clock::now();
        notices.push_back(path ? path : "(over)");
    };
    std::snprintf(exe_dir_path, sizeof exe_dir_path, "%s/", root.c_str());
    std::snprintf(keybinds_path, sizeof keybinds_path, "%s/keybinds.ini", root.c_str());
    const std::string padding = "# " + std::string(78, '-') + "\n";
    auto repeated = [](const std::string& line, int times) {
        std::string text;
        for (int i = 0; i < times; ++i) text += line;
        return text;
    };
    std::string state(SAVE_STATE_FILE_SIZE, '\0');
    state.replace(0, 5, "CVST\x01");
    char stored[ROM_PATH_SIZE];
    const std::string given_up = "not answering: given up after 1 s";
    struct Case {
        const char* name;
        std::string text;
        std::function<void(const char* path)> read;
        std::string said;  // what the reader says of a file given up
    } cases[] = {
        {"s.txt", repeated("WAIT 1\n", 2000), [](const char* path) { EXPECT_EQ(script_load(path), 0); },
         "[Script] Cannot open: " + root + "/s.txt (" + given_up + ")\n"},
        {"state.sav", state, [](const char* path) { EXPECT_EQ(save_state_load(path), 0); },
         "[SaveState] Cannot open: " + root + "/state.sav (" + given_up + ")\n"},
        {"config.ini", repeated(padding, 200) + "Volume = 50\n",
         [](const char* path) {
             config_load(path);
             EXPECT_EQ(runtime_settings.volume, 100);
         },
         "[Config] " + root + "/config.ini is " + given_up + "; the default settings are used\n"},
        {"keybinds.ini", "[Player1]\n" + repeated(padding, 200) + "a = Q\n", [](const char*) { keybinds_parse(); },
         "[Keybinds] " + root + "/keybinds.ini is " + given_up + "; the default bindings are used\n"},
        // rom.cfg: a path, of which every byte is needed; its problems are silent.
        {"rom.cfg", root + "/" + std::string(300, 'r') + ".nes\n",
         [&](const char*) {
             rom_cfg_load(stored);
             EXPECT_STREQ(stored, "");
         },
         ""},
    };
    for (bool slow : {false, true}) {
        for (const Case& c : cases) {
            const std::string path = root + "/" + c.name;
            SCOPED_TRACE(std::string(slow ? "every read slow: " : "stops answering: ") + path);
            write_text(path, c.text);
            // Its first 4 KiB (half of rom.cfg) answer before it stops answering; a slow file takes
            // eight reads.
            if (slow) shim_set_slow_read(path, slow_read_ms, c.text.size() / 8);
            else shim_set_hanging_read(path, long(std::min<size_t>(4096, c.text.size() / 2)));
            notices.clear();
            named = {};
            opened = Clock::now();
            auto [out, err] = output_of([&] { c.read(path.c_str()); });
            const auto done = Clock::now();
            EXPECT_EQ(err, "[Files] Waiting for " + path + ", which does not answer; it is given up in 1 s\n" +
                               "[Files] Gave up reading " + path + ": it did not answer\n" + c.said);
            EXPECT_EQ(notices, (std::vector<std::string>{path, "(over)"}));
            // Named after the notice and given up after the give-up, each counted from the open,
            // and not much later on a machine that is not overloaded: the give-up does not wait
            // for the reads that remain.
            EXPECT_GE(named - opened, std::chrono::milliseconds(300));
            EXPECT_GE(done - opened, std::chrono::milliseconds(1000));
            EXPECT_LT(named - opened, std::chrono::milliseconds(1000));
            EXPECT_LT(done - opened, std::chrono::seconds(6));
            shim_set_hanging_read("");
            shim_release_reads();
        }
    }
    EXPECT_GT(shim_slow_reads(), 0);
}

// A file whose very name does not answer (its open waits, as on a mount whose server is gone)
// is named and given up as one whose read does not answer. While it is waited for, whoever
// asked is called every few milliseconds (a program with a window reads its events there).
TEST_F(FileSystems, AnOpenThatDoesNotAnswerIsNamedAndGivenUpAndTheWaitCallsBack) {
    file_read_notice_ms = 100;
    file_read_give_up_ms = 400;
    static int polls;
    polls = 0;
    file_wait_poll = [] { ++polls; };
    const std::string hanging = root + "/gone.bin";
    write_text(hanging, "bytes");
    shim_set_hanging_open(hanging);

    const std::string told = "[Files] Waiting for " + hanging + ", which does not answer; it is given up in 1 s\n" +
                             "[Files] Gave up reading " + hanging + ": it did not answer\n";
    std::vector<uint8_t> bytes;
    FileCheck check;
    auto [out, err] = output_of([&] { EXPECT_EQ(file_read_all(hanging.c_str(), bytes, 4096, &check), 0); });
    EXPECT_EQ(check.error, FILE_OPEN_NO_ANSWER);
    EXPECT_EQ(err, told);
    EXPECT_GE(polls, 10);
    std::tie(out, err) = output_of([&] { EXPECT_EQ(file_read_start(hanging.c_str(), bytes, 4, 4096, &check), 0); });
    EXPECT_EQ(check.error, FILE_OPEN_NO_ANSWER);
    EXPECT_EQ(err, told);
    EXPECT_EQ(shim_hanging_opens(), 2);

    // Other files open and read as before, also while the given-up opens still wait; what is
    // no regular file is still refused without being opened.
    write_text("answering.txt", "here");
    EXPECT_EQ(file_read_all("answering.txt", bytes, 4096, &check), 1);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "here");
    EXPECT_EQ(file_read_all(root.c_str(), bytes, 4096, &check), 0);
    EXPECT_EQ(check.error, FILE_OPEN_NOT_REGULAR);
    EXPECT_EQ(file_read_all("missing.txt", bytes, 4096, &check), 0);
    EXPECT_TRUE(check.missing());
    shim_release_reads();
}

// A battery save that does not answer turns saving off for the run, so that the save it could
// not read is not replaced.
TEST_F(FileSystems, ABatterySaveThatDoesNotAnswerIsNotReplaced) {
    file_read_notice_ms = 100;
    file_read_give_up_ms = 300;
    fs::create_directories("saves");
    write_bytes(SAVE, pattern(5));
    shim_set_hanging_read(root + "/saves/the_ballad_of_orwen.srm");
    auto [out, err] = output_of([&] {
        ASSERT_EQ(sram_claim(GAME), 1);
        sram_load(GAME, 1);
    });
    EXPECT_NE(err.find("[SRAM] Cannot read " + SAVE + " (not answering: given up after 1 s); battery saving is off for this run\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(sram_is_enabled(), 0);
    cart_ram[0] ^= 0xFF;
    output_of([] { EXPECT_EQ(sram_save_now(), 1); });
    EXPECT_EQ(read_bytes(SAVE), pattern(5));
    shim_release_reads();
}

}  // namespace

// The run's files on file systems that behave otherwise than a local disk: one that offers no
// locks (flock fails with ENOLCK, EOPNOTSUPP or ENOSYS, played by file_system_shim.cpp), folders
// and files moved or replaced while a run holds them, and a file whose reads never answer.
// Every test runs in a fresh temporary working directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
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

// A folder that takes no new file while this lives: no write permission, and for root, who
// writes all the same, the immutable flag where the file system has it.
class UnwritableFolder {
public:
    explicit UnwritableFolder(const std::string& path) : path_(path) {
        chmod(path_.c_str(), 0555);
        if (geteuid() == 0) set_immutable(true);
    }
    ~UnwritableFolder() {
        if (immutable_) set_immutable(false);
        chmod(path_.c_str(), 0755);
    }
    UnwritableFolder(const UnwritableFolder&) = delete;
    UnwritableFolder& operator=(const UnwritableFolder&) = delete;
    // False where a file can be made in it all the same (root on a file system without the flag).
    bool holds() const {
        const std::string probe = path_ + "/probe";
        int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) return true;
        close(fd);
        unlink(probe.c_str());
        return false;
    }

private:
    void set_immutable(bool on) {
        int fd = open(path_.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) return;
        int flags = 0;
        if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
            if (ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0) immutable_ = on;
        }
        close(fd);
    }
    std::string path_;
    bool immutable_ = false;
};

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
        record_folder_check_ms = RECORD_FOLDER_CHECK_MS;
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

// A saves folder removed during the run and made anew (rm -rf and mkdir, a sync tool, a backup
// put back) takes the run's save, changed since it was last written or not (the file it was
// written to went with the folder): under its own name where nothing stands there, else under a
// new name, and the file written there is the run's, held and locked, from then on. Where no
// folder stands at its path, or one that takes no file, the write fails with its reason, and a
// later write goes to the folder once one that takes it stands there.
TEST_F(FileSystems, TheBatterySaveGoesToAFolderRemadeAtItsPath) {
    const std::string kept_in = "[SRAM] The folder that held this run's save was removed during the run, and another "
                                "now stands at ./saves; this run's save is kept in ";
    const std::string own = root + "/saves/the_ballad_of_orwen.srm";
    struct Case {
        const char* name;
        bool remade;
        std::vector<uint8_t> standing;  // put at the save's name in the new folder; empty: nothing
        bool unwritable;
        bool changed;      // the game changed the save since it was loaded
        std::string kept;  // where the save is then; empty: it cannot be written
    } cases[] = {
        {"remade empty", true, {}, false, true, own},
        {"remade empty, the save unchanged", true, {}, false, false, own},
        {"remade with a save in it", true, pattern(5), false, true, own + ".new"},
        {"not remade", false, {}, false, true, ""},
        {"not remade, the save unchanged", false, {}, false, false, ""},
        {"remade unwritable", true, {}, true, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_runtime_for_test();
        fs::remove_all("saves");
        fs::create_directories("saves");
        write_bytes(SAVE, pattern(1));
        output_of([&] {
            EXPECT_EQ(sram_claim(GAME), 1);
            sram_load(GAME, 1);
        });
        fs::remove_all("saves");
        if (c.remade) fs::create_directory("saves");
        if (!c.standing.empty()) write_bytes(SAVE, c.standing);
        std::optional<UnwritableFolder> unwritable;
        if (c.unwritable) {
            unwritable.emplace("saves");
            if (!unwritable->holds()) {
                std::printf("[ SKIPPED  ] %s: no folder here refuses a new file\n", c.name);
                continue;
            }
        }
        if (c.changed) cart_ram[0] ^= 0xFF;
        int saved = -1;
        auto [out, err] = output_of([&] { saved = sram_save_now(); });
        std::string kept = c.kept;
        if (kept.empty()) {
            EXPECT_EQ(saved, 0);
            EXPECT_EQ(out, "");
            EXPECT_EQ(err.rfind("[SRAM] Failed to write " + SAVE + " (", 0), 0u) << err;
            EXPECT_EQ(err.find("No such file or directory"), c.remade ? std::string::npos : err.find('(') + 1) << err;
            // Once a folder that takes it stands there, the save goes there.
            unwritable.reset();
            fs::create_directories("saves");
            std::tie(out, err) = output_of([&] { saved = sram_save_now(); });
            kept = own;
        }
        EXPECT_EQ(saved, 1);
        EXPECT_EQ(read_bytes(kept), cart_ram_bytes());
        EXPECT_EQ(err, kept_in + kept + "\n");
        EXPECT_EQ(out, "[SRAM] Saved " + (kept == own ? SAVE : kept) + "\n");
        if (!c.standing.empty()) {
            EXPECT_EQ(read_bytes(SAVE), c.standing);
        }
        EXPECT_TRUE(file_held_by_writer(kept.c_str()));
        // The file is the run's from then on: the next write replaces it, told no more.
        cart_ram[1] ^= 0xFF;
        std::tie(out, err) = output_of([&] { EXPECT_EQ(sram_save_now(), 1); });
        EXPECT_EQ(read_bytes(kept), cart_ram_bytes());
        EXPECT_EQ(err, "");
        EXPECT_TRUE(file_held_by_writer(kept.c_str()));
        std::set<std::string> names = {"the_ballad_of_orwen.srm"};
        if (kept != own) names.insert("the_ballad_of_orwen.srm.new");
        EXPECT_EQ(names_below("saves"), names);
        sram_release();
    }
}

// The recording's folder removed during the run and made anew: the recording goes on in the new
// folder, under its own name where nothing stands there, else under a new name, held from the
// next sync on (or from the end, when the folder came back after the last one; the check made
// while nothing is written is put off past the test here), and the run says where. A recording that can be kept nowhere (no folder at its path, one that takes no
// file, a moved-over recording in a folder that takes no copy) is said to be lost, and the run
// cannot end in success.
TEST_F(FileSystems, ARecordingWhoseFolderWasRemovedIsKeptInTheFolderAtItsPathOrSaidLost) {
    const std::string removed = "[Record] The folder that held this run's recording was removed during the run, and ";
    struct Case {
        const char* name;
        std::string change;   // "removed", "moved over": what is done to the recording's place
        bool remade;          // a folder is made at its path again
        bool standing;        // another file is put at the recording's name
        int frames;           // frames recorded after the change (a sync every 60)
        bool unwritable;      // the folder then takes no file
        std::string kept;     // where the recording is then; empty: it is lost
    } cases[] = {
        {"remade", "removed", true, false, 70, false, root + "/rec/run.rec"},
        {"remade after the last sync", "removed", true, false, 3, false, root + "/rec/run.rec"},
        {"remade with a file at its name", "removed", true, true, 70, false, root + "/rec/run.rec.new"},
        {"not remade", "removed", false, false, 70, false, ""},
        {"remade unwritable", "removed", true, false, 70, true, ""},
        {"moved over in a folder that takes no copy", "moved over", true, true, 3, true, ""},
    };
    record_folder_check_ms = 3600 * 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all("rec");
        fs::create_directory("rec");
        reset_runtime_for_test();
        output_of([] { record_open("rec/run.rec"); });
        record_frame(0, 0);
        record_frame(0x80, 0);
        if (c.change == "removed") fs::remove_all("rec");
        if (c.change == "removed" && c.remade) fs::create_directory("rec");
        if (c.standing) {
            write_text("other.rec", "another file\n");
            fs::rename("other.rec", "rec/run.rec");
        }
        std::optional<UnwritableFolder> unwritable;
        if (c.unwritable) {
            unwritable.emplace("rec");
            if (!unwritable->holds()) {
                std::printf("[ SKIPPED  ] %s: no folder here refuses a new file\n", c.name);
                continue;
            }
        }
        std::string err;
        std::tie(std::ignore, err) = output_of([&] {
            for (int frame = 0; frame < c.frames; ++frame) record_frame(frame == c.frames / 2 ? 0x40 : 0, 0);
            record_wait_for_writes();
        });
        const std::string there = removed + "another now stands at rec; the recording is in " + c.kept + "\n";
        if (c.frames > 60 && !c.kept.empty()) {
            // Moved at the sync: it is there, and held, while the run goes on.
            EXPECT_EQ(err, there);
            EXPECT_EQ(read_text(c.kept).rfind("# NES input recording\n", 0), 0u);
            EXPECT_TRUE(file_held_by_writer(c.kept.c_str()));
        } else {
            EXPECT_EQ(err, "");
        }
        int closed = -1;
        std::tie(std::ignore, err) = output_of([&] { closed = record_close(); });
        unwritable.reset();
        if (c.standing) {
            EXPECT_EQ(read_text("rec/run.rec"), "another file\n");
        }
        if (c.kept.empty()) {
            EXPECT_EQ(closed, 0);
            const std::string lost = c.change == "removed"
                                         ? removed + "the recording could not be written in rec ("
                                         : "[Record] rec/run.rec no longer leads to this run's recording, and no copy "
                                           "of it could be made in the folder it was made in (";
            EXPECT_EQ(err.rfind(lost, 0), 0u) << err;
            EXPECT_NE(err.find("): this run's recording is lost\n"), std::string::npos) << err;
            EXPECT_EQ(err.find("No such file or directory"), c.remade ? std::string::npos : lost.size()) << err;
            std::set<std::string> names;
            if (c.remade) names.insert("rec");
            if (c.standing) names.insert("rec/run.rec");
            EXPECT_EQ(names_below("."), names) << err;
            continue;
        }
        EXPECT_EQ(closed, 1);
        EXPECT_EQ(err, c.frames > 60 ? "" : there);
        const std::string recording = read_text(c.kept);
        EXPECT_EQ(recording.rfind("# NES input recording\n", 0), 0u) << recording;
        EXPECT_NE(recording.find("HOLD A\n"), std::string::npos) << recording;
        EXPECT_NE(recording.find("HOLD B\n"), std::string::npos) << recording;
        EXPECT_TRUE(recording.ends_with("EXIT 0\n")) << recording;
        std::set<std::string> names = {"rec", "rec/run.rec"};
        if (c.standing) names.insert("rec/run.rec.new");
        EXPECT_EQ(names_below("."), names);
    }
}

// While nothing is recorded, the recorder still looks after its folder: a folder removed and made
// anew receives the recording before any further frame is fed.
TEST_F(FileSystems, ARecordingMovesToAFolderRemadeAtItsPathWhileNothingIsRecorded) {
    record_folder_check_ms = 20;
    fs::create_directory("rec");
    output_of([] { record_open("rec/run.rec"); });
    record_frame(0, 0);
    record_frame(0x80, 0);
    record_wait_for_writes();
    fs::remove_all("rec");
    fs::create_directory("rec.next");
    fs::rename("rec.next", "rec");
    auto [out, err] = output_of([] {
        // Bounded generously for a busy machine; it takes a few tens of milliseconds.
        for (int wait = 0; wait < 3000 && !file_held_by_writer("rec/run.rec"); ++wait) usleep(10 * 1000);
        record_wait_for_writes();  // the move, and its message, done
    });
    EXPECT_TRUE(file_held_by_writer("rec/run.rec"));
    EXPECT_EQ(err, "[Record] The folder that held this run's recording was removed during the run, and another now "
                   "stands at rec; the recording is in " + root + "/rec/run.rec\n");
    EXPECT_EQ(read_text("rec/run.rec").rfind("# NES input recording\n", 0), 0u);
    record_frame(0, 0);
    std::tie(out, err) = output_of([] { EXPECT_EQ(record_close(), 1); });
    EXPECT_EQ(err, "");
    const std::string recording = read_text("rec/run.rec");
    EXPECT_NE(recording.find("HOLD A\n"), std::string::npos) << recording;
    EXPECT_NE(recording.find("RELEASE A\n"), std::string::npos) << recording;
    EXPECT_TRUE(recording.ends_with("EXIT 0\n")) << recording;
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

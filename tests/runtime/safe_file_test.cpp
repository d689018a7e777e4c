// Writing files through a temporary: what stands at the temporary name is never used, links
// keep pointing at the file they name, a write cut short keeps the old file, devices are
// written directly, and a write replaces neither another file of its run nor one that another
// run is writing, as the destination is at the moment of writing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "hostile_files.h"
#include "safe_file.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

class SafeWrite : public ::testing::Test {
protected:
    TempDir dir;
    std::string file = dir.path("save.bin");
    void TearDown() override { clear_run_files(); }

    FileWriteStatus write(const std::string& path, const std::string& text) {
        return file_write_replace(path.c_str(), reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
    std::set<std::string> names() const {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir.root())) found.insert(entry.path().filename().string());
        return found;
    }
};

// Whatever stands at the temporary name is left as it is: the write takes another name, never
// waits on a FIFO and never writes through a link.
TEST_F(SafeWrite, WhatStandsAtTheTemporaryNameIsNeverUsed) {
    std::string victim = dir.path("victim");
    struct Case {
        const char* name;
        std::function<void(const std::string&)> plant;
        std::function<void(const std::string&)> check;
    } cases[] = {
        {"a FIFO", [](const std::string& at) { make_fifo(at); },
         [](const std::string& at) { EXPECT_TRUE(fs::is_fifo(at)); }},
        {"a link to another file",
         [&](const std::string& at) {
             write_text(victim, "victim");
             fs::create_symlink(victim, at);
         },
         [&](const std::string& at) {
             EXPECT_TRUE(fs::is_symlink(at));
             EXPECT_EQ(read_text(victim), "victim");
         }},
        {"a link to a file not made yet", [&](const std::string& at) { fs::create_symlink(victim, at); },
         [&](const std::string&) { EXPECT_FALSE(fs::exists(victim)); }},
        {"a directory", [](const std::string& at) { fs::create_directory(at); },
         [](const std::string& at) { EXPECT_TRUE(fs::is_directory(at)); }},
        {"an old temporary", [](const std::string& at) { write_text(at, "stale"); },
         [](const std::string& at) { EXPECT_EQ(read_text(at), "stale"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir.root());
        fs::create_directory(dir.root());
        write_text(file, "old");
        std::string planted = file + ".tmp";
        c.plant(planted);
        std::set<std::string> before = names();
        FileWriteStatus status;
        EXPECT_TRUE(returns_promptly([&] { status = write(file, "new"); }, planted));
        EXPECT_TRUE(status.ok()) << status.reason();
        EXPECT_EQ(read_text(file), "new");
        c.check(planted);
        EXPECT_EQ(names(), before);  // no temporary left behind
    }
}

// A destination that is a link: the file it names is replaced and the link stays a link, so a
// save kept in another folder goes on being updated there.
TEST_F(SafeWrite, ALinkedDestinationIsUpdatedWhereItPoints) {
    fs::create_directories(dir.path("synced/deeper"));
    struct Case {
        const char* name;
        std::string link_target;  // as written into the link
        std::string real;         // the file it names
        bool exists_before;
    } cases[] = {
        {"absolute", dir.path("synced/a.bin"), dir.path("synced/a.bin"), true},
        {"relative", "synced/deeper/b.bin", dir.path("synced/deeper/b.bin"), true},
        {"not made yet", "synced/c.bin", dir.path("synced/c.bin"), false},
        {"a link to a link", "hop", dir.path("synced/d.bin"), true},
    };
    fs::create_symlink("synced/d.bin", dir.path("hop"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file);
        if (c.exists_before) write_text(c.real, "old");
        fs::create_symlink(c.link_target, file);
        EXPECT_TRUE(write(file, "new " + std::string(c.name)).ok());
        EXPECT_TRUE(fs::is_symlink(file));
        EXPECT_EQ(read_text(c.real), "new " + std::string(c.name));
        EXPECT_FALSE(fs::exists(c.real + ".tmp"));
        EXPECT_FALSE(fs::exists(file + ".tmp"));
    }
    // A loop of links is refused, and nothing is created.
    fs::create_symlink("loop2", dir.path("loop1"));
    fs::create_symlink("loop1", dir.path("loop2"));
    FileWriteStatus status = write(dir.path("loop1"), "x");
    EXPECT_EQ(status.result, FILE_WRITE_OPEN_FAILED);
    EXPECT_EQ(status.reason(), std::strerror(ELOOP));
}

// A write cut short (here by a file-size limit, as on a full disk) keeps the previous file
// whole and leaves no temporary behind.
TEST_F(SafeWrite, AWriteCutShortKeepsTheOldFile) {
    std::string old_text(3000, 'o');
    write_text(file, old_text);
    FileWriteStatus status;
    {
        FileSizeLimit limit(4096);
        status = write(file, std::string(10000, 'n'));
    }
    EXPECT_EQ(status.result, FILE_WRITE_WRITE_FAILED);
    EXPECT_EQ(status.reason(), std::strerror(EFBIG));
    EXPECT_EQ(read_text(file), old_text);
    EXPECT_EQ(names(), std::set<std::string>{"save.bin"});

    // The same through the streaming writer.
    ReplacementFile out;
    ASSERT_TRUE(replacement_open(out, file.c_str()).ok());
    {
        FileSizeLimit limit(4096);
        for (int i = 0; i < 1000; ++i) std::fputs("a line of a long file\n", out.file);
        status = replacement_commit(out);
    }
    EXPECT_EQ(status.result, FILE_WRITE_WRITE_FAILED);
    EXPECT_EQ(status.reason(), std::strerror(EFBIG));
    EXPECT_EQ(read_text(file), old_text);
    EXPECT_EQ(names(), std::set<std::string>{"save.bin"});
}

TEST_F(SafeWrite, NothingChangesBeforeTheCommitAndADiscardLeavesNoTrace) {
    write_text(file, "old");
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    ReplacementFile out;
    ASSERT_TRUE(replacement_open(out, file.c_str()).ok());
    std::fputs("new", out.file);
    std::fflush(out.file);
    EXPECT_EQ(read_text(file), "old");
    replacement_discard(out);
    EXPECT_EQ(read_text(file), "old");
    EXPECT_EQ(names(), std::set<std::string>{"save.bin"});

    ASSERT_TRUE(replacement_open(out, file.c_str()).ok());
    std::fputs("new", out.file);
    ASSERT_TRUE(replacement_commit(out).ok());
    EXPECT_EQ(read_text(file), "new");
    // The replacement keeps the permissions of the file it replaced.
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// A device or a pipe has no old content to keep: it is written as it is, and a FIFO without a
// reader fails at once instead of holding the program.
TEST_F(SafeWrite, DevicesAndPipesAreWrittenDirectly) {
    EXPECT_TRUE(write("/dev/null", "text").ok());
    FileWriteStatus full = write("/dev/full", "text");
    EXPECT_EQ(full.result, FILE_WRITE_WRITE_FAILED);
    EXPECT_EQ(full.reason(), std::strerror(ENOSPC));

    std::string fifo = dir.path("pipe");
    make_fifo(fifo);
    FileWriteStatus status;
    EXPECT_TRUE(returns_promptly([&] { status = write(fifo, "text"); }, fifo));
    EXPECT_EQ(status.result, FILE_WRITE_OPEN_FAILED);
    EXPECT_TRUE(fs::is_fifo(fifo));

    fs::create_directories(dir.path("folder/inside"));
    status = write(dir.path("folder"), "text");
    EXPECT_FALSE(status.ok());
    EXPECT_TRUE(fs::is_directory(dir.path("folder/inside")));
    EXPECT_EQ(names(), (std::set<std::string>{"folder", "pipe"}));
}

// ---- Temporaries of killed writes ---------------------------------------------------------------

bool unnamed_temporaries_possible(const std::string& directory) {
    int fd = open(directory.c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (fd < 0) return false;
    close(fd);
    return access("/proc/self/fd", X_OK) == 0;
}

// A writer killed in the middle of its write leaves the old file as it was and, where the
// system has unnamed temporaries, nothing else; in any case the next write to the same file
// leaves nothing but the file.
TEST_F(SafeWrite, AKilledWriteLeavesNoTemporaryBehind) {
    write_text(file, "old");
    for (int kill_number = 0; kill_number < 5; ++kill_number) {
        SCOPED_TRACE(kill_number);
        Child writer([&] {
            ReplacementFile f;
            if (!replacement_open(f, file.c_str()).ok()) _exit(3);
            std::string big(1 << 20, 'n');
            if (std::fwrite(big.data(), 1, big.size(), f.file) != big.size() || std::fflush(f.file) != 0) _exit(4);
        });
        writer.kill_it();
        EXPECT_EQ(read_text(file), "old");
        if (unnamed_temporaries_possible(dir.root().string())) {
            EXPECT_EQ(names(), std::set<std::string>{"save.bin"});
        }
    }
    // Killed at any point of whole writes, again and again.
    for (int kill_number = 0; kill_number < 20; ++kill_number) {
        SCOPED_TRACE(kill_number);
        const std::string text(300000, char('a' + kill_number % 26));
        // After its first write it tells the parent, then writes on until it is killed.
        Child writer([&] { if (!write(file, text).ok()) _exit(3); },
                     [&] {
                         for (;;)
                             if (!write(file, text).ok()) _exit(3);
                     });
        writer.kill_it();
        std::string now = read_text(file);
        ASSERT_EQ(now.size(), 300000u);
        EXPECT_EQ(now, std::string(300000, now[0]));
    }
    EXPECT_TRUE(write(file, "new").ok());
    EXPECT_EQ(names(), std::set<std::string>{"save.bin"});
}

// A temporary whose writer is gone is removed by the next write to its file; one that a live
// writer holds, anything at such a name that is no regular file and every other name are left
// alone.
TEST_F(SafeWrite, OnlyTheTemporariesOfGoneWritersAreRemoved) {
    write_text(file, "old");
    write_text(dir.path("victim"), "untouched");
    write_text(file + ".tmp-99999999-1", "left by a killed writer");
    write_text(file + ".tmp-1-2", "left by another");
    make_fifo(file + ".tmp-5-5");
    fs::create_symlink("victim", file + ".tmp-6-6");
    fs::create_directory(file + ".tmp-7-7");
    write_text(file + ".tmp", "an older program's");
    write_text(file + ".tmp-1-x", "not a temporary's name");
    write_text(dir.path("other.bin.tmp-1-1"), "another file's");
    // A writer that lives holds its temporary locked.
    const std::string live = file + ".tmp-12345-1";
    Child writer([&] {
        int fd = open(live.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(3);
    });
    std::set<std::string> expected = names();
    expected.erase("save.bin.tmp-99999999-1");
    expected.erase("save.bin.tmp-1-2");

    EXPECT_TRUE(returns_promptly([&] { EXPECT_TRUE(write(file, "new").ok()); }, file + ".tmp-5-5"));
    EXPECT_EQ(read_text(file), "new");
    EXPECT_EQ(names(), expected);
    EXPECT_EQ(read_text(dir.path("victim")), "untouched");
    EXPECT_TRUE(fs::exists(live));

    // Once its writer has ended, its temporary goes too.
    writer.let_it_end();
    EXPECT_TRUE(write(file, "newer").ok());
    expected.erase("save.bin.tmp-12345-1");
    EXPECT_EQ(names(), expected);
}

// Any name the file system takes can be written, up to its 255 bytes, although the temporary's
// suffix would make a temporary's name longer than that: the temporaries of a long name are
// named after its first 231 bytes, cut before a UTF-8 character rather than inside it, and
// those of gone writers are removed like any others.
TEST_F(SafeWrite, ANameOfAnyLengthIsWrittenAndItsTemporariesSwept) {
    const std::string e_acute = "\xC3\xA9";
    auto repeated = [](const std::string& text, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += text;
        return out;
    };
    struct Case {
        const char* name;
        std::string file_name, stem;
    } cases[] = {
        {"231 bytes", std::string(231, 'a'), std::string(231, 'a')},
        {"232 bytes", std::string(232, 'b'), std::string(231, 'b')},
        {"255 bytes", std::string(255, 'c'), std::string(231, 'c')},
        // 231 bytes would end inside the 116th character.
        {"254 bytes of two-byte characters", repeated(e_acute, 127), repeated(e_acute, 115)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir.root());
        fs::create_directory(dir.root());
        const std::string path = dir.path(c.file_name);
        const std::string gone = dir.path(c.stem + ".tmp-99999999-1"), live = dir.path(c.stem + ".tmp-12345-1");
        write_text(gone, "left by a killed writer");
        Child writer([&] {
            int fd = open(live.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(3);
        });
        FileWriteStatus status = write(path, "written");
        EXPECT_TRUE(status.ok()) << status.reason();
        EXPECT_EQ(read_text(path), "written");
        EXPECT_EQ(names(), (std::set<std::string>{c.file_name, c.stem + ".tmp-12345-1"}));
        writer.let_it_end();
    }
}

// The files a run reads are never replaced by what the same run writes, under any of their
// names.
TEST_F(SafeWrite, ARunsInputsAreNeverReplaced) {
    std::string rom = dir.path("game.nes");
    write_text(rom, "rom");
    fs::create_symlink(rom, dir.path("link.nes"));
    fs::create_hard_link(rom, dir.path("hard.nes"));
    note_run_input(rom.c_str(), "ROM");
    note_run_input(dir.path("missing.sav").c_str(), "state");  // not there: nothing to protect
    for (const char* name : {"game.nes", "link.nes", "hard.nes"}) {
        SCOPED_TRACE(name);
        FileWriteStatus status = write(dir.path(name), "output");
        EXPECT_EQ(status.result, FILE_WRITE_RUN_FILE);
        EXPECT_EQ(status.reason(), "it is the run's ROM");
        EXPECT_EQ(read_text(rom), "rom");
    }
    EXPECT_STREQ(run_input_role(dir.path("link.nes").c_str()), "ROM");
    EXPECT_EQ(run_input_role(dir.path("other").c_str()), nullptr);
    EXPECT_TRUE(write(dir.path("missing.sav"), "state").ok());
    EXPECT_TRUE(write(dir.path("other"), "output").ok());
    clear_run_files();
    EXPECT_TRUE(write(rom, "replaced").ok());
    EXPECT_EQ(read_text(rom), "replaced");
}

// ---- Which file a path names ---------------------------------------------------------------------

// Paths name the same file when they are one file under any of its names (links, hard links,
// ".", ".." and repeated slashes), or would create the same file, also in a directory that
// does not exist yet. The cache gives every path the identity that file_identity gives it.
TEST_F(SafeWrite, PathsAreToldApartByTheFileTheyName) {
    fs::create_directories(dir.path("a/b"));
    write_text(dir.path("a/file"), "x");
    fs::create_symlink("file", dir.path("a/link"));
    fs::create_hard_link(dir.path("a/file"), dir.path("a/hard"));
    fs::create_symlink("made-later", dir.path("a/dangling"));
    fs::create_symlink("a", dir.path("to-a"));
    const std::string cwd = fs::current_path().string();
    struct Pair {
        std::string a, b;
        bool same;
    } pairs[] = {
        {"a/file", "a/link", true},
        {"a/file", "a/hard", true},
        {"a/file", "a/b/../file", true},
        {"a/file", "to-a/file", true},
        {"a/file", "a//./file", true},
        {"a/file", "a/other", false},
        {"a/new", "a/b/../new", true},
        {"a/new", "to-a/new", true},
        {"a/dangling", "a/made-later", true},      // a write at the link creates its target
        {"a/made-later", "to-a/dangling", true},
        {"no/such/new", "no/./such//new", true},  // directories not made yet
        {"no/such/new", "no/other/../such/new", true},
        {"no/such/new", "no/such/old", false},
        {"a/new", "a/file", false},
    };
    FileIdentityCache cache;
    for (const Pair& pair : pairs) {
        SCOPED_TRACE(pair.a + " and " + pair.b);
        for (const std::string& base : {dir.root().string() + "/", std::string()}) {
            fs::current_path(base.empty() ? dir.root() : fs::path("/"));
            std::string a = base + pair.a, b = base + pair.b;
            EXPECT_EQ(same_file(a.c_str(), b.c_str()), pair.same);
            EXPECT_EQ(file_identity(a.c_str()) == file_identity(b.c_str()), pair.same);
            EXPECT_EQ(cache.identity(a) == file_identity(a.c_str()), true);
            EXPECT_EQ(cache.identity(b) == file_identity(b.c_str()), true);
            EXPECT_EQ(cache.identity(a).key() == cache.identity(b).key(), pair.same);
            // The same file by an absolute and a relative name.
            EXPECT_TRUE(file_identity((dir.root().string() + "/" + pair.a).c_str()) == file_identity(a.c_str()));
        }
    }
    // Directories not made yet, nested, and more of them than the cache remembers.
    fs::current_path(dir.root());
    for (int i = 0; i < 5000; ++i) {
        for (const std::string& path : {"m" + std::to_string(i) + "/x", "m" + std::to_string(i) + "/n/../y/x",
                                        "a/m" + std::to_string(i) + "/x"}) {
            if (i % 7 != 0 && i < 4990) continue;  // a sample, and the last ones past the bound
            ASSERT_TRUE(cache.identity(path) == file_identity(path.c_str())) << path;
            ASSERT_EQ(cache.identity(path).name, fs::canonical(dir.root()).string() + "/" + (path[0] == 'a' ? "a/" : "") +
                                                     "m" + std::to_string(i) + (path.find("/y/") != std::string::npos ? "/y/x" : "/x"))
                << path;
        }
        cache.identity("m" + std::to_string(i) + "/x");  // every directory taken into the cache
    }
    fs::current_path(cwd);
    EXPECT_FALSE(same_file("", ""));
    EXPECT_FALSE(same_file(nullptr, "a"));
}

// A regular file that another run holds locked (here a forked process) is never replaced: the
// write is refused when it begins, and at the moment of the rename when the other run took the
// file since. A temporary renamed into place keeps its lock for as long as a duplicate of its
// descriptor stays open; the lock goes with the process, so a killed holder blocks nothing.
TEST_F(SafeWrite, AFileAnotherRunIsWritingIsNeverReplaced) {
    EXPECT_FALSE(file_held_by_writer(file.c_str()));  // no file
    fs::create_symlink(file, dir.path("link.bin"));

    // The other run takes the file after this write began: refused at the moment of writing.
    ReplacementFile late;
    ASSERT_TRUE(replacement_open(late, dir.path("link.bin").c_str()).ok());
    std::fputs("this run's", late.file);
    {
        Child other([&] {
            ReplacementFile first;
            if (!replacement_open(first, file.c_str()).ok()) _exit(3);
            std::fputs("the other run's", first.file);
            int kept = dup(fileno(first.file));
            if (kept < 0 || !replacement_commit(first).ok()) _exit(3);
        });
        EXPECT_TRUE(file_held_by_writer(file.c_str()));
        EXPECT_TRUE(file_held_by_writer(dir.path("link.bin").c_str()));
        FileWriteStatus status = replacement_commit(late);
        EXPECT_EQ(status.result, FILE_WRITE_IN_USE);
        EXPECT_EQ(status.reason(), "another run is writing it");
        EXPECT_EQ(read_text(file), "the other run's");

        // And refused when it begins, by any name of the file.
        for (const std::string& path : {file, dir.path("link.bin")}) {
            SCOPED_TRACE(path);
            EXPECT_EQ(write(path, "this run's").result, FILE_WRITE_IN_USE);
            EXPECT_EQ(read_text(file), "the other run's");
        }
        EXPECT_EQ(names(), (std::set<std::string>{"save.bin", "link.bin"}));
        other.kill_it();
    }
    EXPECT_FALSE(file_held_by_writer(file.c_str()));
    EXPECT_TRUE(write(dir.path("link.bin"), "this run's").ok());
    EXPECT_EQ(read_text(file), "this run's");
    EXPECT_FALSE(file_held_by_writer(file.c_str()));  // closed at the commit

    // A directory, a FIFO or a device is no writer's file.
    make_fifo(dir.path("fifo"));
    EXPECT_FALSE(file_held_by_writer(dir.path("fifo").c_str()));
    EXPECT_FALSE(file_held_by_writer(dir.root().c_str()));
    EXPECT_FALSE(file_held_by_writer("/dev/null"));
}

// The destination is examined again at the moment of writing, as it is then: a file of the run
// that was moved to the destination's name since the write began is refused; a link put at
// the destination's name is replaced itself, not followed; and a directory of the destination's
// path that was swapped for a link leads nowhere else: the file goes into the directory the
// write began in.
TEST_F(SafeWrite, TheDestinationIsExaminedAtTheMomentOfWriting) {
    fs::create_directories(dir.path("saves"));
    fs::create_directories(dir.path("out"));
    const std::string save = dir.path("saves/game.srm"), recording = dir.path("rec.txt");
    write_text(save, "the battery save");
    note_run_file(save.c_str(), "battery save", RUN_FILE_KEPT);
    ReplacementFile rec;
    ASSERT_TRUE(replacement_open(rec, recording.c_str(), RECORDING_FILE).ok());
    std::fputs("the recording", rec.file);
    int live = dup(fileno(rec.file));
    ASSERT_TRUE(replacement_commit(rec).ok());
    note_live_run_file(live, RECORDING_FILE.role, RECORDING_FILE.kind);

    struct Case {
        const char* name;
        std::function<void()> in_between;  // after the write began, before it is put in place
        FileWriteResult result;
        std::string role;
    } cases[] = {
        {"the recording moved to the destination", [&] { fs::rename(recording, dir.path("out/s.sav")); },
         FILE_WRITE_RUN_FILE, "recording"},
        {"a link to the save put at the destination", [&] { fs::create_symlink(save, dir.path("out/s.sav")); },
         FILE_WRITE_OK, ""},
        {"the destination's directory swapped for a link to the saves", [&] {
             fs::rename(dir.path("out"), dir.path("out.old"));
             fs::create_symlink("saves", dir.path("out"));
             fs::rename(save, dir.path("saves/s.sav"));
         }, FILE_WRITE_OK, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplacementFile state;
        ASSERT_TRUE(replacement_open(state, dir.path("out/s.sav").c_str(), SCRIPT_STATE_FILE).ok());
        std::fputs("a state", state.file);
        c.in_between();
        FileWriteStatus status = replacement_commit(state);
        EXPECT_EQ(status.result, c.result);
        if (!c.role.empty()) {
            EXPECT_EQ(status.reason(), "it is the run's " + c.role);
        }
        // Whatever happened to the run's files, each keeps its content.
        for (const auto& entry : fs::recursive_directory_iterator(dir.root())) {
            if (!entry.is_regular_file() || entry.is_symlink()) continue;
            std::string text = read_text(entry.path().string());
            EXPECT_TRUE(text == "the battery save" || text == "the recording" || text == "a state")
                << entry.path() << ": " << text;
        }
        if (fs::exists(dir.path("out/s.sav")) && read_text(dir.path("out/s.sav")) == "the recording")
            fs::rename(dir.path("out/s.sav"), recording);
    }
    EXPECT_EQ(read_text(recording), "the recording");
    EXPECT_TRUE(fs::is_symlink(dir.path("out")));
    EXPECT_EQ(read_text(dir.path("saves/s.sav")), "the battery save");
    EXPECT_EQ(read_text(dir.path("out.old/s.sav")), "a state");  // no longer a link
    EXPECT_FALSE(fs::is_symlink(dir.path("out.old/s.sav")));
    close(live);
}

// The run's files by role: a writer replaces its own file and, of the others, only one that may
// be the same file (the quick save a state the script saves); the files read or kept are
// replaced by nothing else, by any name, and a kept file not made yet by nothing else either.
TEST_F(SafeWrite, AWriteReplacesNoOtherFileOfTheRun) {
    write_text(dir.path("game.nes"), "the ROM");
    write_text(dir.path("quick.sav"), "the quick save");
    note_run_input(dir.path("game.nes").c_str(), "ROM");
    note_run_file(dir.path("quick.sav").c_str(), QUICK_SAVE_FILE.role, QUICK_SAVE_FILE.kind);
    note_run_file(dir.path("keys.ini").c_str(), KEYBINDS_FILE.role, KEYBINDS_FILE.kind);  // not made yet
    note_run_file(dir.path("game.srm").c_str(), BATTERY_SAVE_FILE.role, BATTERY_SAVE_FILE.kind);
    fs::create_symlink("game.nes", dir.path("rom-link"));
    fs::create_symlink("keys.ini", dir.path("keys-link"));
    fs::create_symlink("quick.sav", dir.path("quick-link"));
    struct Case {
        const char* path;
        RunFileWriter writer;
        const char* refused_as;  // null: written
    } cases[] = {
        {"rom-link", SCRIPT_STATE_FILE, "ROM"},
        {"rom-link", BATTERY_SAVE_FILE, "ROM"},
        {"keys-link", SCREENSHOT_FILE, "keybinds.ini"},
        {"keys-link", BATTERY_SAVE_FILE, "keybinds.ini"},
        {"keys-link", KEYBINDS_FILE, nullptr},
        {"quick-link", SCREENSHOT_FILE, "quick save"},
        {"quick-link", SCRIPT_STATE_FILE, nullptr},
        {"quick-link", QUICK_SAVE_FILE, nullptr},
        {"game.srm", RunFileWriter{}, "battery save"},
        {"game.srm", BATTERY_SAVE_FILE, nullptr},
        {"other", RunFileWriter{}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " by " + (c.writer.role ? c.writer.role : "another writer"));
        std::string target = resolved_file_path(dir.path(c.path).c_str());
        bool existed = fs::exists(target);
        std::string before = existed ? read_text(target) : "";
        FileWriteStatus status = file_write_replace(dir.path(c.path).c_str(), reinterpret_cast<const uint8_t*>("new"), 3,
                                                    c.writer);
        if (c.refused_as) {
            EXPECT_EQ(status.result, FILE_WRITE_RUN_FILE);
            EXPECT_EQ(status.reason(), std::string("it is the run's ") + c.refused_as);
            EXPECT_EQ(fs::exists(target), existed);
            if (existed) {
                EXPECT_EQ(read_text(target), before);
            }
        } else {
            EXPECT_TRUE(status.ok()) << status.reason();
            EXPECT_EQ(read_text(target), "new");
        }
    }
    EXPECT_TRUE(fs::is_symlink(dir.path("keys-link")));
    EXPECT_EQ(run_file_role(dir.path("quick-link").c_str()), std::string("quick save"));
    EXPECT_EQ(run_file_role(dir.path("other2").c_str()), nullptr);
}

// Files written line by line are refused the same way when they are another file of the run or
// a file another run is writing: a trace is held while it is open, and appenders share a log.
TEST_F(SafeWrite, AFileWrittenInPlaceIsNoOtherFileOfTheRun) {
    const std::string recording = dir.path("rec.txt"), trace = dir.path("trace.csv"), log = dir.path("misses.log");
    write_text(recording, "the recording");
    note_run_file(recording.c_str(), RECORDING_FILE.role, RECORDING_FILE.kind);
    fs::create_symlink("rec.txt", dir.path("link.csv"));
    FileCheck check;
    EXPECT_EQ(file_open_stream_output(dir.path("link.csv").c_str(), false, &check, PPU_TRACE_FILE), nullptr);
    EXPECT_EQ(check.error, FILE_OPEN_RUN_FILE);
    EXPECT_EQ(check.reason(), "the run's recording");
    EXPECT_EQ(read_text(recording), "the recording");

    {
        Child other([&] {
            FILE* held = file_open_stream_output(trace.c_str(), false, nullptr, PPU_TRACE_FILE);
            FILE* shared = file_open_stream_output(log.c_str(), true, nullptr, MISS_LOG_FILE);
            if (!held || !shared || std::fputs("the other run's trace\n", held) < 0 || std::fflush(held) != 0) _exit(3);
        });
        EXPECT_EQ(file_open_stream_output(trace.c_str(), false, &check, PPU_TRACE_FILE), nullptr);
        EXPECT_EQ(check.error, FILE_OPEN_IN_USE);
        EXPECT_EQ(check.reason(), "being written by another run");
        EXPECT_EQ(read_text(trace), "the other run's trace\n");
        FILE* appended = file_open_stream_output(log.c_str(), true, &check, MISS_LOG_FILE);
        ASSERT_NE(appended, nullptr) << check.reason();
        std::fclose(appended);
        other.kill_it();
    }
    FILE* mine = file_open_stream_output(trace.c_str(), false, &check, PPU_TRACE_FILE);
    ASSERT_NE(mine, nullptr) << check.reason();
    EXPECT_EQ(read_text(trace), "");
    // The trace is now the run's own: another of its writes does not replace it.
    EXPECT_EQ(file_write_replace(trace.c_str(), reinterpret_cast<const uint8_t*>("x"), 1, SCREENSHOT_FILE).reason(),
              "it is the run's PPU trace");
    std::fclose(mine);
}

}  // namespace

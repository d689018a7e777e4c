// Input recording: the file it writes, and a recording played back as a script giving every
// frame the pad byte, turbo flag and quick-loads it had when recorded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "crc32.h"
#include "host_frame.h"
#include "machine.h"
#include "mapper.h"
#include "record.h"
#include "savestate.h"
#include "script.h"
#include "stand_ins.h"
#include "temp_dir.h"
#include "text.h"

namespace {

// How many of the process's open file descriptors name path.
int descriptors_of(const std::string& path) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error).string() == path) ++count;
    }
    return count;
}

class Recording : public ::testing::Test {
protected:
    TempDir dir;
    std::string file = dir.path("run.rec");
    std::vector<uint8_t> prg = std::vector<uint8_t>(8 * 0x4000);

    void SetUp() override {
        reset_runtime_for_test();
        ASSERT_TRUE(mapper_init(prg.data(), 8, 1, 0));
    }
    void TearDown() override { reset_runtime_for_test(); }

    // The header lines: the recording's and the battery save's (the cartridge RAM's) CRC-32.
    static std::string header() {
        char line[64];
        std::snprintf(line, sizeof line, "# battery save CRC-32 %08X\n", crc32(cart_ram, sizeof cart_ram));
        return std::string("# NES input recording\n") + line;
    }

    // Records frames 0 .. pads.size() - 1 with the given device bytes and turbo flags, and the
    // states saved (positive frame numbers in states) and loaded (negative ones) in them.
    std::string record(const std::vector<uint8_t>& pads, const std::vector<int32_t>& turbos = {},
                       const std::vector<long> states = {}, const std::string& state = "") {
        testing::internal::CaptureStdout();
        record_open(file.c_str());
        for (size_t frame = 0; frame < pads.size(); ++frame) {
            for (long s : states) {
                if (s == long(frame)) record_save_state(state.c_str());
                if (s == -long(frame)) record_load_state(state.c_str(), 0x0123ABCD);
            }
            record_frame(pads[frame], turbos.empty() ? 0 : turbos[frame]);
        }
        record_close();
        testing::internal::GetCapturedStdout();
        return read_text(file);
    }
};

TEST_F(Recording, FileContents) {
    // The battery save the recording begins with: its CRC-32 as zlib computes it.
    for (size_t i = 0; i < sizeof cart_ram; ++i) cart_ram[i] = uint8_t(i * 7);
    const std::string start = "# NES input recording\n# battery save CRC-32 65C33C8B\n";
    std::vector<uint8_t> idle(10, 0);
    EXPECT_EQ(record(idle), start + "WAIT 10\nEXIT 0\n");
    EXPECT_EQ(record({}), start + "EXIT 0\n");

    // A held from frame 100 to frame 129: the script holds it in the step before frame 100 and
    // releases it in the step before frame 130.
    std::vector<uint8_t> press_a(200, 0);
    for (int f = 100; f < 130; ++f) press_a[f] = 0x80;
    EXPECT_EQ(record(press_a), start + "WAIT 100\nHOLD A\nWAIT 31\nRELEASE A\nWAIT 71\nEXIT 0\n");

    std::vector<uint8_t> a_and_b(7, 0);
    a_and_b[5] = a_and_b[6] = 0xC0;
    EXPECT_EQ(record(a_and_b), start + "WAIT 5\nHOLD A\nHOLD B\nWAIT 3\nEXIT 0\n");

    std::vector<int32_t> turbos(30, 0);
    for (int f = 20; f < 30; ++f) turbos[f] = 1;
    EXPECT_EQ(record(std::vector<uint8_t>(30, 0), turbos), start + "WAIT 21\nTURBO ON\nWAIT 10\nEXIT 0\n");

    // Saves and loads at the step of their frame, in the order they were made, a load with the
    // CRC-32 of the state it read.
    EXPECT_EQ(record(std::vector<uint8_t>(60, 0), {}, {-50}, "C:/temp/quicksave.sav"),
              start + "WAIT 51\nLOAD_STATE C:/temp/quicksave.sav # CRC-32 0123ABCD\nWAIT 10\nEXIT 0\n");
    EXPECT_EQ(record(std::vector<uint8_t>(60, 0), {}, {20, -20, 20, -40}, "C:/temp/quicksave.sav"),
              start + "WAIT 21\nSAVE_STATE C:/temp/quicksave.sav\nLOAD_STATE C:/temp/quicksave.sav # CRC-32 0123ABCD\n"
                      "SAVE_STATE C:/temp/quicksave.sav\nWAIT 21\nLOAD_STATE C:/temp/quicksave.sav # CRC-32 0123ABCD\n"
                      "WAIT 20\nEXIT 0\n");
}

// A run may end in a frame that never reached the recorder (F6 and Escape in one frame): a save
// or load made in it is still recorded, at that frame's step, and the replay ends after it.
TEST_F(Recording, ASaveInTheFrameThatEndsTheRunIsRecorded) {
    testing::internal::CaptureStdout();
    record_open(file.c_str());
    for (int f = 0; f < 30; ++f) record_frame(0, 0);
    record_save_state("C:/temp/quicksave.sav");
    record_load_state("C:/temp/other.sav", 0x12345678);
    EXPECT_EQ(record_close(), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_text(file), header() + "WAIT 31\nSAVE_STATE C:/temp/quicksave.sav\n"
                                          "LOAD_STATE C:/temp/other.sav # CRC-32 12345678\nEXIT 0\n");
}

TEST_F(Recording, OpenFailureRecordsNothing) {
    testing::internal::CaptureStderr();
    record_open(dir.path("no/such/dir/run.rec").c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Record] Cannot open: " + dir.path("no/such/dir/run.rec") + " (No such file or directory)\n");
    record_frame(0x80, 1);
    record_load_state("x", 0);
    record_save_state("x");
    EXPECT_EQ(record_close(), 0);  // the recording asked for is not there
    EXPECT_EQ(record_state.active, 0);

    record_reset();
    EXPECT_EQ(record_close(), 1);  // none was asked for
}

// A write that fails (here: a full disk) is reported once with its reason; the recording stops
// and cannot end in success.
TEST_F(Recording, AWriteFailureIsReportedAndStopsTheRecording) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    record_open("/dev/full");
    record_frame(0x80, 0);
    record_frame(0x00, 1);
    int32_t closed = record_close();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(err, "[Record] Failed to write /dev/full (No space left on device); the recording stops here\n");
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(record_state.active, 0);
    EXPECT_EQ(descriptors_of("/dev/full"), 0);
}

// A write that fails on the recorder's thread (here: the reader of the recording's pipe has
// gone) is reported by the game's thread at its next frame, and does not end the program; the
// recording stops and cannot end in success.
TEST_F(Recording, AWriteThatFailsOnTheRecordersThreadIsReportedAtTheNextFrame) {
    const std::string fifo = dir.path("run.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    testing::internal::CaptureStdout();
    record_open(fifo.c_str());
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(record_state.active, 1);
    close(reader);
    testing::internal::CaptureStderr();
    record_frame(0x80, 0);
    record_frame(0x00, 0);
    record_wait_for_writes();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(record_state.active, 1);
    testing::internal::CaptureStderr();
    record_frame(0x00, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Record] Failed to write " + fifo + " (Broken pipe); the recording stops here\n");
    EXPECT_EQ(record_state.active, 0);
    EXPECT_EQ(record_close(), 0);
    EXPECT_EQ(descriptors_of(fifo), 0);
}

// A write cut short by a full disk (here: a file size limit) is reported, and the file is cut
// back to its last whole line: its replay plays every frame up to the last one it holds.
TEST_F(Recording, AFullDiskLeavesTheFileEndingInAWholeLine) {
    auto pad_of = [](uint64_t frame) { return uint8_t(frame < 5 ? 0 : (frame / 3) % 2 ? 0x80 : 0x41); };
    fflush(stdout);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int log = open(dir.path("child.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(log, 1);
        dup2(log, 2);
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{1000, 1000};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
        record_open(file.c_str());
        for (uint64_t frame = 0; frame < 10000 && record_state.active; ++frame) {
            record_frame(pad_of(frame), 0);
            record_wait_for_writes();
        }
        _exit(record_close() == 0 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << read_text(dir.path("child.txt"));
    EXPECT_NE(read_text(dir.path("child.txt")).find("[Record] Failed to write " + file +
                                                    " (File too large); the recording stops here\n"),
              std::string::npos)
        << read_text(dir.path("child.txt"));
    const std::string text = read_text(file);
    EXPECT_GT(text.size(), 900u);
    EXPECT_LE(text.size(), 1000u);
    ASSERT_EQ(text.back(), '\n');

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_EQ(script_load(file.c_str()), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ends before the recording's EXIT"), std::string::npos);
    testing::internal::GetCapturedStdout();
    std::vector<uint8_t> replayed;
    while (script_exit_code() < 0) {
        replayed.push_back(uint8_t(script_pad_override()));
        script_step(host_frame++, work_ram);
    }
    EXPECT_GT(replayed.size(), 60u);
    for (size_t f = 0; f < replayed.size(); ++f) ASSERT_EQ(replayed[f], pad_of(f)) << "frame " << f;
}

// What the game saw in one frame.
struct FrameSeen {
    int32_t pad;
    int32_t turbo;
    bool state_loaded;
    bool operator==(const FrameSeen&) const = default;
};

void PrintTo(const FrameSeen& f, std::ostream* os) {
    *os << "{pad " << f.pad << ", turbo " << f.turbo << ", loaded " << f.state_loaded << "}";
}

constexpr uint16_t LOAD_MARKER = 0x100;  // work RAM byte that only the saved state holds as $AB

// The game's part of a frame: notes what it saw and clears the marker.
FrameSeen game_frame(uint8_t pad) {
    FrameSeen seen{pad, turbo, work_ram[LOAD_MARKER] == 0xAB};
    work_ram[LOAD_MARKER] = 0;
    host_frame += 1;
    return seen;
}

TEST_F(Recording, ReplayGivesEveryFrameWhatItHadWhenRecorded) {
    const std::string state = dir.path("quick.sav");
    work_ram[LOAD_MARKER] = 0xAB;
    host_frame = 7777;
    testing::internal::CaptureStdout();
    ASSERT_EQ(save_state_write(state.c_str()), 1);
    testing::internal::GetCapturedStdout();
    work_ram[LOAD_MARKER] = 0;
    host_frame = 0;

    // Device input with changes in runs of 1 to 20 frames, from frame 0 on, for more than five
    // minutes of play; turbo toggled now and then; quick-loads in consecutive frames and in a
    // frame whose pad byte changes too.
    const size_t frames = 20000;
    std::mt19937 random(1234);
    std::vector<uint8_t> pads(frames, 0);
    std::vector<int32_t> turbos(frames, 0);
    for (size_t f = 0, until = 0; f < frames; ++f) {
        if (f == until) {
            pads[f] = uint8_t(random());
            until = f + 1 + random() % 20;
        } else {
            pads[f] = pads[f - 1];
        }
        turbos[f] = (f / 97) % 2;
    }
    const std::set<size_t> loads = {150, 151, 600, 19999};
    pads[600] = uint8_t(pads[599] ^ 0x81);

    // Recording: the host frame's order is events (F5, F7), the device byte to the recorder,
    // then the game.
    std::vector<FrameSeen> recorded;
    testing::internal::CaptureStdout();
    record_open(file.c_str());
    for (size_t f = 0; f < frames; ++f) {
        turbo = turbos[f];
        if (loads.count(f)) {
            uint32_t crc = 0;
            ASSERT_EQ(save_state_load(state.c_str(), &crc), 1);
            record_load_state(state.c_str(), crc);
        }
        record_frame(pads[f], turbo);
        recorded.push_back(game_frame(pads[f]));
    }
    record_close();
    testing::internal::GetCapturedStdout();

    // Replay of a loaded script: its held byte is the pad, then its step, then the game.
    auto replay = [&] {
        std::vector<FrameSeen> frames_seen;
        while (frames_seen.size() < frames + 10 && script_exit_code() < 0) {
            int32_t pad = script_pad_override();
            script_step(host_frame, work_ram);
            frames_seen.push_back(game_frame(uint8_t(pad)));
        }
        return frames_seen;
    };
    reset_runtime_for_test();
    ASSERT_TRUE(mapper_init(prg.data(), 8, 1, 0));
    testing::internal::CaptureStdout();
    ASSERT_EQ(script_load(file.c_str()), 1);
    // More commands than a script of a few minutes' writing holds.
    EXPECT_GT(script_commands.size(), 4096u);
    std::vector<FrameSeen> replayed = replay();
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(script_exit_code(), 0);
    ASSERT_EQ(replayed.size(), frames);
    for (size_t f = 0; f < frames; ++f) ASSERT_EQ(replayed[f], recorded[f]) << "frame " << f;

    // A kill cuts the file only where a write crosses into a new 4 KiB page of it: cut at each
    // such place, the file replays what was recorded, up to where it ends, and never a frame's
    // input in part.
    const std::string text = read_text(file);
    ASSERT_GT(text.size(), 5 * 4096u);
    for (size_t cut = 4096; cut < text.size(); cut += 4096) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        write_text(dir.path("cut.rec"), text.substr(0, cut));
        reset_runtime_for_test();
        ASSERT_TRUE(mapper_init(prg.data(), 8, 1, 0));
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        ASSERT_EQ(script_load(dir.path("cut.rec").c_str()), 1);
        std::vector<FrameSeen> replayed_cut = replay();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(testing::internal::GetCapturedStderr().find("is cut short (it has no line end)"), std::string::npos);
        ASSERT_LE(replayed_cut.size(), frames);
        ASSERT_GT(replayed_cut.size(), cut / 100);
        for (size_t f = 0; f < replayed_cut.size(); ++f) ASSERT_EQ(replayed_cut[f], recorded[f]) << "frame " << f;
    }
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        ASSERT_LE(end - start, TEXT_LINE_MAX) << "line at " << start;
    }
}

// The file holds every frame's commands as soon as the frame is fed: after each frame it is
// the recording a clean exit at that frame would have left, less its closing lines. Its header
// lines replace an earlier file as the recording opens. A recording that stops early ends with
// its closing lines after what it recorded before.
TEST_F(Recording, TheFileHoldsEveryFrameAsSoonAsItIsFed) {
    const size_t frames = 150;
    std::vector<uint8_t> pads(frames, 0);
    std::vector<int32_t> turbos(frames, 0);
    for (size_t f = 10; f < 70; ++f) pads[f] = 0x80;
    for (size_t f = 100; f < 120; ++f) turbos[f] = 1;
    pads[149] = 0x10;
    auto closed_after = [&](size_t fed) {
        return record(std::vector<uint8_t>(pads.begin(), pads.begin() + long(fed)),
                      std::vector<int32_t>(turbos.begin(), turbos.begin() + long(fed)));
    };
    // The closing lines: EXIT 0, and the WAIT before it when there is one.
    auto without_closing = [](std::string text) {
        EXPECT_EQ(text.substr(text.size() - 7), "EXIT 0\n");
        text.resize(text.size() - 7);
        size_t last_line = text.rfind('\n', text.size() - 2) + 1;
        if (text.compare(last_line, 5, "WAIT ") == 0) text.resize(last_line);
        return text;
    };
    std::vector<std::string> expected;
    for (size_t fed = 1; fed <= frames; ++fed) expected.push_back(without_closing(closed_after(fed)));
    const std::string whole = closed_after(frames), after_70 = closed_after(70);
    ASSERT_NE(expected[60], expected[120]);

    write_text(file, "earlier recording\n");
    testing::internal::CaptureStdout();
    record_open(file.c_str());
    EXPECT_EQ(read_text(file), header());
    for (size_t f = 0; f < frames; ++f) {
        record_frame(pads[f], turbos[f]);
        record_wait_for_writes();
        ASSERT_EQ(read_text(file), expected[f]) << "after frame " << f;
    }
    EXPECT_EQ(record_close(), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_text(file), whole);

    // A load that the replay could not read back stops the recording as failed; the file holds
    // the 70 frames recorded before it.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    record_open(file.c_str());
    for (size_t f = 0; f < 70; ++f) record_frame(pads[f], turbos[f]);
    record_load_state(std::string(128, 's').c_str(), 0);
    record_frame(pads[70], turbos[70]);
    EXPECT_EQ(record_close(), 0);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_text(file), after_70);
    for (const auto& entry : std::filesystem::directory_iterator(dir.root()))
        EXPECT_EQ(entry.path().filename(), "run.rec");  // no temporary stays behind
}

// A recording killed while it runs leaves at its path every frame it was handed, though not its
// closing lines: its replay says so and gives every frame up to the last change the pad byte
// it had.
TEST_F(Recording, AKilledRunLeavesEveryFrameItWasHanded) {
    auto pad_of = [](uint64_t frame) { return uint8_t(frame < 3 ? 0 : (frame / 7) * 37); };
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    fflush(stdout);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        int null_output = open("/dev/null", O_WRONLY);
        dup2(null_output, 1);
        record_open(file.c_str());
        // Records on and on until it is killed.
        for (uint64_t frame = 0; frame < 100000000; ++frame) {
            record_frame(pad_of(frame), 0);
            if (frame != 150) continue;
            record_wait_for_writes();  // the frames up to 150 are in the file
            if (write(ready[1], "r", 1) != 1) _exit(2);
        }
        _exit(3);
    }
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_EQ(script_load(file.c_str()), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[Script] " + file + " ends before the recording's EXIT"),
              std::string::npos);
    std::vector<FrameSeen> replayed;
    while (replayed.size() < 200000000 && script_exit_code() < 0) {
        int32_t pad = script_pad_override();
        script_step(host_frame, work_ram);
        replayed.push_back(game_frame(uint8_t(pad)));
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(script_exit_code(), 0);
    // The last change up to frame 150 is the one of frame 147.
    EXPECT_GE(replayed.size(), 148u);
    for (size_t f = 0; f < replayed.size(); ++f)
        ASSERT_EQ(replayed[f].pad, pad_of(f)) << "frame " << f;
}

// A recording to a file that another run is still recording to is refused: that run's file
// stays at its name, whatever name it is given here. Once that run has ended (here: killed),
// the file is free.
TEST_F(Recording, AFileAnotherRunRecordsToIsNotTaken) {
    int ready[2], hold[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(hold), 0);
    fflush(stdout);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        close(hold[1]);
        int null_output = open("/dev/null", O_WRONLY);
        dup2(null_output, 1);
        record_open(file.c_str());
        record_frame(0x80, 0);
        record_wait_for_writes();
        if (write(ready[1], "r", 1) != 1) _exit(2);
        char byte;
        while (read(hold[0], &byte, 1) > 0) {
        }
        _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    const std::string others = read_text(file);
    ASSERT_EQ(others, header() + "# held from the first frame: A\n");
    std::filesystem::create_symlink(file, dir.path("link.rec"));
    for (const std::string& name : {file, dir.path("link.rec")}) {
        SCOPED_TRACE(name);
        testing::internal::CaptureStderr();
        record_open(name.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[Record] Cannot open: " + name + " (another run is writing it)\n");
        EXPECT_EQ(record_state.active, 0);
        EXPECT_EQ(record_close(), 0);
        EXPECT_EQ(read_text(file), others);
    }
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.root())) names.insert(entry.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"run.rec", "link.rec"}));

    ASSERT_EQ(kill(child, SIGKILL), 0);
    close(hold[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(record({0, 0x40}), header() + "HOLD B\nWAIT 2\nEXIT 0\n");
}

// A recording stops, with a message, before its file grows past what a script may hold: the
// file it leaves plays back, frame by frame up to the frame before the one it stopped at.
TEST_F(Recording, ARecordingStopsBeforeItGrowsPastWhatAScriptHolds) {
    auto pad_of = [](uint64_t frame) { return uint8_t(frame % 2 ? 0xFF : 0x00); };
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    record_open(file.c_str());
    uint64_t stopped = 0;
    while (record_state.active && stopped < 1000000) record_frame(pad_of(stopped++), 0);
    stopped -= 1;  // the frame fed when it stopped
    EXPECT_EQ(record_close(), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Record] " + file + " has reached the 16777216 bytes a script may hold; the recording stops here\n");
    const int64_t size = int64_t(std::filesystem::file_size(file));
    EXPECT_LE(size, SCRIPT_FILE_MAX_BYTES);
    EXPECT_GT(size, SCRIPT_FILE_MAX_BYTES - 200);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_EQ(script_load(file.c_str()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    std::vector<uint8_t> replayed;
    while (replayed.size() <= stopped && script_exit_code() < 0) {
        replayed.push_back(uint8_t(script_pad_override()));
        script_step(host_frame++, work_ram);
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(script_exit_code(), 0);
    ASSERT_EQ(replayed.size(), stopped);
    for (size_t f = 0; f < replayed.size(); ++f) ASSERT_EQ(replayed[f], pad_of(f)) << "frame " << f;
}

// A save or load is recorded only when the replay can read its path back whole: a path with
// spaces is fine, one too long or that a script line cannot hold stops the recording as failed.
TEST_F(Recording, AStatePathTheReplayCannotReadFailsTheRecording) {
    struct Case {
        std::string path;
        const char* why;  // null: recorded
    } cases[] = {
        {dir.path("my state.sav"), nullptr},
        {std::string(127, 'p'), nullptr},
        {std::string(128, 'p'), "path of 128 characters, more than 127: pppppppppppppppppppppppppppppppppppppppp..."},
        {"state#2.sav", "a path with a '#' or a line break, which a script line cannot hold"},
        {"state\n.sav", "a path with a '#' or a line break, which a script line cannot hold"},
        {" state.sav", "a path with white space at its start or end, which a script line drops"},
    };
    for (const Case& c : cases) {
        for (bool load : {false, true}) {
            SCOPED_TRACE(c.path + (load ? " load" : " save"));
            reset_runtime_for_test();
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            record_open(file.c_str());
            if (load) record_load_state(c.path.c_str(), 0xFEDC1234);
            else record_save_state(c.path.c_str());
            record_frame(0, 0);
            int32_t closed = record_close();
            std::string err = testing::internal::GetCapturedStderr();
            testing::internal::GetCapturedStdout();
            if (!c.why) {
                EXPECT_EQ(closed, 1);
                EXPECT_EQ(err, "");
                // The replay reads the same path back, and the load's CRC-32.
                testing::internal::CaptureStdout();
                ASSERT_EQ(script_load(file.c_str()), 1);
                testing::internal::GetCapturedStdout();
                ASSERT_EQ(script_commands.size(), 2u);
                EXPECT_EQ(script_commands[0].kind, load ? SCRIPT_LOAD_STATE : SCRIPT_SAVE_STATE);
                EXPECT_EQ(std::string(script_command_text(script_commands[0])), c.path);
                EXPECT_EQ(script_commands[0].num, load ? 1 : 0);
                EXPECT_EQ(script_commands[0].crc, load ? 0xFEDC1234u : 0u);
            } else {
                EXPECT_EQ(closed, 0);
                EXPECT_EQ(err, std::string("[Record] Cannot record the ") + (load ? "load" : "save") + " of " +
                                   c.path + ": " + c.why + "; the recording stops here\n");
            }
        }
    }
}

// Buttons down in the very first frame reach the replay's first frame: no step comes before
// it, so the recording names them on a line that the replay holds before its first step.
TEST_F(Recording, ButtonsDownInTheFirstFrameReachTheReplaysFirstFrame) {
    const std::vector<uint8_t> pads = {0x90, 0x90, 0x10, 0x00};
    EXPECT_EQ(record(pads), header() + "# held from the first frame: A START\nWAIT 2\nRELEASE A\nWAIT 2\nRELEASE START\n"
                                       "WAIT 2\nEXIT 0\n");
    testing::internal::CaptureStdout();
    ASSERT_EQ(script_load(file.c_str()), 1);
    testing::internal::GetCapturedStdout();
    std::vector<uint8_t> replayed;
    while (replayed.size() < 10 && script_exit_code() < 0) {
        replayed.push_back(uint8_t(script_pad_override()));
        script_step(host_frame++, work_ram);
    }
    EXPECT_EQ(replayed, pads);
}

}  // namespace

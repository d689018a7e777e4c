// The runner: its options, the iNES loader with every refusal, debug.ini, and the read-only
// battery save of smoke runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "battery.h"
#include "cycles.h"
#include "hostile_files.h"
#include "machine.h"
#include "mapper.h"
#include "png.h"
#include "record.h"
#include "savestate.h"
#include "runner.h"
#include "script.h"
#include "smoke.h"
#include "stand_ins.h"
#include "startup.h"
#include "temp_dir.h"

namespace {

struct Options {
    const char* script = nullptr;
    const char* record = nullptr;
    const char* loadstate = nullptr;
    int32_t debug = 0;
    int32_t smoke = 0;
    int32_t interval = 100;
    const char* output = nullptr;
    int32_t port = 4370;
    int32_t verify = 0;
};

bool same(const char* a, const char* b) { return (!a && !b) || (a && b && std::strcmp(a, b) == 0); }

// Loads text as the run's script, from outputs.txt; what the load prints is dropped.
void load_script_text(const std::string& text) {
    write_text("outputs.txt", text);
    testing::internal::CaptureStdout();
    EXPECT_EQ(script_load("outputs.txt"), 1);
    testing::internal::GetCapturedStdout();
}

// runner_check_outputs of the test's run, and what it printed to stderr.
std::pair<int32_t, std::string> checked_outputs() {
    testing::internal::CaptureStderr();
    int32_t result = runner_check_outputs("bin/corvatine", "game.nes");
    return {result, testing::internal::GetCapturedStderr()};
}

TEST(RunnerOptions, TableOfArgumentLists) {
    struct Case {
        std::vector<const char*> args;  // after the program and the ROM
        Options expected;
    } cases[] = {
        {{}, {}},
        {{"--script", "s.txt"}, {.script = "s.txt"}},
        {{"--script"}, {}},  // a value option as the last argument is ignored
        {{"--record", "r.txt", "--loadstate", "q.sav", "--debug"},
         {.record = "r.txt", .loadstate = "q.sav", .debug = 1}},
        {{"--smoke", "600", "--smoke-interval", "50", "--smoke-output", "out.json"},
         {.smoke = 600, .interval = 50, .output = "out.json"}},
        {{"--script", "--debug"}, {.script = "--debug"}},  // the value is taken whatever it is
        {{"--tcp-port", "--debug"}, {.debug = 1}},          // no value: the port stays
        {{"--tcp-port", "5000"}, {.port = 5000}},
        {{"--tcp-port", "many"}, {.port = 0}},
        {{"--verify", "word", "--debug"}, {.debug = 1, .verify = 1}},  // the word is consumed
        {{"--emulated"}, {.verify = 2}},
        {{"--launcher", "--smoke", "3"}, {.smoke = 3}},
        {{"stray", "--smoke", "4"}, {.smoke = 4}},
        {{"--bogus", "value", "--smoke", "5"}, {.smoke = 5}},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv = {const_cast<char*>("prog"), const_cast<char*>("rom.nes")};
        std::string text;
        for (const char* a : c.args) {
            argv.push_back(const_cast<char*>(a));
            text += std::string(a) + " ";
        }
        SCOPED_TRACE(text);
        testing::internal::CaptureStdout();
        EXPECT_EQ(runner_parse_options(int(argv.size()), argv.data()), 1);
        testing::internal::GetCapturedStdout();
        const Options& e = c.expected;
        EXPECT_TRUE(same(script_path, e.script));
        EXPECT_TRUE(same(record_path, e.record));
        EXPECT_TRUE(same(loadstate_path, e.loadstate));
        EXPECT_EQ(debug_windows, e.debug);
        EXPECT_EQ(smoke_frames, e.smoke);
        EXPECT_EQ(smoke_interval, e.interval);
        EXPECT_TRUE(same(smoke_output, e.output));
        EXPECT_EQ(tcp_port, e.port);
        EXPECT_EQ(verify_mode, e.verify);
    }
    reset_runtime_for_test();
}

TEST(RunnerOptions, DebugOptionsSayWhatTheyDid) {
    struct Case {
        const char* arg;
        const char* value;
        int32_t result;
        std::string out;
    } cases[] = {
        {"--tcp-port", "4444", 1, "[Debug] TCP port set to 4444\n"},
        {"--tcp-port", nullptr, 0, ""},
        {"--verify", nullptr, 1, "[Verify] Dual-execution verify mode enabled\n"},
        {"--emulated", "x", 1, "[Verify] Reference-emulator mode enabled\n"},
        {"--other", "x", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        testing::internal::CaptureStdout();
        EXPECT_EQ(parse_debug_option(c.arg, c.value), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    }
    EXPECT_NE(std::string(debug_usage_text()).find("--tcp-port PORT"), std::string::npos);
    reset_runtime_for_test();
}

TEST(RunnerOptions, BadFrameCountsAndEmptyOutputNamesAreRefused) {
    struct Case {
        std::vector<const char*> args;
        std::string message;
    } cases[] = {
        {{"--smoke", "abc"}, "[Smoke] --smoke needs a positive whole number, not 'abc'\n"},
        {{"--smoke", "0"}, "[Smoke] --smoke needs a positive whole number, not '0'\n"},
        {{"--smoke", "-5"}, "[Smoke] --smoke needs a positive whole number, not '-5'\n"},
        {{"--smoke", "12x"}, "[Smoke] --smoke needs a positive whole number, not '12x'\n"},
        {{"--smoke", "99999999999"}, "[Smoke] --smoke needs a positive whole number, not '99999999999'\n"},
        {{"--smoke", "10", "--smoke-interval", "0"},
         "[Smoke] --smoke-interval needs a positive whole number, not '0'\n"},
        {{"--smoke", "10", "--smoke-interval", ""},
         "[Smoke] --smoke-interval needs a positive whole number, not ''\n"},
        // An empty name names no file: it is refused at start, not found out when the run ends.
        {{"--record", ""}, "[Runner] --record needs a file name, not an empty one\n"},
        {{"--smoke", "3", "--smoke-output", ""}, "[Runner] --smoke-output needs a file name, not an empty one\n"},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv = {const_cast<char*>("prog"), const_cast<char*>("rom.nes")};
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        SCOPED_TRACE(c.message);
        testing::internal::CaptureStderr();
        EXPECT_EQ(runner_parse_options(int(argv.size()), argv.data()), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
    reset_runtime_for_test();
}

// ---- The iNES file ---------------------------------------------------------------------------

std::vector<uint8_t> ines(int prg, int chr, uint8_t flags6 = 0, uint8_t flags7 = 0) {
    return {'N', 'E', 'S', 0x1A, uint8_t(prg), uint8_t(chr), flags6, flags7, 0, 0, 0, 0, 0, 0, 0, 0};
}

class RomLoading : public ::testing::Test {
protected:
    TempDir dir;
    void SetUp() override { reset_runtime_for_test(); }
    void TearDown() override { reset_runtime_for_test(); }

    int32_t load(const std::vector<uint8_t>& bytes, std::string* out, std::string* err) {
        write_bytes(dir.path("rom.nes"), bytes);
        return load_path(dir.path("rom.nes"), out, err);
    }
    int32_t load_path(const std::string& path, std::string* out, std::string* err) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int32_t result = runner_load_rom(path.c_str());
        *err = testing::internal::GetCapturedStderr();
        *out = testing::internal::GetCapturedStdout();
        return result;
    }
};

TEST_F(RomLoading, EveryFileThatCannotBeLoadedIsRefusedWithItsMessage) {
    std::string path = dir.path("rom.nes");
    auto bank = [](std::vector<uint8_t> v, size_t extra) {
        v.resize(v.size() + extra, 0xEA);
        return v;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string message;
    } cases[] = {
        {"not iNES", bank({'N', 'E', 'Z', 0x1A, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0x4000), "Not an iNES ROM\n"},
        {"shorter than a header", {'N', 'E', 'S', 0x1A, 1}, "Not an iNES ROM\n"},
        {"empty", {}, "Not an iNES ROM\n"},
        {"no PRG bank", ines(0, 0), "ROM declares no PRG ROM bank: " + path + "\n"},
        {"PRG cut short", bank(ines(2, 0), 0x4000),
         "ROM file is truncated: " + path + " is 16400 bytes, its header declares 32784\n"},
        {"CHR missing", bank(ines(1, 1), 0x4000),
         "ROM file is truncated: " + path + " is 16400 bytes, its header declares 24592\n"},
        {"trainer missing", bank(ines(1, 0, 0x04), 0x4000),
         "ROM file is truncated: " + path + " is 16400 bytes, its header declares 16912\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out, err;
        EXPECT_EQ(load(c.bytes, &out, &err), 0);
        EXPECT_EQ(err, c.message);
    }
    std::string out, err;
    EXPECT_EQ(load_path(dir.path("absent.nes"), &out, &err), 0);
    EXPECT_EQ(err, "Cannot open " + dir.path("absent.nes") + "\n");
}

// A second load hands the mapper its new images before the old ones are freed, and one without
// CHR ROM makes the mapper forget the old CHR image: no bank switch reads freed memory.
TEST_F(RomLoading, ALaterLoadLeavesNothingPointingAtTheOldImages) {
    std::vector<uint8_t> with_chr = ines(1, 2, 0x10);  // MMC1
    with_chr.resize(16 + 0x4000 + 2 * 0x2000, 0x11);
    std::vector<uint8_t> without_chr = ines(1, 0, 0x10);
    without_chr.resize(16 + 0x4000, 0x22);
    std::string out, err;
    ASSERT_EQ(load(with_chr, &out, &err), 1) << err;
    EXPECT_EQ(chr_is_rom, 1);
    ASSERT_EQ(load(without_chr, &out, &err), 1) << err;
    EXPECT_EQ(chr_is_rom, 0);
    // The CHR bank registers of MMC1, written bit by bit: nothing is copied from a CHR image.
    std::memset(chr_memory, 0x33, sizeof chr_memory);
    for (uint16_t reg : {0xA000, 0xC000}) {
        for (int bit = 0; bit < 5; ++bit) mapper_write(reg, 1);
    }
    EXPECT_EQ(chr_memory[0], 0x33);
    EXPECT_EQ(prg_window_8000()[0], 0x22);

    // A load that is refused changes nothing.
    EXPECT_EQ(load(ines(4, 0, 0x10), &out, &err), 0);
    EXPECT_EQ(prg_window_8000()[0], 0x22);
    EXPECT_EQ(rom_header.prg_count, 1);
}

// Whatever is not a regular file of a plausible size is refused before anything is read from
// it: a FIFO would hold the start for ever, a device might never end.
TEST_F(RomLoading, OnlyARegularFileOfAPlausibleSizeIsRead) {
    std::string fifo = dir.path("fifo.nes");
    make_fifo(fifo);
    std::string out, err;
    int32_t loaded = -1;
    EXPECT_TRUE(returns_promptly([&] { loaded = load_path(fifo, &out, &err); }, fifo));
    EXPECT_EQ(loaded, 0);
    EXPECT_EQ(err, "Cannot open " + fifo + ": not a regular file\n");

    make_sparse_file(dir.path("huge.nes"), off_t(1) << 31);
    struct Case {
        std::string path;
        std::string err;
    } cases[] = {
        {"/dev/null", "Cannot open /dev/null: not a regular file\n"},
        {dir.root().string(), "Cannot open " + dir.root().string() + ": not a regular file\n"},
        {dir.path("huge.nes"), "Cannot open " + dir.path("huge.nes") + ": too large (2147483648 bytes)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(load_path(c.path, &out, &err), 0);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(out, "");
    }
}

TEST_F(RomLoading, ATrainerIsSkippedAndTheHeaderDescribesTheCartridge) {
    std::vector<uint8_t> bytes = ines(1, 0, 0x13 | 0x04, 0x00);  // mapper 1, battery, vertical, trainer
    bytes.resize(16 + 512, 0x77);
    std::vector<uint8_t> prg(0x4000, 0xEA);
    prg[0] = 0x42;
    prg[0x3FFA] = 0x84, prg[0x3FFB] = 0xE4;  // NMI $E484
    prg[0x3FFC] = 0x50, prg[0x3FFD] = 0xFF;  // RESET $FF50
    prg[0x3FFE] = 0xF0, prg[0x3FFF] = 0xFF;  // IRQ $FFF0
    bytes.insert(bytes.end(), prg.begin(), prg.end());
    std::string out, err;
    ASSERT_EQ(load(bytes, &out, &err), 1) << err;
    EXPECT_NE(out.find("[Runner] ROM: 1 PRG banks x 16KB, 0 CHR banks x 8KB, Mapper 1\n"), std::string::npos);
    EXPECT_NE(out.find("[Runner] Vectors: NMI=$E484 RESET=$FF50 IRQ=$FFF0\n"), std::string::npos);
    EXPECT_EQ(prg_window_8000()[0], 0x42);  // from byte 528 of the file, not from the trainer
    EXPECT_EQ(mapper_number(), 1);
    EXPECT_EQ(rom_header.battery, 1);
    EXPECT_EQ(rom_header.vertical, 1);
    EXPECT_EQ(rom_header.trainer, 1);
    EXPECT_EQ(chr_is_rom, 0);
}

TEST_F(RomLoading, ChrRomFillsThePatternMemory) {
    std::vector<uint8_t> bytes = ines(1, 2, 0x00, 0x00);
    bytes.resize(16 + 0x4000, 0xEA);
    for (int i = 0; i < 2 * 0x2000; ++i) bytes.push_back(uint8_t(i * 7 + (i >> 13)));
    std::string out, err;
    ASSERT_EQ(load(bytes, &out, &err), 1) << err;
    EXPECT_NE(out.find("[Runner] CHR ROM: loaded 16384 bytes (2 banks)\n"), std::string::npos);
    EXPECT_EQ(chr_is_rom, 1);
    EXPECT_EQ(std::memcmp(chr_memory, bytes.data() + 16 + 0x4000, sizeof chr_memory), 0);
    // The reset keeps CHR ROM.
    runtime_reset();
    EXPECT_EQ(std::memcmp(chr_memory, bytes.data() + 16 + 0x4000, sizeof chr_memory), 0);
}

// ---- debug.ini and the verify options ----------------------------------------------------------

TEST(DebugIni, FoundByExistenceAndVerifyFallsBack) {
    reset_runtime_for_test();
    TempDir dir(true);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    debug_ini_check();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(debug_ini_found, 0);
    EXPECT_STREQ(sram_legacy_path, "orwen.srm");

    verify_mode = 2;
    testing::internal::CaptureStderr();
    debug_ini_check();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[verify] Reference emulator not compiled in, falling back to native\n");
    EXPECT_EQ(debug_ini_found, 1);
    EXPECT_EQ(verify_mode, 0);

    write_text("debug.ini", "");
    testing::internal::CaptureStdout();
    debug_ini_check();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[Debug] debug.ini found -- TCP server and verify mode enabled\n");
    EXPECT_EQ(debug_ini_found, 1);

    // Only its presence counts: a FIFO is found without being read or waited on.
    std::filesystem::remove("debug.ini");
    make_fifo("debug.ini");
    debug_ini_found = 0;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(returns_promptly([] { debug_ini_check(); }, "debug.ini"));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(debug_ini_found, 1);
    std::filesystem::remove("debug.ini");
    reset_runtime_for_test();

    // A program built for another cartridge never takes the game's older save.
    game_legacy_save = nullptr;
    debug_ini_check();
    EXPECT_STREQ(sram_legacy_path, "");
    reset_runtime_for_test();
}

// ---- The run's inputs ----------------------------------------------------------------------------

// Nothing a run writes replaces a file it reads: the recording, the smoke report, a script's
// state or screenshot and the quick-save are refused when they name the ROM, the script or the
// starting state, under any name of theirs.
TEST(RunInputs, NothingTheRunWritesReplacesWhatItReads) {
    reset_runtime_for_test();
    TempDir dir(true);
    std::vector<uint8_t> prg(8 * 0x4000);
    ASSERT_TRUE(mapper_init(prg.data(), 8, 1, 0));
    write_text("game.nes", "the ROM");
    write_text("play.txt", "WAIT 10\n");
    write_text("start.sav", "a state");
    std::filesystem::create_symlink("game.nes", "link.nes");
    script_path = "play.txt";
    loadstate_path = "start.sav";
    runner_note_inputs("game.nes");

    struct Case {
        const char* name;
        std::function<bool(const char*)> write;  // true when written
        std::string message;                     // printed for the file "%s" is the role
    } cases[] = {
        {"recording", [](const char* path) { record_open(path); return record_close() == 1; },
         "[Record] Cannot open: %p (it is the run's %r)\n"},
        {"smoke report", [](const char* path) { smoke_output = path; return smoke_open_output() == 1; },
         "[Smoke] Cannot open %p for the report: it is the run's %r\n"},
        {"state", [](const char* path) { return save_state_write(path) == 1; },
         "[SaveState] Cannot open for write: %p (it is the run's %r)\n"},
        {"screenshot", [](const char* path) { return screenshot_frame(path); },
         "[PNG] Cannot create %p: it is the run's %r\n"},
    };
    struct Input {
        const char* path;
        const char* role;
        std::string content;
    } inputs[] = {
        {"game.nes", "ROM", "the ROM"},
        {"link.nes", "ROM", "the ROM"},
        {"play.txt", "script", "WAIT 10\n"},
        {"start.sav", "starting state", "a state"},
    };
    for (const Case& c : cases) {
        for (const Input& input : inputs) {
            SCOPED_TRACE(std::string(c.name) + " to " + input.path);
            testing::internal::CaptureStderr();
            EXPECT_FALSE(c.write(input.path));
            std::string expected = c.message;
            expected.replace(expected.find("%p"), 2, input.path);
            expected.replace(expected.find("%r"), 2, input.role);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
            EXPECT_EQ(read_text(input.path), input.content);
        }
    }
    // Other files are written as ever.
    testing::internal::CaptureStdout();
    EXPECT_EQ(save_state_write("other.sav"), 1);
    testing::internal::GetCapturedStdout();
    reset_runtime_for_test();
}

// A recording or a smoke report that names a file the run reads or keeps is refused before
// the run begins, under any name of that file and also when that file is yet to be created
// (a battery save not written yet).
TEST(RunInputs, AnOutputNamingAFileTheRunKeepsIsRefusedAtStart) {
    reset_runtime_for_test();
    TempDir dir(true);
    std::snprintf(exe_dir_path, sizeof exe_dir_path, "%s/", dir.root().c_str());
    std::filesystem::create_directories("bin");
    for (const char* name : {"game.nes", "play.txt", "start.sav", "config.ini", "bin/keybinds.ini", "rom.cfg"})
        write_text(name, std::string("the file ") + name);
    std::filesystem::create_symlink("game.nes", "link.nes");
    std::filesystem::create_directory("saves");
    script_path = "play.txt";
    loadstate_path = "start.sav";
    rom_header.battery = 1;
    const std::string save = sram_path_for(game_title());

    struct Output {
        const char** option;
        const char* refusal;
    } outputs[] = {
        {&record_path, "[Record] Cannot open: %p (it is the run's %r)\n"},
        {&smoke_output, "[Smoke] Cannot open %p for the report: it is the run's %r\n"},
    };
    struct Kept {
        std::string path;
        const char* role;  // null: not a file the run keeps
    } kept[] = {
        {"game.nes", "ROM"},
        {"link.nes", "ROM"},
        {"./bin/../game.nes", "ROM"},
        {"play.txt", "script"},
        {"start.sav", "starting state"},
        {save, "battery save"},  // not written yet
        {save + ".bak", "copy of the battery save"},
        {dir.path("config.ini"), "config.ini"},
        {"bin/keybinds.ini", "keybinds.ini"},
        {"rom.cfg", "rom.cfg"},
        {"/proc/self/exe", "program"},
        {"other.txt", nullptr},
        {"saves/other.srm", nullptr},
    };
    for (const Output& output : outputs) {
        for (const Kept& k : kept) {
            SCOPED_TRACE(k.path);
            *output.option = k.path.c_str();
            testing::internal::CaptureStderr();
            EXPECT_EQ(runner_check_outputs("bin/corvatine", "game.nes"), k.role ? 0 : 1);
            std::string expected;
            if (k.role) {
                expected = output.refusal;
                expected.replace(expected.find("%p"), 2, k.path);
                expected.replace(expected.find("%r"), 2, k.role);
            }
            EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
            *output.option = nullptr;
        }
    }
    // The states and screenshots a script writes are outputs too.
    struct ScriptCase {
        std::string line;
        std::string message;  // empty: accepted
    } script_cases[] = {
        {"SAVE_STATE " + save, "[Script] SAVE_STATE " + save + " would replace the run's battery save; the script is not run\n"},
        {"SAVE_STATE start.sav", "[Script] SAVE_STATE start.sav would replace the run's starting state; the script is not run\n"},
        {"SCREENSHOT " + dir.path("config.ini"),
         "[Script] SCREENSHOT " + dir.path("config.ini") + " would replace the run's config.ini; the script is not run\n"},
        {"SAVE_STATE ./rec.txt", "[Script] SAVE_STATE ./rec.txt would replace the run's recording; the script is not run\n"},
        {"SAVE_STATE other.sav", ""},
        {"SCREENSHOT game.nes", ""},  // that is C:/temp/game.nes
    };
    record_path = "rec.txt";
    for (const ScriptCase& c : script_cases) {
        SCOPED_TRACE(c.line);
        load_script_text("WAIT 2\n" + c.line + "\nEXIT 0\n");
        EXPECT_EQ(checked_outputs(), std::make_pair(c.message.empty() ? 1 : 0, c.message));
    }

    // A save of the wrong size is moved aside by the load, to a name chosen now; no output takes
    // it. A smoke run moves nothing, and a save of the right size is not moved.
    script_reset();
    write_bytes(save, std::vector<uint8_t>(100, 7));
    struct AsideCase {
        int32_t smoke;
        const char* option;
        std::string path;
        std::string message;  // empty: accepted
    } aside_cases[] = {
        {0, "--record", save + ".bad", "[Record] Cannot open: " + save + ".bad (it is the run's save set aside)\n"},
        {0, "--script", "SAVE_STATE " + save + ".bad",
         "[Script] SAVE_STATE " + save + ".bad would replace the run's save set aside; the script is not run\n"},
        {0, "--record", save + ".bad2", ""},
        {5, "--smoke-output", save + ".bad", ""},
    };
    for (const AsideCase& c : aside_cases) {
        SCOPED_TRACE(c.path);
        smoke_frames = c.smoke;
        record_path = std::strcmp(c.option, "--record") == 0 ? c.path.c_str() : "r.txt";
        smoke_output = std::strcmp(c.option, "--smoke-output") == 0 ? c.path.c_str() : nullptr;
        script_reset();
        if (std::strcmp(c.option, "--script") == 0) load_script_text(c.path + "\n");
        EXPECT_EQ(checked_outputs(), std::make_pair(c.message.empty() ? 1 : 0, c.message));
        EXPECT_EQ(sram_aside_path, c.smoke ? "" : save + ".bad");
    }
    smoke_frames = 0;
    smoke_output = nullptr;
    write_bytes(save, std::vector<uint8_t>(8192, 7));
    const std::string aside = save + ".bad";
    record_path = aside.c_str();
    EXPECT_EQ(runner_check_outputs("bin/corvatine", "game.nes"), 1);
    // A save that an earlier run moved aside is kept too.
    write_bytes(aside, std::vector<uint8_t>(100, 7));
    EXPECT_EQ(checked_outputs(), std::make_pair(0, "[Record] Cannot open: " + aside + " (it is the run's save set aside)\n"));
    std::filesystem::remove(aside);
    std::filesystem::remove(save);

    // A cartridge without a battery keeps no save: that name is free.
    script_reset();
    rom_header.battery = 0;
    record_path = save.c_str();
    EXPECT_EQ(runner_check_outputs("bin/corvatine", "game.nes"), 1);
    EXPECT_FALSE(std::filesystem::exists(save));
    reset_runtime_for_test();
}

// No output of a run replaces another: the recording, the smoke report, the quick save and the
// script's states and screenshots (unnamed ones by the names they will take, nes_script_001.png
// on) are compared with each other before anything is written, under any of their names, also
// where their directory does not exist yet. The quick save may be a state the script saves or
// the starting state; a smoke run writes no quick save and runs no script.
TEST(RunInputs, AnOutputNamingAnotherOutputIsRefusedAtStart) {
    reset_runtime_for_test();
    TempDir dir(true);
    std::snprintf(exe_dir_path, sizeof exe_dir_path, "%s/", dir.root().c_str());
    write_text("game.nes", "the ROM");
    rom_header.battery = 1;
    const std::string save = sram_path_for(game_title());
    const std::string not_run = "; the script is not run\n";
    const std::string absolute = dir.path("C:/temp/nes_script_001.png");

    struct Case {
        const char* name;
        const char* record;
        const char* smoke;
        const char* loadstate;
        std::string script;   // empty: none
        std::string message;  // empty: accepted
    } cases[] = {
        {"the first unnamed screenshot", "C:/temp/nes_script_001.png", nullptr, nullptr, "SCREENSHOT\n",
         "[Script] SCREENSHOT C:/temp/nes_script_001.png would replace the run's recording" + not_run},
        {"the third unnamed screenshot, after a named one", "C:/temp/nes_script_003.png", nullptr, nullptr,
         "SCREENSHOT\nSCREENSHOT a.png\nWAIT 2\nSCREENSHOT\nSCREENSHOT\n",
         "[Script] SCREENSHOT C:/temp/nes_script_003.png would replace the run's recording" + not_run},
        {"another spelling of a directory not made yet", "./C:/temp/../temp//nes_script_002.png", nullptr, nullptr,
         "SCREENSHOT\nSCREENSHOT\n",
         "[Script] SCREENSHOT C:/temp/nes_script_002.png would replace the run's recording" + not_run},
        {"the absolute name", absolute.c_str(), nullptr, nullptr, "SCREENSHOT\n",
         "[Script] SCREENSHOT C:/temp/nes_script_001.png would replace the run's recording" + not_run},
        {"a name the unnamed screenshots do not reach", "C:/temp/nes_script_004.png", nullptr, nullptr,
         "SCREENSHOT\nSCREENSHOT\nSCREENSHOT\n", ""},
        {"a name of another shape", "C:/temp/nes_script_01.png", nullptr, nullptr, "SCREENSHOT\n", ""},
        {"a named screenshot", "C:/temp/shot.png", nullptr, nullptr, "SCREENSHOT shot.png\n",
         "[Script] SCREENSHOT C:/temp/shot.png would replace the run's recording" + not_run},
        {"the smoke report", "r.txt", "r.txt", nullptr, "",
         "[Smoke] Cannot open r.txt for the report: it is the run's recording\n"},
        {"the smoke report by another name", "r.txt", "sub/../r.txt", nullptr, "",
         "[Smoke] Cannot open sub/../r.txt for the report: it is the run's recording\n"},
        {"a screenshot over the quick save", nullptr, nullptr, nullptr, "SCREENSHOT quicksave.sav\n",
         "[Script] SCREENSHOT C:/temp/quicksave.sav would replace the run's quick save" + not_run},
        {"a screenshot over the smoke report", nullptr, "C:/temp/nes_script_001.png", nullptr, "SCREENSHOT\n", ""},
        {"a state the script saves over the smoke report", nullptr, "s.sav", nullptr, "SAVE_STATE s.sav\n", ""},
        {"the smoke report over the quick save", nullptr, "C:/temp/quicksave.sav", nullptr, "", ""},
        {"a state the script saves as the quick save", nullptr, nullptr, nullptr, "SAVE_STATE C:/temp/quicksave.sav\n", ""},
        {"the starting state as the quick save", nullptr, nullptr, "C:/temp/quicksave.sav", "", ""},
        {"the script's own files again", nullptr, nullptr, nullptr, "SCREENSHOT a.png\nSCREENSHOT a.png\nSAVE_STATE b\nSAVE_STATE b\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script_reset();
        record_path = c.record;
        smoke_output = c.smoke;
        loadstate_path = c.loadstate;
        if (!c.script.empty()) {
            write_text("play.txt", c.script);
            testing::internal::CaptureStdout();
            ASSERT_EQ(script_load("play.txt"), 1);
            testing::internal::GetCapturedStdout();
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(runner_check_outputs("bin/corvatine", "game.nes"), c.message.empty() ? 1 : 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        // Nothing was written: only the ROM and the script are there.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator("."))
            if (entry.path().filename() != "play.txt") names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"game.nes"});
    }
    record_path = smoke_output = loadstate_path = nullptr;
    script_reset();

    // A link at an unnamed screenshot's name, or at the quick save's, to a file the run keeps.
    std::filesystem::create_directories("C:/temp");
    std::filesystem::create_directory("saves");
    std::filesystem::create_symlink("../../game.nes", "C:/temp/nes_script_002.png");
    write_text("play.txt", "SCREENSHOT\nSCREENSHOT\n");
    testing::internal::CaptureStdout();
    ASSERT_EQ(script_load("play.txt"), 1);
    testing::internal::GetCapturedStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(runner_check_outputs("bin/corvatine", "game.nes"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Script] SCREENSHOT C:/temp/nes_script_002.png would replace the run's ROM" + not_run);
    script_reset();
    std::filesystem::create_symlink("../../" + save, "C:/temp/quicksave.sav");
    testing::internal::CaptureStderr();
    EXPECT_EQ(runner_check_outputs("bin/corvatine", "game.nes"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[SaveState] Cannot keep the quick save of F6 and F7 in C:/temp/quicksave.sav: it is the run's battery save\n");
    std::filesystem::remove("C:/temp/quicksave.sav");

    // A recording that another run is writing (which holds its lock) is refused; once that run
    // has ended, it is not.
    write_text("rec.txt", "# NES input recording\n");
    record_path = "rec.txt";
    int other_run = open("rec.txt", O_RDONLY);
    ASSERT_GE(other_run, 0);
    ASSERT_EQ(flock(other_run, LOCK_EX), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(runner_check_outputs("bin/corvatine", "game.nes"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Record] Cannot open: rec.txt (another run is writing it)\n");
    close(other_run);
    testing::internal::CaptureStderr();
    EXPECT_EQ(runner_check_outputs("bin/corvatine", "game.nes"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_text("rec.txt"), "# NES input recording\n");
    reset_runtime_for_test();
}

// The files checked at the start are looked at again at each write, links followed as they are
// then: a link made during the run to the recording, the battery save, its copy, a save moved
// aside by an earlier run or a settings file leads no state, screenshot or quick save there.
TEST(RunInputs, ALinkMadeDuringTheRunLeadsNoWriteToAFileOfTheRun) {
    reset_runtime_for_test();
    TempDir dir(true);
    std::snprintf(exe_dir_path, sizeof exe_dir_path, "%s/", dir.root().c_str());
    write_text("game.nes", "the ROM");
    write_text("play.txt", "WAIT 2\nSAVE_STATE s.sav\nSCREENSHOT /dev/null\nEXIT 0\n");
    std::filesystem::create_directories("saves");
    rom_header.battery = 1;
    const std::string save = sram_path_for(game_title());
    write_bytes(save, std::vector<uint8_t>(8192, 7));
    write_bytes(save + ".bad2", std::vector<uint8_t>(100, 9));  // moved aside by an earlier run
    write_text("config.ini", "Volume = 50\n");
    script_path = "play.txt";
    record_path = "rec.txt";
    runner_note_inputs("game.nes");
    testing::internal::CaptureStdout();
    ASSERT_EQ(script_load(script_path), 1);
    ASSERT_EQ(runner_check_outputs("bin/corvatine", "game.nes"), 1);
    ASSERT_EQ(sram_claim(game_title()), 1);
    sram_load(game_title(), 1);
    record_open(record_path);
    testing::internal::GetCapturedStdout();
    const std::string recorded = read_text("rec.txt");

    struct Case {
        std::string target;
        const char* role;
    } cases[] = {
        {"rec.txt", "recording"},
        {save, "battery save"},
        {save + ".bak", "copy of the battery save"},  // not made yet
        {save + ".bad2", "save set aside"},
        {dir.path("config.ini"), "config.ini"},
        {"game.nes", "ROM"},
    };
    struct Write {
        const char* name;
        std::function<bool(const char*)> write;
        std::string message;  // "%p": the path, "%r": the role
    } writes[] = {
        {"SAVE_STATE", [](const char* path) { return save_state_write(path, SCRIPT_STATE_FILE) == 1; },
         "[SaveState] Cannot open for write: %p (it is the run's %r)\n"},
        {"quick save", [](const char* path) { return save_state_write(path, QUICK_SAVE_FILE) == 1; },
         "[SaveState] Cannot open for write: %p (it is the run's %r)\n"},
        {"SCREENSHOT", [](const char* path) { return screenshot_frame(path); }, "[PNG] Cannot create %p: it is the run's %r\n"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove("s.sav");
        std::filesystem::create_symlink(std::filesystem::absolute(c.target), "s.sav");
        const bool existed = std::filesystem::exists(c.target);
        const std::vector<uint8_t> before = existed ? read_bytes(c.target) : std::vector<uint8_t>{};
        for (const Write& w : writes) {
            SCOPED_TRACE(std::string(w.name) + " to " + c.target);
            testing::internal::CaptureStderr();
            EXPECT_FALSE(w.write("s.sav"));
            std::string expected = w.message;
            expected.replace(expected.find("%p"), 2, "s.sav");
            expected.replace(expected.find("%r"), 2, c.role);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
            EXPECT_EQ(std::filesystem::exists(c.target), existed);
            if (existed) {
                EXPECT_EQ(read_bytes(c.target), before);
            }
        }
    }
    record_wait_for_writes();
    EXPECT_EQ(read_text("rec.txt"), recorded);
    reset_runtime_for_test();
}

// ---- Smoke runs and the battery save --------------------------------------------------------------

TEST(SmokeBattery, TheSaveIsReadButNothingIsWritten) {
    reset_runtime_for_test();
    TempDir dir(true);
    std::filesystem::create_directory("saves");
    std::vector<uint8_t> save(8192);
    for (size_t i = 0; i < save.size(); ++i) save[i] = uint8_t(i * 13);
    write_bytes("saves/corvatine_test.srm", save);

    sram_read_only = 1;
    testing::internal::CaptureStdout();
    sram_load("Corvatine Test", 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[SRAM] Loaded ./saves/corvatine_test.srm (read only)\n");
    EXPECT_EQ(std::memcmp(cart_ram, save.data(), 8192), 0);
    cart_ram[0] ^= 0xFF;
    for (int i = 0; i < 120; ++i) sram_autosave();
    sram_save_at_exit();
    EXPECT_EQ(read_bytes("saves/corvatine_test.srm"), save);

    // A save of the wrong size stays where it is, and an older save is read but not copied.
    std::vector<uint8_t> odd(100, 1);
    write_bytes("saves/corvatine_test.srm", odd);
    testing::internal::CaptureStderr();
    sram_load("Corvatine Test", 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[SRAM] ./saves/corvatine_test.srm is 100 bytes, not 8192; starting fresh, nothing is written\n");
    EXPECT_EQ(read_bytes("saves/corvatine_test.srm"), odd);

    std::filesystem::remove("saves/corvatine_test.srm");
    write_bytes("orwen.srm", save);
    sram_set_legacy_path("orwen.srm");
    std::memset(cart_ram, 0xFF, sizeof cart_ram);
    testing::internal::CaptureStdout();
    sram_load("Corvatine Test", 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[SRAM] Loaded orwen.srm (read only)\n");
    EXPECT_EQ(std::memcmp(cart_ram, save.data(), 8192), 0);
    EXPECT_FALSE(std::filesystem::exists("saves/corvatine_test.srm"));
    EXPECT_TRUE(std::filesystem::is_empty("saves"));
    reset_runtime_for_test();
}

}  // namespace

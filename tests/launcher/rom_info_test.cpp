// ROM inspection and the game database on real files: headers, sizes, mappers, digests, the
// database scanner's rules, and the files the reader refuses.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>

#include "crc32.h"
#include "hostile_files.h"
#include "launcher_files.h"
#include "log_capture.h"
#include "nes_launcher.h"
#include "startup.h"
#include "temp_dir.h"

using namespace nes_launcher;

namespace {

// Builds an iNES image in memory: the magic "NES\x1A", the PRG and CHR bank counts in bytes 4 and
// 5, and flags 6 and 7 in bytes 6 and 7, with the rest of the 16-byte header zero. The body is
// filled with i*13+1, cut to a byte (byte 20 is 261, so 5), so that a body is never all zeros and
// its digest is not that of zeros.
std::vector<uint8_t> ines(int prg, int chr, int flags6, int flags7, size_t body) {
    std::vector<uint8_t> bytes(16 + body, 0);
    const uint8_t header[8] = {'N', 'E', 'S', 0x1A, uint8_t(prg), uint8_t(chr), uint8_t(flags6), uint8_t(flags7)};
    std::copy(std::begin(header), std::end(header), bytes.begin());
    for (size_t i = 0; i < body; ++i) bytes[16 + i] = uint8_t(i * 13 + 1);
    return bytes;
}

class RomInspection : public ::testing::Test {
protected:
    TempDir dir;
    // game_db is shared state that load_game_db fills and inspect_rom reads, so it is cleared
    // after each test; otherwise one test's database could name the ROM of the next.
    void TearDown() override { game_db.clear(); }
};

TEST_F(RomInspection, HeaderSizesMapperAndDigestAreShown) {
    // Each case writes its bytes as game.nes, passes its GameInfo to inspect_rom and runs its
    // check on the view. The last two cases show that sizes of 1 MiB and up get two decimals,
    // while smaller sizes are whole KB cut down, not rounded: 1,048,575 bytes is 1023.999 KB and
    // shows "1023 KB".
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        GameInfo game;
        std::function<void(const LauncherView&)> check;
    } cases[] = {
        {"a header and nothing else", ines(0, 0, 0, 0, 0), {},
         [](const LauncherView& v) {
             // With a body of zero bytes, the digest is CRC-32 over nothing, which is 0. A CHR
             // count of 0 reads as CHR RAM, and the size counts the 16 header bytes.
             EXPECT_TRUE(v.rom_loaded);
             EXPECT_EQ(v.rom_crc, "0x00000000");
             EXPECT_EQ(v.rom_prg, "0 KB");
             EXPECT_EQ(v.rom_chr, "CHR RAM");
             EXPECT_EQ(v.rom_size, "16 B");
             EXPECT_EQ(v.rom_mapper, "Mapper 0 (NROM)");
             EXPECT_FALSE(v.uses_sram);
         }},
        {"32 KB of PRG and 8 KB of CHR", ines(2, 1, 0x10, 0, 40960), {},
         [](const LauncherView& v) {
             // 16 + 40,960 bytes is 40.02 KB, shown as 40 KB. PRG is 2 × 16 KB and CHR is 1 × 8
             // KB. The high nibble of flags 6 (0x10) gives mapper 1.
             EXPECT_EQ(v.rom_size, "40 KB");  // 40,976 bytes
             EXPECT_EQ(v.rom_prg, "32 KB");
             EXPECT_EQ(v.rom_chr, "8 KB");
             EXPECT_EQ(v.rom_mapper, "Mapper 1 (MMC1)");
         }},
        {"a mapper without a name, with a battery", ines(1, 0, 0x12, 0x40, 0), {},
         [](const LauncherView& v) {
             // The mapper's low nibble comes from the high nibble of flags 6 (0x12 gives 1), and
             // its high nibble from that of flags 7 (0x40 gives 4), so the mapper is 0x41, which
             // is 65. Bit 1 of flags 6 (the 0x02) marks the battery.
             EXPECT_EQ(v.rom_mapper, "Mapper 65");
             EXPECT_TRUE(v.uses_sram);
         }},
        {"mapper 6 has no name", ines(1, 0, 0x60, 0, 0), {}, [](const LauncherView& v) { EXPECT_EQ(v.rom_mapper, "Mapper 6"); }},
        {"the game's mapper text", ines(1, 0, 0x40, 0, 0), GameInfo{nullptr, nullptr, 0, false, "MMC1 (SxROM)"},
         [](const LauncherView& v) { EXPECT_EQ(v.rom_mapper, "MMC1 (SxROM)"); }},
        {"a forced battery", ines(1, 0, 0, 0, 0), GameInfo{nullptr, nullptr, 0, false, nullptr, true},
         [](const LauncherView& v) { EXPECT_TRUE(v.uses_sram); }},
        {"1 MiB exactly", ines(1, 0, 0, 0, 1048576 - 16), {}, [](const LauncherView& v) { EXPECT_EQ(v.rom_size, "1.00 MB"); }},
        {"1 MiB less a byte", ines(1, 0, 0, 0, 1048575 - 16), {}, [](const LauncherView& v) { EXPECT_EQ(v.rom_size, "1023 KB"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(dir.path("game.nes"), c.bytes);
        LauncherView view;
        // The caller presets uses_sram from force_sram. The forced-battery case expects it to stay
        // true even though the header has no battery bit.
        view.uses_sram = c.game.force_sram;
        inspect_rom(view, c.game, dir.path("game.nes"));
        // rom_file holds only the file's name, not the directory that dir.path adds.
        EXPECT_EQ(view.rom_file, "game.nes");
        c.check(view);
    }
}

TEST_F(RomInspection, TheDigestIsComparedOnlyWhenItIsKnown) {
    std::vector<uint8_t> bytes = ines(1, 0, 0, 0, 100);
    // The digest covers only the body after the 16-byte header, as the ROM check and the database
    // both expect.
    uint32_t crc = crc32(bytes.data() + 16, bytes.size() - 16);
    write_bytes(dir.path("game.nes"), bytes);
    // There are three cases: a known digest that is equal matches; a known one that differs only
    // in its lowest bit does not; and an unknown one never matches, even when expected_crc holds
    // the right value.
    struct Case {
        bool known;
        uint32_t expected;
        bool match;
    } cases[] = {{true, crc, true}, {true, crc ^ 1, false}, {false, crc, false}};
    for (const Case& c : cases) {
        GameInfo game;
        game.crc_known = c.known;
        game.expected_crc = c.expected;
        LauncherView view;
        inspect_rom(view, game, dir.path("game.nes"));
        EXPECT_EQ(view.crc_known, c.known);
        EXPECT_EQ(view.crc_match, c.match);
    }
}

TEST_F(RomInspection, MissingShortForeignAndUnreadableFilesAreNotRoms) {
    // The five bytes are the magic plus one PRG count, shorter than the 16-byte header.
    write_bytes(dir.path("short.nes"), {'N', 'E', 'S', 0x1A, 1});
    write_text(dir.path("text.nes"), "this is no ROM at all, just text");
    std::filesystem::create_directory(dir.path("folder.nes"));
    // A FIFO is not a regular file, and opening it for reading could wait for a writer. The
    // expected message shows it is refused as "not a regular file".
    mkfifo(dir.path("pipe.nes").c_str(), 0600);
    // Larger than any iNES image: a sparse file, so that nothing is written to the disk.
    {
        FILE* big = std::fopen(dir.path("huge.nes").c_str(), "wb");
        ASSERT_NE(big, nullptr);
        std::fwrite("NES\x1A", 1, 4, big);
        // Seeking 64 MiB past the start and writing one byte leaves a file of 64 MiB + 1 bytes,
        // mostly a hole, that begins with the iNES magic.
        std::fseek(big, 64L << 20, SEEK_SET);
        std::fputc(0, big);
        std::fclose(big);
    }
    struct Case {
        const char* name;
        const char* problem;  // what the dashboard says of it
    } cases[] = {
        {"missing.nes", "The file does not exist."},
        {"short.nes", "The file is not an iNES ROM."},
        {"text.nes", "The file is not an iNES ROM."},
        {"folder.nes", "It is not a regular file."},
        {"pipe.nes", "It is not a regular file."},
        {"huge.nes", "The file is too large for an iNES ROM."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LauncherView view;
        // The title is set beforehand to show that a refused file leaves it as it was.
        view.rom_title = "kept";
        inspect_rom(view, GameInfo{}, dir.path(c.name));
        EXPECT_FALSE(view.rom_loaded);
        EXPECT_EQ(view.rom_file, std::string(c.name) + " (not an iNES ROM)");
        EXPECT_EQ(view.rom_problem, c.problem);
        EXPECT_EQ(view.rom_title, "kept");
    }
    // The reader itself refuses what is not a regular file of an iNES image's size at most.
    for (const char* name : {"missing.nes", "folder.nes", "pipe.nes", "huge.nes"})
        EXPECT_TRUE(read_file_bytes(dir.path(name)).empty()) << name;
    // The reader hands back all five bytes of the short file. Refusing it as too short to be a ROM
    // is left to inspect_rom.
    EXPECT_EQ(read_file_bytes(dir.path("short.nes")).size(), 5u);
    LauncherView view;
    view.rom_problem = "from before";
    // An empty path means no ROM was chosen. It clears a problem left from before instead of
    // reporting one.
    inspect_rom(view, GameInfo{}, "");
    EXPECT_EQ(view.rom_file, "(none)");
    EXPECT_EQ(view.rom_problem, "");  // no ROM named is no problem of a file
    EXPECT_FALSE(view.rom_loaded);
}

// The launcher's document, style sheet, fonts and pictures are opened through this interface.
TEST_F(RomInspection, TheLauncherFileInterfaceOpensOnlyRegularFilesOfASaneSize) {
    // The log captures what the file interface says. The five refusals below should leave exactly
    // four messages, because the missing file is refused without a word.
    LogCapture log;
    LauncherFileInterface files;
    write_text(dir.path("launcher.rml"), "<rml></rml>");
    make_fifo(dir.path("fifo.rml"));
    std::filesystem::create_directory(dir.path("folder.rml"));
    // The file is one byte over LAUNCHER_FILE_MAX_BYTES, the largest size the interface opens.
    make_sparse_file(dir.path("huge.ttf"), LAUNCHER_FILE_MAX_BYTES + 1);
    Rml::FileHandle handle = files.Open(dir.path("launcher.rml"));
    // A handle of 0 means the open failed, so every refusal below compares against 0.
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(files.Length(handle), 11u);
    char text[16] = {};
    // "<rml></rml>" is 11 bytes. The zeroed 16-byte buffer keeps a terminator after them for
    // EXPECT_STREQ.
    EXPECT_EQ(files.Read(text, sizeof text, handle), 11u);
    EXPECT_STREQ(text, "<rml></rml>");
    files.Close(handle);
    // With no writer, opening a FIFO for reading could block, so the call runs under
    // returns_promptly, which is given the FIFO's path.
    EXPECT_TRUE(returns_promptly([&] { EXPECT_EQ(files.Open(dir.path("fifo.rml")), 0u); }, dir.path("fifo.rml")));
    EXPECT_EQ(files.Open(dir.path("folder.rml")), 0u);
    EXPECT_EQ(files.Open(dir.path("huge.ttf")), 0u);
    EXPECT_EQ(files.Open(dir.path("missing.rml")), 0u);
    // A name with a NUL byte does not open the file that its start names.
    EXPECT_EQ(files.Open(dir.path("launcher.rml") + std::string("\0.png", 5)), 0u);
    // Each refusal but the missing file says why.
    ASSERT_EQ(log.messages.size(), 4u) << log.All();
    // The messages follow the order of the calls: 0 is the FIFO, 1 the folder (not checked), 2 the
    // oversized file and 3 the NUL name. The missing file left none.
    EXPECT_NE(log.messages[0].second.find("not a regular file"), std::string::npos);
    EXPECT_NE(log.messages[2].second.find("too large"), std::string::npos);
    EXPECT_NE(log.messages[3].second.find("its name holds a NUL byte"), std::string::npos);
}

TEST_F(RomInspection, TheDatabaseGivesTitleAndRegionByDigest) {
    std::vector<uint8_t> bytes = ines(1, 0, 0, 0, 64);
    uint32_t crc = crc32(bytes.data() + 16, bytes.size() - 16);
    write_bytes(dir.path("game.nes"), bytes);
    char crc_text[16];
    // %08x gives eight lower-case hex digits. The first entry adds "0x" and the second does not,
    // yet both must read as the same digest.
    std::snprintf(crc_text, sizeof crc_text, "%08x", crc);
    write_text(dir.path("gamedb.json"), std::string("[{\"crc\": \"0x") + crc_text + "\", \"name\": \"Known Game\", \"region\": \"PAL\"},"
                                        "{\"crc\": \"" + crc_text + "\", \"name\": \"Duplicate\", \"region\": \"\"}]");
    // load_game_db takes a directory; dir.path("") is the temporary directory itself, where
    // gamedb.json was written.
    load_game_db(dir.path(""));
    ASSERT_EQ(game_db.size(), 2u);
    EXPECT_EQ(game_db[0].crc, game_db[1].crc);  // "0x" and case make no difference
    GameInfo game;
    // The region preset here is what the view falls back to. A matching entry with a region
    // replaces it.
    game.region = "NTSC-U (USA)";
    LauncherView view;
    inspect_rom(view, game, dir.path("game.nes"));
    // Both entries carry this digest, and the first one is used: the title is "Known Game" and the
    // region is "PAL", not the empty region of "Duplicate".
    EXPECT_EQ(view.rom_title, "Known Game");
    EXPECT_EQ(view.game_region, "PAL");

    // An entry without a name gives no title: the file's name stands in.
    write_text(dir.path("gamedb.json"), std::string("[{\"crc\": \"") + crc_text + "\", \"region\": \"PAL\"}]");
    // Reloading must replace the old entries. If they were kept, the first match would still give
    // "Known Game".
    load_game_db(dir.path(""));
    view = LauncherView{};
    inspect_rom(view, game, dir.path("game.nes"));
    EXPECT_EQ(view.rom_title, "game.nes");
    EXPECT_EQ(view.game_region, "PAL");

    // Digest 1 does not match this ROM, so the title falls back to the file name and the region
    // stays the preset one.
    write_text(dir.path("gamedb.json"), "[{\"crc\": \"1\", \"name\": \"No region\", \"region\": \"\"}]");
    load_game_db(dir.path(""));
    view = LauncherView{};
    inspect_rom(view, game, dir.path("game.nes"));
    EXPECT_EQ(view.rom_title, "game.nes");
    EXPECT_EQ(view.game_region, "NTSC-U (USA)");
}

// Each entry is read on its own; one that gives no digest, or one that cannot be read, is passed
// over and named on standard error, with the line of the file where it starts.
TEST_F(RomInspection, TheScannerReadsEachEntryOnItsOwn) {
    // Twenty-five entries without a digest, one a line, and one with: the first twenty are named,
    // the other five counted.
    std::string many = "[{\"crc\":\"1\",\"name\":\"A\"}";
    std::vector<std::string> many_said;
    for (int i = 1; i <= 25; ++i) {
        many += ",\n{\"name\":\"N" + std::to_string(i) + "\"}";
        if (i <= 20) many_said.push_back(":" + std::to_string(i + 1) + ": the entry \"N" + std::to_string(i) + "\" has no \"crc\" value; it is passed over");
    }
    many += "]";
    // Entries past the twentieth are not named one by one; a single closing line counts them, here
    // 25 − 20 = 5.
    many_said.push_back(": 5 more entries are passed over");
    // The cases below also fix two reading rules: a value wider than 32 bits keeps its low bits
    // (0x1FFFFFFFF becomes 0xFFFFFFFF), and white space around the digits and a "0x" prefix are
    // allowed.
    struct Case {
        const char* name;
        std::string json;
        std::vector<GameDbEntry> entries;
        std::vector<std::string> passed_over;  // what standard error says, line by line
    } cases[] = {
        {"two entries", R"([{"crc":"ABCDEF01","name":"A","region":"R1"},{"crc":"0x10","name":"B","region":"R2"}])",
         {{0xABCDEF01, "A", "R1"}, {0x10, "B", "R2"}}, {}},
        {"an entry with an empty crc is passed over", R"([{"crc":"","name":"A","region":"R"},{"crc":"5","name":"B","region":"R"}])",
         {{5, "B", "R"}}, {":1: the entry \"A\" has no \"crc\" value; it is passed over"}},
        {"an entry without a crc key is passed over and takes nothing of its neighbours",
         "[{\"crc\":\"1\",\"name\":\"A\"},\n {\"name\":\"B\",\"region\":\"R2\"},\n {\"crc\":\"3\",\"name\":\"C\"}]",
         {{1, "A", ""}, {3, "C", ""}}, {":2: the entry \"B\" has no \"crc\" value; it is passed over"}},
        {"an entry before the first crc key is passed over",
         "[{\"name\":\"B\"},\n\n{\"crc\":\"1\",\"name\":\"A\"},{\"crc\":\"\"}]", {{1, "A", ""}},
         {":1: the entry \"B\" has no \"crc\" value; it is passed over",
          ":3: an entry without a name has no \"crc\" value; it is passed over"}},
        {"a missing name is empty and the next entry keeps its own",
         R"([{"crc":"1","region":"R1"},{"crc":"2","name":"B","region":"R2"}])", {{1, "", "R1"}, {2, "B", "R2"}}, {}},
        {"a missing region is empty", R"([{"crc":"1","name":"A"},{"crc":"2","name":"B","region":"R2"}])",
         {{1, "A", ""}, {2, "B", "R2"}}, {}},
        {"a value that reads like a key is a value", R"([{"crc":"1","name":"crc","region":"R"}, {"crc" : "2","name":"B"}])",
         {{1, "crc", "R"}, {2, "B", ""}}, {}},
        {"more than 32 bits keep the low ones", R"([{"crc":"1FFFFFFFF","name":"A","region":"R"}])", {{0xFFFFFFFF, "A", "R"}}, {}},
        {"white space around the digits", R"([{"crc":" 0x1f ","name":"A"}])", {{0x1F, "A", ""}}, {}},
        // A digest that cannot be read describes no ROM: the entry is passed over with a message
        // rather than kept under a digest of 0 or under the digits before a stray character.
        {"a number value is passed over", "[{\"crc\": 7, \"name\": \"A\", \"region\": \"R\"},\n{\"crc\":\"2\",\"name\":\"B\"}]",
         {{2, "B", ""}}, {":1: the entry \"A\" has a \"crc\" value that is not in double quotes; it is passed over"}},
        {"no digits", R"([{"crc":"zz","name":"A","region":"R"}])", {},
         {":1: the entry \"A\" has the \"crc\" value \"zz\", which is not a hexadecimal number; it is passed over"}},
        {"a prefix without digits", R"([{"crc":"0x","name":"A"}])", {},
         {":1: the entry \"A\" has the \"crc\" value \"0x\", which is not a hexadecimal number; it is passed over"}},
        {"digits followed by another character", "[{\"crc\":\"1\",\"name\":\"A\"},\n{\"crc\":\"12G4\",\"name\":\"B\"}]",
         {{1, "A", ""}}, {":2: the entry \"B\" has the \"crc\" value \"12G4\", which is not a hexadecimal number; it is passed over"}},
        {"many entries passed over", many, {{1, "A", ""}}, many_said},
        {"a crc key at the end of the file", "[{\"crc\":\"1\",\"name\":\"A\"},\n{\"crc\":", {{1, "A", ""}},
         {":2: an entry without a name has a \"crc\" value that is not in double quotes; it is passed over"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(dir.path("gamedb.json"), c.json);
        // Standard error is captured around each load, because the passed-over entries are
        // reported there.
        testing::internal::CaptureStderr();
        load_game_db(dir.path(""));
        std::string said = testing::internal::GetCapturedStderr();
        std::vector<std::string> lines;
        // This splits the text into lines. The loop stops once start reaches the end, so a final
        // newline adds no empty line; "a\nb\n" gives "a" and "b".
        for (size_t start = 0, end; start < said.size(); start = end + 1) {
            end = said.find('\n', start);
            if (end == std::string::npos) end = said.size();
            lines.push_back(said.substr(start, end - start));
        }
        ASSERT_EQ(lines.size(), c.passed_over.size()) << said;
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(lines[i], "launcher: " + dir.path("") + "/gamedb.json" + c.passed_over[i]);
        // The kept entries must appear in file order, with the passed-over ones removed.
        ASSERT_EQ(game_db.size(), c.entries.size());
        for (size_t i = 0; i < c.entries.size(); ++i) {
            EXPECT_EQ(game_db[i].crc, c.entries[i].crc);
            EXPECT_EQ(game_db[i].name, c.entries[i].name);
            EXPECT_EQ(game_db[i].region, c.entries[i].region);
        }
    }
    // Removing the file and loading again must empty game_db, so a missing database also drops
    // what the last case loaded.
    std::filesystem::remove(dir.path("gamedb.json"));
    load_game_db(dir.path(""));
    EXPECT_TRUE(game_db.empty());
}

// A database file that is there but cannot be read names no game, and standard error says why;
// a missing one is no fault (the titles fall back to the file names). Nothing waits on a FIFO.
TEST_F(RomInspection, ADatabaseFileThatCannotBeReadIsNamed) {
    struct Case {
        const char* name;
        // Each case builds its own kind of file at the database's path.
        std::function<void(const std::string&)> make;  // puts something at the database's path
        std::string said;                               // standard error after the path ("" for nothing)
    } cases[] = {
        {"missing", [](const std::string&) {}, ""},
        {"a directory", [](const std::string& path) { std::filesystem::create_directory(path); },
         ": not a regular file; no game is named from it"},
        {"a FIFO", [](const std::string& path) { make_fifo(path); }, ": not a regular file; no game is named from it"},
        {"larger than any database", [](const std::string& path) { make_sparse_file(path, ROM_FILE_MAX_BYTES + 1); },
         ": too large (" + std::to_string(ROM_FILE_MAX_BYTES + 1) + " bytes); no game is named from it"},
        {"empty", [](const std::string& path) { write_text(path, ""); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own directory, because a directory or FIFO left at gamedb.json could
        // not simply be overwritten by the next case.
        std::string base = dir.path(std::string("case ") + c.name);
        std::filesystem::create_directory(base);
        std::string path = base + "/gamedb.json";
        c.make(path);
        // A stale entry is added first, to show that every outcome, even a missing or empty file,
        // leaves the database empty.
        game_db.push_back({1, "from before", ""});
        testing::internal::CaptureStderr();
        EXPECT_TRUE(returns_promptly([&] { load_game_db(base); }, path));
        std::string said = testing::internal::GetCapturedStderr();
        // A missing file or an empty one prints nothing. Otherwise exactly one line is printed:
        // the path and the reason.
        EXPECT_EQ(said, c.said.empty() ? "" : "launcher: " + path + c.said + "\n");
        EXPECT_TRUE(game_db.empty());
    }
}

TEST(RomText, FileNamesAndSizes) {
    // The name starts after the last slash or backslash, whichever comes later. In "a\\b/c" that
    // is the slash, which gives "c".
    EXPECT_EQ(file_name_of("/a/b/game.nes"), "game.nes");
    EXPECT_EQ(file_name_of("C:\\roms\\game.nes"), "game.nes");
    EXPECT_EQ(file_name_of("game.nes"), "game.nes");
    EXPECT_EQ(file_name_of("a\\b/c"), "c");
    EXPECT_EQ(size_text(0), "0 B");
    EXPECT_EQ(size_text(1023), "1023 B");
    EXPECT_EQ(size_text(1024), "1 KB");
    EXPECT_EQ(size_text(8192), "8 KB");
    // 3 × 1,048,576 / 2 is 1,572,864 bytes, which is 1.5 MiB and shown with two decimals.
    EXPECT_EQ(size_text(3 * 1048576 / 2), "1.50 MB");
}

TEST(GameDatabase, TheShippedDatabaseNamesTheTestCartridge) {
    load_game_db(LAUNCHER_ASSETS);
    // The shipped database is expected to hold exactly one entry, and its digest must equal the
    // CRC-32 of the test cartridge's body after the 16-byte header.
    ASSERT_EQ(game_db.size(), 1u);
    std::vector<uint8_t> cart = read_bytes(CART_IMAGE);
    ASSERT_GT(cart.size(), 16u);
    EXPECT_EQ(game_db[0].crc, crc32(cart.data() + 16, cart.size() - 16));
    EXPECT_EQ(game_db[0].name, "Corvatine Test Cartridge");
    // This is a plain TEST without the fixture's TearDown, so it clears the shared database
    // itself.
    game_db.clear();
}

}  // namespace

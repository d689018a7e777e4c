// The translator's reading of the user's ROM file: only a regular file of a size an iNES image
// can have is read; anything else is refused with a message and status 1, and a FIFO or a
// device never holds the build.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "hostile_files.h"
#include "rom.h"
#include "temp_dir.h"

namespace {

std::vector<uint8_t> one_bank_image() {
    std::vector<uint8_t> image = {'N', 'E', 'S', 0x1A, 1, 0, 0x10, 0};
    image.resize(16 + 0x4000, 0xEA);
    return image;
}

std::string load_error(const std::string& path) {
    Rom rom;
    std::string error;
    if (load_rom(path, rom, &error)) return "";
    return error;
}

TEST(TranslatorRomFile, OnlyARegularFileOfAPlausibleSizeIsRead) {
    TempDir dir;
    write_bytes(dir.path("good.nes"), one_bank_image());
    Rom rom;
    std::string error;
    ASSERT_TRUE(load_rom(dir.path("good.nes"), rom, &error)) << error;
    EXPECT_EQ(rom.prg_banks, 1);
    EXPECT_EQ(rom.mapper, 1);
    EXPECT_EQ(rom.byte(FIXED, 0xC000, false), 0xEA);

    make_sparse_file(dir.path("huge.nes"), off_t(1) << 30);
    write_bytes(dir.path("text.nes"), {'h', 'i'});
    struct Case {
        const char* name;
        std::string path;
        std::string error;
    } cases[] = {
        {"missing", dir.path("missing.nes"), dir.path("missing.nes") + ": cannot open (No such file or directory)"},
        {"a directory", dir.root().string(), dir.root().string() + ": not a regular file"},
        {"a device", "/dev/null", "/dev/null: not a regular file"},
        {"too large", dir.path("huge.nes"), dir.path("huge.nes") + ": too large for an iNES image (1073741824 bytes)"},
        {"not iNES", dir.path("text.nes"),
         dir.path("text.nes") + ": not an iNES image (the file does not start with \"NES\\x1A\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(load_error(c.path), c.error);
    }

    std::string fifo = dir.path("fifo.nes");
    make_fifo(fifo);
    std::string fifo_error;
    EXPECT_TRUE(returns_promptly([&] { fifo_error = load_error(fifo); }, fifo));
    EXPECT_EQ(fifo_error, fifo + ": not a regular file");
}

// The program itself: a message and status 1, where a directory once ended it on an uncaught
// exception.
TEST(TranslatorRomFile, TheTranslatorRefusesWithStatusOne) {
    TempDir dir;
    for (const std::string& rom : {dir.root().string(), std::string("/dev/null")}) {
        SCOPED_TRACE(rom);
        std::string command = std::string(TRANSLATOR) + " --rom '" + rom + "' --manifest '" + CART_MANIFEST +
                              "' --out '" + dir.path("out") + "' 2> '" + dir.path("err.txt") + "'";
        int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(read_text(dir.path("err.txt")), "corvatine_translator: " + rom + ": not a regular file\n");
    }
}

}  // namespace

// Save states: the file's byte layout, a full round trip, refused files and safe writing.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "hostile_files.h"
#include "host_frame.h"
#include "machine.h"
#include "mapper.h"
#include "ppu.h"
#include "savestate.h"
#include "stand_ins.h"
#include "temp_dir.h"

namespace {

// The file starts with a 5-byte header (the magic "CVST" and a version byte). Every body offset
// below is counted from BODY: 14701 bytes in all is 5 header bytes plus a 14696-byte body.
constexpr size_t BODY = SAVE_STATE_HEADER_SIZE;  // where the body starts in the file

// Feeds value5 to the MMC1 serial port one bit per write, lowest bit first; the fifth write's
// address picks the register. For example, 0x0D is sent as 1, 0, 1, 1, 0.
void mmc1_serial_write(uint16_t addr, uint8_t value5) {
    for (int i = 0; i < 5; ++i) mapper_write(addr, uint8_t((value5 >> i) & 1));
}

// Every piece of state the file carries, filled from one seed.
void fill_machine(uint32_t seed) {
    // A fixed seed makes each call reproducible. Seeds 7 and 8, for example, give machines that
    // differ, which the round trip relies on.
    std::mt19937 random(seed);
    auto fill = [&](uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) p[i] = uint8_t(random());
    };
    cpu.a = uint8_t(random()), cpu.x = uint8_t(random()), cpu.y = uint8_t(random());
    cpu.s = uint8_t(random()), cpu.reserved = uint8_t(random());
    // Flags are drawn as 0 or 1 only, because a file with a flag byte such as 2 or $FF is refused
    // on load.
    cpu.n = random() & 1, cpu.v = random() & 1, cpu.d = random() & 1;
    cpu.i = random() & 1, cpu.z = random() & 1, cpu.c = random() & 1;
    fill(work_ram, sizeof work_ram);
    fill(chr_memory, sizeof chr_memory);
    fill(oam, sizeof oam);
    fill(palette_ram, sizeof palette_ram);
    fill(nametable_ram, sizeof nametable_ram);
    ppu.ctrl = uint8_t(random()), ppu.mask = uint8_t(random()), ppu.status = uint8_t(random());
    ppu.scroll_x = uint8_t(random()), ppu.scroll_y = uint8_t(random());
    ppu.vram_addr = uint16_t(random());
    ppu.write_latch = random() & 1;
    // The low two bits pick one of the four mirroring values at random. A value such as 9 at that
    // field is refused on load.
    mmc1_serial_write(0x8000, uint8_t(0x0C | (random() & 3)));  // 16 KB mode, $8000 switchable
    mmc1_serial_write(0xA000, uint8_t(random() & 0x1F));
    mmc1_serial_write(0xC000, uint8_t(random() & 0x1F));
    // The PRG bank is drawn as 0 to 6, so it stays inside the fixture ROM's 8 banks and the saved
    // file loads again.
    mmc1_serial_write(0xE000, uint8_t(random() % 7));
    // The round trip must also carry a half-finished serial write.
    mapper_write(0x8000, 1);  // one bit left in the shift register
    // mt19937 yields 32-bit values, so two draws are joined to cover all 64 bits of the frame
    // counter.
    host_frame = (uint64_t(random()) << 32) | random();
}

// The whole saved machine as a comparable value.
struct Snapshot {
    CpuState cpu;
    std::vector<uint8_t> work, chr, sprites, palette, names;
    uint8_t ctrl, mask, status, scroll_x, scroll_y;
    uint16_t vram;
    // The latch is held as int32_t here, but the file stores it in two bytes, and only the first
    // is read back.
    int32_t latch;
    // The mapper is kept in its serialized byte form, so memcmp compares exactly the bytes the
    // file would carry.
    uint8_t mapper[MAPPER_STATE_SIZE];
    uint64_t frame;

    // Copies every global the file carries at this moment. Calling it before and after an
    // operation shows whether anything changed.
    static Snapshot take() {
        Snapshot s;
        s.cpu = ::cpu;
        s.work.assign(work_ram, work_ram + sizeof work_ram);
        s.chr.assign(chr_memory, chr_memory + sizeof chr_memory);
        s.sprites.assign(oam, oam + sizeof oam);
        s.palette.assign(palette_ram, palette_ram + sizeof palette_ram);
        s.names.assign(nametable_ram, nametable_ram + sizeof nametable_ram);
        s.ctrl = ppu.ctrl, s.mask = ppu.mask, s.status = ppu.status;
        s.scroll_x = ppu.scroll_x, s.scroll_y = ppu.scroll_y;
        s.vram = ppu.vram_addr;
        s.latch = ppu.write_latch;
        MapperState m;
        mapper_save(&m);
        mapper_state_to_bytes(m, s.mapper);
        s.frame = host_frame;
        return s;
    }
};

// Each array comparison is tagged with its region's name, so a failure says which part of the
// state differs.
void expect_same(const Snapshot& a, const Snapshot& b) {
    EXPECT_EQ(0, std::memcmp(&a.cpu, &b.cpu, sizeof a.cpu)) << "cpu";
    EXPECT_EQ(a.work, b.work) << "work_ram";
    EXPECT_EQ(a.chr, b.chr) << "chr_memory";
    EXPECT_EQ(a.sprites, b.sprites) << "oam";
    EXPECT_EQ(a.palette, b.palette) << "palette_ram";
    EXPECT_EQ(a.names, b.names) << "nametable_ram";
    EXPECT_EQ(a.ctrl, b.ctrl);
    EXPECT_EQ(a.mask, b.mask);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.scroll_x, b.scroll_x);
    EXPECT_EQ(a.scroll_y, b.scroll_y);
    EXPECT_EQ(a.vram, b.vram);
    EXPECT_EQ(a.latch, b.latch);
    EXPECT_EQ(0, std::memcmp(a.mapper, b.mapper, MAPPER_STATE_SIZE)) << "MapperState";
    EXPECT_EQ(a.frame, b.frame);
}

class SaveState : public ::testing::Test {
protected:
    // Eight zero-filled 16 KB banks, matching mapper_init(prg, 8, 1, 0) below: 8 banks, mapper 1.
    std::vector<uint8_t> prg = std::vector<uint8_t>(8 * 0x4000);
    TempDir dir;
    // dir is declared before file, so it is constructed first and dir.path is valid here.
    std::string file = dir.path("state.sav");

    // The globals are reset before the mapper is set up, so no state from an earlier test reaches
    // this one.
    void SetUp() override {
        reset_runtime_for_test();
        ASSERT_TRUE(mapper_init(prg.data(), 8, 1, 0));
    }
    void TearDown() override { reset_runtime_for_test(); }

    // The result comes back through the pointer so the captured stderr text can be returned.
    // Stdout is not captured here.
    std::string load_stderr(const std::string& path, int32_t* result) {
        testing::internal::CaptureStderr();
        *result = save_state_load(path.c_str());
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(SaveState, FileLayoutIsByteForByte) {
    // The seeded fill makes the mapper and the other bytes nonzero. The lines below then mark the
    // first and last byte of each region.
    fill_machine(1);
    cpu = CpuState{0x11, 0x22, 0x33, 0x44, 0x55, 1, 0, 1, 0, 1, 0};
    work_ram[0] = 0xA1, work_ram[2047] = 0xA2;
    chr_memory[0] = 0xB1, chr_memory[8191] = 0xB2;
    oam[0] = 0xC1, oam[255] = 0xC2;
    palette_ram[0] = 0xD1, palette_ram[31] = 0xD2;
    nametable_ram[0] = 0xE1, nametable_ram[4095] = 0xE2;
    ppu.ctrl = 0x90, ppu.mask = 0x1E, ppu.status = 0x80, ppu.scroll_x = 7, ppu.scroll_y = 9;
    ppu.vram_addr = 0x23C0;
    ppu.write_latch = 1;
    host_frame = 0x0102030405060708ull;
    ASSERT_EQ(save_state_write(file.c_str()), 1);

    std::vector<uint8_t> bytes = read_bytes(file);
    // The size must match exactly: 5 header bytes and a 14696-byte body.
    ASSERT_EQ(bytes.size(), 14701u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "CVST");
    EXPECT_EQ(bytes[4], 1);
    const uint8_t cpu_bytes[11] = {0x11, 0x22, 0x33, 0x44, 0x55, 1, 0, 1, 0, 1, 0};
    // The eleven CPU fields are stored one byte each, in the order a, x, y, s, reserved, n, v, d,
    // i, z, c.
    EXPECT_EQ(0, std::memcmp(&bytes[BODY], cpu_bytes, 11));
    // Each region follows the last without a gap. For example, work_ram's 2048 bytes run from 11
    // to 2058 and chr_memory starts at 2059. vram_addr 0x23C0 is stored low byte first: C0 then
    // 23. The latch takes 14642 and 14643.
    struct Byte { size_t offset; uint8_t value; } expected[] = {
        {11, 0xA1},    {2058, 0xA2},  {2059, 0xB1},  {10250, 0xB2}, {10251, 0xC1},
        {10506, 0xC2}, {10507, 0xD1}, {10538, 0xD2}, {10539, 0xE1}, {14634, 0xE2},
        {14635, 0x90}, {14636, 0x1E}, {14637, 0x80}, {14638, 7},    {14639, 9},
        {14640, 0xC0}, {14641, 0x23}, {14642, 1},    {14643, 1},
        {14644, 1},    {14645, 0},    // the mapper number, little-endian
        {14688, 0x08}, {14695, 0x01}, // host_frame, little-endian
    };
    for (const Byte& b : expected) EXPECT_EQ(bytes[BODY + b.offset], b.value) << "body offset " << b.offset;
    // The mapper block at 14644 is compared with the current mapper state serialized on its own.
    MapperState saved;
    mapper_save(&saved);
    uint8_t mapper_bytes[MAPPER_STATE_SIZE];
    mapper_state_to_bytes(saved, mapper_bytes);
    EXPECT_EQ(0, std::memcmp(&bytes[BODY + 14644], mapper_bytes, MAPPER_STATE_SIZE));
}

TEST_F(SaveState, RoundTripRestoresEverythingButBatteryRam) {
    fill_machine(7);
    // These PPU fields are not in the file. They are set before the save and changed after it, to
    // show that a load leaves them alone.
    ppu.oam_addr = 0x11, ppu.read_buffer = 0x22, ppu.fine_x = 3;
    Snapshot saved = Snapshot::take();
    ASSERT_EQ(save_state_write(file.c_str()), 1);

    fill_machine(8);
    Snapshot changed = Snapshot::take();
    // These guards keep the test meaningful: if seed 8 happened to match seed 7, restoring nothing
    // would still pass.
    ASSERT_NE(changed.work, saved.work);
    ASSERT_NE(0, std::memcmp(changed.mapper, saved.mapper, MAPPER_STATE_SIZE));
    std::memset(cart_ram, 0x5A, sizeof cart_ram);  // the game stored newer battery RAM
    ppu.oam_addr = 0x44, ppu.read_buffer = 0x55, ppu.fine_x = 6;

    testing::internal::CaptureStdout();
    ASSERT_EQ(save_state_load(file.c_str()), 1);
    std::string out = testing::internal::GetCapturedStdout();

    expect_same(Snapshot::take(), saved);
    // The live bank variable is derived again from the loaded mapper state. Byte 16 of that state
    // is the low byte of the bank (body offset 14660).
    EXPECT_EQ(prg_bank, int32_t(saved.mapper[16]));
    for (uint8_t b : cart_ram) ASSERT_EQ(b, 0x5A);
    EXPECT_EQ(ppu.oam_addr, 0x44);  // not part of the state
    EXPECT_EQ(ppu.read_buffer, 0x55);
    EXPECT_EQ(ppu.fine_x, 6);
    EXPECT_EQ(out, "[SaveState] Loaded from " + file + " (frame " + std::to_string(saved.frame) + ")\n");
}

TEST_F(SaveState, TrailingBytesAndTheSecondLatchByteAreIgnored) {
    fill_machine(3);
    ppu.write_latch = 1;
    ASSERT_EQ(save_state_write(file.c_str()), 1);
    Snapshot saved = Snapshot::take();
    std::vector<uint8_t> bytes = read_bytes(file);
    // The second latch byte is corrupted and three bytes are appended. The load must still succeed
    // and restore the state exactly.
    bytes[BODY + 14643] = 0x77;
    bytes.insert(bytes.end(), {1, 2, 3});
    write_bytes(file, bytes);
    fill_machine(4);
    // The latch is cleared, so its restore to 1 is visible.
    ppu.write_latch = 0;
    int32_t result;
    load_stderr(file, &result);
    EXPECT_EQ(result, 1);
    expect_same(Snapshot::take(), saved);
}

// GxROM maps 32 KB at a time; an image of one or three 16 KB banks starts at bank 0 and wraps
// its bank numbers like any other. Every bank such an image can map is saved and loaded again.
TEST_F(SaveState, SmallGxRomImagesLoadTheirOwnStates) {
    struct Case {
        int32_t banks;
        int write;  // the value written to $8000, or -1 for none
        int32_t bank;
    } cases[] = {{1, -1, 0}, {1, 0x30, 0}, {2, -1, 0}, {3, -1, 0}, {3, 0x10, 2}, {3, 0x20, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.banks) + " banks, write " + std::to_string(c.write));
        std::vector<uint8_t> image(size_t(c.banks) * 0x4000);
        // The first byte of each 16 KB bank is marked 0xB0 + its number, so prg_read shows which
        // bank is mapped.
        for (int32_t b = 0; b < c.banks; ++b) image[size_t(b) * 0x4000] = uint8_t(0xB0 + b);
        testing::internal::CaptureStdout();
        ASSERT_TRUE(mapper_init(image.data(), c.banks, 66, 0));
        if (c.write >= 0) mapper_write(0x8000, uint8_t(c.write));
        // A 32 KB bank n starts at 16 KB bank 2n, taken modulo the image's banks. With 3 banks,
        // 0x10 gives bank 2 and $C000 shows (2+1)%3 = 0; 0x20 gives 4 % 3 = 1; with 1 bank, 0x30
        // gives 6 % 1 = 0.
        EXPECT_EQ(prg_bank, c.bank);
        EXPECT_EQ(prg_read(0x8000), 0xB0 + c.bank);
        EXPECT_EQ(prg_read(0xC000), 0xB0 + (c.bank + 1) % c.banks);
        Snapshot saved = Snapshot::take();
        ASSERT_EQ(save_state_write(file.c_str()), 1);
        // This moves the bank before the load in most cases, so the load has something to restore.
        mapper_write(0x8000, 0x10);
        int32_t result = -1;
        std::string err = load_stderr(file, &result);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, 1) << err;
        EXPECT_EQ(err, "");
        expect_same(Snapshot::take(), saved);
    }
}

// Every refused file leaves the machine exactly as it was and says why.
TEST_F(SaveState, RefusedFilesChangeNothing) {
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        std::string message;  // expected on stderr, after "[SaveState] "
    };
    // Writes v as four little-endian bytes. For example, -1 becomes FF FF FF FF.
    auto put32 = [](std::vector<uint8_t>& b, size_t at, int32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(uint32_t(v) >> (8 * i));
    };
    // The cases show the order of the checks. The magic needs 4 bytes, so three bytes fail on the
    // magic. Four correct bytes fail on the version, and a full 5-byte header fails on length.
    // Offset 14660 is the PRG bank, where 8 equals the ROM's bank count.
    const Case cases[] = {
        {"empty file", [](auto& b) { b.clear(); }, "Bad magic in "},
        {"three bytes", [](auto& b) { b.resize(3); }, "Bad magic in "},
        {"wrong magic", [](auto& b) { b[3] = 'X'; }, "Bad magic in "},
        {"magic only", [](auto& b) { b.resize(4); }, "Version mismatch in "},
        {"version 2", [](auto& b) { b[4] = 2; }, "Version mismatch in "},
        {"version 0", [](auto& b) { b[4] = 0; }, "Version mismatch in "},
        {"one byte short", [](auto& b) { b.resize(14700); }, "Truncated data in "},
        {"header only", [](auto& b) { b.resize(5); }, "Truncated data in "},
        {"other mapper", [&](auto& b) { put32(b, BODY + 14644, 4); }, "Refused "},
        {"bank past the ROM", [&](auto& b) { put32(b, BODY + 14660, 8); }, "Refused "},
        {"negative bank", [&](auto& b) { put32(b, BODY + 14660, -1); }, "Refused "},
        {"carry flag 2", [](auto& b) { b[BODY + 10] = 2; }, "Refused "},
        {"negative flag $FF", [](auto& b) { b[BODY + 5] = 0xFF; }, "Refused "},
        {"write latch 2", [](auto& b) { b[BODY + 14642] = 2; }, "Refused "},
        {"IRQ enable 5", [&](auto& b) { put32(b, BODY + 14644 + 40, 5); }, "Refused "},
        {"mirroring 9", [&](auto& b) { put32(b, BODY + 14644 + 20, 9); }, "Refused "},
    };
    fill_machine(11);
    ASSERT_EQ(save_state_write(file.c_str()), 1);
    const std::vector<uint8_t> good = read_bytes(file);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = good;
        c.damage(bytes);
        std::string bad = dir.path("bad.sav");
        write_bytes(bad, bytes);
        // Each load starts from a different machine than the file's, so any partial load would
        // show in the comparison at the end.
        fill_machine(12);
        Snapshot before = Snapshot::take();
        int32_t result = -1;
        std::string err = load_stderr(bad, &result);
        EXPECT_EQ(result, 0);
        // rfind(..., 0) == 0 tests for a prefix. For "Refused " only that word is checked here,
        // and the next line requires the path to appear somewhere in the message.
        EXPECT_EQ(err.rfind("[SaveState] " + c.message + (c.message == "Refused " ? "" : bad), 0), 0u) << err;
        EXPECT_NE(err.find(bad), std::string::npos) << err;
        expect_same(Snapshot::take(), before);
    }
    int32_t result = -1;
    EXPECT_EQ(load_stderr(dir.path("missing.sav"), &result),
              "[SaveState] Cannot open: " + dir.path("missing.sav") + "\n");
    EXPECT_EQ(result, 0);
}

TEST_F(SaveState, MapperAndBankRefusalsNameTheValues) {
    ASSERT_EQ(save_state_write(file.c_str()), 1);
    std::vector<uint8_t> bytes = read_bytes(file);
    // The bank's upper bytes are already zero, so setting the low byte gives bank 9.
    bytes[BODY + 14660] = 9;
    write_bytes(file, bytes);
    int32_t result;
    EXPECT_EQ(load_stderr(file, &result),
              "[SaveState] Refused " + file + ": PRG bank 9 outside the ROM's 8 banks\n");
    bytes[BODY + 14660] = 0;
    // The bank is put back first, so the mapper number is the only fault left.
    bytes[BODY + 14644] = 66;
    write_bytes(file, bytes);
    EXPECT_EQ(load_stderr(file, &result),
              "[SaveState] Refused " + file + ": mapper 66, but the ROM's mapper is 1\n");
}

TEST_F(SaveState, WriteReportsSuccess) {
    host_frame = 42;
    testing::internal::CaptureStdout();
    EXPECT_EQ(save_state_write(file.c_str()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[SaveState] Saved to " + file + " (frame 42)\n");
    // A successful write leaves nothing at the temporary name.
    EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
}

// A write that fails at any point keeps the previous file and leaves no temporary behind.
class SaveStateWriteFailure : public SaveState {
protected:
    std::vector<uint8_t> previous;
    // The file holds seed 21's state, and the machine then holds seed 22's. A later successful
    // write therefore changes the file's bytes.
    void SetUp() override {
        SaveState::SetUp();
        fill_machine(21);
        ASSERT_EQ(save_state_write(file.c_str()), 1);
        previous = read_bytes(file);
        fill_machine(22);
    }
    std::string write_stderr() {
        testing::internal::CaptureStderr();
        EXPECT_EQ(save_state_write(file.c_str()), 0);
        return testing::internal::GetCapturedStderr();
    }
};

// Every refusal names the system's reason.
TEST_F(SaveStateWriteFailure, CannotCreate) {
    // The parenthesized text is the system's error message, here for a missing parent directory.
    std::string missing = dir.path("no/such/dir.sav");
    testing::internal::CaptureStderr();
    EXPECT_EQ(save_state_write(missing.c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[SaveState] Cannot open for write: " + missing + " (No such file or directory)\n");

    std::string target = dir.path("target");
    // The target is a non-empty directory. The write must fail and leave it and its contents in
    // place.
    std::filesystem::create_directories(target + "/inside");  // a folder is not replaced
    testing::internal::CaptureStderr();
    EXPECT_EQ(save_state_write(target.c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[SaveState] Cannot open for write: " + target + " (Is a directory)\n");
    EXPECT_TRUE(std::filesystem::is_directory(target + "/inside"));
    EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
}

TEST_F(SaveStateWriteFailure, ShortWrite) {
    std::string err;
    {
        // The 4096-byte limit is below the file's 14701 bytes, so the write fails partway. The
        // scope ends before the checks, which lifts the limit again.
        FileSizeLimit limit(4096);  // cuts the write short, as a full disk would
        err = write_stderr();
    }
    EXPECT_EQ(err, "[SaveState] Failed to write " + file + " (File too large); the previous file is kept\n");
    EXPECT_EQ(read_bytes(file), previous);
    EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
}

// Whatever stands at the temporary name is neither waited on nor written through.
TEST_F(SaveStateWriteFailure, ThingsAtTheTemporaryNameAreLeftAlone) {
    // Opening a FIFO for writing blocks until a reader appears. returns_promptly checks that the
    // save does not wait on it, and the FIFO is still there afterwards.
    make_fifo(file + ".tmp");
    int32_t written = 0;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(returns_promptly([&] { written = save_state_write(file.c_str()); }, file + ".tmp"));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(written, 1);
    EXPECT_NE(read_bytes(file), previous);
    EXPECT_TRUE(std::filesystem::is_fifo(file + ".tmp"));

    std::string victim = dir.path("victim");
    write_text(victim, "untouched");
    std::filesystem::remove(file + ".tmp");
    // A link at the temporary name points at another file. The save must succeed without changing
    // that file's text.
    std::filesystem::create_symlink(victim, file + ".tmp");
    testing::internal::CaptureStdout();
    EXPECT_EQ(save_state_write(file.c_str()), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_text(victim), "untouched");
    EXPECT_EQ(read_bytes(file).size(), size_t(SAVE_STATE_FILE_SIZE));
}

// A quick-save kept behind a link (in a synced folder, say) is updated where the link points.
TEST_F(SaveStateWriteFailure, ALinkedStateStaysALink) {
    std::filesystem::create_directory(dir.path("synced"));
    std::filesystem::rename(file, dir.path("synced/state.sav"));
    // The relative link target is resolved against the link's own directory, so it names
    // dir/synced/state.sav.
    std::filesystem::create_symlink("synced/state.sav", file);
    testing::internal::CaptureStdout();
    EXPECT_EQ(save_state_write(file.c_str()), 1);
    testing::internal::GetCapturedStdout();
    // The link itself must survive, and the new bytes must land in the file it points to. A load
    // through the link must then work.
    EXPECT_TRUE(std::filesystem::is_symlink(file));
    EXPECT_NE(read_bytes(dir.path("synced/state.sav")), previous);
    int32_t result;
    EXPECT_EQ(load_stderr(file, &result), "");
    EXPECT_EQ(result, 1);
}

}  // namespace

// The developer toolkit: the slot dump, the JSON command replies (read back by an independent
// parser), the state probe and the verify snapshots.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cycles.h"
#include "debug_tools.h"
#include "host_frame.h"
#include "json_read.h"
#include "machine.h"
#include "mapper.h"
#include "ppu.h"
#include "stand_ins.h"

namespace {

// Object-slot arrays of the game's RAM.
constexpr uint16_t TYPE = 0x034F, X = 0x0070, Y = 0x0084, DIR = 0x0098, STATE = 0x00AC,
                   TIMER = 0x0028, META = 0x0405, UNINIT = 0x0492;

// Every slot array gets values that name the array and the slot, so a byte read from the
// wrong array or slot shows.
void fill_slots() {
    // Each of the 12 slots gets a byte whose high nibble names the array and whose low nibble
    // names the slot. For example, X of slot 5 is 0x25 and META of slot 11 is 0x7B, so a reply
    // that reads the wrong array or slot shows a different byte.
    for (int s = 0; s < 12; ++s) {
        work_ram[TYPE + s] = uint8_t(0x10 + s);
        work_ram[X + s] = uint8_t(0x20 + s);
        work_ram[Y + s] = uint8_t(0x30 + s);
        work_ram[DIR + s] = uint8_t(0x40 + s);
        work_ram[STATE + s] = uint8_t(0x50 + s);
        work_ram[TIMER + s] = uint8_t(0x60 + s);
        work_ram[META + s] = uint8_t(0x70 + s);
        work_ram[UNINIT + s] = uint8_t(0x80 + s);
    }
    // These scalars come back in decimal in the replies test, for example room 0x2A as 42 and hp
    // 0x31 as 49.
    work_ram[0x0012] = 0x06;  // game_mode
    work_ram[0x0011] = 0x02;  // sub
    work_ram[0x0013] = 0x03;  // sub_mode
    work_ram[0x00EB] = 0x2A;  // room
    work_ram[0x066F] = 0x31;  // hp
    work_ram[0x0657] = 0x02;  // sword
    work_ram[0x0026] = 0x09;  // stun_cycle
    work_ram[0x00E0] = 0x01;  // paused
    work_ram[0x00E1] = 0x04;  // menu_state
}

// Keys come out in std::map's sorted order with no spaces. Values are pasted verbatim, so a string
// value must carry its own quotes, as in "\"0x15\"".
std::string canonical(const std::map<std::string, std::string>& members) {
    std::string text = "{";
    for (const auto& [key, value] : members) {
        if (text.size() > 1) text += ",";
        text += "\"" + key + "\":" + value;
    }
    return text + "}";
}

// Collects every text the debug server hands to its send observer, one entry per send, so a test
// can count replies and read them whole.
std::vector<std::string> sent;
void observe(const char* text) { sent.emplace_back(text); }

class DebugTools : public ::testing::Test {
protected:
    // The reset comes first, then the capture buffer is emptied and the observer installed, so
    // each test starts with no sent replies and with sending routed to observe.
    void SetUp() override {
        reset_runtime_for_test();
        sent.clear();
        debug_server_send_observer = observe;
    }
};

// ---- Slot dump ----------------------------------------------------------------------------------

TEST_F(DebugTools, SlotDumpListsOccupiedSlotsThenTheMode) {
    work_ram[0x0012] = 0x06;
    work_ram[0x0011] = 0x01;
    // Slot 0: type only; slot 4: meta only; slot 11: both; slot 12 lies beyond the dump.
    work_ram[TYPE + 0] = 0x01;
    work_ram[X + 0] = 0x78;
    work_ram[Y + 0] = 0x8D;
    work_ram[STATE + 0] = 0x02;
    work_ram[UNINIT + 0] = 0xC0;
    work_ram[META + 4] = 0x05;
    work_ram[X + 4] = 0x10;
    work_ram[TYPE + 11] = 0xFF;
    work_ram[META + 11] = 0x80;
    work_ram[TYPE + 12] = 0x33;
    // Slot 7 has only X set and is left out of the expected dump. Slot 0 (type only) and slot 4
    // (meta only) are listed, so a slot counts as occupied when its type or meta byte is nonzero.
    work_ram[X + 7] = 0x44;  // an empty slot's other bytes do not make it occupied

    testing::internal::CaptureStdout();
    // The largest 64-bit value checks that the frame is printed unsigned and at full width.
    entity_slot_dump(18446744073709551615ull, "Ent");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[Ent] frame=18446744073709551615 entity slots:\n"
              "  slot0 type=$01 x=$78 y=$8D st=$02 meta=$00 uninit=$C0\n"
              "  slot4 type=$00 x=$10 y=$00 st=$00 meta=$05 uninit=$00\n"
              "  slot11 type=$FF x=$00 y=$00 st=$00 meta=$80 uninit=$00\n"
              "  GameMode=$06 Sub=$01\n");
}

// With every type and meta byte zero, no slot line appears. Only Sub, left at zero here, and the
// mode line follow the header.
TEST_F(DebugTools, SlotDumpOfEmptySlotsHasOnlyHeaderAndMode) {
    work_ram[0x0012] = 0x0B;
    testing::internal::CaptureStdout();
    entity_slot_dump(120, "0B-done");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[0B-done] frame=120 entity slots:\n  GameMode=$0B Sub=$00\n");
}

// ---- Command replies ----------------------------------------------------------------------------

TEST_F(DebugTools, RepliesAreJsonDocumentsWithTheGameState) {
    // The frame lands in entity_slot's "frame" member as 4321.
    fill_slots();
    host_frame = 4321;
    struct Case {
        const char* command;
        int32_t id;
        const char* arguments;
        std::string expected;
    };
    // orwen_state reads the X and Y of slot 0 (0x20 = 32, 0x30 = 48). In entity_slot for slot 5,
    // type, state and uninit are hex strings ("0x15", "0x55", "0x85") and the rest are decimal,
    // for example meta 0x75 = 117 and timer 0x65 = 101.
    const Case cases[] = {
        {"echo_cmd", -5, "{\"text\":\"not echoed\"}",
         canonical({{"id", "-5"}, {"echo", "\"echo_cmd\""}})},
        {"orwen_state", 7, "",
         canonical({{"id", "7"}, {"game_mode", "6"}, {"room", "42"}, {"varo_x", "32"},
                    {"varo_y", "48"}, {"hp", "49"}, {"sword", "2"}, {"sub_mode", "3"}})},
        {"entity_slot", 3, "{\"slot\":5}",
         canonical({{"id", "3"}, {"frame", "4321"}, {"slot", "5"}, {"type", "\"0x15\""},
                    {"x", "37"}, {"y", "53"}, {"dir", "69"}, {"state", "\"0x55\""},
                    {"meta", "117"}, {"timer", "101"}, {"uninit", "\"0x85\""},
                    {"stun_cycle", "9"}, {"paused", "1"}, {"menu_state", "4"}, {"mode", "6"},
                    {"sub", "2"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        sent.clear();
        // A result of 1 means the command was known and exactly one reply was sent, ending in a
        // newline.
        EXPECT_EQ(debug_format_command(c.command, c.id, c.arguments), 1);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].back(), '\n');
        EXPECT_EQ(canonical_json(sent[0]), c.expected);
    }
}

TEST_F(DebugTools, EchoRepliesWithTheCommandNameNotItsArguments) {
    EXPECT_EQ(debug_format_command("echo_cmd", 12, "\"quoted\" text"), 1);
    ASSERT_EQ(sent.size(), 1u);
    // The raw text is compared here rather than a canonical form, so the member order id then echo
    // and the lack of spaces are fixed too.
    EXPECT_EQ(sent[0], "{\"id\":12,\"echo\":\"echo_cmd\"}\n");
}

TEST_F(DebugTools, EntitySnapshotListsTwelveSlots) {
    fill_slots();
    host_frame = 77;
    // A null argument string is accepted for a command that takes no arguments.
    EXPECT_EQ(debug_format_command("entity_snapshot", 9, nullptr), 1);
    ASSERT_EQ(sent.size(), 1u);
    std::string expected = "{\"frame\":77,\"id\":9,\"mode\":6,\"slots\":[";
    for (int s = 0; s < 12; ++s) {
        if (s) expected += ",";
        // The snapshot gives every field in decimal, unlike entity_slot's hex strings for type,
        // state and uninit.
        expected += canonical({{"i", std::to_string(s)},
                               {"type", std::to_string(0x10 + s)},
                               {"x", std::to_string(0x20 + s)},
                               {"y", std::to_string(0x30 + s)},
                               {"dir", std::to_string(0x40 + s)},
                               {"state", std::to_string(0x50 + s)},
                               {"timer", std::to_string(0x60 + s)},
                               {"meta", std::to_string(0x70 + s)},
                               {"uninit", std::to_string(0x80 + s)}});
    }
    expected += "],\"sub\":2}";
    EXPECT_EQ(canonical_json(sent[0]), expected);
}

TEST_F(DebugTools, EntitySnapshotWithTheWidestValuesIsNotCut) {
    std::memset(work_ram, 0xFF, sizeof work_ram);
    host_frame = 18446744073709551615ull;
    // The widest values are all RAM bytes at 0xFF (255 everywhere), the largest frame and
    // INT32_MIN as the id. The reply must still fit under 2047 bytes, end with the closing "]}\n"
    // and parse.
    debug_format_command("entity_snapshot", -2147483647 - 1, "");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_LT(sent[0].size(), 2047u);
    EXPECT_EQ(sent[0].substr(sent[0].size() - 3), "]}\n");
    EXPECT_NE(canonical_json(sent[0]), "INVALID");
}

TEST_F(DebugTools, EntitySlotArgumentChoosesTheSlot) {
    fill_slots();
    struct Case {
        const char* arguments;
        int slot;
    };
    // Any slot argument that is missing, outside 0..11, overflowing, quoted, malformed or under
    // another key falls back to slot 1, whose type is 0x11.
    const Case cases[] = {
        {"{\"slot\":11}", 11},
        {"{\"slot\":0}", 0},
        {"{\"slot\": 4}", 4},
        {"{\"slot\":12}", 1},
        {"{\"slot\":-1}", 1},
        {"{\"slot\":99999999999999999999999}", 1},
        {"{\"slot\":\"3\"}", 1},
        {"{\"slot\":}", 1},
        {"{\"slots\":3}", 1},
        {"{}", 1},
        {"", 1},
        {nullptr, 1},
        {"{\"x\":{\"slot\":7},\"slot\":2}", 7},  // the first occurrence counts
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments ? c.arguments : "(none)");
        sent.clear();
        ASSERT_EQ(debug_format_command("entity_slot", 1, c.arguments), 1);
        ASSERT_EQ(sent.size(), 1u);
        char expected[64];
        // For slot 7 this builds "slot":7,"type":"0x17". Finding it in the raw reply checks both
        // the chosen slot and that type follows slot directly.
        std::snprintf(expected, sizeof expected, "\"slot\":%d,\"type\":\"0x%02X\"", c.slot,
                      0x10 + c.slot);
        EXPECT_NE(sent[0].find(expected), std::string::npos) << sent[0];
    }
}

TEST_F(DebugTools, UnknownCommandsSendNothing) {
    // Command names must match exactly, with case and trailing space counting. A null command also
    // returns 0 and sends nothing.
    const char* commands[] = {"", "echo", "ECHO_CMD", "echo_cmd ", "entity_slots", nullptr};
    for (const char* command : commands) {
        EXPECT_EQ(debug_format_command(command, 1, "{\"slot\":2}"), 0);
    }
    EXPECT_TRUE(sent.empty());
}

// ---- State probe --------------------------------------------------------------------------------

TEST_F(DebugTools, StateProbeFillsSixteenBytesInOrder) {
    // The record's order: game mode, room, X and Y of slot 0, then slot 1's type (0x0350 =
    // TYPE+1), meta, timer, uninit, X, Y, state and dir, followed by four single bytes.
    const uint16_t addresses[16] = {0x0012, 0x00EB, 0x0070, 0x0084, 0x0350, 0x0406,
                                    0x0029, 0x0493, 0x0071, 0x0085, 0x00AD, 0x0099,
                                    0x0026, 0x0011, 0x000F, 0x0340};
    for (int i = 0; i < 16; ++i) work_ram[addresses[i]] = uint8_t(0xA0 + i);
    DebugStateRecord record;
    // 0x5A lies outside 0xA0..0xAF, so any record byte the probe leaves unwritten fails the check.
    std::memset(&record, 0x5A, sizeof record);
    debug_state_probe(&record);
    uint8_t bytes[16];
    std::memcpy(bytes, &record, sizeof bytes);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(bytes[i], 0xA0 + i) << "byte " << i;
}

// ---- Verify snapshots ---------------------------------------------------------------------------

void fill_machine(uint8_t seed) {
    // The first five CpuState fields take seed..seed+4. The restore test expects cpu.s == 6 for
    // seed 3, so s is the fourth field.
    cpu = CpuState{uint8_t(seed), uint8_t(seed + 1), uint8_t(seed + 2), uint8_t(seed + 3),
                   uint8_t(seed + 4), 1, 0, 1, 0, 1, 0};
    // A different step per region makes the regions, and the two seeds, differ at almost every
    // byte.
    for (size_t i = 0; i < sizeof work_ram; ++i) work_ram[i] = uint8_t(seed + i * 3);
    for (size_t i = 0; i < sizeof cart_ram; ++i) cart_ram[i] = uint8_t(seed + i * 5);
    for (size_t i = 0; i < sizeof chr_memory; ++i) chr_memory[i] = uint8_t(seed + i * 7);
    for (size_t i = 0; i < sizeof oam; ++i) oam[i] = uint8_t(seed + i * 11);
    for (size_t i = 0; i < sizeof palette_ram; ++i) palette_ram[i] = uint8_t(seed + i * 13);
    for (size_t i = 0; i < sizeof nametable_ram; ++i) nametable_ram[i] = uint8_t(seed + i * 17);
    ppu.ctrl = uint8_t(seed + 20);
    ppu.mask = uint8_t(seed + 21);
    ppu.status = uint8_t(seed + 22);
    ppu.scroll_x = uint8_t(seed + 23);
    ppu.scroll_y = uint8_t(seed + 24);
    // For seed 3 this gives bank 3 and frame 3000000, the values checked after the restore.
    prg_bank = seed % 8;
    host_frame = 1000000ull * seed;
}

TEST_F(DebugTools, VerifyRestoreBringsBackEverySnapshottedField) {
    fill_machine(3);
    VerifySnapshot* first = new VerifySnapshot;
    verify_snapshot(first);
    fill_machine(100);
    // vram_addr is written after the overwrite with seed 100 and must survive the restore
    // unchanged.
    ppu.vram_addr = 0x2345;  // not part of a snapshot: the restore leaves it
    verify_restore(first);

    VerifySnapshot* now = new VerifySnapshot;
    verify_snapshot(now);
    // A fresh snapshot is compared with the first to check the bulk memories. The scalars are then
    // checked against seed 3 directly, for example ppu.ctrl 3 + 20 = 23.
    EXPECT_EQ(std::memcmp(&now->cpu, &first->cpu, sizeof(CpuState)), 0);
    EXPECT_EQ(std::memcmp(now->work_ram, first->work_ram, sizeof now->work_ram), 0);
    EXPECT_EQ(std::memcmp(now->cart_ram, first->cart_ram, sizeof now->cart_ram), 0);
    EXPECT_EQ(std::memcmp(now->chr_memory, first->chr_memory, sizeof now->chr_memory), 0);
    EXPECT_EQ(std::memcmp(now->oam, first->oam, sizeof now->oam), 0);
    EXPECT_EQ(std::memcmp(now->palette_ram, first->palette_ram, sizeof now->palette_ram), 0);
    EXPECT_EQ(std::memcmp(now->nametable_ram, first->nametable_ram, sizeof now->nametable_ram), 0);
    EXPECT_EQ(cpu.a, 3);
    EXPECT_EQ(cpu.s, 6);
    EXPECT_EQ(ppu.ctrl, 23);
    EXPECT_EQ(ppu.mask, 24);
    EXPECT_EQ(ppu.status, 25);
    EXPECT_EQ(ppu.scroll_x, 26);
    EXPECT_EQ(ppu.scroll_y, 27);
    EXPECT_EQ(prg_bank, 3);
    EXPECT_EQ(host_frame, 3000000u);
    EXPECT_EQ(ppu.vram_addr, 0x2345);
    delete first;
    delete now;
}

TEST_F(DebugTools, VerifyDiffReportsRegionsInOrderAndIgnoresTheRest) {
    fill_machine(9);
    VerifySnapshot* a = new VerifySnapshot;
    VerifySnapshot* b = new VerifySnapshot;
    verify_snapshot(a);
    // A snapshot compared with itself gives 0 differences, and a null output array with capacity 0
    // is accepted.
    EXPECT_EQ(verify_diff(a, a, nullptr, 0), 0);

    // Changed in another order than the regions are compared in.
    nametable_ram[0xFFF] ^= 0x01;
    palette_ram[0x1F] ^= 0x02;
    oam[255] ^= 0x04;
    cart_ram[0] ^= 0x08;
    work_ram[0x7FF] ^= 0x10;
    // Not compared.
    chr_memory[0x100] ^= 0xFF;
    cpu.a ^= 0xFF;
    ppu.ctrl ^= 0xFF;
    prg_bank += 1;
    host_frame += 1;
    verify_snapshot(b);

    VerifyDifference found[8] = {};
    ASSERT_EQ(verify_diff(a, b, found, 8), 5);
    struct Expected {
        uint16_t address;
        uint8_t first;
        const char* region;
    };
    // Offsets are reported as addresses: work RAM as is, cart RAM from $6000, OAM as is, palette
    // from $3F00 and nametables from $2000. The report follows this region order, not the order
    // the bytes were changed in.
    const Expected expected[] = {
        {0x07FF, a->work_ram[0x7FF], "ram"}, {0x6000, a->cart_ram[0], "sram"},
        {0x00FF, a->oam[255], "oam"},        {0x3F1F, a->palette_ram[0x1F], "pal"},
        {0x2FFF, a->nametable_ram[0xFFF], "nt"},
    };
    // Each flip matches the bit XORed into that region above, so second must equal first XOR flip.
    const uint8_t flips[] = {0x10, 0x08, 0x04, 0x02, 0x01};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(expected[i].region);
        EXPECT_EQ(found[i].address, expected[i].address);
        EXPECT_EQ(found[i].first, expected[i].first);
        EXPECT_EQ(found[i].second, expected[i].first ^ flips[i]);
        EXPECT_STREQ(found[i].region, expected[i].region);
    }
    delete a;
    delete b;
}

TEST_F(DebugTools, VerifyDiffCountsBeyondItsCapacity) {
    VerifySnapshot* a = new VerifySnapshot;
    VerifySnapshot* b = new VerifySnapshot;
    verify_snapshot(a);
    for (int i = 0; i < 10; ++i) work_ram[0x100 + i] = 0xEE;
    verify_snapshot(b);

    VerifyDifference found[5];
    // Sentinel entries show which elements of found the diff writes.
    for (VerifyDifference& d : found) d = VerifyDifference{0xBEEF, 1, 2, "untouched"};
    // The return value counts all 10 differences, but only capacity entries are filled: found[2]
    // is the third byte, $0102, and found[3] keeps its sentinel.
    EXPECT_EQ(verify_diff(a, b, found, 3), 10);
    EXPECT_EQ(found[2].address, 0x0102);
    EXPECT_STREQ(found[3].region, "untouched");
    EXPECT_EQ(verify_diff(a, b, nullptr, 100), 10);
    EXPECT_EQ(verify_diff(a, b, found, 0), 10);
    // With capacity 0 nothing is written, so found[0] still holds the "ram" entry from the first
    // call.
    EXPECT_STREQ(found[0].region, "ram");
    delete a;
    delete b;
}

TEST_F(DebugTools, VerifyFallbackClearsTheModeWithItsMessage) {
    struct Case {
        int32_t mode;
        const char* message;
    };
    // Mode 0 prints nothing. Modes 1 and 2 print the same fallback line, and every case ends with
    // verify_mode at 0.
    const Case cases[] = {
        {0, ""},
        {1, "[verify] Reference emulator not compiled in, falling back to native\n"},
        {2, "[verify] Reference emulator not compiled in, falling back to native\n"},
    };
    for (const Case& c : cases) {
        verify_mode = c.mode;
        testing::internal::CaptureStderr();
        verify_fallback();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(verify_mode, 0);
    }
}

}  // namespace

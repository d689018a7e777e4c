/*
 * Reads the game's object-slot arrays and mode bytes out of work RAM to print a slot dump, answer
 * the JSON debug commands and fill the 16-byte state probe, and copies, restores and compares
 * machine state for the verify mode. Command replies are built as text and leave only through
 * debug_server_send_text or debug_server_send_format, which drop them unless
 * debug_server_send_observer is set. Snapshots copy the shared globals (cpu, the RAM arrays, some
 * PPU fields, prg_bank, host_frame) by value, so a restore puts exactly those back. verify_diff
 * then compares only the memory regions it names.
 */
#include "debug_tools.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cycles.h"
#include "host_frame.h"
#include "mapper.h"
#include "ppu.h"

void (*debug_server_send_observer)(const char* text);

// ---- The game's RAM -----------------------------------------------------------------------------

// Per-slot object arrays, each indexed by the slot number (slot 0 is the hero).
enum : uint16_t {
    // Each base plus a slot of 0-11 addresses one byte; for example SLOT_X + 1 is $0071, slot 1's
    // x.
    SLOT_TYPE = 0x034F,
    SLOT_X = 0x0070,
    SLOT_Y = 0x0084,
    SLOT_DIR = 0x0098,
    SLOT_STATE = 0x00AC,
    SLOT_TIMER = 0x0028,
    SLOT_META = 0x0405,
    SLOT_UNINIT = 0x0492,
};
// Bounds every slot loop here and the range that requested_slot accepts.
constexpr int32_t SLOT_COUNT = 12;

// No bounds check: callers keep slot within 0 to SLOT_COUNT - 1. The byte comes back as an int, so
// it passes straight to %d or %02X.
static int32_t slot_byte(uint16_t array, int32_t slot) { return work_ram[array + slot]; }

// ---- Object slots -------------------------------------------------------------------------------

void entity_slot_dump(uint64_t frame, const char* tag) {
    // A null tag prints as an empty tag.
    std::printf("[%s] frame=%llu entity slots:\n", tag ? tag : "", (unsigned long long)frame);
    for (int32_t s = 0; s < SLOT_COUNT; ++s) {
        // A slot counts as empty only when both type and meta are zero; a slot with only position
        // bytes set is not printed.
        if (slot_byte(SLOT_TYPE, s) == 0 && slot_byte(SLOT_META, s) == 0) continue;
        std::printf("  slot%d type=$%02X x=$%02X y=$%02X st=$%02X meta=$%02X uninit=$%02X\n", s,
                    slot_byte(SLOT_TYPE, s), slot_byte(SLOT_X, s), slot_byte(SLOT_Y, s),
                    slot_byte(SLOT_STATE, s), slot_byte(SLOT_META, s), slot_byte(SLOT_UNINIT, s));
    }
    std::printf("  GameMode=$%02X Sub=$%02X\n", work_ram[RAM_GAME_MODE], work_ram[RAM_SUB]);
}

// ---- Debug-server hooks -------------------------------------------------------------------------

// The server is a stub: nothing listens and nothing is transmitted. The send hooks hand their
// text to the observer when a test has set one.
void debug_server_start(int32_t) {}
void debug_server_poll() {}
void debug_server_service() {}
int32_t debug_server_pad_override() { return -1; }
void debug_server_frame_end() {}
void ram_watch_hook(const uint32_t*) {}

void debug_server_send_text(const char* text) {
    if (debug_server_send_observer && text) debug_server_send_observer(text);
}

void debug_server_send_format(const char* format, ...) {
    // Returns before formatting when no observer is set, so nothing is built that nobody would
    // receive.
    if (!debug_server_send_observer || !format) return;
    // vsnprintf cuts longer replies at 1023 characters and keeps the text terminated.
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    debug_server_send_observer(text);
}

int32_t debug_reserved_query_0() { return 0; }
int32_t debug_reserved_query_1() { return 0; }
void debug_reserved_notify_0() {}
void debug_reserved_notify_1() {}

// ---- Debug commands -----------------------------------------------------------------------------

constexpr size_t SNAPSHOT_REPLY_SIZE = 2048;

// Appends to a reply of fixed size; output beyond the buffer is cut, and the text stays
// terminated.
static void append_reply(char* reply, size_t* used, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
static void append_reply(char* reply, size_t* used, const char* format, ...) {
    // Once used reaches 2047, the index of the last byte, the buffer is full and later appends do
    // nothing.
    if (*used >= SNAPSHOT_REPLY_SIZE - 1) return;
    va_list arguments;
    va_start(arguments, format);
    // vsnprintf returns the length of the whole text, not what fit. With used = 2040 and a
    // 20-character text, it writes 7 characters and the terminator and returns 20. The min below
    // then holds used at 2047.
    int written = std::vsnprintf(reply + *used, SNAPSHOT_REPLY_SIZE - *used, format, arguments);
    va_end(arguments);
    // A negative result is an encoding error; used stays where it was.
    if (written < 0) return;
    *used = std::min(*used + size_t(written), SNAPSHOT_REPLY_SIZE - 1);
}

static void reply_entity_snapshot(int32_t id) {
    char reply[SNAPSHOT_REPLY_SIZE];
    size_t used = 0;
    // Keeps the reply a valid empty string even if the first append writes nothing.
    reply[0] = '\0';
    append_reply(reply, &used, "{\"id\":%d,\"frame\":%llu,\"mode\":%d,\"sub\":%d,\"slots\":[", id,
                 (unsigned long long)host_frame, work_ram[RAM_GAME_MODE], work_ram[RAM_SUB]);
    // Unlike the dump, all twelve slots are listed, empty ones included; the "," prefix separates
    // every entry after the first.
    for (int32_t s = 0; s < SLOT_COUNT; ++s) {
        append_reply(reply, &used,
                     "%s{\"i\":%d,\"type\":%d,\"x\":%d,\"y\":%d,\"dir\":%d,\"state\":%d,\"meta\":%d,"
                     "\"timer\":%d,\"uninit\":%d}",
                     s ? "," : "", s, slot_byte(SLOT_TYPE, s), slot_byte(SLOT_X, s),
                     slot_byte(SLOT_Y, s), slot_byte(SLOT_DIR, s), slot_byte(SLOT_STATE, s),
                     slot_byte(SLOT_META, s), slot_byte(SLOT_TIMER, s), slot_byte(SLOT_UNINIT, s));
    }
    append_reply(reply, &used, "]}\n");
    debug_server_send_text(reply);
}

// The decimal number after the first "slot": in the arguments; slot 1 when it is missing, is
// not a number or lies outside 0-11.
static int32_t requested_slot(const char* arguments) {
    static const char key[] = "\"slot\":";
    const char* found = arguments ? std::strstr(arguments, key) : nullptr;
    if (!found) return 1;
    // sizeof key counts the terminator, so this points just past the colon.
    const char* digits = found + sizeof key - 1;
    char* end = nullptr;
    // Cleared so that an ERANGE seen below can only come from this strtol.
    errno = 0;
    // strtol skips leading spaces, so "\"slot\": 7" gives 7. "\"slot\":\"3\"" leaves end at
    // digits, and 12 or -1 fail the range test; each of those falls back to slot 1.
    long value = std::strtol(digits, &end, 10);
    if (end == digits || errno == ERANGE || value < 0 || value >= SLOT_COUNT) return 1;
    return int32_t(value);
}

static void reply_entity_slot(int32_t id, const char* arguments) {
    int32_t s = requested_slot(arguments);
    // type, state and uninit are sent as quoted hex strings such as "0x1F"; the other numbers are
    // plain decimals.
    debug_server_send_format(
        "{\"id\":%d,\"frame\":%llu,\"slot\":%d,\"type\":\"0x%02X\",\"x\":%d,\"y\":%d,\"dir\":%d,"
        "\"state\":\"0x%02X\",\"meta\":%d,\"timer\":%d,\"uninit\":\"0x%02X\",\"stun_cycle\":%d,"
        "\"paused\":%d,\"menu_state\":%d,\"mode\":%d,\"sub\":%d}\n",
        id, (unsigned long long)host_frame, s, slot_byte(SLOT_TYPE, s), slot_byte(SLOT_X, s),
        slot_byte(SLOT_Y, s), slot_byte(SLOT_DIR, s), slot_byte(SLOT_STATE, s),
        slot_byte(SLOT_META, s), slot_byte(SLOT_TIMER, s), slot_byte(SLOT_UNINIT, s),
        work_ram[RAM_STUN_CYCLE], work_ram[RAM_PAUSED], work_ram[RAM_MENU_STATE],
        work_ram[RAM_GAME_MODE], work_ram[RAM_SUB]);
}

int32_t debug_format_command(const char* command, int32_t id, const char* arguments) {
    // A null command counts as unknown.
    if (!command) return 0;
    if (std::strcmp(command, "echo_cmd") == 0) {
        // The command is compared exactly, so the echoed text needs no escaping.
        debug_server_send_format("{\"id\":%d,\"echo\":\"%s\"}\n", id, command);
        return 1;
    }
    // The hero's position is read from slot 0's x and y arrays.
    if (std::strcmp(command, "orwen_state") == 0) {
        debug_server_send_format(
            "{\"id\":%d,\"game_mode\":%d,\"room\":%d,\"varo_x\":%d,\"varo_y\":%d,\"hp\":%d,"
            "\"sword\":%d,\"sub_mode\":%d}\n",
            id, work_ram[RAM_GAME_MODE], work_ram[RAM_ROOM], slot_byte(SLOT_X, 0),
            slot_byte(SLOT_Y, 0), work_ram[RAM_HP], work_ram[RAM_SWORD], work_ram[RAM_SUB_MODE]);
        return 1;
    }
    if (std::strcmp(command, "entity_snapshot") == 0) {
        reply_entity_snapshot(id);
        return 1;
    }
    if (std::strcmp(command, "entity_slot") == 0) {
        reply_entity_slot(id, arguments);
        return 1;
    }
    return 0;
}

// ---- State probe ----------------------------------------------------------------------------------

void debug_state_probe(DebugStateRecord* record) {
    // A null record is left alone and nothing is read.
    if (!record) return;
    record->game_mode = work_ram[RAM_GAME_MODE];
    record->room = work_ram[RAM_ROOM];
    // Slot 0 is the base address itself; the slot1_ fields below add 1 to each base.
    record->hero_x = work_ram[SLOT_X];
    record->hero_y = work_ram[SLOT_Y];
    record->slot1_type = work_ram[SLOT_TYPE + 1];
    record->slot1_meta = work_ram[SLOT_META + 1];
    record->slot1_timer = work_ram[SLOT_TIMER + 1];
    record->slot1_uninit = work_ram[SLOT_UNINIT + 1];
    record->slot1_x = work_ram[SLOT_X + 1];
    record->slot1_y = work_ram[SLOT_Y + 1];
    record->slot1_state = work_ram[SLOT_STATE + 1];
    record->slot1_dir = work_ram[SLOT_DIR + 1];
    record->stun_cycle = work_ram[RAM_STUN_CYCLE];
    record->sub = work_ram[RAM_SUB];
    record->step_dir = work_ram[RAM_STEP_DIR];
    record->current_slot = work_ram[RAM_CURRENT_SLOT];
}

int32_t debug_pass_through(int32_t, int32_t, int32_t third) { return third; }

// ---- Verify mode ------------------------------------------------------------------------------------

void verify_snapshot(VerifySnapshot* snapshot) {
    if (!snapshot) return;
    // The whole CPU state is copied as one struct assignment.
    snapshot->cpu = cpu;
    std::memcpy(snapshot->work_ram, work_ram, sizeof work_ram);
    std::memcpy(snapshot->cart_ram, cart_ram, sizeof cart_ram);
    // Pattern memory is saved and restored here but never compared by verify_diff.
    std::memcpy(snapshot->chr_memory, chr_memory, sizeof chr_memory);
    std::memcpy(snapshot->oam, oam, sizeof oam);
    std::memcpy(snapshot->palette_ram, palette_ram, sizeof palette_ram);
    std::memcpy(snapshot->nametable_ram, nametable_ram, sizeof nametable_ram);
    snapshot->ppu_ctrl = ppu.ctrl;
    snapshot->ppu_mask = ppu.mask;
    snapshot->ppu_status = ppu.status;
    snapshot->ppu_scroll_x = ppu.scroll_x;
    snapshot->ppu_scroll_y = ppu.scroll_y;
    snapshot->prg_bank = prg_bank;
    snapshot->host_frame = host_frame;
}

void verify_restore(const VerifySnapshot* snapshot) {
    if (!snapshot) return;
    // Only the fields that the snapshot holds are written back; other PPU fields, such as the
    // split scroll values and poll_count, keep their current values.
    cpu = snapshot->cpu;
    std::memcpy(work_ram, snapshot->work_ram, sizeof work_ram);
    std::memcpy(cart_ram, snapshot->cart_ram, sizeof cart_ram);
    std::memcpy(chr_memory, snapshot->chr_memory, sizeof chr_memory);
    std::memcpy(oam, snapshot->oam, sizeof oam);
    std::memcpy(palette_ram, snapshot->palette_ram, sizeof palette_ram);
    std::memcpy(nametable_ram, snapshot->nametable_ram, sizeof nametable_ram);
    ppu.ctrl = snapshot->ppu_ctrl;
    ppu.mask = snapshot->ppu_mask;
    ppu.status = snapshot->ppu_status;
    ppu.scroll_x = snapshot->ppu_scroll_x;
    ppu.scroll_y = snapshot->ppu_scroll_y;
    prg_bank = snapshot->prg_bank;
    host_frame = snapshot->host_frame;
}

static void diff_region(const uint8_t* first, const uint8_t* second, int32_t size, uint16_t base,
                        const char* region, VerifyDifference* differences, int32_t capacity,
                        int32_t* count) {
    // Walks both buffers byte by byte; each mismatch is counted once.
    for (int32_t i = 0; i < size; ++i) {
        if (first[i] == second[i]) continue;
        // Differences are stored only while there is room, but counting goes on. A count above
        // capacity therefore shows that the list was cut. A null array or a capacity of 0 gives
        // the count alone.
        if (differences && *count < capacity) {
            // The address is base + i: nametable byte 4095 maps to $2FFF and cartridge RAM byte
            // 8191 to $7FFF. OAM uses base 0, so its addresses overlap work RAM's, and only region
            // tells them apart.
            differences[*count] = VerifyDifference{uint16_t(base + i), first[i], second[i], region};
        }
        *count += 1;
    }
}

int32_t verify_diff(const VerifySnapshot* first, const VerifySnapshot* second,
                    VerifyDifference* differences, int32_t capacity) {
    // A missing snapshot reports 0, the same as no differences.
    if (!first || !second) return 0;
    int32_t count = 0;
    diff_region(first->work_ram, second->work_ram, 2048, 0x0000, "ram", differences, capacity,
                &count);
    diff_region(first->cart_ram, second->cart_ram, 8192, 0x6000, "sram", differences, capacity,
                &count);
    diff_region(first->oam, second->oam, 256, 0x0000, "oam", differences, capacity, &count);
    diff_region(first->palette_ram, second->palette_ram, 32, 0x3F00, "pal", differences, capacity,
                &count);
    diff_region(first->nametable_ram, second->nametable_ram, 4096, 0x2000, "nt", differences,
                capacity, &count);
    return count;
}

void verify_fallback() {
    // Because the mode is cleared below, a second call prints nothing.
    if (verify_mode == 0) return;
    std::fprintf(stderr, "[verify] Reference emulator not compiled in, falling back to native\n");
    verify_mode = 0;
}

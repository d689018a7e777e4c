// The developer toolkit around the game: a dump of the object slots, the replies of the JSON
// debug-command protocol with the hooks of its transport, a game-state probe, and the snapshot,
// restore and compare operations of the dual-execution verify mode.
//
// Only the slot dump runs in an ordinary run. The debug server behind "--tcp-port" is an empty
// stub: it opens no socket, so its hooks send and receive nothing, and the verify options fall
// back to the translated code at once.
#pragma once

#include <cstdint>

#include "machine.h"

// ---- The game's RAM ---------------------------------------------------------------------------

// Work RAM bytes of the game that the developer tools and the frame diagnostics read.
enum : uint16_t {
    RAM_STEP_DIR = 0x000F,
    RAM_SUB = 0x0011,
    RAM_GAME_MODE = 0x0012,
    RAM_SUB_MODE = 0x0013,
    RAM_STUN_CYCLE = 0x0026,
    RAM_PAUSED = 0x00E0,
    RAM_MENU_STATE = 0x00E1,
    RAM_ROOM = 0x00EB,
    RAM_SPRITE_PAGE = 0x0200,  // the game's copy of the sprite table
    RAM_CURRENT_SLOT = 0x0340,
    RAM_051E = 0x051E,  // two bytes of the room code
    RAM_051F = 0x051F,
    RAM_SWORD = 0x0657,
    RAM_HP = 0x066F,
};

// ---- Object slots -----------------------------------------------------------------------------

// Prints the occupied object slots (type or meta non-zero) of slots 0-11, then the game mode
// and its step, to stdout.
void entity_slot_dump(uint64_t frame, const char* tag);

// ---- Debug-server hooks -----------------------------------------------------------------------

// The server opens nothing: these hooks do nothing, and the pad override never overrides.
void debug_server_start(int32_t port);
void debug_server_poll();
void debug_server_service();
int32_t debug_server_pad_override();  // always -1; 0 or more would replace pad1
void debug_server_frame_end();
void debug_server_send_text(const char* text);
void debug_server_send_format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Draws nothing into the "RAM Watch" window; gets the rendered frame.
void ram_watch_hook(const uint32_t* frame_buffer);

// Tests observe what the send hooks would transmit through this; the system leaves it null.
extern void (*debug_server_send_observer)(const char* text);

// Hooks reserved for the server that nothing calls: two answer 0, two do nothing.
int32_t debug_reserved_query_0();
int32_t debug_reserved_query_1();
void debug_reserved_notify_0();
void debug_reserved_notify_1();

// ---- Debug commands and the state probe ---------------------------------------------------------

// Answers one command of the protocol ("echo_cmd", "orwen_state", "entity_snapshot",
// "entity_slot") through the send hooks. Returns 1 when the command is known, 0 otherwise
// (then nothing is sent).
int32_t debug_format_command(const char* command, int32_t id, const char* arguments);

// The 16 bytes that debug_state_probe fills, in this order.
struct DebugStateRecord {
    uint8_t game_mode;     // $0012
    uint8_t room;          // $00EB
    uint8_t hero_x;        // x[0] $0070
    uint8_t hero_y;        // y[0] $0084
    uint8_t slot1_type;    // type[1] $0350
    uint8_t slot1_meta;    // meta[1] $0406
    uint8_t slot1_timer;   // timer[1] $0029
    uint8_t slot1_uninit;  // uninit[1] $0493
    uint8_t slot1_x;       // x[1] $0071
    uint8_t slot1_y;       // y[1] $0085
    uint8_t slot1_state;   // state[1] $00AD
    uint8_t slot1_dir;     // dir[1] $0099
    uint8_t stun_cycle;    // $0026
    uint8_t sub;           // $0011
    uint8_t step_dir;      // $000F
    uint8_t current_slot;  // $0340
};
static_assert(sizeof(DebugStateRecord) == 16);

void debug_state_probe(DebugStateRecord* record);
int32_t debug_pass_through(int32_t first, int32_t second, int32_t third);  // returns third

// ---- Verify mode --------------------------------------------------------------------------------

struct VerifySnapshot {
    CpuState cpu;
    uint8_t work_ram[2048];
    uint8_t cart_ram[8192];
    uint8_t chr_memory[8192];
    uint8_t oam[256];
    uint8_t palette_ram[32];
    uint8_t nametable_ram[4096];
    uint8_t ppu_ctrl, ppu_mask, ppu_status, ppu_scroll_x, ppu_scroll_y;
    int32_t prg_bank;
    uint64_t host_frame;
};

struct VerifyDifference {
    uint16_t address;    // the CPU or PPU address of the byte
    uint8_t first;       // its value in the first snapshot
    uint8_t second;      // its value in the second snapshot
    const char* region;  // "ram", "sram", "oam", "pal" or "nt"
};

void verify_snapshot(VerifySnapshot* snapshot);
void verify_restore(const VerifySnapshot* snapshot);
// Counts the bytes of work RAM, cartridge RAM, OAM, palette and nametables that differ, in that
// order, storing the first `capacity` of them in differences when it is not null. The CPU
// bytes, pattern memory, PPU registers, PRG bank and frame number are not compared.
int32_t verify_diff(const VerifySnapshot* first, const VerifySnapshot* second,
                    VerifyDifference* differences, int32_t capacity);

// With a verify option given: says that there is no second implementation to compare with and
// clears verify_mode.
void verify_fallback();

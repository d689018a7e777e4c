/*
 * Smoke mode runs the game without a player for a set number of frames, keeps a CRC-32 of the
 * frame buffer every smoke_interval frames, and then writes a JSON report of the frames run, the
 * dispatch misses and those hashes, either to a replacement file or to standard output, before
 * ending the process. The rest of the file holds per-frame diagnostics: a VBlank callback counter,
 * mode-change and entity prints that can also let the debug server set player 1's pad, and an OAM
 * debug window redrawn every sixth host frame.
 */
#include "smoke.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bus.h"
#include "crc32.h"
#include "debug_tools.h"
#include "dispatch.h"
#include "host_frame.h"
#include "machine.h"
#include "ppu.h"
#include "render.h"

int32_t smoke_frames;
int32_t smoke_interval = 100;
const char* smoke_output;
ReplacementFile smoke_output_file;
uint32_t smoke_hashes[SMOKE_HASH_CAPACITY];
int32_t smoke_hash_frames[SMOKE_HASH_CAPACITY];
int32_t smoke_hash_count;
uint64_t smoke_frames_run;

int32_t debug_windows;
int32_t debug_ini_found;
uint64_t vblank_callback_count;
FrameDebugState frame_debug = {0xFF, 0xFF, 0};

SDL_Window* oam_debug_window;
SDL_Renderer* oam_debug_renderer;
SDL_Texture* oam_debug_texture;
SDL_Window* ram_watch_window;
SDL_Renderer* ram_watch_renderer;

// ---- Smoke mode -----------------------------------------------------------------------------

int32_t smoke_open_output() {
    // With no output path the report goes to standard output, and an already open file is kept, so
    // only the first call opens anything.
    if (!smoke_output || smoke_output_file.file) return 1;
    FileWriteStatus status = replacement_open(smoke_output_file, smoke_output, SMOKE_REPORT_FILE);
    if (!status.ok()) {
        std::fprintf(stderr, "[Smoke] Cannot open %s for the report: %s\n", smoke_output,
                     status.reason().c_str());
        return 0;
    }
    return 1;
}

// The JSON is written by hand, so the commas come from the index: ", " goes before each miss but
// the first, and "," after each hash but the last (with two hashes, only the first line ends in a
// comma).
static void write_smoke_report(FILE* out) {
    std::fprintf(out, "{\n");
    std::fprintf(out, "  \"frames_run\": %llu,\n", (unsigned long long)smoke_frames_run);
    std::fprintf(out, "  \"dispatch_miss_count\": %u,\n", unsigned(dispatch_miss_count));
    std::fprintf(out, "  \"dispatch_miss_unique\": %d,\n", miss_unique_count);
    std::fprintf(out, "  \"dispatch_misses\": [");
    for (int i = 0; i < miss_unique_count; ++i)
        std::fprintf(out, "%s\"$%04X\"", i == 0 ? "" : ", ", miss_unique_addrs[i]);
    std::fprintf(out, "],\n");
    std::fprintf(out, "  \"frame_hashes\": {\n");
    for (int i = 0; i < smoke_hash_count; ++i)
        std::fprintf(out, "    \"%d\": \"%08x\"%s\n", smoke_hash_frames[i], smoke_hashes[i],
                     i + 1 < smoke_hash_count ? "," : "");
    std::fprintf(out, "  }\n");
    std::fprintf(out, "}\n");
}

void smoke_step(const uint32_t* frame_buffer) {
    uint64_t f = host_frame;
    // The runner accepts only positive intervals; an interval below 1 hashes every frame
    // rather than dividing by zero.
    uint64_t interval = smoke_interval > 0 ? uint64_t(smoke_interval) : 1;
    // With interval 100, frames 0, 100, 200 and so on are hashed; once SMOKE_HASH_CAPACITY hashes
    // are kept, later frames go unhashed but the run goes on.
    if (f % interval == 0 && smoke_hash_count < SMOKE_HASH_CAPACITY) {
        smoke_hashes[smoke_hash_count] =
            crc32(reinterpret_cast<const uint8_t*>(frame_buffer), 256 * 240 * sizeof(uint32_t));
        // The report's key is the host frame cut to 32 bits.
        smoke_hash_frames[smoke_hash_count] = int32_t(uint32_t(f));
        ++smoke_hash_count;
    }
    host_frame = f + 1;
    // The run counts its own frames: a loaded state may start host_frame anywhere.
    smoke_frames_run += 1;
    // With smoke_frames 3, the third call reaches the report; a value of 0 or below makes the
    // threshold 0, so the first call reports.
    if (smoke_frames_run < uint64_t(smoke_frames > 0 ? smoke_frames : 0)) return;

    // A report file that cannot be opened ends the run with status 1 before anything is written.
    if (!smoke_open_output()) std::exit(1);
    if (smoke_output_file.file) {
        write_smoke_report(smoke_output_file.file);
        FileWriteStatus status = replacement_commit(smoke_output_file);
        if (!status.ok()) {
            std::fprintf(stderr, "[Smoke] Failed to write the report to %s (%s)\n", smoke_output,
                         status.reason().c_str());
            std::exit(1);
        }
    } else {
        // A report that does not reach standard output (a full disk, a closed pipe) is a
        // failure too: a comparison of builds would otherwise read nothing as a success.
        std::clearerr(stdout);  // only the report's own writes count here
        // errno is cleared so that a value found after the writes comes from them; EIO is named
        // when none was set.
        errno = 0;
        write_smoke_report(stdout);
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            std::fprintf(stderr, "[Smoke] Failed to write the report to standard output (%s)\n",
                         std::strerror(errno ? errno : EIO));
            std::exit(1);
        }
    }
    // The report is written, so the run ends with status 0.
    end_process(0);
}

// ---- Frame diagnostics ----------------------------------------------------------------------

constexpr uint8_t MODE_0B = 0x0B;

void vblank_callback_step() {
    vblank_callback_count += 1;
    // The first 100 callbacks are printed, then only every 60th.
    if (debug_windows && (vblank_callback_count <= 100 || vblank_callback_count % 60 == 0)) {
        std::printf("[VBlank] callback #%llu frame=%llu\n", (unsigned long long)vblank_callback_count,
                    (unsigned long long)host_frame);
    }
}

void frame_debug_prints(uint64_t frame) {
    if (debug_ini_found) {
        debug_server_poll();
        debug_server_service();
        // A negative value leaves the pad byte as the host set it.
        int32_t override = debug_server_pad_override();
        if (override >= 0) controller_ports.pad1 = uint8_t(override);
    }
    uint8_t mode = work_ram[RAM_GAME_MODE];
    uint8_t sub = work_ram[RAM_SUB_MODE];
    if (mode != frame_debug.last_mode || sub != frame_debug.last_sub) {
        std::printf("[Mode] frame=%llu mode=$%02X sub=$%02X\n", (unsigned long long)frame, mode, sub);
        // Sub-mode 0 in mode $0B closes a $0B stretch marked running, dumps the entity slots as
        // "0B-done", and skips the rest of this frame's prints.
        if (sub == 0 && mode == MODE_0B) {
            if (frame_debug.mode_0b_running) {
                entity_slot_dump(frame, "0B-done");
                frame_debug.mode_0b_running = 0;
            }
            frame_debug.last_mode = MODE_0B;
            frame_debug.last_sub = 0;
            return;
        }
        if (mode == MODE_0B) frame_debug.mode_0b_running = 1;
        frame_debug.last_mode = mode;
        frame_debug.last_sub = sub;
    }
    // Entity dumps run only in modes 5 to 7, every 60th frame; the OAM line only in mode 7, every
    // 120th.
    if (mode < 5 || mode > 7) return;
    if (frame % 60 == 0) {
        entity_slot_dump(frame, "Ent");
        std::printf("  $051E=$%02X $051F=$%02X $EB=$%02X\n", work_ram[RAM_051E], work_ram[RAM_051F],
                    work_ram[RAM_ROOM]);
    }
    if (mode == 7 && frame % 120 == 0) {
        std::printf("[OAM] f=%llu: ", (unsigned long long)frame);
        for (int i = 0; i < 8; ++i) {
            const uint8_t* sprite = &work_ram[RAM_SPRITE_PAGE + 4 * i];
            // Each sprite takes 4 bytes; byte 2 is not printed.
            std::printf("[%d]y=%d t=%02X x=%d ", i, sprite[0], sprite[1], sprite[3]);
        }
        std::printf("\n");
    }
}

void debug_frame_end() {
    if (debug_ini_found) debug_server_frame_end();
}

static uint32_t oam_debug_pixels[OAM_DEBUG_SIZE * OAM_DEBUG_SIZE];

void oam_debug_refresh() {
    if (!debug_windows || !oam_debug_texture || host_frame % 6 != 0) return;
    oam_debug_render(oam_debug_pixels);
    // The pitch is OAM_DEBUG_SIZE pixels of 4 bytes per row.
    SDL_UpdateTexture(oam_debug_texture, nullptr, oam_debug_pixels, OAM_DEBUG_SIZE * 4);
    SDL_RenderClear(oam_debug_renderer);
    SDL_RenderCopy(oam_debug_renderer, oam_debug_texture, nullptr, nullptr);
    SDL_RenderPresent(oam_debug_renderer);
    int visible = 0;
    // A sprite counts as visible when its Y byte, the first of its four, is below $EF.
    for (int i = 0; i < 64; ++i) visible += oam[4 * i] < 0xEF;
    char title[80];
    std::snprintf(title, sizeof title, "OAM Debug  frame=%llu  visible=%d  sprCHR=$%04X",
                  (unsigned long long)host_frame, visible, (ppu.ctrl & 0x08) ? 0x1000 : 0x0000);
    SDL_SetWindowTitle(oam_debug_window, title);
}

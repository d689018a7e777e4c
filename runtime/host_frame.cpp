#include "host_frame.h"

#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "apu.h"
#include "battery.h"
#include "bus.h"
#include "cycles.h"
#include "debug_tools.h"
#include "display_end.h"
#include "input.h"
#include "keybinds.h"
#include "machine.h"
#include "palette.h"
#include "png.h"
#include "ppu.h"
#include "record.h"
#include "render.h"
#include "runner.h"
#include "safe_file.h"
#include "savestate.h"
#include "script.h"
#include "settings.h"
#include "smoke.h"
#include "trace.h"
#include "value_log.h"

uint64_t host_frame;
int32_t turbo;
uint32_t pace_ticks;
PaceClock pace_clock{SDL_GetTicks, SDL_Delay};
int16_t audio_frame_buffer[AUDIO_FRAME_SAMPLES];

SDL_AudioDeviceID audio_device;
SDL_Window* game_window;
SDL_Renderer* game_renderer;
SDL_Texture* game_texture;

const char* const quicksave_path = "C:/temp/quicksave.sav";
const char* pending_state_path;
uint32_t frames_without_nmi;

// ---- Ending the process -------------------------------------------------------------------------

void end_process(int32_t status) {
    // The windows go first, with the connection to the display: a read given up (a state file on
    // a mount that stopped answering) may hold the process's end (see display_end.h).
    shut_display_connections(game_window);
    // Both writes run, whichever fails; the exit handlers then find nothing left to do.
    bool save_kept = sram_save_now() != 0;
    bool recording_kept = record_close() != 0;
    std::exit(status == 0 && !(save_kept && recording_kept) ? 1 : status);
}

// ---- Hotkeys --------------------------------------------------------------------------------

static void quick_save() {
    if (!make_parent_directories(quicksave_path)) {
        std::fprintf(stderr, "[SaveState] Cannot create the directory of %s\n", quicksave_path);
        return;
    }
    // The recorder notes the save, so that a replay saves the same state at the same frame and
    // loads it where the player did; a save that failed changed nothing and is not recorded.
    if (save_state_write(quicksave_path, QUICK_SAVE_FILE)) record_save_state(quicksave_path);  // reports its own failure
}

// The recorder notes a load that took place, so that a replay loads the same state at the same
// frame; one that failed changed nothing and is not recorded.
static bool load_state_now(const char* path) {
    uint32_t crc = 0;
    if (!save_state_load(path, &crc)) return false;  // reported there; nothing changed
    record_load_state(path, crc);
    return true;
}

// The state a run was told to start from ("--loadstate"). A player sees a failure and plays on;
// a smoke run would compare frames from power-on with frames from the state, so it ends, and a
// scripted run goes on but cannot end in success.
static void load_starting_state(const char* path) {
    bool loaded = load_state_now(path);
    // Read once, the starting state is no longer needed: F6 may replace it when it is the
    // quick-save file (the run's other outputs naming it were refused at start).
    forget_run_file("starting state");
    if (loaded) return;
    if (smoke_frames) {
        std::fprintf(stderr, "[Smoke] The run cannot start from %s; it ends\n", path);
        end_process(1);
    }
    script_note_failure();
}

// SDL asks the window manager for fullscreen and takes for granted that it is given: it sizes
// its picture for the whole screen at once. An X server without a window manager that follows
// the EWMH conventions (none names itself on the root window with _NET_SUPPORTING_WM_CHECK)
// never answers, so the window kept its size while the picture was laid out for the screen,
// shifted and cut off, and stayed so after the way back. There the window is made to cover the
// screen by the program itself, and given its place and size back afterwards.
static bool x11_without_window_manager(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return false;
    Display* display = info.info.x11.display;
    Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
    if (check == None) return true;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    int status = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type,
                                    &format, &count, &left, &data);
    bool named = status == Success && type == XA_WINDOW && format == 32 && count == 1;
    if (data) XFree(data);
    return !named;
}

// The program's own fullscreen (without a window manager): the window's place and size before.
struct OwnFullscreen {
    SDL_Window* window;  // the window it was made for; null while none
    int x, y, w, h;
};
static OwnFullscreen own_fullscreen;

static bool enter_own_fullscreen() {
    SDL_Rect screen;
    if (SDL_GetDisplayBounds(SDL_GetWindowDisplayIndex(game_window), &screen) != 0) return false;
    OwnFullscreen& o = own_fullscreen;
    SDL_GetWindowPosition(game_window, &o.x, &o.y);
    SDL_GetWindowSize(game_window, &o.w, &o.h);
    SDL_SetWindowPosition(game_window, screen.x, screen.y);
    SDL_SetWindowSize(game_window, screen.w, screen.h);
    o.window = game_window;
    return true;
}

static void toggle_fullscreen() {
    if (!game_window) return;
    if (own_fullscreen.window == game_window) {
        SDL_SetWindowSize(game_window, own_fullscreen.w, own_fullscreen.h);
        SDL_SetWindowPosition(game_window, own_fullscreen.x, own_fullscreen.y);
        own_fullscreen.window = nullptr;
        return;
    }
    uint32_t flags = SDL_GetWindowFlags(game_window);
    bool windowed = (flags & (SDL_WINDOW_FULLSCREEN | SDL_WINDOW_FULLSCREEN_DESKTOP)) == 0;
    if (windowed && x11_without_window_manager(game_window) && enter_own_fullscreen()) return;
    SDL_SetWindowFullscreen(game_window, windowed ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
}

// A state is saved and loaded only between frames of the game's main code, where the game
// waits for its next frame. F6 and F7 pressed while the game runs with NMI off (as it boots)
// wait here for the next such frame, in the order they were pressed.
constexpr int QUICK_STATE_QUEUE = 16;
static SDL_Keycode quick_state_keys[QUICK_STATE_QUEUE];
static int quick_state_key_count;

static void quick_state_key(SDL_Keycode key) {
    if (key == SDLK_F6) quick_save();
    else load_state_now(quicksave_path);
}

static void run_waiting_quick_state_keys() {
    for (int i = 0; i < quick_state_key_count; ++i) quick_state_key(quick_state_keys[i]);
    quick_state_key_count = 0;
}

static void handle_key(const SDL_KeyboardEvent& key, bool between_frames) {
    switch (key.keysym.sym) {
    case SDLK_ESCAPE: end_process(0);
    case SDLK_F5: turbo = !turbo; break;
    case SDLK_F6:
    case SDLK_F7:
        if (between_frames) {
            quick_state_key(key.keysym.sym);
        } else if (quick_state_key_count < QUICK_STATE_QUEUE) {
            quick_state_keys[quick_state_key_count++] = key.keysym.sym;
        }
        break;
    case SDLK_F11: toggle_fullscreen(); break;
    case SDLK_RETURN:
        if (key.keysym.mod & KMOD_ALT) toggle_fullscreen();
        break;
    default: break;
    }
}

// Every pending event; quitting and closing any of the program's windows end the process
// (the exit handlers write the battery save and close a recording), and once the window manager
// has framed the game's window, it is made to fit the screen if it does not. Outside a host
// frame of the main code (between_frames false) F6 and F7 wait for the next one.
static void poll_events(bool between_frames) {
    if (between_frames) run_waiting_quick_state_keys();
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        controller_event(&event);
        switch (event.type) {
        case SDL_QUIT: end_process(0);
        case SDL_WINDOWEVENT:
            if (event.window.event == SDL_WINDOWEVENT_CLOSE) end_process(0);
            keep_game_window_on_screen();
            break;
        case SDL_KEYDOWN: handle_key(event.key, between_frames); break;
        default: break;
        }
    }
}

// ---- Pads -----------------------------------------------------------------------------------

// One axis of the light gun's aim: the mouse position in output pixels, less the margin of the
// letterboxed picture, in picture pixels (size of them across).
static int32_t aim_on_axis(int mouse, int window, int output, float size, float scale, int32_t last) {
    float position = float(mouse) * float(output) / float(window) - (float(output) - size * scale) * 0.5f;
    return std::clamp(int32_t(position * size / (size * scale)), 0, last);
}

static void read_light_gun_mouse() {
    int mouse_x = 0, mouse_y = 0;
    uint32_t buttons = SDL_GetMouseState(&mouse_x, &mouse_y);
    if (game_renderer) {
        int output_w = 0, output_h = 0, window_w = 0, window_h = 0;
        SDL_GetRendererOutputSize(game_renderer, &output_w, &output_h);
        SDL_GetWindowSize(game_window, &window_w, &window_h);
        if (output_w > 0 && output_h > 0 && window_w > 0 && window_h > 0) {
            float scale = std::min(float(output_w) / 256.0f, float(output_h) / 240.0f);
            light_gun_aim_x = aim_on_axis(mouse_x, window_w, output_w, 256.0f, scale, 255);
            light_gun_aim_y = aim_on_axis(mouse_y, window_h, output_h, 240.0f, scale, 239);
        }
    }
    light_gun_trigger = (buttons & SDL_BUTTON_LMASK) ? 1 : 0;
}

static uint8_t pad_from_source(int32_t source, const uint8_t* keys, int32_t player) {
    if (source == 1) return keyboard_pad_byte(keys, player);
    if (source == 2) return gamepad_pad_byte(player);
    return 0;
}

// A frame forced while the game's NMI handler runs (depth 2 or 3) comes in the middle of the
// handler's work: a quick-save then would hold half an update and the handler's stack, a
// quick-load would be undone by the handler's return, and quitting would write a battery save
// with half an update. The window's events are therefore read only in frames that began in the
// game's main code; SDL keeps them queued until then, so no key is lost.
static bool frame_began_in_main_code() { return get_vblank_depth() <= 1; }

static void read_host_input() {
    if (frame_began_in_main_code()) poll_events(true);
    if (light_gun_active && zapper_mouse_enabled() && game_window) read_light_gun_mouse();
    const uint8_t* keys = SDL_GetKeyboardState(nullptr);
    uint8_t pad1 = pad_from_source(runtime_settings.player1_source, keys, 1);
    // The recording keeps what the player pressed, not what a script overrides.
    record_frame(pad1, turbo);
    int32_t scripted = script_pad_override();
    if (scripted >= 0) pad1 = uint8_t(scripted);
    int32_t served = debug_server_pad_override();
    if (served >= 0) pad1 = uint8_t(served);
    controller_ports.pad1 = pad1;
    controller_ports.pad2 = pad_from_source(runtime_settings.player2_source, keys, 2);
    script_step(host_frame, work_ram);
    debug_server_poll();
}

// ---- The NMI --------------------------------------------------------------------------------

// Runs the game's NMI handler on an interrupt frame of its own, keeping the interrupted main
// code's registers and stack pointer untouched.
static void run_game_nmi() {
    if (ppu.ctrl & 0x80) {
        if (get_vblank_depth() <= 1) {
            CpuState saved = cpu;
            push_interrupt_frame();
            vblank_depth_step(1);
            run_nmi();
            vblank_depth_step(0);
            uint8_t reserved = cpu.reserved;
            cpu = saved;
            cpu.reserved = reserved;
        } else {
            // A frame forced while the NMI handler still runs: tell the game it overran.
            work_ram[0x001A] = 1;
            work_ram[0x0020] = 1;
        }
    } else {
        // NMI was switched off since the frame started (a state loaded by F7): run the handler
        // as it is.
        run_nmi();
    }
}

// ---- Sound, picture and pacing ----------------------------------------------------------------

static void queue_audio() {
    if (!audio_device || turbo || smoke_frames) return;
    if (SDL_GetQueuedAudioSize(audio_device) > AUDIO_QUEUE_LIMIT_BYTES) return;
    apu_mix_frame(audio_frame_buffer, AUDIO_FRAME_SAMPLES);
    int32_t volume = runtime_settings.volume;
    if (volume <= 99) {
        int32_t percent = volume > 0 ? volume : 0;
        for (int16_t& sample : audio_frame_buffer) sample = int16_t(sample * percent / 100);
    }
    SDL_QueueAudio(audio_device, audio_frame_buffer, sizeof audio_frame_buffer);
}

// Every screenshot the script asked for in this frame. One that cannot be written fails the
// script's run like a failed assertion.
static void take_screenshots() {
    char path[256];
    while (script_take_screenshot(path, sizeof path)) {
        if (!prepare_temp_directory(path)) {
            std::fprintf(stderr, "[Shot] Cannot create the directory of %s\n", path);
            script_note_failure();
        } else if (screenshot_frame(path)) {
            std::printf("[Shot] %s\n", path);
        } else {
            script_note_failure();  // reported there
        }
    }
}

// A small cross at the light gun's aim: red while the trigger is held, the centre white.
static void draw_crosshair() {
    uint32_t colour = light_gun_trigger ? 0xFFFF0000u : 0xFFFFFFFFu;
    int32_t ax = light_gun_aim_x, ay = light_gun_aim_y;
    for (int32_t d = 1; d <= 5; ++d) {
        const int32_t points[4][2] = {{ax - d, ay}, {ax + d, ay}, {ax, ay - d}, {ax, ay + d}};
        for (const auto& p : points) {
            if (p[0] >= 0 && p[0] < FRAME_WIDTH && p[1] >= 0 && p[1] < FRAME_HEIGHT)
                frame_buffer[p[1] * FRAME_WIDTH + p[0]] = colour;
        }
    }
    if (ax >= 0 && ax < FRAME_WIDTH && ay >= 0 && ay < FRAME_HEIGHT)
        frame_buffer[ay * FRAME_WIDTH + ax] = 0xFFFFFFFFu;
}

// The whole picture to the whole window.
static void show_pixels(const uint32_t* pixels) {
    SDL_UpdateTexture(game_texture, nullptr, pixels, FRAME_WIDTH * 4);
    SDL_RenderClear(game_renderer);
    SDL_RenderCopy(game_renderer, game_texture, nullptr, nullptr);
    SDL_RenderPresent(game_renderer);
}

static void present_frame() {
    if (!game_renderer || !game_texture) return;
    const uint32_t* pixels = frame_buffer;
    if (!color_lut_is_raw()) {
        color_lut_convert(frame_buffer, frame_buffer_converted, FRAME_WIDTH, FRAME_HEIGHT);
        pixels = frame_buffer_converted;
    }
    show_pixels(pixels);
}

void present_external_frame(const uint32_t* pixels) {
    if (!game_renderer || !game_texture || !pixels) return;
    std::memcpy(frame_buffer, pixels, size_t(FRAME_WIDTH) * FRAME_HEIGHT * sizeof *pixels);
    show_pixels(pixels);
}

// Each frame starts no sooner than 16 ms after the previous frame's wait ended.
static void pace() {
    uint32_t now = pace_clock.ticks();
    if (pace_ticks == 0) {
        pace_ticks = now;
        pace_clock.delay(16);
    } else if (now - pace_ticks <= 15) {
        pace_clock.delay(pace_ticks + 16 - now);
    }
    pace_ticks = pace_clock.ticks();
}

// ---- The frame ------------------------------------------------------------------------------

void on_vblank() {
    frames_without_nmi = 0;
    vblank_callback_step();
    if (pending_state_path && frame_began_in_main_code()) {
        const char* path = pending_state_path;
        pending_state_path = nullptr;
        load_starting_state(path);
    }
    if (!smoke_frames) read_host_input();
    if (debug_windows) {
        log_value("$46_mode", work_ram[0x0046]);
        log_value("$68_palChg", work_ram[0x0068]);
        log_value("$5E_state", work_ram[0x005E]);
        log_value("$66_ppuUpd", work_ram[0x0066]);
    }
    ppu.status = uint8_t((ppu.status & 0x1F) | 0x80);
    log_value("NMI_enable", (ppu.ctrl >> 7) & 1);
    frame_debug_prints(host_frame);
    // Not in a frame forced inside the NMI handler, which may be halfway through an update of
    // the battery RAM: the next frame of the main code saves it whole.
    if (frame_began_in_main_code()) sram_autosave();
    run_game_nmi();
    // A frame forced while the NMI handler ran ends here: no sound, picture or frame count.
    if (get_vblank_depth() > 1) return;

    debug_frame_end();
    debug_server_frame_end();
    queue_audio();
    ppu.sprite0_hit_line = ppu_sprite0_line();
    ppu_render_frame(frame_buffer);
    light_gun_set_frame(frame_buffer);
    ram_watch_hook(frame_buffer);
    if (smoke_frames) {
        watchdog_frame_started();
        smoke_step(frame_buffer);
        return;
    }
    oam_debug_refresh();
    take_screenshots();
    if (script_exit_code() >= 0) {
        script_report_failures();
        end_process(script_exit_code());
    }
    host_frame += 1;
    // The watchdog measures from here, so that a report means one frame really ran too long.
    watchdog_frame_started();
    if (light_gun_active && zapper_mouse_enabled() && zapper_crosshair_enabled()) draw_crosshair();
    if (turbo && (host_frame & 15) != 0) return;
    present_frame();
    if (turbo) return;
    pace();
}

// ---- Frames without NMI -------------------------------------------------------------------------

// The game decides when frames reach the host: with NMI off it gets none, and the game code
// keeps running. The player must still be able to quit, so the window's events and the hotkeys
// are handled once per frame's worth of cycles of the main code, but for F6 and F7, which wait
// for the next host frame; a frame forced while the NMI handler runs (which may switch NMI off
// while it works) leaves them all queued. A run that nobody
// watches (smoke mode, a script) would wait for ever for its next frame, so it ends after
// NMI_OFF_FRAME_LIMIT of them in a row.
void on_frame_without_nmi() {
    frames_without_nmi += 1;
    // Called with the depth the frame began at: only 0 is the game's main code.
    if (!smoke_frames && get_vblank_depth() == 0) poll_events(false);
    if (frames_without_nmi < NMI_OFF_FRAME_LIMIT) return;
    if (smoke_frames || script_state.loaded) {
        std::fprintf(stderr, "[%s] NMI has been off for %u frames in a row (frame %llu); the run ends\n",
                     smoke_frames ? "Smoke" : "Script", frames_without_nmi, (unsigned long long)host_frame);
        end_process(1);
    }
}

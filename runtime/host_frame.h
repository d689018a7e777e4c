// The host frame: the per-frame driver that the cycle counter runs at every vertical blank
// with NMI enabled. It reads the window's events, hotkeys and pads, steps the recorder and the
// script, runs the game's NMI handler, mixes and queues the frame's audio, renders, presents
// and paces the loop to the display rate.
//
// Hotkeys: Escape quits; F5 toggles turbo (fast-forward, every 16th frame shown, no sound);
// F6 and F7 save and load the quick-save state, between frames of the game's main code only;
// F11 or Alt+Enter toggle fullscreen.
#pragma once

#include <SDL.h>

#include <cstdint>

extern uint64_t host_frame;  // frame number, advanced at the end of every complete host frame
extern int32_t turbo;
extern uint32_t pace_ticks;  // SDL ticks when the previous frame's wait ended; 0 before the first

// The clock that paces the frames: SDL's tick count and SDL_Delay, unless a test puts a clock
// of its own here.
struct PaceClock {
    uint32_t (*ticks)();
    void (*delay)(uint32_t ms);
};
extern PaceClock pace_clock;

constexpr int AUDIO_FRAME_SAMPLES = 735;            // 44,100 Hz / 60
constexpr uint32_t AUDIO_QUEUE_LIMIT_BYTES = 8819;  // about six frames still waiting
extern int16_t audio_frame_buffer[AUDIO_FRAME_SAMPLES];

// Created by the runner; 0 and null when absent (smoke mode, or no audio device).
extern SDL_AudioDeviceID audio_device;
extern SDL_Window* game_window;
extern SDL_Renderer* game_renderer;
extern SDL_Texture* game_texture;

extern const char* const quicksave_path;  // "C:/temp/quicksave.sav", under the working directory

// A save state to load at the start of the first host frame ("--loadstate"), null when none.
// It is loaded there rather than before the game starts, because the game's reset code would
// overwrite it.
extern const char* pending_state_path;

void on_vblank();

// Shows a picture made elsewhere (FRAME_WIDTH x 240 pixels, 32-bit $AARRGGBB) in the game
// window at once, and keeps it in the frame buffer. Nothing happens without a window or pixels.
void present_external_frame(const uint32_t* pixels);

// A frame's cycles ran out while the game has NMI off: no host frame runs, but the window's
// events and the hotkeys are handled (not in smoke mode, and only when the frame began in the
// game's main code); F6 and F7 wait for the next host frame. A smoke or scripted run ends with
// status 1 after NMI_OFF_FRAME_LIMIT such frames in a row.
constexpr uint32_t NMI_OFF_FRAME_LIMIT = 600;
extern uint32_t frames_without_nmi;  // in a row; 0 after every host frame
void on_frame_without_nmi();

// Ends the process with status after writing the battery save and closing the recording; when
// either of them fails, a status of 0 becomes 1. Every ending of the host frame (quit, window
// close, Escape, the script's exit, the end of a smoke run) goes through here.
[[noreturn]] void end_process(int32_t status);

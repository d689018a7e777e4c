// The frame renderer: draws the whole picture once per frame from the PPU state that the NMI
// handler left behind, with the status bar rebuilt from the captured split values. Also the
// scanline where sprite 0 first meets the background, and a diagnostic view of all sprites.
#pragma once

#include <cstdint>

constexpr int32_t FRAME_WIDTH = 256;
constexpr int32_t FRAME_HEIGHT = 240;
constexpr int32_t FRAME_BUFFER_PIXELS = 512 * FRAME_HEIGHT;  // room for a wide picture
constexpr int32_t OAM_DEBUG_SIZE = 256;                      // the sprite view is 256 x 256

// ARGB pixels ($FFRRGGBB); the picture is the first 256 x 240, rows at a stride of 256, row 0
// at the top. The second buffer receives the palette-converted picture before presenting.
extern uint32_t frame_buffer[FRAME_BUFFER_PIXELS];
extern uint32_t frame_buffer_converted[FRAME_BUFFER_PIXELS];

// Split kept between frames: frames left to keep drawing the last split, and its line.
extern int32_t split_hold;
extern int32_t split_line_memo;

// Extra columns left and right of the 256-pixel picture. Nothing sets them: the picture is
// always 256 pixels wide.
extern int32_t wide_margin_left, wide_margin_right;

// MMC3 scanline interrupts taken while drawing the last frame.
extern int32_t irq_taken_this_frame;
extern int32_t irq_line;  // -1 when none

// Draws one frame. With both background and sprites off the buffer keeps its picture.
void ppu_render_frame(uint32_t* pixels);
// The first line (0-239) where an opaque pixel of sprite 0 meets an opaque background pixel,
// with the current scroll; 240 when there is none.
int32_t ppu_sprite0_line();
// Draws the 64 sprites as an 8 x 8 grid of 32 x 32 cells into a 256 x 256 buffer.
void oam_debug_render(uint32_t* pixels);

uint32_t* frame_buffer_pixels();
// The light gun's re-render: draws the current PPU state and hands the picture to the gun.
void light_gun_rerender();

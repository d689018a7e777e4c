// Colour tables. The renderer always paints with the raw palette; the user may choose another
// 64-colour table with CORVATINE_PALETTE (raw, 2c02 or kvr), and each finished frame is then
// converted from the raw colours just before it is presented.
#pragma once

#include <cstdint>

extern const uint32_t raw_palette[64];  // ARGB, alpha $FF
extern uint32_t selected_palette[64];
extern uint8_t palette_is_raw;  // 1 when selected_palette equals raw_palette: no conversion

// Reads CORVATINE_PALETTE once at start-up; an unknown name is reported and gives raw.
void color_lut_init();
uint8_t color_lut_is_raw();
// Writes width x height pixels of src, converted to the selected palette, to dst. Colours that
// are not raw palette entries pass unchanged; the alpha byte is always kept.
void color_lut_convert(const uint32_t* src, uint32_t* dst, int32_t width, int32_t height);
// "raw" 0, "2c02" 1, "kvr" 2 into *out and returns 1; another name returns fallback and leaves
// *out alone; a missing name or output returns 0.
int32_t color_lut_parse(const char* name, int32_t* out, int32_t fallback);
// Table 1 (2c02), 2 (kvr), any other number raw.
void color_lut_select(int32_t table);

// The host frame: the per-frame driver that the cycle counter runs at every vertical blank.
#pragma once

#include <cstdint>

extern uint64_t host_frame;  // frame number, advanced at the end of every complete host frame
extern int32_t turbo;

void on_vblank();

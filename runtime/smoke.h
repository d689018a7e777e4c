// Smoke mode: a headless run of a given number of frames that reports CRC-32 hashes of the
// rendered frames and the run's dispatch misses as one JSON document, so that two builds can be
// compared frame by frame.
#pragma once

#include <cstdint>

constexpr int SMOKE_HASH_CAPACITY = 10000;

extern int32_t smoke_frames;          // 0: a normal run
extern int32_t smoke_interval;        // hash every this many frames (default 100)
extern const char* smoke_output;      // the report's file, or null for standard output
extern uint32_t smoke_hashes[SMOKE_HASH_CAPACITY];
extern int32_t smoke_hash_frames[SMOKE_HASH_CAPACITY];
extern int32_t smoke_hash_count;

// The host frame's smoke step, with the rendered 256x240 ARGB frame: hashes it when due,
// counts the frame and, after the last one, writes the report and ends the process (status 0).
void smoke_step(const uint32_t* frame_buffer);

// The trace stack of active translation labels, the BRK policy and the watchdog.
#pragma once

#include <cstdint>
#include <ctime>

constexpr int TRACE_STACK_SIZE = 16;
extern const char* trace_stack[TRACE_STACK_SIZE];
extern int32_t trace_depth;   // entries in use, 0-16
extern const char* trace_name;  // the current label; "(none)" when the stack is empty

void trace_enter(const char* label);
const char* trace_return();

extern uint32_t last_brk_key;  // (prg_bank << 16) | address of the last reported BRK
void brk_policy(uint16_t pc);

// The watchdog measures processor time in microseconds (clock()); tests may replace the clock.
extern clock_t watchdog_baseline;
extern uint64_t watchdog_last_frame;
extern clock_t (*watchdog_clock)();
// loop_poll reads the clock only at every WATCHDOG_POLL_INTERVAL-th call: watchdog_polls_left
// counts the polls until the next reading (1: the next poll reads it).
constexpr int32_t WATCHDOG_POLL_INTERVAL = 1024;
extern int32_t watchdog_polls_left;
// 1 after a host frame started: the next reading becomes the baseline instead of a measurement.
extern int32_t watchdog_frame_start_due;
void loop_poll();
void watchdog_reset();
// Called when a new host frame starts: a report then means one frame really ran too long.
// Reads no clock; the next reading of loop_poll is the frame's start.
void watchdog_frame_started();

// The coroutine scheduler: runs a 6502 routine of the game on a native stack of its own, so
// that it can give control back at a TXS or an explicit yield and be resumed later. Four
// channels. No start-up path starts a coroutine; the game only reaches coroutine_on_txs.
#pragma once

#include <cstdint>

constexpr int COROUTINE_CHANNELS = 4;
constexpr int COROUTINE_EVENT_RING = 64;
constexpr uint16_t COROUTINE_TXS_YIELD_ENTRY = 0xFEAA;

enum CoroutineEventKind : uint8_t { COROUTINE_START = 0, COROUTINE_RESUME = 1, COROUTINE_YIELD = 2 };

struct CoroutineEvent {
    uint64_t frame;
    int32_t channel;
    uint16_t entry;
    uint8_t s;
    uint8_t kind;
};
static_assert(sizeof(CoroutineEvent) == 16);

// Called by the reset code's TXS right after S := X.
void coroutine_on_txs();

void coroutine_start(int32_t channel, uint16_t entry);
void coroutine_resume(int32_t channel);
void coroutine_yield();

void coroutine_set_channel(int32_t channel);
int32_t coroutine_scheduler_active();
int32_t coroutine_channel_live(int32_t channel);
void coroutine_stats(uint32_t* yields, uint32_t* resumes, uint32_t* starts, uint8_t* s_before_yield,
                     uint8_t* s_at_resume);
void coroutine_event_ring_state(int32_t* count, int32_t* next);
const CoroutineEvent* coroutine_event_ring();
int32_t coroutine_current_channel();
int32_t coroutine_yielded();

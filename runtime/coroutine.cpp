#include "coroutine.h"

#include <cstdio>
#include <cstdlib>
#include <ucontext.h>

#include "cycles.h"
#include "dispatch.h"
#include "host_frame.h"
#include "machine.h"

namespace {

constexpr size_t CHANNEL_STACK_SIZE = 1048576;

struct Channel {
    int32_t live;
    void* stack;
    ucontext_t context;
};

}  // namespace

static Channel channels[COROUTINE_CHANNELS];
static ucontext_t scheduler_context;
static uint16_t entry_pc;
static int32_t current_channel = -1;
static int32_t finished_channel = -1;
static int32_t scheduler_active;
static int32_t inside_channel;
static int32_t yielded;
static uint32_t start_count, resume_count, yield_count;
static uint8_t s_before_yield, s_at_resume;
static CoroutineEvent event_ring[COROUTINE_EVENT_RING];
static int32_t event_next, event_count;

static void record_event(int32_t channel, uint16_t entry, uint8_t kind) {
    event_ring[event_next] = {host_frame, channel, entry, cpu.s, kind};
    event_next = (event_next + 1) % COROUTINE_EVENT_RING;
    if (event_count < COROUTINE_EVENT_RING) ++event_count;
}

static void free_channel(int32_t channel) {
    std::free(channels[channel].stack);
    channels[channel].stack = nullptr;
    channels[channel].live = 0;
}

// Switches from the scheduler's side to a channel's routine, whose dispatched calls nest on the
// channel's own stack, and back.
static void switch_to_channel(int32_t channel) {
    dispatch_use_stack(channels[channel].stack, CHANNEL_STACK_SIZE);
    swapcontext(&scheduler_context, &channels[channel].context);
    dispatch_use_stack(nullptr, 0);
}

// Back in the scheduler after a switch to a channel: a channel whose routine returned is done.
static void after_switch_back(int32_t channel) {
    inside_channel = 0;
    if (finished_channel == channel) {
        free_channel(channel);
        finished_channel = -1;
    }
}

// The channel whose routine is running now, or -1 when the code runs outside every channel
// (nothing started, or the scheduler's own side between switches).
static int32_t running_channel() {
    bool valid = current_channel >= 0 && current_channel < COROUTINE_CHANNELS;
    return inside_channel && valid && channels[current_channel].live ? current_channel : -1;
}

static void coroutine_trampoline() {
    int32_t channel = current_channel;
    dispatch_call(entry_pc);
    for (;;) {
        finished_channel = channel;
        inside_channel = 0;
        swapcontext(&channels[channel].context, &scheduler_context);
    }
}

void coroutine_on_txs() {
    scheduler_active = 1;
    if (running_channel() >= 0) {
        yielded = 1;
        record_event(current_channel, COROUTINE_TXS_YIELD_ENTRY, COROUTINE_YIELD);
        inside_channel = 0;
        swapcontext(&channels[current_channel].context, &scheduler_context);
        return;
    }
    if (yielded) {
        yielded = 0;
        for (int32_t channel = 0; channel < COROUTINE_CHANNELS; ++channel) {
            if (channels[channel].live) free_channel(channel);
        }
        current_channel = -1;
        vblank_state_clear();
        return;
    }
    // The game restarts by running its reset code from inside its NMI handler. The reset
    // code's stack reset means the frame that was running is abandoned, so the vertical-blank
    // state starts afresh; otherwise every later frame would be a forced one without NMI.
    if (vblank_depth > 0) vblank_state_clear();
}

void coroutine_start(int32_t channel, uint16_t entry) {
    if (channel < 0 || channel >= COROUTINE_CHANNELS) {
        std::fprintf(stderr, "[coroutine] start: bad channel %d\n", channel);
        return;
    }
    if (channels[channel].live) free_channel(channel);

    void* stack = std::malloc(CHANNEL_STACK_SIZE);
    if (!stack) {
        std::fprintf(stderr, "[coroutine] start: no memory for channel %d\n", channel);
        return;
    }
    entry_pc = entry;
    ++start_count;
    current_channel = channel;
    record_event(channel, entry, COROUTINE_START);

    Channel& c = channels[channel];
    c.stack = stack;
    getcontext(&c.context);
    c.context.uc_stack.ss_sp = stack;
    c.context.uc_stack.ss_size = CHANNEL_STACK_SIZE;
    c.context.uc_link = nullptr;
    makecontext(&c.context, coroutine_trampoline, 0);
    c.live = 1;
    finished_channel = -1;
    inside_channel = 1;
    switch_to_channel(channel);
    after_switch_back(channel);
}

void coroutine_resume(int32_t channel) {
    if (channel < 0 || channel >= COROUTINE_CHANNELS) {
        std::fprintf(stderr, "[coroutine] resume: bad channel %d\n", channel);
        return;
    }
    if (!channels[channel].live) return;
    current_channel = channel;
    ++resume_count;
    s_at_resume = cpu.s;
    record_event(channel, 0, COROUTINE_RESUME);
    finished_channel = -1;
    inside_channel = 1;
    switch_to_channel(channel);
    after_switch_back(channel);
}

void coroutine_yield() {
    if (!scheduler_active) {
        std::fprintf(stderr, "[coroutine] yield: no active scheduler\n");
        return;
    }
    // Outside a channel there is nothing to give control back from: the scheduler's side has
    // no context of its own to return to.
    if (running_channel() < 0) {
        std::fprintf(stderr, "[coroutine] yield: no channel is running\n");
        return;
    }
    ++yield_count;
    s_before_yield = cpu.s;
    record_event(current_channel, 0, COROUTINE_YIELD);
    inside_channel = 0;
    swapcontext(&channels[current_channel].context, &scheduler_context);
    inside_channel = 1;
    uint8_t expected = uint8_t(s_before_yield + 4);
    if (cpu.s != expected) {
        std::printf("[coroutine] YIELD S MISMATCH: before=$%02X after=$%02X expected=$%02X f=%llu\n",
                    s_before_yield, cpu.s, expected, (unsigned long long)host_frame);
        std::fflush(stdout);
    }
}

void coroutine_set_channel(int32_t channel) { current_channel = channel; }
int32_t coroutine_scheduler_active() { return scheduler_active; }

int32_t coroutine_channel_live(int32_t channel) {
    if (channel < 0 || channel >= COROUTINE_CHANNELS) return 0;
    return channels[channel].live;
}

void coroutine_stats(uint32_t* yields, uint32_t* resumes, uint32_t* starts, uint8_t* before_yield,
                     uint8_t* at_resume) {
    if (yields) *yields = yield_count;
    if (resumes) *resumes = resume_count;
    if (starts) *starts = start_count;
    if (before_yield) *before_yield = s_before_yield;
    if (at_resume) *at_resume = s_at_resume;
}

void coroutine_event_ring_state(int32_t* count, int32_t* next) {
    *count = event_count;
    *next = event_next;
}

const CoroutineEvent* coroutine_event_ring() { return event_ring; }
int32_t coroutine_current_channel() { return current_channel; }
int32_t coroutine_yielded() { return yielded; }

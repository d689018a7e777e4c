// The audio processor: registers $4000-$4017, the five channels and the per-frame mixer.
//
// The APU is modelled per frame rather than per CPU cycle: a register write changes the channel
// state at once, and the timers advance only while the mixer renders a frame's samples, during
// which it also plays the part of the frame sequencer.
#pragma once

#include <cstdint>

// Square channel. $4000/$4004: 7-6 duty, 5 length halt and envelope loop, 4 constant volume,
// 3-0 volume or envelope period. $4001/$4005: 7 sweep enable, 6-4 sweep period, 3 negate,
// 2-0 shift. $4002/$4006: period low 8 bits. $4003/$4007: 7-3 length index, 2-0 period
// bits 8-10.
struct ApuPulse {
    uint8_t duty;
    uint8_t halt;
    uint8_t constant;
    uint8_t volume;
    uint8_t sweep_enable;
    uint8_t sweep_period;
    uint8_t sweep_negate;
    uint8_t sweep_shift;
    uint8_t sweep_reload;   // set by a $4001/$4005 write
    uint8_t sweep_divider;  // counted down by the half-frame clock
    uint16_t period;        // 11 bits
    float timer_accumulator;  // CPU cycles not yet consumed by the timer
    uint8_t step;             // duty position 0-7
    uint8_t env_divider, env_decay, env_start;
    uint8_t length;
    uint8_t enabled;  // $4015 bit 0 or 1
    int32_t id;       // 1 or 2: the first square's negated sweep subtracts one more
};

// Triangle channel. $4008: 7 length halt and linear-counter control, 6-0 linear reload.
// $400A: period low 8 bits. $400B: 7-3 length index, 2-0 period bits 8-10.
struct ApuTriangle {
    uint8_t control;
    uint8_t linear_reload;
    uint8_t linear_counter;
    uint8_t linear_reload_flag;  // set by a $400B write
    uint16_t period;
    float timer_accumulator;
    uint8_t step;  // 0-31
    uint8_t length;
    uint8_t enabled;  // $4015 bit 2
};

// Noise channel. $400C: 5 length halt and envelope loop, 4 constant volume, 3-0 volume or
// envelope period. $400E: 7 mode (short sequence), 3-0 period index. $400F: 7-3 length index.
struct ApuNoise {
    uint8_t halt;
    uint8_t constant;
    uint8_t volume;
    uint8_t mode;
    uint8_t period_index;
    float timer_accumulator;
    uint16_t shift_register;  // 15 bits
    uint8_t env_divider, env_decay, env_start;
    uint8_t length;
    uint8_t enabled;  // $4015 bit 3
};

// Delta-modulation channel. $4010: 7 IRQ enable (no effect), 6 loop, 3-0 rate index.
// $4011: 6-0 output level. $4012: sample address $C000 + 64 * value. $4013: sample length
// 16 * value + 1 bytes. $4015 bit 4 starts or stops the sample.
struct ApuDmc {
    uint8_t loop;
    uint8_t rate_index;
    uint16_t sample_address;
    uint16_t sample_length;
    uint16_t current_address;
    uint16_t bytes_remaining;
    uint8_t sample_buffer;
    uint8_t buffer_empty;
    uint8_t shift_register;
    uint8_t bits_remaining;
    uint8_t silence;
    uint8_t level;  // 0-127
    float timer_accumulator;
};

// The channels, one instance each for the whole run. Save states do not carry them.
struct ApuState {
    ApuPulse pulse1;  // $4000-$4003, id 1
    ApuPulse pulse2;  // $4004-$4007, id 2
    ApuTriangle triangle;
    ApuNoise noise;
    ApuDmc dmc;
};
extern ApuState apu;

// The five channel outputs of one sample, handed from the mixer to the audio re-render.
struct ApuChannelLevels {
    uint8_t pulse1, pulse2, triangle, noise;  // 0-15
    uint8_t dmc;                              // 0-127
};

// Clears every channel and initialises the audio re-render; part of the machine reset.
void apu_reset();

// CPU access: writes to $4000-$4017 other than $4014 and $4016, and the read of $4015
// (bit 0-3 length counters of pulse 1, pulse 2, triangle, noise non-zero; bit 4 DMC bytes
// remaining; no interrupt flags). The read has no side effect.
void apu_write_register(uint16_t addr, uint8_t value);
uint8_t apu_read_status();

// The frame sequencer's two clocks: envelopes and the linear counter; length counters and
// sweeps. The mixer runs them at four points of each frame, a $4017 write with bit 7 set once.
void apu_quarter_frame();
void apu_half_frame();

// Renders count samples of 44,100 Hz signed 16-bit mono into out, advancing the channels by
// the CPU cycles that the samples span. The host frame asks for 735 per frame.
void apu_mix_frame(int16_t* out, int32_t count);

// The current output of the five channels as one sample; fills levels when it is not null.
int16_t apu_mix_sample(ApuChannelLevels* levels);

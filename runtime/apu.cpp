#include "apu.h"

#include "audio_shadow.h"
#include "bus.h"

ApuState apu;

// ---- Tables of the NTSC console --------------------------------------------------------

// Length-counter loads, indexed by bits 3-7 of a write to $4003, $4007, $400B or $400F.
static const uint8_t length_table[32] = {
    10, 254, 20, 2,  40, 4,  80, 6,  160, 8,  60, 10, 14, 12, 26, 14,
    12, 16,  24, 18, 48, 20, 96, 22, 192, 24, 72, 26, 16, 28, 32, 30,
};

static const uint8_t duty_table[4][8] = {
    {0, 1, 0, 0, 0, 0, 0, 0},
    {0, 1, 1, 0, 0, 0, 0, 0},
    {0, 1, 1, 1, 1, 0, 0, 0},
    {1, 0, 0, 1, 1, 1, 1, 1},
};

static const uint8_t triangle_sequence[32] = {
    15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1,  0,
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
};

// Timer periods in CPU cycles.
static const uint16_t noise_period_table[16] = {
    4, 8, 16, 32, 64, 96, 128, 160, 202, 254, 380, 508, 762, 1016, 2034, 4068,
};
static const uint16_t dmc_rate_table[16] = {
    428, 380, 340, 320, 286, 254, 226, 214, 190, 160, 142, 128, 106, 84, 72, 54,
};

// ---- Reset ------------------------------------------------------------------------------

void apu_reset() {
    apu = ApuState{};
    apu.pulse1.id = 1;
    apu.pulse2.id = 2;
    apu.noise.shift_register = 1;
    apu.dmc.buffer_empty = 1;
    apu.dmc.silence = 1;
    apu_shadow_init();
}

// ---- DMC sample memory --------------------------------------------------------------------

static void dmc_restart() {
    apu.dmc.current_address = apu.dmc.sample_address;
    apu.dmc.bytes_remaining = apu.dmc.sample_length;
}

// Reads the next sample byte into the buffer. The address stays in $8000-$FFFF, so the
// fetch after $FFFF comes from $8000. A looping sample starts over after its last byte.
static void dmc_fetch() {
    ApuDmc& d = apu.dmc;
    d.sample_buffer = uint8_t(bus_peek(d.current_address));
    d.buffer_empty = 0;
    d.current_address = uint16_t((d.current_address + 1) | 0x8000);
    d.bytes_remaining -= 1;
    if (d.bytes_remaining == 0 && d.loop) dmc_restart();
}

// ---- Register writes ----------------------------------------------------------------------

static void write_pulse(ApuPulse& p, int reg, uint8_t v) {
    switch (reg) {
        case 0:
            p.duty = v >> 6;
            p.halt = (v >> 5) & 1;
            p.constant = (v >> 4) & 1;
            p.volume = v & 0x0F;
            break;
        case 1:
            p.sweep_reload = 1;
            p.sweep_enable = v >> 7;
            p.sweep_period = (v >> 4) & 7;
            p.sweep_negate = (v >> 3) & 1;
            p.sweep_shift = v & 7;
            break;
        case 2:
            p.period = uint16_t((p.period & 0x700) | v);
            break;
        case 3:
            // The timer accumulator runs on; only the duty position restarts.
            p.period = uint16_t((p.period & 0xFF) | (v & 7) << 8);
            if (p.enabled) p.length = length_table[v >> 3];
            p.env_start = 1;
            p.step = 0;
            break;
    }
}

static void write_triangle(int reg, uint8_t v) {
    ApuTriangle& t = apu.triangle;
    switch (reg) {
        case 0:
            t.control = v >> 7;
            t.linear_reload = v & 0x7F;
            break;
        case 2:
            t.period = uint16_t((t.period & 0x700) | v);
            break;
        case 3:
            // The sequence position is kept, so a new note does not click.
            t.period = uint16_t((t.period & 0xFF) | (v & 7) << 8);
            if (t.enabled) t.length = length_table[v >> 3];
            t.linear_reload_flag = 1;
            break;
    }
}

static void write_noise(int reg, uint8_t v) {
    ApuNoise& n = apu.noise;
    switch (reg) {
        case 0:
            n.halt = (v >> 5) & 1;
            n.constant = (v >> 4) & 1;
            n.volume = v & 0x0F;
            break;
        case 2:
            n.mode = v >> 7;
            n.period_index = v & 0x0F;
            break;
        case 3:
            if (n.enabled) n.length = length_table[v >> 3];
            n.env_start = 1;
            break;
    }
}

static void write_dmc(int reg, uint8_t v) {
    ApuDmc& d = apu.dmc;
    switch (reg) {
        case 0:
            // Bit 7 would enable the DMC interrupt, which this console model never raises.
            d.loop = (v >> 6) & 1;
            d.rate_index = v & 0x0F;
            break;
        case 1:
            d.level = v & 0x7F;
            break;
        case 2:
            d.sample_address = uint16_t(0xC000 + v * 64);
            break;
        case 3:
            d.sample_length = uint16_t(v * 16 + 1);
            break;
    }
}

// $4015: the four enable bits silence a channel's length counter at once; bit 4 stops the
// sample, or starts it over when the last one has finished.
static void write_status(uint8_t v) {
    apu.pulse1.enabled = v & 1;
    apu.pulse2.enabled = (v >> 1) & 1;
    apu.triangle.enabled = (v >> 2) & 1;
    apu.noise.enabled = (v >> 3) & 1;
    if (!apu.pulse1.enabled) apu.pulse1.length = 0;
    if (!apu.pulse2.enabled) apu.pulse2.length = 0;
    if (!apu.triangle.enabled) apu.triangle.length = 0;
    if (!apu.noise.enabled) apu.noise.length = 0;

    ApuDmc& d = apu.dmc;
    if (!(v & 0x10)) {
        d.bytes_remaining = 0;
    } else if (d.bytes_remaining == 0) {
        dmc_restart();
        d.buffer_empty = 1;
        if (d.bytes_remaining != 0) dmc_fetch();
    }
}

void apu_write_register(uint16_t addr, uint8_t value) {
    if (addr >= 0x4000 && addr <= 0x4003) {
        write_pulse(apu.pulse1, addr & 3, value);
    } else if (addr >= 0x4004 && addr <= 0x4007) {
        write_pulse(apu.pulse2, addr & 3, value);
    } else if (addr >= 0x4008 && addr <= 0x400B) {
        write_triangle(addr & 3, value);
    } else if (addr >= 0x400C && addr <= 0x400F) {
        write_noise(addr & 3, value);
    } else if (addr >= 0x4010 && addr <= 0x4013) {
        write_dmc(addr & 3, value);
    } else if (addr == 0x4015) {
        write_status(value);
    } else if (addr == 0x4017) {
        // The sequencer mode and interrupt inhibit are not kept: the mixer always runs the
        // four-step sequence. Bit 7 clocks every unit once, as the console does.
        if (value & 0x80) {
            apu_quarter_frame();
            apu_half_frame();
        }
    }
}

uint8_t apu_read_status() {
    uint8_t status = 0;
    if (apu.pulse1.length) status |= 0x01;
    if (apu.pulse2.length) status |= 0x02;
    if (apu.triangle.length) status |= 0x04;
    if (apu.noise.length) status |= 0x08;
    if (apu.dmc.bytes_remaining) status |= 0x10;
    return status;
}

// ---- Frame sequencer clocks -------------------------------------------------------------

// The envelope restarts at 15 after a length write; otherwise its divider counts volume + 1
// clocks per step of the decay, which holds at 0 or, with halt (loop) set, wraps to 15.
static void clock_envelope(uint8_t& divider, uint8_t& decay, uint8_t& start, uint8_t volume,
                           uint8_t halt) {
    if (start) {
        start = 0;
        decay = 15;
        divider = volume;
    } else if (divider > 0) {
        divider -= 1;
    } else {
        divider = volume;
        if (decay > 0) {
            decay -= 1;
        } else if (halt) {
            decay = 15;
        }
    }
}

void apu_quarter_frame() {
    ApuPulse& p1 = apu.pulse1;
    ApuPulse& p2 = apu.pulse2;
    ApuNoise& n = apu.noise;
    clock_envelope(p1.env_divider, p1.env_decay, p1.env_start, p1.volume, p1.halt);
    clock_envelope(p2.env_divider, p2.env_decay, p2.env_start, p2.volume, p2.halt);
    clock_envelope(n.env_divider, n.env_decay, n.env_start, n.volume, n.halt);

    ApuTriangle& t = apu.triangle;
    if (t.linear_reload_flag) {
        t.linear_counter = t.linear_reload;
    } else if (t.linear_counter > 0) {
        t.linear_counter -= 1;
    }
    if (!t.control) t.linear_reload_flag = 0;
}

static void clock_length(uint8_t& length, uint8_t halt) {
    if (length > 0 && !halt) length -= 1;
}

// The sweep moves the period by period >> shift every sweep_period + 1 half frames. The
// first square subtracts one more than the second when negating. A target outside 0-$7FF
// leaves the period alone.
static void clock_sweep(ApuPulse& p) {
    int32_t change = p.period >> p.sweep_shift;
    int32_t target = p.sweep_negate ? p.period - change - (p.id == 1 ? 1 : 0) : p.period + change;
    if (p.sweep_divider == 0) {
        if (p.sweep_shift != 0 && p.period > 7 && p.sweep_enable && target >= 0 &&
            target <= 0x7FF) {
            p.period = uint16_t(target);
        }
        p.sweep_divider = p.sweep_period;
        p.sweep_reload = 0;
    } else if (p.sweep_reload) {
        p.sweep_divider = p.sweep_period;
        p.sweep_reload = 0;
    } else {
        p.sweep_divider -= 1;
    }
}

void apu_half_frame() {
    clock_length(apu.pulse1.length, apu.pulse1.halt);
    clock_length(apu.pulse2.length, apu.pulse2.halt);
    clock_length(apu.triangle.length, apu.triangle.control);
    clock_length(apu.noise.length, apu.noise.halt);
    clock_sweep(apu.pulse1);
    clock_sweep(apu.pulse2);
}

// ---- Mixer ------------------------------------------------------------------------------

// CPU cycles of one sample: 1,789,773 Hz / 44,100 Hz.
static const float cycles_per_sample = 40.584423f;

static void advance_pulse(ApuPulse& p) {
    p.timer_accumulator += cycles_per_sample;
    float period = float(2 * (p.period + 1));
    while (p.timer_accumulator >= period) {
        p.timer_accumulator -= period;
        p.step = (p.step + 1) & 7;
    }
}

// The triangle steps whether or not its counters let it be heard.
static void advance_triangle() {
    ApuTriangle& t = apu.triangle;
    t.timer_accumulator += cycles_per_sample;
    float period = float(t.period + 1);
    while (t.timer_accumulator >= period) {
        t.timer_accumulator -= period;
        t.step = (t.step + 1) & 31;
    }
}

// A 15-bit linear feedback shift register; mode 1 taps bit 6 for the short, metallic sequence.
static void advance_noise() {
    ApuNoise& n = apu.noise;
    n.timer_accumulator += cycles_per_sample;
    float period = float(noise_period_table[n.period_index]);
    while (n.timer_accumulator >= period) {
        n.timer_accumulator -= period;
        uint16_t reg = n.shift_register;
        uint16_t feedback = (reg ^ (reg >> (n.mode ? 6 : 1))) & 1;
        n.shift_register = uint16_t((reg >> 1) | feedback << 14);
    }
}

// One clock of the DMC output unit: every eight bits it takes the buffered byte (and fetches
// the next one), then moves the level by 2 up or down per bit, staying within 0-127.
static void clock_dmc_output() {
    ApuDmc& d = apu.dmc;
    if (d.bits_remaining == 0) {
        d.bits_remaining = 8;
        if (d.buffer_empty) {
            d.silence = 1;
        } else {
            d.shift_register = d.sample_buffer;
            d.silence = 0;
            d.buffer_empty = 1;
            if (d.bytes_remaining != 0) dmc_fetch();
        }
    }
    if (!d.silence) {
        if (d.shift_register & 1) {
            if (d.level <= 125) d.level += 2;
        } else {
            if (d.level >= 2) d.level -= 2;
        }
    }
    d.shift_register >>= 1;
    d.bits_remaining -= 1;
}

static void advance_dmc() {
    ApuDmc& d = apu.dmc;
    d.timer_accumulator += cycles_per_sample;
    float period = float(dmc_rate_table[d.rate_index]);
    while (d.timer_accumulator >= period) {
        d.timer_accumulator -= period;
        clock_dmc_output();
    }
}

// A square is silent while its period is below 8 or an upward sweep would overflow 11 bits,
// whether or not the sweep is enabled.
static uint8_t pulse_output(const ApuPulse& p) {
    if (!p.enabled || p.length == 0 || p.period < 8) return 0;
    if (!p.sweep_negate && p.period + (p.period >> p.sweep_shift) > 0x7FF) return 0;
    if (!duty_table[p.duty][p.step]) return 0;
    return p.constant ? p.volume : p.env_decay;
}

static uint8_t triangle_output() {
    const ApuTriangle& t = apu.triangle;
    if (!t.enabled || t.length == 0 || t.linear_counter == 0) return 0;
    return triangle_sequence[t.step];
}

static uint8_t noise_output() {
    const ApuNoise& n = apu.noise;
    if (!n.enabled || n.length == 0 || (n.shift_register & 1)) return 0;
    return n.constant ? n.volume : n.env_decay;
}

// A linear mix: each channel's weight, summed in single precision and scaled to 16 bits.
int16_t apu_mix_sample(ApuChannelLevels* levels) {
    uint8_t pulse1 = pulse_output(apu.pulse1);
    uint8_t pulse2 = pulse_output(apu.pulse2);
    uint8_t triangle = triangle_output();
    uint8_t noise = noise_output();
    uint8_t dmc = apu.dmc.level;
    if (levels) *levels = ApuChannelLevels{pulse1, pulse2, triangle, noise, dmc};

    float mix = float(pulse1 + pulse2) * 0.00752f;
    mix += float(triangle) * 0.00851f;
    mix += float(noise) * 0.00494f;
    mix += float(dmc) * 0.00335f;
    mix *= 65534.0f;
    if (mix > 32767.0f) return 32767;
    if (mix < -32767.0f) return -32767;
    return int16_t(mix);
}

// The frame sequencer's four steps fall at a quarter of the block apart; the second and fourth
// also clock the length counters and sweeps. Only one step is taken per sample.
void apu_mix_frame(int16_t* out, int32_t count) {
    const int32_t points[4] = {0, count / 4, count / 2, (3 * count) / 4};
    int32_t next_point = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (next_point < 4 && points[next_point] == i) {
            apu_quarter_frame();
            if (next_point == 1 || next_point == 3) apu_half_frame();
            next_point += 1;
        }
        advance_pulse(apu.pulse1);
        advance_pulse(apu.pulse2);
        advance_triangle();
        advance_noise();
        advance_dmc();

        if (apu_shadow_enabled()) {
            ApuChannelLevels levels;
            int16_t sample = apu_mix_sample(&levels);
            out[i] = apu_shadow_process(sample, levels);
        } else {
            out[i] = apu_mix_sample(nullptr);
        }
    }
}

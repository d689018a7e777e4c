// The audio re-render: an optional second mixer that mixes every sample again from the same
// channel levels with the console's nonlinear formulas. A checker compares its envelope with
// the linear mix in windows of 65,536 samples (about 1.5 s); while the two agree the re-render
// is the output, and when it diverges the output falls back to the linear mix with a message.
// Switched on by the environment variable CORVATINE_AUDIO_SHADOW.
#pragma once

#include <cstdint>

#include "apu.h"

struct ShadowCheck {
    float envelope[4];  // smoothed |canon left|, |canon right|, |shadow left|, |shadow right|
    float canon_window[1024][2];   // envelope pairs recorded every 64 samples
    float shadow_window[1024][2];
    uint32_t fill;        // pairs recorded in the current window
    uint32_t decimation;  // samples since the last recorded pair
    uint32_t strikes;     // bad windows counted against the active re-render
    float gain;           // level correction applied to the re-render's output
    bool calibrated;
    float cal_samples[3];  // level ratios collected for calibration
    uint32_t cal_count;    // at most 6
    bool active;           // the re-render is the output
    uint32_t good_needed;  // consecutive good windows needed to activate: 1, 2, 4, 8, 16
    uint32_t good_count;
    char reason[160];  // text of the last revert, cleared once reported
};

extern bool apu_shadow_switch;    // CORVATINE_AUDIO_SHADOW set and not beginning with "0"
extern uint64_t degraded_prints;  // revert messages printed so far (at most 64)
extern ShadowCheck shadow_check;

// Reads the switch and clears the checker; called by apu_reset.
void apu_shadow_init();
bool apu_shadow_enabled();

// The output sample for the linear mix `sample` of the channel levels `levels`.
int16_t apu_shadow_process(int16_t sample, ApuChannelLevels levels);

// Feeds one sample pair of each signal (canon, then shadow; left and right) to the checker and
// returns its verdict: none until a window of 1,024 recorded pairs is complete and loud enough.
enum { SHADOW_NO_VERDICT = 0, SHADOW_GOOD = 1, SHADOW_BAD = 2 };
int32_t apu_shadow_check(ShadowCheck* state, float canon_l, float canon_r, float shadow_l,
                         float shadow_r);

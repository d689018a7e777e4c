#include "audio_shadow.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool apu_shadow_switch;
uint64_t degraded_prints;
ShadowCheck shadow_check;

// At most this many revert messages are printed in a run; later reverts are silent.
static const uint64_t max_degraded_prints = 64;

static const int window_pairs = 1024;
static const uint32_t decimation_period = 64;
static const int max_lag = 56;
static const int segment_length = window_pairs - max_lag;  // 968

void apu_shadow_init() {
    const char* value = std::getenv("CORVATINE_AUDIO_SHADOW");
    apu_shadow_switch = value && value[0] != '\0' && value[0] != '0';
    shadow_check = ShadowCheck{};
    shadow_check.gain = 1.0f;
    shadow_check.good_needed = 1;
    degraded_prints = 0;
    if (apu_shadow_switch) {
        std::fputs(
            "[apu_shadow] enabled (float nonlinear re-render, verified vs canon; reverts loudly on "
            "divergence)\n",
            stderr);
    }
}

bool apu_shadow_enabled() { return apu_shadow_switch; }

// ---- The re-render ----------------------------------------------------------------------

// The console's nonlinear mix: the two squares share one resistor network, the triangle,
// noise and DMC another.
static float nonlinear_mix(const ApuChannelLevels& levels) {
    int32_t pulse = levels.pulse1 + levels.pulse2;
    float pulse_out = pulse == 0 ? 0.0f : 95.88f / (8128.0f / float(pulse) + 100.0f);
    float tnd = float(levels.triangle) / 8227.0f + float(levels.noise) / 12241.0f +
                float(levels.dmc) / 22638.0f;
    float tnd_out = tnd == 0.0f ? 0.0f : 159.79f / (1.0f / tnd + 100.0f);
    return (pulse_out + tnd_out) * 65534.0f;
}

int16_t apu_shadow_process(int16_t sample, ApuChannelLevels levels) {
    if (!apu_shadow_switch) return sample;
    const float to_unit = 1.0f / 32768.0f;
    float canon = float(sample) * to_unit;
    float raw = nonlinear_mix(levels);
    float shadow = raw * to_unit;

    // The mono signal goes to both channels of the checker.
    int32_t verdict = apu_shadow_check(&shadow_check, canon, canon, shadow, shadow);
    if (verdict == SHADOW_BAD && shadow_check.reason[0] != '\0') {
        if (degraded_prints < max_degraded_prints) {
            std::fprintf(stderr, "[apu_shadow] DEGRADED revert: %s — falling back to canon APU mix\n",
                         shadow_check.reason);
            degraded_prints += 1;
        }
        shadow_check.reason[0] = '\0';
    }

    if (!shadow_check.active) return sample;
    float out = raw * shadow_check.gain;
    if (out > 32767.0f) return 32767;
    if (out < -32768.0f) return -32768;
    return int16_t(out);
}

// ---- The checker ------------------------------------------------------------------------

struct WindowMeasure {
    float ratio;        // shadow level / canon level
    float correlation;  // best envelope correlation over the lags
    bool flat;          // the canon envelope does not move: correlation says nothing
    bool any_lag;       // some lag had a channel with variance on both sides
};

// Pearson correlation of the canon pairs 56-1023 with the shadow pairs lag to lag + 967 of
// one channel; false when either side is (nearly) constant.
static bool lag_correlation(const ShadowCheck& s, int lag, int channel, double* value) {
    double canon_sum = 0.0, shadow_sum = 0.0;
    for (int k = 0; k < segment_length; ++k) {
        canon_sum += s.canon_window[max_lag + k][channel];
        shadow_sum += s.shadow_window[lag + k][channel];
    }
    double canon_mean = canon_sum / segment_length, shadow_mean = shadow_sum / segment_length;
    double sxx = 0.0, syy = 0.0, sxy = 0.0;
    for (int k = 0; k < segment_length; ++k) {
        double x = s.canon_window[max_lag + k][channel] - canon_mean;
        double y = s.shadow_window[lag + k][channel] - shadow_mean;
        sxx += x * x;
        syy += y * y;
        sxy += x * y;
    }
    if (!(sxx > 1e-12 && syy > 1e-12)) return false;
    *value = sxy / std::sqrt(sxx * syy);
    return true;
}

// Level ratio and correlation of a full window; false when the canon is too quiet to judge.
static bool measure_window(const ShadowCheck& s, WindowMeasure* m) {
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    for (int k = 0; k < window_pairs; ++k) {
        sums[0] += s.canon_window[k][0];
        sums[1] += s.canon_window[k][1];
        sums[2] += s.shadow_window[k][0];
        sums[3] += s.shadow_window[k][1];
    }
    float canon_mean_l = float(sums[0] / window_pairs), canon_mean_r = float(sums[1] / window_pairs);
    float shadow_mean_l = float(sums[2] / window_pairs), shadow_mean_r = float(sums[3] / window_pairs);
    float level = (canon_mean_l + canon_mean_r) * 0.5f;
    if (level < 0.002f) return false;
    m->ratio = ((shadow_mean_l + shadow_mean_r) * 0.5f) / level;

    double variance = 0.0;
    for (int k = 0; k < window_pairs; ++k) {
        double dl = s.canon_window[k][0] - canon_mean_l;
        double dr = s.canon_window[k][1] - canon_mean_r;
        variance += dl * dl + dr * dr;
    }
    variance /= window_pairs;
    m->flat = variance <= 1e-10;
    m->any_lag = false;
    m->correlation = 1.0f;
    if (m->flat) return true;

    // Each lag pairs the canon's pairs 56-1023 with the shadow's from up to 56 pairs earlier;
    // the best-matching lag counts.
    double best = 0.0;
    for (int lag = max_lag; lag >= 0; lag -= 2) {
        double total = 0.0;
        int channels = 0;
        for (int channel = 0; channel < 2; ++channel) {
            double value;
            if (lag_correlation(s, lag, channel, &value)) {
                total += value;
                channels += 1;
            }
        }
        if (channels == 0) continue;
        double lag_value = total / channels;
        if (!m->any_lag || lag_value > best) best = lag_value;
        m->any_lag = true;
    }
    m->correlation = m->any_lag ? float(best) : 0.0f;
    return true;
}

enum WindowClass { WINDOW_GOOD, WINDOW_BAD, WINDOW_CALIBRATION };

// Before calibration a well-correlated window with a level ratio off by more than 15% may be a
// fixed gain difference; up to six such windows are offered for calibration. After it, or with
// a poor correlation, only the wide level band and a weaker correlation are asked for.
static WindowClass classify_window(const ShadowCheck& s, const WindowMeasure& m) {
    float r = m.ratio, c = m.correlation;
    if (!m.flat && !m.any_lag) return WINDOW_BAD;
    if (!s.calibrated && (m.flat || c >= 0.7f)) {
        if (r >= 0.85f && r <= 1.15f) return WINDOW_GOOD;
        if (r < 0.2f || r > 5.0f) return WINDOW_BAD;
        if (s.cal_count <= 5) return WINDOW_CALIBRATION;
        if (r < 0.85f) return r < 0.55f ? WINDOW_BAD : WINDOW_GOOD;
        return r <= 1.6f ? WINDOW_GOOD : WINDOW_BAD;
    }
    if (r < 0.55f || r > 1.6f) return WINDOW_BAD;
    return (m.flat || c >= 0.5f) ? WINDOW_GOOD : WINDOW_BAD;
}

// Three ratios that agree within 10% of their mean set the gain once for the run.
static void take_calibration_sample(ShadowCheck* s, float ratio) {
    s->cal_samples[s->cal_count % 3] = ratio;
    s->cal_count += 1;
    if (s->cal_count < 3) return;
    float mean = (s->cal_samples[0] + s->cal_samples[1] + s->cal_samples[2]) / 3.0f;
    for (float sample : s->cal_samples) {
        if (!(std::fabs(sample / mean - 1.0f) < 0.1f)) return;
    }
    s->gain = std::clamp(s->gain / mean, 0.25f, 4.0f);
    s->calibrated = true;
    s->strikes = 0;
}

static void count_good_window(ShadowCheck* s) {
    if (s->active) {
        if (s->strikes > 0) s->strikes -= 1;
        return;
    }
    s->good_count += 1;
    if (s->good_count >= s->good_needed) {
        s->active = true;
        s->strikes = 0;
    }
}

// Three bad windows while active revert to the linear mix, and the next activation needs
// twice as many consecutive good windows (up to 16).
static void count_bad_window(ShadowCheck* s, const WindowMeasure& m) {
    if (!s->active) {
        s->good_count = 0;
        return;
    }
    s->strikes += 1;
    if (s->strikes < 3) return;
    std::snprintf(s->reason, sizeof s->reason,
                  "shadow/canon correlation %.2f, level ratio %.2f (driver variant or unsupported "
                  "feature)",
                  double(m.correlation), double(m.ratio));
    s->good_needed = std::min(2 * s->good_needed, 16u);
    s->active = false;
    s->good_count = 0;
    s->strikes = 0;
}

int32_t apu_shadow_check(ShadowCheck* state, float canon_l, float canon_r, float shadow_l,
                         float shadow_r) {
    ShadowCheck& s = *state;
    const float inputs[4] = {canon_l, canon_r, shadow_l, shadow_r};
    for (int k = 0; k < 4; ++k) s.envelope[k] += (std::fabs(inputs[k]) - s.envelope[k]) * 0.0075f;

    s.decimation += 1;
    if (s.decimation < decimation_period) return SHADOW_NO_VERDICT;
    s.decimation = 0;
    s.canon_window[s.fill][0] = s.envelope[0];
    s.canon_window[s.fill][1] = s.envelope[1];
    s.shadow_window[s.fill][0] = s.envelope[2];
    s.shadow_window[s.fill][1] = s.envelope[3];
    s.fill += 1;
    if (s.fill < uint32_t(window_pairs)) return SHADOW_NO_VERDICT;
    s.fill = 0;

    WindowMeasure m;
    if (!measure_window(s, &m)) return SHADOW_NO_VERDICT;
    switch (classify_window(s, m)) {
        case WINDOW_CALIBRATION:
            take_calibration_sample(&s, m.ratio);
            return SHADOW_NO_VERDICT;
        case WINDOW_GOOD:
            count_good_window(&s);
            return SHADOW_GOOD;
        case WINDOW_BAD:
            count_bad_window(&s, m);
            return SHADOW_BAD;
    }
    return SHADOW_NO_VERDICT;
}

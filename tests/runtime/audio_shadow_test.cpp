// The audio re-render: its switch, the nonlinear mix, and the checker fed synthetic signals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "apu.h"
#include "audio_shadow.h"
#include "stand_ins.h"

namespace {

constexpr int window_samples = 65536;

const char enabled_message[] =
    "[apu_shadow] enabled (float nonlinear re-render, verified vs canon; reverts loudly on "
    "divergence)\n";

// Turns the re-render on or off through the environment, as at machine reset; returns what
// the initialisation wrote to stderr.
std::string init_with(const char* value) {
    if (value) {
        setenv("CORVATINE_AUDIO_SHADOW", value, 1);
    } else {
        unsetenv("CORVATINE_AUDIO_SHADOW");
    }
    testing::internal::CaptureStderr();
    apu_shadow_init();
    return testing::internal::GetCapturedStderr();
}

class AudioShadow : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("CORVATINE_AUDIO_SHADOW");
        reset_runtime_for_test();
        check = new ShadowCheck{};
        check->gain = 1.0f;
        check->good_needed = 1;
    }
    void TearDown() override {
        delete check;
        init_with(nullptr);
    }
    ShadowCheck* check = nullptr;

    // Feeds `samples` samples of constant magnitudes (the same on both sides) and returns the
    // verdicts other than "none", in order.
    std::vector<int32_t> feed_constant(int samples, float canon, float shadow) {
        std::vector<int32_t> verdicts;
        for (int i = 0; i < samples; ++i) {
            int32_t v = apu_shadow_check(check, canon, canon, shadow, shadow);
            if (v != SHADOW_NO_VERDICT) verdicts.push_back(v);
        }
        return verdicts;
    }

    // Starts the envelopes at their steady values, so that the first window is flat.
    void settle(float canon, float shadow) {
        check->envelope[0] = check->envelope[1] = canon;
        check->envelope[2] = check->envelope[3] = shadow;
    }
};

TEST_F(AudioShadow, SwitchFromTheEnvironment) {
    struct Case {
        const char* value;
        bool on;
    };
    const Case cases[] = {{nullptr, false}, {"", false},   {"0", false},   {"0x", false},
                          {"00", false},    {"1", true},   {"yes", true},  {"false", true},
                          {" 0", true}};
    for (const Case& c : cases) {
        std::string printed = init_with(c.value);
        EXPECT_EQ(apu_shadow_enabled(), c.on) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(printed, c.on ? std::string(enabled_message) : std::string())
            << (c.value ? c.value : "(unset)");
    }
}

TEST_F(AudioShadow, InitClearsTheCheckerState) {
    init_with("1");
    shadow_check.active = true;
    shadow_check.gain = 3.0f;
    shadow_check.good_needed = 8;
    shadow_check.fill = 77;
    degraded_prints = 12;
    init_with("1");
    EXPECT_FALSE(shadow_check.active);
    EXPECT_FLOAT_EQ(shadow_check.gain, 1.0f);
    EXPECT_EQ(shadow_check.good_needed, 1u);
    EXPECT_EQ(shadow_check.fill, 0u);
    EXPECT_EQ(degraded_prints, 0u);
}

TEST_F(AudioShadow, OffPassesTheSampleThrough) {
    init_with(nullptr);
    shadow_check.active = true;  // even so: the switch decides
    ApuChannelLevels levels{15, 15, 15, 15, 127};
    EXPECT_EQ(apu_shadow_process(1234, levels), 1234);
    EXPECT_EQ(shadow_check.decimation, 0u) << "the checker did not run";
}

// The nonlinear mix, once the re-render is the output. Expected values from the published
// formulas in single precision.
TEST_F(AudioShadow, NonlinearMixValues) {
    init_with("1");
    shadow_check.active = true;
    struct Case {
        ApuChannelLevels levels;
        float gain;
        int16_t expected;
    };
    const Case cases[] = {
        {{0, 0, 0, 0, 0}, 1.0f, 0},
        {{15, 0, 0, 0, 0}, 1.0f, 9789},
        {{0, 0, 0, 0, 64}, 1.0f, 23079},
        {{4, 0, 9, 0, 30}, 1.0f, 23345},
        {{0, 0, 0, 0, 64}, 0.5f, 11539},
        {{15, 15, 15, 15, 127}, 1.0f, 32767},  // about 65,534 before the clamp
    };
    for (const Case& c : cases) {
        shadow_check.gain = c.gain;
        EXPECT_EQ(apu_shadow_process(-5, c.levels), c.expected)
            << int(c.levels.pulse1) << " " << int(c.levels.dmc) << " gain " << c.gain;
    }
    shadow_check.active = false;
    EXPECT_EQ(apu_shadow_process(-5, ApuChannelLevels{15, 0, 0, 0, 0}), -5) << "inactive: canon";
}

// The mixer hands every sample and its levels to the re-render while it is on.
TEST_F(AudioShadow, MixerFrameThroughTheReRender) {
    init_with("1");
    apu_write_register(0x4011, 64);
    std::vector<int16_t> out(735);
    apu_mix_frame(out.data(), 735);
    EXPECT_EQ(out, std::vector<int16_t>(735, 14050)) << "inactive: the linear mix";
    EXPECT_EQ(shadow_check.fill, 735u / 64u);
    EXPECT_EQ(shadow_check.decimation, 735u % 64u);

    shadow_check.active = true;
    apu_mix_frame(out.data(), 735);
    EXPECT_EQ(out, std::vector<int16_t>(735, 23079));
}

TEST_F(AudioShadow, PairsAreRecordedEverySixtyFourthSample) {
    for (int i = 0; i < 63; ++i) {
        EXPECT_EQ(apu_shadow_check(check, 0.5f, -0.25f, 0.4f, 0.0f), SHADOW_NO_VERDICT);
    }
    EXPECT_EQ(check->fill, 0u);
    EXPECT_EQ(check->decimation, 63u);
    const float rise = 1.0f - std::pow(1.0f - 0.0075f, 63.0f);
    EXPECT_NEAR(check->envelope[0], 0.5f * rise, 1e-6);
    EXPECT_NEAR(check->envelope[1], 0.25f * rise, 1e-6) << "the envelope follows the magnitude";
    EXPECT_EQ(apu_shadow_check(check, 0.5f, -0.25f, 0.4f, 0.0f), SHADOW_NO_VERDICT);
    EXPECT_EQ(check->fill, 1u);
    EXPECT_EQ(check->decimation, 0u);
    EXPECT_FLOAT_EQ(check->canon_window[0][0], check->envelope[0]);
    EXPECT_FLOAT_EQ(check->canon_window[0][1], check->envelope[1]);
    EXPECT_FLOAT_EQ(check->shadow_window[0][0], check->envelope[2]);
    EXPECT_EQ(check->shadow_window[0][1], 0.0f);
}

TEST_F(AudioShadow, QuietWindowsGiveNoVerdict) {
    settle(0.0015f, 0.5f);
    EXPECT_TRUE(feed_constant(5 * window_samples, 0.0015f, 0.5f).empty());
    EXPECT_FALSE(check->active);
    EXPECT_EQ(check->good_count, 0u);
    EXPECT_EQ(check->cal_count, 0u);
    EXPECT_EQ(check->strikes, 0u);
}

// A steady tone: the canon envelope is flat, so the correlation counts as 1 and the level
// ratio alone decides.
TEST_F(AudioShadow, SteadyToneJudgedByLevel) {
    struct Case {
        float shadow;
        std::vector<int32_t> verdicts;
        bool active;
    };
    const Case cases[] = {
        {0.5f, {SHADOW_GOOD}, true},
        {0.55f, {SHADOW_GOOD}, true},   // ratio 1.1
        {0.05f, {SHADOW_BAD}, false},   // ratio 0.1
        {3.0f, {SHADOW_BAD}, false},    // ratio 6
        {0.7f, {}, false},              // ratio 1.4: a calibration sample
    };
    for (const Case& c : cases) {
        *check = ShadowCheck{};
        check->gain = 1.0f;
        check->good_needed = 1;
        settle(0.5f, c.shadow);
        EXPECT_EQ(feed_constant(window_samples, 0.5f, c.shadow), c.verdicts) << c.shadow;
        EXPECT_EQ(check->active, c.active) << c.shadow;
    }
}

// The first window of a tone that starts from silence holds the envelope's rise, so the canon
// is not flat, while the pairs that the correlation looks at are: no lag can be judged.
TEST_F(AudioShadow, ToneFromSilenceNeedsASecondWindow) {
    EXPECT_EQ(feed_constant(window_samples, 0.5f, 0.5f), std::vector<int32_t>{SHADOW_BAD});
    EXPECT_FALSE(check->active);
    EXPECT_EQ(feed_constant(window_samples, 0.5f, 0.5f), std::vector<int32_t>{SHADOW_GOOD});
    EXPECT_TRUE(check->active);
}

TEST_F(AudioShadow, CalibrationFromThreeAgreeingRatios) {
    settle(0.5f, 0.7f);
    EXPECT_TRUE(feed_constant(3 * window_samples, 0.5f, 0.7f).empty());
    EXPECT_EQ(check->cal_count, 3u);
    EXPECT_TRUE(check->calibrated);
    EXPECT_NEAR(check->gain, 1.0f / 1.4f, 1e-4);
    EXPECT_FALSE(check->active);
    // Calibrated: the wide band takes a ratio of 1.4 as good.
    EXPECT_EQ(feed_constant(window_samples, 0.5f, 0.7f), std::vector<int32_t>{SHADOW_GOOD});
    EXPECT_TRUE(check->active);
    EXPECT_NEAR(check->gain, 1.0f / 1.4f, 1e-4) << "calibrated once";
}

TEST_F(AudioShadow, CalibrationGainIsClamped) {
    settle(0.5f, 2.25f);  // ratio 4.5
    feed_constant(3 * window_samples, 0.5f, 2.25f);
    EXPECT_TRUE(check->calibrated);
    EXPECT_FLOAT_EQ(check->gain, 0.25f);
}

// Ratios that never agree use up the six calibration samples; later windows are judged by the
// bands 0.55-0.85 (good) and 1.15-1.6 (good).
TEST_F(AudioShadow, DisagreeingRatiosAfterSixSamples) {
    const float shadows[] = {0.3f, 0.75f, 0.3f, 0.75f, 0.3f, 0.75f};  // ratios 0.6 and 1.5
    for (float shadow : shadows) {
        settle(0.5f, shadow);
        EXPECT_TRUE(feed_constant(window_samples, 0.5f, shadow).empty()) << shadow;
    }
    EXPECT_EQ(check->cal_count, 6u);
    EXPECT_FALSE(check->calibrated);

    struct Case {
        float shadow;
        int32_t verdict;
    };
    const Case cases[] = {{0.3f, SHADOW_GOOD}, {0.25f, SHADOW_BAD}, {0.75f, SHADOW_GOOD},
                          {0.85f, SHADOW_BAD}};
    for (const Case& c : cases) {
        settle(0.5f, c.shadow);
        EXPECT_EQ(feed_constant(window_samples, 0.5f, c.shadow), std::vector<int32_t>{c.verdict})
            << c.shadow;
    }
    EXPECT_EQ(check->cal_count, 6u);
}

// A canon whose loudness changes: the shadow must follow its shape at one of the lags, which
// pair the canon with shadow pairs from 0 to 56 pairs later in the signal.
TEST_F(AudioShadow, CorrelationOfAMovingEnvelope) {
    // Loudness 0.2 or 0.6, chosen pseudo-randomly for every block of 512 samples (8 pairs), so
    // that shapes more than a block apart do not correlate.
    auto loudness = [](int sample) {
        uint32_t h = uint32_t(sample / 512);
        h ^= h >> 16;
        h *= 0x7FEB352Du;
        h ^= h >> 15;
        h *= 0x846CA68Bu;
        h ^= h >> 16;
        return h & 1 ? 0.6f : 0.2f;
    };
    struct Case {
        const char* what;
        int shadow_lead;  // pairs of 64 samples
        bool inverted;
        int32_t verdict;
    };
    const Case cases[] = {
        {"same shape", 0, false, SHADOW_GOOD},
        {"ahead by 20 pairs", 20, false, SHADOW_GOOD},
        {"ahead by 56 pairs", 56, false, SHADOW_GOOD},
        {"ahead by 70 pairs", 70, false, SHADOW_BAD},
        {"behind by 20 pairs", -20, false, SHADOW_BAD},
        {"inverted", 0, true, SHADOW_BAD},
    };
    for (const Case& c : cases) {
        *check = ShadowCheck{};
        check->gain = 1.0f;
        check->good_needed = 1;
        std::vector<int32_t> verdicts;
        for (int i = 0; i < window_samples; ++i) {
            const int t = i + 100000;
            float canon = loudness(t);
            float shadow = c.inverted ? 0.8f - canon : loudness(t + c.shadow_lead * 64);
            // Alternate the sign: the envelope follows the magnitude.
            if (i & 1) {
                canon = -canon;
                shadow = -shadow;
            }
            int32_t v = apu_shadow_check(check, canon, canon, shadow, shadow);
            if (v != SHADOW_NO_VERDICT) verdicts.push_back(v);
        }
        EXPECT_EQ(verdicts, std::vector<int32_t>{c.verdict}) << c.what;
    }
}

// Three bad windows in a row while active revert; good windows in between take strikes back.
TEST_F(AudioShadow, StrikesAndRevert) {
    check->active = true;
    settle(0.5f, 0.05f);
    EXPECT_EQ(feed_constant(2 * window_samples, 0.5f, 0.05f),
              (std::vector<int32_t>{SHADOW_BAD, SHADOW_BAD}));
    EXPECT_EQ(check->strikes, 2u);
    EXPECT_TRUE(check->active);
    settle(0.5f, 0.5f);
    EXPECT_EQ(feed_constant(window_samples, 0.5f, 0.5f), std::vector<int32_t>{SHADOW_GOOD});
    EXPECT_EQ(check->strikes, 1u);
    settle(0.5f, 0.05f);
    EXPECT_EQ(feed_constant(2 * window_samples, 0.5f, 0.05f),
              (std::vector<int32_t>{SHADOW_BAD, SHADOW_BAD}));
    EXPECT_FALSE(check->active);
    EXPECT_EQ(check->strikes, 0u);
    EXPECT_EQ(check->good_needed, 2u);
    EXPECT_STREQ(check->reason,
                 "shadow/canon correlation 1.00, level ratio 0.10 (driver variant or unsupported "
                 "feature)");
}

// After each revert the shadow must prove itself over twice as many good windows, up to 16;
// a bad window while inactive starts the count again.
TEST_F(AudioShadow, GoodWindowsNeededDoubleUpToSixteen) {
    const uint32_t expected_needed[] = {2, 4, 8, 16, 16};
    for (uint32_t needed : expected_needed) {
        uint32_t before = check->good_needed;
        settle(0.5f, 0.5f);
        if (before > 1) {
            EXPECT_EQ(feed_constant(int(before - 1) * window_samples, 0.5f, 0.5f),
                      std::vector<int32_t>(before - 1, SHADOW_GOOD));
            EXPECT_FALSE(check->active);
            settle(0.5f, 0.05f);
            feed_constant(window_samples, 0.5f, 0.05f);
            EXPECT_EQ(check->good_count, 0u);
            settle(0.5f, 0.5f);
        }
        feed_constant(int(before) * window_samples, 0.5f, 0.5f);
        ASSERT_TRUE(check->active) << before;
        settle(0.5f, 0.05f);
        feed_constant(3 * window_samples, 0.5f, 0.05f);
        ASSERT_FALSE(check->active);
        EXPECT_EQ(check->good_needed, needed);
    }
}

// Puts the global checker one sample before the end of a window in which an active shadow
// at a tenth of the canon's level gets its third strike.
void prepare_third_strike() {
    ShadowCheck& s = shadow_check;
    s.active = true;
    s.strikes = 2;
    for (auto& pair : s.canon_window) pair[0] = pair[1] = 0.5f;
    for (auto& pair : s.shadow_window) pair[0] = pair[1] = 0.05f;
    s.envelope[0] = s.envelope[1] = 0.5f;
    s.envelope[2] = s.envelope[3] = 0.05f;
    s.fill = 1023;
    s.decimation = 63;
}

const char revert_message[] =
    "[apu_shadow] DEGRADED revert: shadow/canon correlation 1.00, level ratio 0.10 (driver "
    "variant or unsupported feature) \xE2\x80\x94 falling back to canon APU mix\n";

TEST_F(AudioShadow, RevertMessageAndFallbackInTheSameSample) {
    init_with("1");
    prepare_third_strike();
    // Canon 0.5 exactly; the shadow levels are small enough to keep its envelope near 0.05.
    ApuChannelLevels levels{1, 0, 0, 0, 0};
    testing::internal::CaptureStderr();
    int16_t out = apu_shadow_process(16384, levels);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), revert_message);
    EXPECT_EQ(out, 16384);
    EXPECT_FALSE(shadow_check.active);
    EXPECT_EQ(shadow_check.reason[0], '\0');
    EXPECT_EQ(degraded_prints, 1u);
}

TEST_F(AudioShadow, RevertMessagesStopAfterSixtyFour) {
    init_with("1");
    degraded_prints = 63;
    ApuChannelLevels levels{1, 0, 0, 0, 0};
    struct Case {
        const char* printed;
        uint64_t prints_after;
    };
    const Case cases[] = {{revert_message, 64}, {"", 64}, {"", 64}};
    for (const Case& c : cases) {
        prepare_third_strike();
        testing::internal::CaptureStderr();
        apu_shadow_process(16384, levels);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed);
        EXPECT_FALSE(shadow_check.active) << "the revert happens all the same";
        EXPECT_EQ(shadow_check.good_needed, 2u);
        EXPECT_EQ(degraded_prints, c.prints_after);
        EXPECT_EQ(shadow_check.reason[0], '\0');
        shadow_check.good_needed = 1;
    }
}

}  // namespace

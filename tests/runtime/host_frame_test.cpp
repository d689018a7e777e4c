// The host frame under SDL's dummy video and audio drivers, with events pushed through
// SDL_PushEvent: the window set-up from the settings, quitting, hotkeys, turbo, audio volume
// and queue limit, presenting, pacing, smoke mode and the state loaded at the first frame.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "apu.h"
#include "battery.h"
#include "bus.h"
#include "crc32.h"
#include "cycles.h"
#include "dispatch.h"
#include "host_frame.h"
#include "machine.h"
#include "mapper.h"
#include "ppu.h"
#include "record.h"
#include "render.h"
#include "runner.h"
#include "savestate.h"
#include "script.h"
#include "settings.h"
#include "smoke.h"
#include "stand_ins.h"
#include "temp_dir.h"

namespace {

class HostFrame : public ::testing::Test {
protected:
    TempDir dir{true};  // the quick-save directory "C:/temp" is made in here
    std::vector<uint8_t> prg = std::vector<uint8_t>(8 * 0x4000, 0xEA);
    const PaceClock sdl_clock = pace_clock;

    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");  // SDL runs threads of its own
        reset_runtime_for_test();
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        ASSERT_TRUE(mapper_init(prg.data(), 8, 1, 0));
        runtime_settings.renderer = 1;  // the dummy driver has only the software renderer
        runtime_settings.window_scale = 1;
        ppu.ctrl = 0x80;  // NMI on; rendering off, so the frame buffer keeps what a test puts there
        stand_in_actions["func_E484"] = stand_in_rti;
    }
    void TearDown() override {
        pace_clock = sdl_clock;
        runner_sdl_shutdown();
        reset_runtime_for_test();
    }

    void open_sdl() {
        testing::internal::CaptureStdout();
        int32_t opened = runner_sdl_setup();
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(opened, 1);
        ASSERT_NE(audio_device, 0u);
        // Paused, the device consumes nothing: the queue shows exactly what each frame queued.
        SDL_PauseAudioDevice(audio_device, 1);
    }

    // As the cycle counter runs it: inside the host frame's depth.
    void frame() {
        vblank_depth = 1;
        testing::internal::CaptureStdout();
        on_vblank();
        testing::internal::GetCapturedStdout();
        vblank_depth = 0;
    }

    static void push_key(SDL_Keycode key, uint16_t mod = KMOD_NONE) {
        SDL_Event event{};
        event.type = SDL_KEYDOWN;
        event.key.keysym.sym = key;
        event.key.keysym.mod = mod;
        event.key.state = SDL_PRESSED;
        SDL_PushEvent(&event);
    }

    // The colour of the top-left pixel of what was last presented.
    static uint32_t presented_pixel() {
        uint32_t pixel = 0;
        SDL_Rect rect{0, 0, 1, 1};
        SDL_RenderReadPixels(game_renderer, &rect, SDL_PIXELFORMAT_ARGB8888, &pixel, 4);
        return pixel;
    }
};

TEST_F(HostFrame, WindowRendererAndTextureFollowTheSettings) {
    struct Case {
        int32_t scale, fullscreen, integer_scale, linear;
        int w, h;
    } cases[] = {
        {3, 0, 1, 0, 768, 720},
        {1, 0, 0, 1, 256, 240},
        {8, 1, 1, 0, 2048, 1920},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scale);
        runtime_settings.window_scale = c.scale;
        runtime_settings.fullscreen = c.fullscreen;
        runtime_settings.integer_scale = c.integer_scale;
        runtime_settings.linear_filter = c.linear;
        open_sdl();
        int w = 0, h = 0;
        SDL_GetWindowSize(game_window, &w, &h);
        if (!c.fullscreen) {
            EXPECT_EQ(w, c.w);
            EXPECT_EQ(h, c.h);
        }
        EXPECT_EQ((SDL_GetWindowFlags(game_window) & SDL_WINDOW_FULLSCREEN_DESKTOP) == SDL_WINDOW_FULLSCREEN_DESKTOP,
                  c.fullscreen == 1);
        EXPECT_STREQ(SDL_GetWindowTitle(game_window), "Corvatine - The Ballad of Orwen");
        SDL_RendererInfo info;
        ASSERT_EQ(SDL_GetRendererInfo(game_renderer, &info), 0);
        EXPECT_TRUE(info.flags & SDL_RENDERER_SOFTWARE);
        SDL_RenderGetLogicalSize(game_renderer, &w, &h);
        EXPECT_EQ(w, 256);
        EXPECT_EQ(h, 240);
        EXPECT_EQ(SDL_RenderGetIntegerScale(game_renderer), c.integer_scale ? SDL_TRUE : SDL_FALSE);
        EXPECT_STREQ(SDL_GetHint(SDL_HINT_RENDER_SCALE_QUALITY), c.linear ? "linear" : "nearest");
        uint32_t format = 0;
        int access = 0;
        ASSERT_EQ(SDL_QueryTexture(game_texture, &format, &access, &w, &h), 0);
        EXPECT_EQ(format, uint32_t(SDL_PIXELFORMAT_ARGB8888));
        EXPECT_EQ(access, int(SDL_TEXTUREACCESS_STREAMING));
        EXPECT_EQ(w, 256);
        EXPECT_EQ(h, 240);
        runner_sdl_shutdown();
    }
}

TEST_F(HostFrame, AnEssentialPartThatFailsIsReported) {
    runtime_settings.renderer = 0;  // accelerated: the dummy video driver has none
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(runner_sdl_setup(), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("SDL_CreateRenderer: ", 0), 0u);
    runner_sdl_shutdown();

    setenv("SDL_VIDEODRIVER", "nonexistent", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(runner_sdl_setup(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("SDL_Init: ", 0), 0u);
}

TEST_F(HostFrame, QuitCloseAndEscapeEndTheProcessOtherEventsDoNot) {
    open_sdl();
    auto key = [](uint32_t type, SDL_Keycode sym, uint8_t repeat = 0) {
        SDL_Event e{};
        e.type = type;
        e.key.keysym.sym = sym;
        e.key.repeat = repeat;
        return e;
    };
    auto window = [](uint8_t what) {
        SDL_Event e{};
        e.type = SDL_WINDOWEVENT;
        e.window.event = what;
        e.window.windowID = 99;  // any of the program's windows
        return e;
    };
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    struct Case {
        const char* name;
        SDL_Event event;
        bool ends;
    } cases[] = {
        {"quit", quit, true},
        {"window close", window(SDL_WINDOWEVENT_CLOSE), true},
        {"Escape", key(SDL_KEYDOWN, SDLK_ESCAPE), true},
        {"Escape repeated", key(SDL_KEYDOWN, SDLK_ESCAPE, 1), true},
        {"Escape released", key(SDL_KEYUP, SDLK_ESCAPE), false},
        {"window hidden", window(SDL_WINDOWEVENT_HIDDEN), false},
        {"F1", key(SDL_KEYDOWN, SDLK_F1), false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.ends) {
            EXPECT_EXIT(
                {
                    SDL_PushEvent(&c.event);
                    frame();
                },
                testing::ExitedWithCode(0), "");
        } else {
            uint64_t before = host_frame;
            SDL_PushEvent(&c.event);
            frame();
            EXPECT_EQ(host_frame, before + 1);
        }
    }
}

// Pacing is tested on a clock of the test's own: timing SDL's would make the tests depend on how
// busy the machine is.
uint32_t fake_now;
std::vector<uint32_t> fake_delays;
const PaceClock fake_clock{[] { return fake_now; }, [](uint32_t ms) {
                               fake_delays.push_back(ms);
                               fake_now += ms;
                           }};

TEST_F(HostFrame, TurboPresentsEverySixteenthFrameWithoutSoundOrPacing) {
    open_sdl();
    apu_write_register(0x4011, 100);  // a constant level, so that frames have sound to queue
    push_key(SDLK_F5);
    frame_buffer[0] = 0xFF000001;
    frame();
    ASSERT_EQ(turbo, 1);
    EXPECT_EQ(SDL_GetQueuedAudioSize(audio_device), 0u);
    pace_clock = fake_clock;
    fake_now = 1000;
    fake_delays.clear();
    std::vector<uint64_t> presented;
    for (int i = 0; i < 40; ++i) {
        uint32_t colour = 0xFF000000u | uint32_t(host_frame + 100);
        frame_buffer[0] = colour;
        frame();
        if (presented_pixel() == colour) presented.push_back(host_frame);
    }
    EXPECT_EQ(presented, (std::vector<uint64_t>{16, 32}));
    EXPECT_EQ(SDL_GetQueuedAudioSize(audio_device), 0u);
    EXPECT_EQ(fake_delays, std::vector<uint32_t>{}) << "turbo frames must not wait";

    push_key(SDLK_F5);
    frame_buffer[0] = 0xFF0000AA;
    frame();
    EXPECT_EQ(turbo, 0);
    EXPECT_EQ(presented_pixel(), 0xFF0000AAu);
    EXPECT_EQ(SDL_GetQueuedAudioSize(audio_device), 2u * AUDIO_FRAME_SAMPLES);
    frame();
    // Paced again: each of the two frames, which take no time on this clock, waits its 16 ms.
    EXPECT_EQ(fake_delays, (std::vector<uint32_t>{16, 16}));
}

TEST_F(HostFrame, VolumeScalesEverySampleTowardZero) {
    open_sdl();
    apu_write_register(0x4011, 100);  // the DMC's output level: every sample alike
    runtime_settings.volume = 100;
    frame();
    int16_t full = audio_frame_buffer[0];
    ASSERT_GT(full, 0);
    for (int16_t sample : audio_frame_buffer) ASSERT_EQ(sample, full);
    for (int32_t volume : {99, 50, 37, 1, 0, -5}) {
        SCOPED_TRACE(volume);
        SDL_ClearQueuedAudio(audio_device);
        runtime_settings.volume = volume;
        frame();
        int16_t expected = int16_t(full * (volume > 0 ? volume : 0) / 100);
        for (int16_t sample : audio_frame_buffer) ASSERT_EQ(sample, expected);
        EXPECT_EQ(SDL_GetQueuedAudioSize(audio_device), 2u * AUDIO_FRAME_SAMPLES);
    }
}

TEST_F(HostFrame, AFullQueueDropsTheFrameWithoutMixing) {
    open_sdl();
    apu_write_register(0x4000, 0x3F);  // pulse 1: constant volume 15, halted length
    apu_write_register(0x4002, 0x80);
    apu_write_register(0x4003, 0x01);
    apu_write_register(0x4015, 0x01);
    for (int i = 1; i <= 6; ++i) {
        frame();
        EXPECT_EQ(SDL_GetQueuedAudioSize(audio_device), uint32_t(i) * 1470u);
    }
    // 8,820 bytes are waiting, more than 8,819: nothing is mixed, so the channels stand still.
    ApuState before = apu;
    frame();
    EXPECT_EQ(SDL_GetQueuedAudioSize(audio_device), 8820u);
    EXPECT_EQ(std::memcmp(&before, &apu, sizeof apu), 0);
    SDL_ClearQueuedAudio(audio_device);
    std::vector<uint8_t> waiting(8819);
    SDL_QueueAudio(audio_device, waiting.data(), uint32_t(waiting.size()));
    frame();
    EXPECT_EQ(SDL_GetQueuedAudioSize(audio_device), 8819u + 1470u);
}

TEST_F(HostFrame, FullscreenTogglesWithF11AndAltEnter) {
    open_sdl();
    auto fullscreen = [] { return (SDL_GetWindowFlags(game_window) & SDL_WINDOW_FULLSCREEN_DESKTOP) != 0; };
    struct Step {
        SDL_Keycode key;
        uint16_t mod;
        bool expected;
    } steps[] = {
        {SDLK_F11, KMOD_NONE, true},     {SDLK_F11, KMOD_NONE, false},
        {SDLK_RETURN, KMOD_LALT, true},  {SDLK_RETURN, KMOD_NONE, true},
        {SDLK_RETURN, KMOD_RALT, false}, {SDLK_RETURN, KMOD_LCTRL, false},
    };
    for (const Step& s : steps) {
        push_key(s.key, s.mod);
        frame();
        EXPECT_EQ(fullscreen(), s.expected) << SDL_GetKeyName(s.key) << " mod " << s.mod;
    }
}

TEST_F(HostFrame, QuickSaveAndQuickLoad) {
    open_sdl();
    work_ram[0x300] = 0x5A;
    host_frame = 40;
    testing::internal::CaptureStderr();
    push_key(SDLK_F7);  // nothing saved yet: reported, nothing changes
    frame();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[SaveState] Cannot open: C:/temp/quicksave.sav\n");
    EXPECT_EQ(work_ram[0x300], 0x5A);

    push_key(SDLK_F6);  // saved at frame 41, before the frame's NMI
    frame();
    ASSERT_TRUE(std::filesystem::exists("C:/temp/quicksave.sav"));
    work_ram[0x300] = 0x00;
    push_key(SDLK_F7);
    frame();
    EXPECT_EQ(work_ram[0x300], 0x5A);
    EXPECT_EQ(host_frame, 42u);

    // "C:" is a file: the directory cannot be made, and the failure is reported.
    std::filesystem::remove_all("C:");
    write_text("C:", "");
    testing::internal::CaptureStderr();
    push_key(SDLK_F6);
    frame();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[SaveState] Cannot create the directory of C:/temp/quicksave.sav\n");
}

// A run started from the quick-save file may replace it with F6 once it has been loaded; a
// quick-save file that is another of the run's inputs is still refused.
TEST_F(HostFrame, F6ReplacesTheQuickSaveTheRunStartedFrom) {
    open_sdl();
    ASSERT_TRUE(std::filesystem::create_directories("C:/temp"));
    host_frame = 500;
    testing::internal::CaptureStdout();
    ASSERT_EQ(save_state_write(quicksave_path), 1);
    testing::internal::GetCapturedStdout();
    host_frame = 0;
    note_run_input(quicksave_path, "starting state");
    write_text("rom.nes", "the ROM");
    note_run_input("rom.nes", "ROM");
    pending_state_path = quicksave_path;
    frame();
    EXPECT_EQ(host_frame, 501u);
    testing::internal::CaptureStderr();
    push_key(SDLK_F6);
    frame();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::vector<uint8_t> saved = read_bytes(quicksave_path);
    ASSERT_EQ(saved.size(), size_t(SAVE_STATE_FILE_SIZE));
    EXPECT_EQ(saved[SAVE_STATE_HEADER_SIZE + 14688], uint8_t(501 & 0xFF));  // the frame it was saved in

    std::filesystem::remove(quicksave_path);
    std::filesystem::create_symlink(dir.path("rom.nes"), quicksave_path);
    testing::internal::CaptureStderr();
    push_key(SDLK_F6);
    frame();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[SaveState] Cannot open for write: C:/temp/quicksave.sav (it is the run's ROM)\n");
    EXPECT_EQ(read_text("rom.nes"), "the ROM");
}

TEST_F(HostFrame, AStateGivenAtStartIsLoadedInTheFirstFrame) {
    work_ram[0x300] = 0x77;
    host_frame = 500;
    testing::internal::CaptureStdout();
    ASSERT_EQ(save_state_write("start.sav"), 1);
    testing::internal::GetCapturedStdout();
    // The reset code ran since: the RAM holds something else.
    work_ram[0x300] = 0x00;
    host_frame = 0;
    pending_state_path = "start.sav";
    smoke_frames = 1000;  // also in smoke mode, which reads no events
    frame();
    EXPECT_EQ(work_ram[0x300], 0x77);
    EXPECT_EQ(host_frame, 501u);
    EXPECT_EQ(pending_state_path, nullptr);
    work_ram[0x300] = 0x01;
    frame();
    EXPECT_EQ(work_ram[0x300], 0x01);  // only once
}

// A state that cannot be loaded leaves a player playing from where the game is, but a smoke
// run ends with status 1 and a scripted run cannot end in success.
TEST_F(HostFrame, AStartingStateThatCannotBeLoadedFailsUnattendedRuns) {
    pending_state_path = "missing.sav";
    testing::internal::CaptureStderr();
    frame();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(host_frame, 1u);

    pending_state_path = "missing.sav";
    smoke_frames = 1000;
    EXPECT_EXIT(frame(), testing::ExitedWithCode(1), "\\[Smoke\\] The run cannot start from missing.sav; it ends");
    smoke_frames = 0;

    script_state.loaded = 1;
    script_commands = {ScriptCommand{SCRIPT_EXIT, 0, 0, 0, 0}};
    pending_state_path = "missing.sav";
    EXPECT_EXIT(frame(), testing::ExitedWithCode(1), "\\[Script\\] 1 failure\\(s\\); exit status 1");
}

TEST_F(HostFrame, SmokeModeReadsNoInputAndQueuesNoSound) {
    open_sdl();
    apu_write_register(0x4011, 100);
    smoke_frames = 1000;
    controller_ports.pad1 = 0x12;
    controller_ports.pad2 = 0x34;
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
    frame();
    EXPECT_EQ(host_frame, 1u);
    EXPECT_EQ(smoke_hash_count, 1);
    EXPECT_EQ(controller_ports.pad1, 0x12);
    EXPECT_EQ(controller_ports.pad2, 0x34);
    EXPECT_EQ(SDL_GetQueuedAudioSize(audio_device), 0u);
    EXPECT_EQ(SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_QUIT, SDL_QUIT), 1);
}

// A picture made elsewhere is shown at once and kept in the frame buffer; without a window or
// without pixels nothing changes.
TEST_F(HostFrame, AnExternalFrameIsShownAndKept) {
    std::vector<uint32_t> picture(FRAME_WIDTH * FRAME_HEIGHT);
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = 0xFF000000u | uint32_t(i * 2654435761u >> 8);
    picture[0] = 0xFF20A040;
    present_external_frame(picture.data());  // no window yet
    EXPECT_EQ(frame_buffer[0], 0u);

    open_sdl();
    present_external_frame(nullptr);
    EXPECT_EQ(frame_buffer[0], 0u);
    present_external_frame(picture.data());
    EXPECT_EQ(std::memcmp(frame_buffer, picture.data(), picture.size() * 4), 0);
    EXPECT_EQ(presented_pixel(), 0xFF20A040u);
}

TEST_F(HostFrame, EachFrameStartsNoSoonerThan16MsAfterThePreviousWait) {
    struct Case {
        const char* what;
        uint32_t pace_before;  // 0: the first frame
        uint32_t now;
        std::vector<uint32_t> delays;
    };
    const Case cases[] = {
        {"the first frame waits a whole frame", 0, 5000, {16}},
        {"a frame 5 ms after the last wait waits the rest", 5000, 5005, {11}},
        {"a frame 15 ms after waits 1 ms", 5000, 5015, {1}},
        {"a frame 16 ms after does not wait", 5000, 5016, {}},
        {"a late frame does not wait", 5000, 5040, {}},
        {"across the clock's wrap", 0xFFFFFFF8u, 2, {6}},
    };
    pace_clock = fake_clock;
    open_sdl();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pace_ticks = c.pace_before;
        fake_now = c.now;
        fake_delays.clear();
        frame();
        EXPECT_EQ(fake_delays, c.delays);
        EXPECT_EQ(pace_ticks, fake_now);  // the next frame counts from the end of this wait
    }
}

TEST_F(HostFrame, TheRecordingSeesThePlayerAndTheGameSeesTheScript) {
    open_sdl();
    record_open("rec.txt");
    script_state.loaded = 1;  // a script holding A
    script_state.held = 0x80;
    script_commands = {ScriptCommand{SCRIPT_WAIT, 100, 0, 0, 0}};
    frame();
    EXPECT_EQ(controller_ports.pad1, 0x80);
    EXPECT_EQ(controller_ports.pad2, 0x00);
    record_close();
    // No HOLD: the player pressed nothing.
    EXPECT_EQ(read_text("rec.txt"), "# NES input recording\n# battery save CRC-32 D8F49994\nEXIT 0\n");
}

// A game whose every frame moves a mix of work RAM on: the frame hashes of a run are the hashes
// of the work RAM and the frame number that each frame's NMI handler leaves.
std::vector<uint64_t> frame_hashes;

void mixing_game_frame() {
    uint8_t x = work_ram[0x20];
    work_ram[0x20] = uint8_t(x * 5 + 1 + work_ram[0x21]);
    work_ram[0x21] = uint8_t(work_ram[0x21] + 3);
    work_ram[0x40 + (x & 0x3F)] ^= x;
    uint64_t hash = 1469598103934665603ull ^ host_frame;
    for (uint8_t byte : work_ram) hash = (hash ^ byte) * 1099511628211ull;
    frame_hashes.push_back(hash);
    stand_in_rti();
}

// Quick saves and loads, one load failing, played back from the recording: every frame has the
// hash it had when recorded, and the replay finds the states it loads to be the ones recorded.
TEST_F(HostFrame, ARecordingWithQuickSavesAndLoadsReplaysFrameByFrame) {
    pace_clock = fake_clock;
    stand_in_actions["func_E484"] = mixing_game_frame;
    open_sdl();
    // F7 before anything was saved fails; then F6, F7, F6 (in the frame of a turbo change), F7.
    const std::vector<std::pair<int, std::vector<SDL_Keycode>>> keys = {
        {10, {SDLK_F7}}, {30, {SDLK_F6}}, {60, {SDLK_F7}}, {90, {SDLK_F5, SDLK_F6}}, {95, {SDLK_F5}}, {130, {SDLK_F7}},
    };
    const int frames = 160;
    frame_hashes.clear();
    testing::internal::CaptureStderr();
    record_open("rec.txt");
    for (int f = 0; f < frames; ++f) {
        for (const auto& [at, pressed] : keys)
            if (at == f)
                for (SDL_Keycode key : pressed) push_key(key);
        frame();
    }
    ASSERT_EQ(record_close(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[SaveState] Cannot open: C:/temp/quicksave.sav\n");
    const std::vector<uint64_t> recorded = frame_hashes;
    ASSERT_EQ(recorded.size(), size_t(frames));
    // The load of frame 60 took the game back to frame 30.
    ASSERT_EQ(recorded[60], recorded[30]);
    ASSERT_NE(recorded[60], recorded[59]);

    // The replay starts with the quick-save file as the recording left it (frame 90's state).
    runner_sdl_shutdown();
    TearDown();
    SetUp();
    pace_clock = fake_clock;
    stand_in_actions["func_E484"] = mixing_game_frame;
    open_sdl();
    testing::internal::CaptureStdout();
    ASSERT_EQ(script_load("rec.txt"), 1);
    testing::internal::GetCapturedStdout();
    frame_hashes.clear();
    testing::internal::CaptureStderr();
    // The script ends the process at the end of the last recorded frame.
    for (int f = 0; f + 1 < frames; ++f) frame();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(script_exit_code(), -1);
    EXPECT_EQ(script_state.failures, 0);
    ASSERT_EQ(frame_hashes.size(), size_t(frames - 1));
    for (int f = 0; f + 1 < frames; ++f) ASSERT_EQ(frame_hashes[f], recorded[f]) << "frame " << f;
    EXPECT_EXIT(frame(), testing::ExitedWithCode(0), "");
}

// The replay says so when the battery save or a state it loads is not the one the recording
// began with or loaded, and plays on.
TEST_F(HostFrame, AReplaySaysWhenItsBatterySaveOrAStateDiffers) {
    open_sdl();
    testing::internal::CaptureStdout();
    ASSERT_EQ(save_state_write("a.sav"), 1);
    testing::internal::GetCapturedStdout();
    const std::vector<uint8_t> state = read_bytes("a.sav");
    cart_ram[100] = 0x42;
    const uint32_t battery_crc = crc32(cart_ram, sizeof cart_ram);
    record_open("rec.txt");
    ASSERT_TRUE(std::filesystem::create_directories("C:/temp"));
    write_bytes(quicksave_path, state);
    push_key(SDLK_F7);
    frame();
    frame();
    ASSERT_EQ(record_close(), 1);

    auto hex = [](uint32_t crc) {
        char text[9];
        std::snprintf(text, sizeof text, "%08X", crc);
        return std::string(text);
    };
    std::vector<uint8_t> other_state = state;
    other_state[SAVE_STATE_HEADER_SIZE + 11 + 5] ^= 1;  // work RAM $0005
    cart_ram[100] = 0x43;
    const uint32_t other_battery_crc = crc32(cart_ram, sizeof cart_ram);
    struct Case {
        const char* name;
        uint8_t battery_byte;
        const std::vector<uint8_t>& quick_save;
        std::string err;
    } cases[] = {
        {"the same", 0x42, state, ""},
        {"another battery save", 0x43, state,
         "[Script] The battery save (CRC-32 " + hex(other_battery_crc) + ") is not the one the recording began "
         "with (CRC-32 " + hex(battery_crc) + "): the replay may not play as recorded\n"},
        {"another state", 0x42, other_state,
         "[Script] LOAD_STATE C:/temp/quicksave.sav: not the state the recording loaded (CRC-32 " +
             hex(crc32(other_state.data(), other_state.size())) + ", recorded " +
             hex(crc32(state.data(), state.size())) + "): the replay may not play as recorded\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        open_sdl();
        write_bytes(quicksave_path, c.quick_save);
        cart_ram[100] = c.battery_byte;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        ASSERT_EQ(script_load("rec.txt"), 1);
        testing::internal::GetCapturedStdout();
        script_check_battery();  // as the program does once the battery save is loaded
        frame();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(script_state.failures, 0);
        EXPECT_EQ(work_ram[5], c.quick_save[SAVE_STATE_HEADER_SIZE + 11 + 5]);  // loaded all the same
    }
}

TEST_F(HostFrame, AScreenshotAndTheScriptsExitEndTheFrame) {
    open_sdl();
    std::string shot = dir.path("shot.png");
    std::snprintf(script_state.pending_screenshots[0], sizeof script_state.pending_screenshots[0], "%s", shot.c_str());
    script_state.pending_screenshot_count = 1;
    testing::internal::CaptureStdout();
    vblank_depth = 1;
    on_vblank();
    vblank_depth = 0;
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[Shot] " + shot + "\n"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(shot));

    script_state.exit_code = 3;
    EXPECT_EXIT(frame(), testing::ExitedWithCode(3), "");
}

// Every SCREENSHOT of one frame is written, all of that frame's picture; past the number a frame
// holds, the ones left out fail the run.
TEST_F(HostFrame, EveryScreenshotOfAFrameIsWritten) {
    open_sdl();
    std::string script = "SCREENSHOT first.png\nSCREENSHOT second.png\nSCREENSHOT\nWAIT 2\n";
    for (int i = 0; i < SCRIPT_SCREENSHOTS_PER_FRAME + 1; ++i) script += "SCREENSHOT many" + std::to_string(i) + ".png\n";
    script += "EXIT 0\n";
    write_text("shots.txt", script);
    testing::internal::CaptureStdout();
    ASSERT_EQ(script_load("shots.txt"), 1);
    testing::internal::GetCapturedStdout();
    frame_buffer[0] = 0xFF123456;
    frame();
    for (const char* name : {"first.png", "second.png", "nes_script_001.png"}) {
        EXPECT_TRUE(std::filesystem::exists(std::string("C:/temp/") + name)) << name;
        EXPECT_EQ(read_bytes(std::string("C:/temp/") + name), read_bytes("C:/temp/first.png"));
    }
    EXPECT_EXIT(frame(), testing::ExitedWithCode(1), "more than 16 in one frame; not taken");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    script_step(host_frame, work_ram);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    for (int i = 0; i < SCRIPT_SCREENSHOTS_PER_FRAME; ++i) {
        char path[256];
        ASSERT_EQ(script_take_screenshot(path, sizeof path), 1);
        EXPECT_EQ(std::string(path), "C:/temp/many" + std::to_string(i) + ".png");
    }
    EXPECT_EQ(script_state.failures, 1);  // the seventeenth
}

TEST_F(HostFrame, AFrameForcedInsideTheNmiStopsAfterMarkingTheOverrun) {
    open_sdl();
    apu_write_register(0x4011, 100);
    vblank_depth = 2;
    testing::internal::CaptureStdout();
    on_vblank();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(work_ram[0x1A], 1);
    EXPECT_EQ(work_ram[0x20], 1);
    EXPECT_EQ(host_frame, 0u);
    EXPECT_EQ(SDL_GetQueuedAudioSize(audio_device), 0u);
    EXPECT_TRUE(stand_in_calls.empty());  // the running NMI handler is not entered again
}

TEST_F(HostFrame, DebugWindowsLogTheModeBytesAndRefreshTheSpriteView) {
    open_sdl();
    debug_windows = 1;
    oam_debug_window = SDL_CreateWindow("OAM Debug", 0, 0, 512, 512, 0);
    oam_debug_renderer = SDL_CreateRenderer(oam_debug_window, -1, SDL_RENDERER_SOFTWARE);
    oam_debug_texture = SDL_CreateTexture(oam_debug_renderer, SDL_PIXELFORMAT_ARGB8888,
                                          SDL_TEXTUREACCESS_STREAMING, 256, 256);
    ASSERT_NE(oam_debug_texture, nullptr);
    std::memset(oam, 0xF0, sizeof oam);
    oam[0] = 0x10, oam[4] = 0xEE, oam[8] = 0x00, oam[12] = 0xEF;  // three above line 239
    ppu.ctrl = 0x88;
    work_ram[0x46] = 0x12;

    testing::internal::CaptureStdout();
    vblank_depth = 1;
    on_vblank();
    vblank_depth = 0;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[VBlank] callback #1 frame=0\n[LOG] $46_mode = 0x12\n[LOG] $68_palChg = 0x0\n"
                       "[LOG] $5E_state = 0x0\n[LOG] $66_ppuUpd = 0x0\n[LOG] NMI_enable = 0x1\n"),
              std::string::npos)
        << out;
    EXPECT_STREQ(SDL_GetWindowTitle(oam_debug_window), "OAM Debug  frame=0  visible=3  sprCHR=$1000");

    oam[16] = 0x20;
    ppu.ctrl = 0x80;
    for (int i = 1; i < 6; ++i) {
        frame();
        EXPECT_STREQ(SDL_GetWindowTitle(oam_debug_window), "OAM Debug  frame=0  visible=3  sprCHR=$1000");
    }
    frame();
    EXPECT_STREQ(SDL_GetWindowTitle(oam_debug_window), "OAM Debug  frame=6  visible=4  sprCHR=$0000");
}

// ---- Frames without NMI ---------------------------------------------------------------------------

// With NMI off the game gets no host frame, but every frame's worth of cycles still reads the
// window's events: the hotkeys work and the player can quit while the game keeps NMI off.
TEST_F(HostFrame, WithNmiOffTheWindowStillAnswersOncePerFrame) {
    open_sdl();
    ppu.ctrl = 0x00;
    push_key(SDLK_F5);
    cpu_add_cycles(29780);
    EXPECT_EQ(turbo, 0);  // the frame's cycles have not run out yet
    cpu_add_cycles(1);
    EXPECT_EQ(turbo, 1);
    EXPECT_EQ(host_frame, 0u);  // still no host frame and no NMI
    EXPECT_TRUE(stand_in_calls.empty());

    SDL_Event quit{};
    quit.type = SDL_QUIT;
    EXPECT_EXIT(
        {
            SDL_PushEvent(&quit);
            cpu_add_cycles(29781);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            push_key(SDLK_ESCAPE);
            cpu_add_cycles(29781);
        },
        testing::ExitedWithCode(0), "");
}

// While the game boots with NMI off its code is not between frames: F6 and F7 pressed then wait
// for the first host frame, so the state saved is the one the main code waits in (NMI on, its
// own stack pointer), and a load happens where the game can go on from it.
TEST_F(HostFrame, QuickSavesAndLoadsWaitForAFrameOfTheMainCode) {
    open_sdl();
    auto frames = [](int count) {
        testing::internal::CaptureStdout();
        for (int i = 0; i < count; ++i) cpu_add_cycles(29781);
        testing::internal::GetCapturedStdout();
    };
    ppu.ctrl = 0x00;  // booting
    cpu.s = 0xFF;
    push_key(SDLK_F6);
    frames(3);
    EXPECT_FALSE(std::filesystem::exists(quicksave_path)) << "saved while the game booted";

    ppu.ctrl = 0x80;  // the boot ends; the main code waits for its frames
    cpu.s = 0xF0;
    work_ram[0x300] = 0x5A;
    frames(1);
    ASSERT_TRUE(std::filesystem::exists(quicksave_path));
    std::vector<uint8_t> state = read_bytes(quicksave_path);
    constexpr size_t BODY = SAVE_STATE_HEADER_SIZE;
    EXPECT_EQ(state[BODY + 3], 0xF0);            // S of the main code
    EXPECT_EQ(state[BODY + 14635] & 0x80, 0x80);  // PPUCTRL with NMI on
    EXPECT_EQ(state[BODY + 11 + 0x300], 0x5A);

    // F7 and then F6 again in a stretch with NMI off: both wait, and run in the order pressed.
    work_ram[0x300] = 0x00;
    ppu.ctrl = 0x00;
    push_key(SDLK_F7);
    frames(1);
    work_ram[0x301] = 0x77;
    push_key(SDLK_F6);
    frames(1);
    EXPECT_EQ(work_ram[0x300], 0x00) << "loaded while NMI was off";
    EXPECT_EQ(read_bytes(quicksave_path), state) << "saved while NMI was off";
    ppu.ctrl = 0x80;
    frames(1);
    EXPECT_EQ(work_ram[0x300], 0x5A);
    EXPECT_EQ(work_ram[0x301], 0x00);
    EXPECT_EQ(read_bytes(quicksave_path), state) << "the state loaded is the state saved again";
}

// Nobody watches a smoke or scripted run: 600 frames in a row without NMI end it with a
// message and status 1. A host frame in between starts the count again.
TEST_F(HostFrame, AnUnattendedRunEndsAfter600FramesInARowWithoutNmi) {
    struct Case {
        const char* name;
        bool smoke;
        const char* message;
    } cases[] = {
        {"smoke run", true, "\\[Smoke\\] NMI has been off for 600 frames in a row \\(frame 8\\); the run ends"},
        {"scripted run", false, "\\[Script\\] NMI has been off for 600 frames in a row \\(frame 8\\); the run ends"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.smoke) {
            smoke_frames = 1000;
        } else {
            open_sdl();
            script_state.loaded = 1;  // a script waiting for a long time
            script_commands = {ScriptCommand{SCRIPT_WAIT, 100000, 0, 0, 0}};
        }
        host_frame = 7;
        testing::internal::CaptureStdout();
        ppu.ctrl = 0x00;
        for (int i = 0; i < 599; ++i) cpu_add_cycles(29781);
        ppu.ctrl = 0x80;
        cpu_add_cycles(29781);
        EXPECT_EQ(host_frame, 8u);
        ppu.ctrl = 0x00;
        for (int i = 0; i < 599; ++i) cpu_add_cycles(29781);
        testing::internal::GetCapturedStdout();
        EXPECT_EXIT(cpu_add_cycles(29781), testing::ExitedWithCode(1), c.message);
        runner_sdl_shutdown();
        TearDown();
        SetUp();
    }
    // A run that someone watches waits for the game.
    open_sdl();
    ppu.ctrl = 0x00;
    for (int i = 0; i < 700; ++i) cpu_add_cycles(29781);
    EXPECT_EQ(frames_without_nmi, 700u);
}

// ---- Frames forced inside the NMI handler ---------------------------------------------------------

// A stand-in for the game's NMI handler when it overruns: it switches NMI off while it works
// (unless told to keep it on), writes the two halves of an update ($0300 and $0301 of the work
// RAM, $6100 and $6101 of the battery RAM) around a charge longer than one and a half frames,
// with a return address of its own pushed, and switches NMI back on before its RTI. The key is pressed during the overrun, in the first handler only.
class ForcedFrame : public HostFrame {
protected:
    static constexpr uint8_t MAIN_STACK = 0xF0;
    int handlers = 0;

    void overrunning_handler(SDL_Keycode key, bool keep_nmi_on) {
        stand_in_actions["func_E484"] = [this, key, keep_nmi_on] {
            bool first = handlers++ == 0;
            uint8_t ctrl = ppu.ctrl;
            if (!keep_nmi_on) ppu.ctrl = uint8_t(ctrl & 0x7F);
            work_ram[0x300] = uint8_t(handlers);
            cart_ram[0x100] = uint8_t(handlers);
            cpu.s = uint8_t(cpu.s - 2);  // the handler's own JSR
            cpu.a = 0xEE;
            if (first) push_key(key);
            cpu_add_cycles(50000);  // the next frame is forced inside the handler
            work_ram[0x301] = uint8_t(handlers);
            cart_ram[0x101] = uint8_t(handlers);
            cpu.s = uint8_t(cpu.s + 2);
            ppu.ctrl = ctrl;
            stand_in_rti();
        };
    }
    // One frame of the main code, which waits in its idle loop with its own stack pointer.
    void main_frame() {
        cpu.s = MAIN_STACK;
        cpu.a = 0x11;
        testing::internal::CaptureStdout();
        cpu_add_cycles(int32_t(FRAME_CYCLES + 1 - frame_cycles));
        testing::internal::GetCapturedStdout();
    }
};

// F6 pressed during the overrun saves the state at the next frame of the main code: both halves
// of the update written, the main code's registers and stack pointer.
TEST_F(ForcedFrame, AQuickSaveWaitsForTheMainCode) {
    for (bool keep_nmi_on : {false, true}) {
        SCOPED_TRACE(keep_nmi_on ? "NMI kept on" : "NMI switched off");
        std::filesystem::remove_all("C:");
        handlers = 0;
        open_sdl();
        overrunning_handler(SDLK_F6, keep_nmi_on);
        main_frame();
        EXPECT_EQ(handlers, 1);
        EXPECT_FALSE(std::filesystem::exists(quicksave_path)) << "saved inside the handler";
        main_frame();
        ASSERT_TRUE(std::filesystem::exists(quicksave_path));
        std::vector<uint8_t> state = read_bytes(quicksave_path);
        constexpr size_t BODY = SAVE_STATE_HEADER_SIZE;
        EXPECT_EQ(state[BODY + 0], 0x11);        // A of the main code
        EXPECT_EQ(state[BODY + 3], MAIN_STACK);  // its stack pointer
        EXPECT_EQ(state[BODY + 11 + 0x300], 1);
        EXPECT_EQ(state[BODY + 11 + 0x301], 1);
        runner_sdl_shutdown();
    }
}

// F7 pressed during the overrun loads the state at the next frame of the main code, so the
// handler returns through its own stack and the loaded registers stay.
TEST_F(ForcedFrame, AQuickLoadWaitsForTheMainCode) {
    for (bool keep_nmi_on : {false, true}) {
        SCOPED_TRACE(keep_nmi_on ? "NMI kept on" : "NMI switched off");
        handlers = 0;
        open_sdl();
        std::filesystem::create_directories("C:/temp");
        cpu = CpuState{};
        cpu.a = 0x77;
        cpu.s = 0x80;  // a stack whose bytes are not the handler's
        std::memset(work_ram + 0x100, 0xC0, 0x100);
        work_ram[0x302] = 0x5A;
        ppu.ctrl = 0x80;
        testing::internal::CaptureStdout();
        ASSERT_EQ(save_state_write(quicksave_path), 1);
        testing::internal::GetCapturedStdout();
        std::memset(work_ram, 0, sizeof work_ram);
        frame_cycles = 0;

        overrunning_handler(SDLK_F7, keep_nmi_on);
        main_frame();
        EXPECT_EQ(work_ram[0x302], 0) << "loaded inside the handler";
        EXPECT_EQ(dispatch_miss_count, 0);
        EXPECT_EQ(cpu.s, MAIN_STACK);
        main_frame();
        EXPECT_EQ(work_ram[0x302], 0x5A);
        EXPECT_EQ(cpu.a, 0x77);  // the loaded registers, not those of the interrupted code
        EXPECT_EQ(cpu.s, 0x80);
        EXPECT_EQ(dispatch_miss_count, 0);
        runner_sdl_shutdown();
    }
}

// Escape pressed during the overrun ends the program at the next frame of the main code, after
// the handler wrote the whole update.
TEST_F(ForcedFrame, QuittingWaitsForTheMainCode) {
    for (bool keep_nmi_on : {false, true}) {
        SCOPED_TRACE(keep_nmi_on ? "NMI kept on" : "NMI switched off");
        EXPECT_EXIT(
            {
                open_sdl();
                overrunning_handler(SDLK_ESCAPE, keep_nmi_on);
                // The process must not end while the update is half written.
                std::atexit([] {
                    if (work_ram[0x300] != work_ram[0x301]) std::_Exit(7);
                });
                main_frame();
                main_frame();
                std::_Exit(8);  // never quit
            },
            testing::ExitedWithCode(0), "");
    }
}

// A script's SAVE_STATE that comes due in a frame forced inside the handler waits for the next
// frame of the main code.
TEST_F(ForcedFrame, AScriptsStateWaitsForTheMainCode) {
    open_sdl();
    write_text("save.txt", "WAIT 2\nSAVE_STATE mid.sav\nWAIT 100\n");
    testing::internal::CaptureStdout();
    ASSERT_EQ(script_load("save.txt"), 1);
    testing::internal::GetCapturedStdout();
    overrunning_handler(SDLK_UNKNOWN, true);
    main_frame();
    EXPECT_FALSE(std::filesystem::exists("mid.sav"));
    main_frame();
    ASSERT_TRUE(std::filesystem::exists("mid.sav"));
    std::vector<uint8_t> state = read_bytes("mid.sav");
    EXPECT_EQ(state[SAVE_STATE_HEADER_SIZE + 3], MAIN_STACK);
    EXPECT_EQ(state[SAVE_STATE_HEADER_SIZE + 11 + 0x300], state[SAVE_STATE_HEADER_SIZE + 11 + 0x301]);
}

// The battery save is checked once a second, in frames of the main code only: when its turn
// comes in a frame forced inside the handler, it waits for the next frame of the main code and
// then saves the whole update.
TEST_F(ForcedFrame, TheBatterySaveWaitsForTheMainCode) {
    for (bool keep_nmi_on : {false, true}) {
        SCOPED_TRACE(keep_nmi_on ? "NMI kept on" : "NMI switched off");
        handlers = 0;
        open_sdl();
        std::string save = "saves/the_ballad_of_orwen.srm";
        std::filesystem::remove(save);
        testing::internal::CaptureStdout();
        sram_load("The Ballad of Orwen", 1);
        testing::internal::GetCapturedStdout();
        // The first frame makes the 59th check; the frame forced inside its handler would make
        // the 60th.
        sram_frame_counter = 58;
        overrunning_handler(SDLK_UNKNOWN, keep_nmi_on);
        main_frame();
        EXPECT_EQ(handlers, 1);
        EXPECT_FALSE(std::filesystem::exists(save)) << "saved inside the handler";
        main_frame();
        ASSERT_TRUE(std::filesystem::exists(save));
        std::vector<uint8_t> bytes = read_bytes(save);
        ASSERT_EQ(bytes.size(), 8192u);
        EXPECT_EQ(bytes[0x100], 1);
        EXPECT_EQ(bytes[0x101], 1);
        runner_sdl_shutdown();
        reset_runtime_for_test();
        SetUp();
    }
}

// ---- How the process ends -------------------------------------------------------------------------

// A screenshot that cannot be written fails the script's run like a failed assertion, also in
// the frame of its EXIT, and the run's failures are summed up as it ends.
TEST_F(HostFrame, AScreenshotThatCannotBeWrittenFailsTheScriptsRun) {
    open_sdl();
    struct Case {
        const char* script;
        int status;
        const char* summary;  // the last line of standard error
    } cases[] = {
        {"WAIT 5\nSCREENSHOT /proc/nope/x.png\nEXIT 0\n", 1, "\\[Script\\] 1 failure\\(s\\); exit status 1\n$"},
        {"ASSERT_RAM8 0 1\nSCREENSHOT /proc/nope/x.png\nEXIT 3\n", 3, "\\[Script\\] 2 failure\\(s\\); exit status 3\n$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        write_text("script.txt", c.script);
        testing::internal::CaptureStdout();
        ASSERT_EQ(script_load("script.txt"), 1);
        testing::internal::GetCapturedStdout();
        EXPECT_EXIT(
            {
                for (int f = 0; f < 10; ++f) frame();
            },
            testing::ExitedWithCode(c.status), c.summary);
    }
}

// The battery save and the recording are written when the process ends; when either cannot be
// written the run does not end in success.
TEST_F(HostFrame, AnEndingWhoseSaveOrRecordingIsLostIsNoSuccess) {
    open_sdl();
    testing::internal::CaptureStdout();
    sram_load("The Ballad of Orwen", 1);
    testing::internal::GetCapturedStdout();
    cart_ram[5] ^= 0xFF;
    EXPECT_EXIT(
        {
            push_key(SDLK_ESCAPE);
            frame();
        },
        testing::ExitedWithCode(0), "");  // the save is written
    std::filesystem::remove_all("saves");
    write_text("saves", "");  // the directory cannot be there
    EXPECT_EXIT(
        {
            push_key(SDLK_ESCAPE);
            frame();
        },
        testing::ExitedWithCode(1),
        "\\[SRAM\\] Failed to write ./saves/the_ballad_of_orwen.srm \\(Not a directory\\)");
    script_state.loaded = 1;
    script_state.exit_code = 7;  // a failing status stays as it is
    EXPECT_EXIT(frame(), testing::ExitedWithCode(7), "");
    TearDown();
    SetUp();
    open_sdl();

    // A recording on a full disk.
    testing::internal::CaptureStderr();
    record_open("/dev/full");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Record] Failed to write /dev/full (No space left on device); the recording stops here\n");
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    EXPECT_EXIT(
        {
            SDL_PushEvent(&quit);
            frame();
        },
        testing::ExitedWithCode(1), "");
}

}  // namespace

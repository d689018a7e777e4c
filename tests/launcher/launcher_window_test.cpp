// The whole launcher in a real window under Xvfb: the dashboard with and without a ROM against
// reviewed pictures, real clicks and key presses through the X server (xdotool), a game
// controller's START, the settings handed back, the results 0, 1 and 2, redrawing only on
// change, and the system interface's cursors.
#include <SDL.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <stb/stb_image.h>

#include "RmlUi_Platform_SDL.h"
#include "file_not_answering.h"
#include "gl3_functions.h"
#include "hostile_files.h"
#include "launcher.h"
#include "nes_launcher.h"
#include "png.h"
#include "safe_file.h"
#include "process_copies.h"
#include "temp_dir.h"
#include "x11_window.h"

namespace {

struct Shot {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
};

Shot read_window(SDL_Window* window) {
    Shot shot;
    SDL_GL_GetDrawableSize(window, &shot.width, &shot.height);
    std::vector<uint8_t> rgba(size_t(shot.width) * shot.height * 4);
    gl3::glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    gl3::glPixelStorei(GL_PACK_ALIGNMENT, 1);
    gl3::glReadPixels(0, 0, shot.width, shot.height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    shot.rgb.resize(size_t(shot.width) * shot.height * 3);
    for (int y = 0; y < shot.height; ++y)
        for (int x = 0; x < shot.width; ++x)
            for (int c = 0; c < 3; ++c)
                shot.rgb[(size_t(y) * shot.width + x) * 3 + c] = rgba[(size_t(shot.height - 1 - y) * shot.width + x) * 4 + c];
    return shot;
}

// The share of pixels that differ clearly (by more than 48 in a channel).
double differing_share(const Shot& a, const Shot& b) {
    if (a.width != b.width || a.height != b.height) return 1.0;
    size_t differing = 0;
    for (size_t i = 0; i < a.rgb.size(); i += 3) {
        int d = 0;
        for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(int(a.rgb[i + c]) - int(b.rgb[i + c])));
        differing += d > 48;
    }
    return double(differing) / double(a.rgb.size() / 3);
}

bool load_png(const std::string& path, Shot& shot) {
    std::vector<uint8_t> bytes = read_bytes(path);
    int components = 0;
    uint8_t* pixels = bytes.empty() ? nullptr
                                    : stbi_load_from_memory(bytes.data(), int(bytes.size()), &shot.width, &shot.height, &components, 3);
    if (!pixels) return false;
    shot.rgb.assign(pixels, pixels + size_t(shot.width) * shot.height * 3);
    stbi_image_free(pixels);
    return true;
}

Rml::Element* find_button(Rml::Element* element, const std::string& text) {
    if (element->GetTagName() == "button" && element->GetTextContent() == text) return element;
    for (int i = 0; i < element->GetNumChildren(); ++i)
        if (Rml::Element* found = find_button(element->GetChild(i), text)) return found;
    return nullptr;
}

Rml::Element* find_by_text(Rml::Element* element, const std::string& text) {
    if (element->GetNumChildren() == 1 && !element->GetChild(0)->GetNumChildren() && element->GetTextContent() == text) return element;
    for (int i = 0; i < element->GetNumChildren(); ++i)
        if (Rml::Element* found = find_by_text(element->GetChild(i), text)) return found;
    return nullptr;
}

Rml::Element* find_by_event(Rml::Element* element, const std::string& event) {
    if (element->GetAttribute("data-event-click") == event) return element;
    for (int i = 0; i < element->GetNumChildren(); ++i)
        if (Rml::Element* found = find_by_event(element->GetChild(i), event)) return found;
    return nullptr;
}

// A fake file chooser on a PATH of its own, or none at all, for one scope.
class ChooserOnPath {
public:
    ChooserOnPath(const std::string& dir, bool present) {
        std::filesystem::create_directories(dir);
        if (present) {
            write_text(dir + "/zenity", "#!/bin/sh\necho picked\n");
            std::filesystem::permissions(dir + "/zenity", std::filesystem::perms::owner_all);
        }
        if (const char* old = std::getenv("PATH")) old_ = old;
        setenv("PATH", dir.c_str(), 1);
    }
    ~ChooserOnPath() { setenv("PATH", old_.c_str(), 1); }

private:
    std::string old_;
};

void push_quit() {
    SDL_Event event{};
    event.type = SDL_QUIT;
    SDL_PushEvent(&event);
}

// ---- Real input through the X server ----------------------------------------------------------

void xdotool(const std::string& arguments) {
    int status = std::system((std::string(XDOTOOL) + " " + arguments + " > /dev/null 2>&1").c_str());
    EXPECT_EQ(status, 0) << "xdotool " << arguments;
}

Rml::Vector2f centre_of(Rml::Element* element) {
    return element->GetAbsoluteOffset() + Rml::Vector2f(element->GetOffsetWidth() / 2, element->GetOffsetHeight() / 2);
}

// A click of the mouse's left button at a point of the window, as a user makes it.
void real_click(SDL_Window* window, Rml::Vector2f point) {
    xdotool("mousemove --window " + x11_window_id(window) + " " + std::to_string(int(point.x)) + " " +
            std::to_string(int(point.y)) + " click 1");
}

void real_click(SDL_Window* window, Rml::Element* element) {
    ASSERT_NE(element, nullptr);
    ASSERT_TRUE(element->IsVisible());
    real_click(window, centre_of(element));
}

// Key presses in xdotool's names ("Tab", "shift+Tab", "Return", "space", "Escape").
void real_keys(SDL_Window* window, const std::string& keys) {
    xdotool("windowfocus --sync " + x11_window_id(window) + " key --delay 20 " + keys);
}

// Steps that run one at a time after drawn frames, each once its condition holds. The
// launcher draws only when something changed, so each step's input brings the next frame.
class Steps {
public:
    using Condition = std::function<bool(Rml::ElementDocument*)>;
    using Action = std::function<void(SDL_Window*, Rml::ElementDocument*)>;
    Steps& Then(Condition condition, Action action) {
        steps_.push_back({std::move(condition), std::move(action)});
        return *this;
    }
    Steps& Then(Action action) { return Then([](Rml::ElementDocument*) { return true; }, std::move(action)); }
    void operator()(SDL_Window* window, Rml::Context* context) {
        if (next_ < steps_.size() && steps_[next_].first(context->GetDocument(0))) steps_[next_++].second(window, context->GetDocument(0));
    }
    bool Done() const { return next_ == steps_.size(); }
    size_t next() const { return next_; }

private:
    std::vector<std::pair<Condition, Action>> steps_;
    size_t next_ = 0;
};

bool visible(Rml::ElementDocument* document, const char* id) {
    Rml::Element* element = document->GetElementById(id);
    return element && element->IsVisible();
}

// Whether this process has a child running: a copy of the launcher trying a layout, or a tool a
// step started.
bool children_running() {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream children(task.path() / "children");
        pid_t child;
        if (children >> child) return true;
    }
    return false;
}

double processor_seconds(clockid_t clock) {
    timespec time{};
    clock_gettime(clock, &time);
    return double(time.tv_sec) + double(time.tv_nsec) / 1e9;
}

// Tells, at each look, whether the launcher has been at rest since the last: it drew no
// picture, ran no copy of itself or tool beside it, and its thread used no more than the share
// of a core given (a sliver unless told otherwise). A launcher that lays out or draws is never
// at rest, however slowly a busy machine lets it go. Made on the launcher's thread.
class RestWatch {
public:
    explicit RestWatch(const std::atomic<int>& frame, double most_share_of_a_core = 0.02)
        : frame_(frame), most_share_of_a_core_(most_share_of_a_core) {
        pthread_getcpuclockid(pthread_self(), &launcher_thread_);
    }
    // The time it has been at rest, in milliseconds.
    Uint64 Look() {
        const Uint64 now = SDL_GetTicks64();
        const int frame = frame_.load();
        const double used = processor_seconds(launcher_thread_);
        const bool resting = frame == last_frame_ && !children_running() &&
                             used - last_used_ < most_share_of_a_core_ * double(now - last_look_) / 1000.0;
        rested_ms_ = resting ? rested_ms_ + (now - last_look_) : 0;
        last_frame_ = frame;
        last_used_ = used;
        last_look_ = now;
        return rested_ms_;
    }

private:
    const std::atomic<int>& frame_;
    const double most_share_of_a_core_;
    clockid_t launcher_thread_{};
    int last_frame_ = -1;
    double last_used_ = 0;
    Uint64 last_look_ = 0;
    Uint64 rested_ms_ = 0;
};

// An SDL timer whose calls have ended when Stop returns. SDL_RemoveTimer does not wait for a
// call already under way, and on a busy machine the timer's thread can be held up in the middle
// of one until long after what the call reads is gone.
class TimerCalls {
public:
    TimerCalls(Uint32 interval, std::function<Uint32(Uint32)> call) {
        calls().push_back(std::make_unique<State>());
        state_ = calls().back().get();
        state_->call = std::move(call);
        id_ = SDL_AddTimer(interval, tick, state_);
    }
    ~TimerCalls() { Stop(); }
    TimerCalls(const TimerCalls&) = delete;
    TimerCalls& operator=(const TimerCalls&) = delete;

    void Stop() {
        if (state_->stopped.exchange(true)) return;
        SDL_RemoveTimer(id_);
        while (state_->in_call.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state_->call = nullptr;
    }

private:
    struct State {
        std::atomic<int> in_call = 0;
        std::atomic<bool> stopped = false;
        std::function<Uint32(Uint32)> call;
    };
    // The timer's thread may be about to make a call when the timer is stopped: each state stays
    // for the rest of the run, so that the call still finds it, sees it stopped and does nothing.
    static std::vector<std::unique_ptr<State>>& calls() {
        static std::vector<std::unique_ptr<State>> states;
        return states;
    }
    static Uint32 tick(Uint32 interval, void* data) {
        auto* state = static_cast<State*>(data);
        ++state->in_call;
        const Uint32 next = state->stopped ? 0 : state->call(interval);
        --state->in_call;
        return next;
    }
    State* state_;
    SDL_TimerID id_;
};

class LauncherWindow : public ::testing::Test {
protected:
    TempDir dir{true};
    RuntimeSettings settings{3, 0, 1, 0, 0, 0, 100, 1, 2, 30, 30, 0};
    RuntimeGameInfo info{};
    char out[512] = "untouched";
    std::atomic<int> frame = 0;
    std::function<void(SDL_Window*, Rml::Context*)> step;

    void SetUp() override {
        info.name = "The Ballad of Orwen";
        info.region = "NTSC-U (USA)";
        info.expected_crc = 0x520DC768;  // the test cartridge's digest
        info.crc_known = 1;
        info.save_name = "Launcher Test";
        std::filesystem::copy_file(CART_IMAGE, dir.path("cart.nes"));
        nes_launcher::after_frame = [this](SDL_Window* window, Rml::Context* context) {
            ++frame;
            // A run that goes wrong ends instead of holding up the tests.
            if (frame > 200) push_quit();
            step(window, context);
        };
        // The page's hint names the command that started the program; the pictures show it
        // started as "corvatine", wherever the tests run from.
        started_as = program_invocation_name;
        program_invocation_name = const_cast<char*>("corvatine");
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_TIMER), 0) << SDL_GetError();
    }
    void TearDown() override {
        nes_launcher::after_frame = nullptr;
        program_invocation_name = started_as;
    }
    char* started_as = nullptr;

    // A run that waits for input that never comes is closed once the launcher has been at rest
    // for rest_limit_ms; timed_out tells. A slow or busy machine makes a run take longer, but
    // does not end it.
    int Run(const char* rom, const char* title = "Launcher Test - NES Launcher", const char* assets = LAUNCHER_ASSETS,
            Uint32 rest_limit_ms = 30000) {
        frame = 0;
        timed_out = false;
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);  // nothing left over from another run
        TimerCalls close_at_rest(250, [this, rest_limit_ms, rest = RestWatch(frame)](Uint32 interval) mutable -> Uint32 {
            if (rest.Look() < rest_limit_ms) return interval;
            timed_out = true;
            push_quit();
            return 0;
        });
        return run_launcher(title, &settings, &info, assets, rom, out, sizeof out);
    }
    std::atomic<bool> timed_out = false;

    // Keeps the frame as a test artefact and compares it with the reviewed picture (of the
    // same name unless another is given).
    void CompareWithReference(const Shot& shot, const std::string& name, const std::string& reference_name = "") {
        std::filesystem::create_directories(ARTIFACTS);
        std::string artefact = std::string(ARTIFACTS) + "/" + name + ".png";
        EXPECT_TRUE(png_write_rgb(artefact.c_str(), shot.width, shot.height, shot.rgb.data(), shot.width * 3));
        std::string reference_path = std::string(REFERENCES) + "/" + (reference_name.empty() ? name : reference_name) + ".png";
        if (std::getenv("CORVATINE_UPDATE_LAUNCHER_REFERENCES"))
            png_write_rgb(reference_path.c_str(), shot.width, shot.height, shot.rgb.data(), shot.width * 3);
        Shot reference;
        ASSERT_TRUE(load_png(reference_path, reference)) << reference_path;
        // Font rasterising and the software renderer may move an edge here and there; a
        // changed layout or text changes far more.
        EXPECT_LT(differing_share(shot, reference), 0.004) << "compare " << artefact << " with " << reference_path;
    }
};

TEST_F(LauncherWindow, TheDashboardWithAndWithoutARomMatchesTheReviewedPictures) {
    struct Case {
        const char* name;
        std::string rom;
    } cases[] = {{"dashboard_rom", dir.path("cart.nes")}, {"dashboard_no_rom", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shot shot;
        step = [&](SDL_Window* window, Rml::Context*) {
            if (frame != 1) return;
            shot = read_window(window);
            push_quit();
        };
        EXPECT_EQ(Run(c.rom.c_str()), 1);
        EXPECT_FALSE(timed_out);
        EXPECT_STREQ(out, "");
        ASSERT_EQ(shot.width, 1024);
        ASSERT_EQ(shot.height, 768);
        CompareWithReference(shot, c.name);
    }
}

// Copies of the launcher that wait from the moment they are made, as for a lock held at the
// fork, are made once more and then done without: the launcher is laid out in place, with its
// style sheets as the reviewed picture shows, and says what happened.
TEST_F(LauncherWindow, CopiesThatWaitWithoutRunningLeaveTheLauncherWhole) {
    CopiesHeldUp held_up;
    Shot shot;
    step = [&](SDL_Window* window, Rml::Context*) {
        if (frame != 1) return;
        shot = read_window(window);
        push_quit();
    };
    testing::internal::CaptureStderr();
    EXPECT_EQ(Run(dir.path("cart.nes").c_str()), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(timed_out);
    ASSERT_EQ(shot.width, 1024);
    CompareWithReference(shot, "dashboard_rom_copies_held_up", "dashboard_rom");
    const std::string again = "The trial layout of " LAUNCHER_ASSETS "/launcher.rml waited ",
                      in_place = "The layout of " LAUNCHER_ASSETS "/launcher.rml is made without a trial: its copies of the "
                                 "program waited ";
    EXPECT_NE(err.find(again), std::string::npos) << err;
    EXPECT_NE(err.find("; it is tried again in a new copy of the program."), std::string::npos) << err;
    EXPECT_NE(err.find(in_place), std::string::npos) << err;
    EXPECT_EQ(err.find("given up"), std::string::npos) << err;
}

double own_processor_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The cartridge's picture on a mount that does not answer: the copy that tries the first layout
// waits on it and is ended, the launcher names the file and goes on without it, never opening it
// itself (where nothing would end the wait); a close while a copy waits is answered at once.
TEST_F(LauncherWindow, AFileThatDoesNotAnswerIsNamedAndNotOpenedByTheLauncher) {
    const std::string named = "The trial layout of " LAUNCHER_ASSETS "/launcher.rml waited ",
                      file = " s for the file " LAUNCHER_ASSETS "/cartridge.png to open; the launcher goes on without that file";
    {
        SCOPED_TRACE("left to show");
        FileNotAnswering picture("/cartridge.png");
        Shot shot;
        step = [&](SDL_Window* window, Rml::Context*) {
            if (frame != 1) return;
            shot = read_window(window);
            push_quit();
        };
        testing::internal::CaptureStderr();
        EXPECT_EQ(Run(dir.path("cart.nes").c_str()), 1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(timed_out);
        EXPECT_EQ(shot.width, 1024);
        EXPECT_GE(picture.copies_waiting(), 1);
        EXPECT_EQ(picture.opened_in_place(), 0);
        EXPECT_NE(err.find(named), std::string::npos) << err;
        EXPECT_NE(err.find(file), std::string::npos) << err;
        EXPECT_EQ(err.find("given up"), std::string::npos) << err;
    }
    {
        SCOPED_TRACE("closed while a copy waits");
        FileNotAnswering picture("/cartridge.png");
        std::atomic<double> closed_at{-1};
        TimerCalls close_while_waiting(20, [&](Uint32 interval) -> Uint32 {
            if (picture.copies_waiting() == 0) return interval;
            closed_at = own_processor_seconds();
            push_quit();
            return 0;
        });
        step = [](SDL_Window*, Rml::Context*) {};
        testing::internal::CaptureStderr();
        EXPECT_EQ(Run(dir.path("cart.nes").c_str()), 1);
        const double ended_at = own_processor_seconds();
        close_while_waiting.Stop();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(timed_out);
        EXPECT_EQ(frame, 0) << "the close came after the first picture";
        ASSERT_GE(closed_at.load(), 0.0);
        std::printf("ended with %.3f s of processor time after the close\n", ended_at - closed_at);
        // A second, and more where the sanitizers make freeing what the launcher held dearer.
#if defined(__SANITIZE_ADDRESS__)
        EXPECT_LT(ended_at - closed_at, 4.0) << err;
#else
        EXPECT_LT(ended_at - closed_at, 1.0) << err;
#endif
        EXPECT_EQ(picture.opened_in_place(), 0);
    }
}

TEST_F(LauncherWindow, ClickingPlayHandsBackTheRomAndTheEditedSettings) {
    settings.fullscreen = 5;
    settings.integer_scale = 7;
    std::string rom = dir.path("cart.nes");
    std::string title;
    step = [&](SDL_Window* window, Rml::Context* context) {
        if (frame == 1) {
            title = SDL_GetWindowTitle(window);
            real_click(window, context->GetDocument(0)->GetElementById("play"));
        }
    };
    EXPECT_EQ(Run(rom.c_str(), nullptr), 0);
    EXPECT_FALSE(timed_out);
    EXPECT_EQ(std::string(out), rom);
    EXPECT_EQ(title, "NES Launcher");
    EXPECT_EQ(settings.fullscreen, 5);
    EXPECT_EQ(settings.integer_scale, 1);
    // No controller is attached: player 2's game controller became "none".
    EXPECT_EQ(settings.player2_source, 0);
}

TEST_F(LauncherWindow, PlayWithoutARomEndsTheLauncherWithNoPath) {
    ChooserOnPath chooser(dir.path("bin"), true);  // which start-up then asks
    step = [&](SDL_Window* window, Rml::Context* context) {
        if (frame == 1) real_click(window, context->GetDocument(0)->GetElementById("play"));
    };
    EXPECT_EQ(Run(""), 0);
    EXPECT_FALSE(timed_out);
    EXPECT_STREQ(out, "");
}

TEST_F(LauncherWindow, TheSettingsTabChangesWhatIsDrawnAndItsButtonsEditTheSettings) {
    Shot dashboard, settings_page;
    Steps steps;
    steps.Then([&](SDL_Window* window, Rml::ElementDocument* document) {
             dashboard = read_window(window);
             real_click(window, find_button(document, "Settings"));
         })
        .Then([](Rml::ElementDocument* d) { return visible(d, "settings"); },
              [&](SDL_Window* window, Rml::ElementDocument* document) {
                  settings_page = read_window(window);
                  EXPECT_FALSE(document->GetElementById("dashboard")->IsVisible());
                  real_click(window, find_button(document, "3x"));
              })
        .Then([](Rml::ElementDocument* d) { return find_button(d, "4x") != nullptr; },
              [&](SDL_Window* window, Rml::ElementDocument* document) {
                  real_click(window, find_button(document, "On"));  // integer scaling off
              })
        .Then([](Rml::ElementDocument* d) { return find_button(d, "On") == nullptr; },
              [](SDL_Window*, Rml::ElementDocument*) { push_quit(); });
    step = std::ref(steps);
    EXPECT_EQ(Run(dir.path("cart.nes").c_str()), 1);
    EXPECT_FALSE(timed_out) << "stopped before step " << steps.next();
    EXPECT_GT(differing_share(dashboard, settings_page), 0.05);
    CompareWithReference(settings_page, "settings");
    // Closing the window still hands back what was edited.
    EXPECT_EQ(settings.window_scale, 4);
    EXPECT_EQ(settings.integer_scale, 0);
}

// An option of an open list is chosen with the mouse even where Play lies beneath it.
TEST_F(LauncherWindow, AClickOnAListOptionChoosesItAndNotWhatLiesBeneath) {
    Steps steps;
    Rml::Vector2f keyboard_point;
    steps.Then([](SDL_Window* window, Rml::ElementDocument* document) { real_click(window, document->GetElementById("p2src")); })
        .Then([](Rml::ElementDocument* d) {
                  auto* select = Rml::rmlui_dynamic_cast<Rml::ElementFormControlSelect*>(d->GetElementById("p2src"));
                  return select->IsSelectBoxOpen() && select->GetOption(1)->IsVisible();
              },
              [&](SDL_Window* window, Rml::ElementDocument* document) {
                  auto* select = Rml::rmlui_dynamic_cast<Rml::ElementFormControlSelect*>(document->GetElementById("p2src"));
                  Rml::Element* keyboard = select->GetOption(1);
                  ASSERT_EQ(keyboard->GetTextContent(), "Keyboard");
                  keyboard_point = centre_of(keyboard);
                  // The option lies over the play button.
                  ASSERT_TRUE(document->GetElementById("play")->GetBorderBox().Contains(keyboard_point));
                  real_click(window, keyboard_point);
              })
        .Then([](Rml::ElementDocument* d) {
                  auto* select = Rml::rmlui_dynamic_cast<Rml::ElementFormControlSelect*>(d->GetElementById("p2src"));
                  return !select->IsSelectBoxOpen();
              },
              [](SDL_Window*, Rml::ElementDocument*) { push_quit(); });
    step = std::ref(steps);
    settings.player2_source = 0;
    EXPECT_EQ(Run(dir.path("cart.nes").c_str()), 1);  // still open: the click did not play
    EXPECT_FALSE(timed_out) << "stopped before step " << steps.next();
    EXPECT_STREQ(out, "");
    EXPECT_EQ(settings.player2_source, 1);
}

// The focused control's border is drawn in the focus colour, whatever else its look says.
TEST_F(LauncherWindow, EveryKindOfControlShowsTheFocus) {
    struct Case {
        const char* what;
        std::function<Rml::Element*(Rml::ElementDocument*)> find;
    } cases[] = {
        {"the selected tab", [](Rml::ElementDocument* d) { return find_button(d, "Dashboard"); }},
        {"a tab", [](Rml::ElementDocument* d) { return find_button(d, "Settings"); }},
        {"a dangerous button", [](Rml::ElementDocument* d) { return find_button(d, "Clear save"); }},
        {"play", [](Rml::ElementDocument* d) { return d->GetElementById("play"); }},
        {"a select", [](Rml::ElementDocument* d) { return d->GetElementById("p1src"); }},
        {"a toggle that is on", [](Rml::ElementDocument* d) { return find_button(d, "On"); }},
    };
    std::vector<std::string> unseen;
    size_t index = 0;
    bool settings_clicked = false;
    Rml::Element* focused = nullptr;
    step = [&](SDL_Window* window, Rml::Context* context) {
        Rml::ElementDocument* document = context->GetDocument(0);
        if (focused) {
            // The frame drawn after the focus moved: the middle of the left border.
            Shot shot = read_window(window);
            Rml::Rectanglef box = focused->GetBorderBox();
            size_t at = (size_t(box.Top() + box.Height() / 2) * shot.width + size_t(box.Left() + 1)) * 3;
            int r = shot.rgb[at], g = shot.rgb[at + 1], b = shot.rgb[at + 2];
            if (std::abs(r - 0xff) > 24 || std::abs(g - 0xc9) > 24 || std::abs(b - 0x4d) > 24)
                unseen.push_back(std::string(cases[index].what) + " (" + std::to_string(r) + "," + std::to_string(g) + "," +
                                 std::to_string(b) + ")");
            focused = nullptr;
            ++index;
        }
        if (index == std::size(cases)) {
            push_quit();
            return;
        }
        Rml::Element* target = cases[index].find(document);
        if (!target || !target->IsVisible()) {  // on the settings page
            if (!settings_clicked) real_click(window, find_button(document, "Settings"));
            settings_clicked = true;
            return;
        }
        focused = target;
        focused->Focus(true);
    };
    EXPECT_EQ(Run(dir.path("cart.nes").c_str()), 1);
    EXPECT_FALSE(timed_out) << "stopped at case " << index;
    EXPECT_TRUE(unseen.empty()) << "no focus seen on " << ::testing::PrintToString(unseen);
}

// Keys as a user presses them: a new view takes the focus, a dialog takes and holds it (Tab and
// Return never reach the page behind it), Escape closes the dialog and leaves the view, Space
// presses the focused button.
TEST_F(LauncherWindow, TheKeyboardFollowsViewsAndStaysInADialog) {
    auto focus_id = [](Rml::ElementDocument* d) {
        Rml::Element* focus = d->GetContext()->GetFocusElement();
        return focus ? focus->GetTextContent() + "#" + focus->GetId() : std::string("(none)");
    };
    auto focus_in = [](Rml::ElementDocument* d, const char* id) {
        Rml::Element* focus = d->GetContext()->GetFocusElement();
        return focus && focus->IsVisible() && d->GetElementById(id)->IsAncestorOf(focus);
    };
    auto dialog_open = [](Rml::ElementDocument* d) {
        Rml::Element* focus = d->GetContext()->GetFocusElement();
        return focus && focus->GetParentNode()->IsClassSet("dialog") && focus->IsVisible();
    };
    std::vector<std::string> trail;
    Steps steps;
    steps.Then([](SDL_Window* window, Rml::ElementDocument* d) { real_click(window, find_button(d, "Configure")); })
        .Then([&](Rml::ElementDocument* d) { return focus_in(d, "controller"); },
              [&](SDL_Window* window, Rml::ElementDocument* d) {
                  trail.push_back("controller " + focus_id(d));
                  real_keys(window, "Escape");
              })
        .Then([](Rml::ElementDocument* d) { return visible(d, "dashboard") && d->GetContext()->GetFocusElement() == d->GetElementById("play"); },
              [&](SDL_Window* window, Rml::ElementDocument* d) {
                  trail.push_back("dashboard " + focus_id(d));
                  real_click(window, find_button(d, "Settings"));
              })
        .Then([&](Rml::ElementDocument* d) { return focus_in(d, "settings"); },
              [&](SDL_Window* window, Rml::ElementDocument* d) {
                  trail.push_back("settings " + focus_id(d));
                  real_click(window, find_by_event(d, "toggle_skip_launcher"));
              })
        .Then(dialog_open,
              [&](SDL_Window* window, Rml::ElementDocument* d) {
                  trail.push_back("dialog " + focus_id(d));
                  real_keys(window, "Tab");
              })
        .Then([&](Rml::ElementDocument* d) { return focus_id(d) == "Skip it#"; },
              [&](SDL_Window* window, Rml::ElementDocument* d) {
                  trail.push_back("dialog " + focus_id(d));
                  real_keys(window, "Tab");
              })
        .Then([&](Rml::ElementDocument* d) { return focus_id(d) == "Keep it#"; },
              [&](SDL_Window* window, Rml::ElementDocument* d) {
                  trail.push_back("dialog " + focus_id(d));  // round again, not out to the page
                  real_keys(window, "Escape");
              })
        .Then([&](Rml::ElementDocument* d) { return !dialog_open(d) && focus_in(d, "settings"); },
              [&](SDL_Window* window, Rml::ElementDocument* d) {
                  trail.push_back("closed " + focus_id(d));
                  real_keys(window, "Return");  // the toggle again
              })
        .Then(dialog_open,
              [&](SDL_Window* window, Rml::ElementDocument*) { real_keys(window, "Tab"); })
        .Then([&](Rml::ElementDocument* d) { return focus_id(d) == "Skip it#"; },
              [&](SDL_Window* window, Rml::ElementDocument*) { real_keys(window, "Return"); })
        .Then([&](Rml::ElementDocument* d) { return !dialog_open(d) && focus_in(d, "settings"); },
              [&](SDL_Window* window, Rml::ElementDocument* d) {
                  trail.push_back("skipped " + focus_id(d));
                  real_keys(window, "Escape");
              })
        .Then([](Rml::ElementDocument* d) { return visible(d, "dashboard") && d->GetContext()->GetFocusElement() == d->GetElementById("play"); },
              [&](SDL_Window* window, Rml::ElementDocument*) { real_keys(window, "space"); });
    step = std::ref(steps);
    EXPECT_EQ(Run(dir.path("cart.nes").c_str()), 0);  // Space on play
    EXPECT_FALSE(timed_out) << "stopped before step " << steps.next() << " after " << ::testing::PrintToString(trail);
    EXPECT_EQ(trail, (std::vector<std::string>{"controller -#", "dashboard Play#play", "settings 3x#", "dialog Keep it#",
                                               "dialog Skip it#", "dialog Keep it#", "closed Off#", "skipped On#"}));
    EXPECT_EQ(settings.skip_launcher, 1);
    EXPECT_EQ(std::string(out), dir.path("cart.nes"));
}

// Escape after a change in the settings goes back to the dashboard whenever it comes. Pressed
// up to 200 ms after the click that changes a setting, it comes while the new state is laid out
// (first as a trial, in a copy of the launcher) or drawn, and is taken as "back" once that is
// done: it never ends the launcher, and the change is kept. The mouse then moves over Play,
// which only the dashboard shows: once it is seen there, the Escape sent before it has been
// taken. (Escape right after the click that opens the settings is checked on the whole program,
// in LauncherEscape, where the new view takes long enough to lay out to be caught so.)
TEST_F(LauncherWindow, EscapeAfterAChangeInTheSettingsGoesBackWheneverItComes) {
    for (int delay_ms : {0, 50, 100, 200}) {
        SCOPED_TRACE(std::to_string(delay_ms) + " ms after the change");
        settings.integer_scale = 1;
        std::thread sender;
        Rml::Vector2f play_at;
        bool back = false;
        Steps steps;
        steps.Then([&](SDL_Window* window, Rml::ElementDocument* d) {
                 play_at = centre_of(d->GetElementById("play"));
                 real_click(window, find_button(d, "Settings"));
             })
            .Then([](Rml::ElementDocument* d) { return visible(d, "settings"); },
                  [&](SDL_Window* window, Rml::ElementDocument* d) {
                      // The change, Escape after the delay and the mouse to Play, in the
                      // background while the launcher goes on.
                      Rml::Element* toggle = find_by_event(d, "toggle_integer_scale");
                      ASSERT_NE(toggle, nullptr);
                      const std::string id = x11_window_id(window);
                      const Rml::Vector2f at = centre_of(toggle);
                      std::string command = std::string(XDOTOOL) + " windowfocus --sync " + id + " mousemove --window " + id +
                                            " " + std::to_string(int(at.x)) + " " + std::to_string(int(at.y)) + " click 1";
                      if (delay_ms > 0) command += " sleep " + std::to_string(delay_ms / 1000.0);
                      command += " key Escape mousemove --window " + id + " " + std::to_string(int(play_at.x)) + " " +
                                 std::to_string(int(play_at.y)) + " > /dev/null 2>&1";
                      sender = std::thread([command] { EXPECT_EQ(std::system(command.c_str()), 0); });
                  })
            .Then(
                [](Rml::ElementDocument* d) {
                    Rml::Element* play = d->GetElementById("play");
                    Rml::Element* hover = d->GetContext()->GetHoverElement();
                    return visible(d, "dashboard") && hover && (hover == play || play->IsAncestorOf(hover));
                },
                [&](SDL_Window*, Rml::ElementDocument*) {
                    back = true;
                    push_quit();
                });
        step = std::ref(steps);
        const int result = Run(dir.path("cart.nes").c_str());
        if (sender.joinable()) sender.join();
        EXPECT_EQ(result, 1);
        EXPECT_TRUE(back) << "the launcher ended, or stayed, before step " << steps.next();
        EXPECT_FALSE(timed_out);
        EXPECT_EQ(settings.integer_scale, 0);
    }
}

// Whether a picture shows an element's left border in the focus's colour (#ffc94d), also
// darkened under a dialog's backdrop: yellow, where every other border is grey, blue, green or
// red. Out of the picture counts as not shown.
bool focus_drawn_on(const Shot& shot, Rml::Element* element) {
    Rml::Rectanglef box = element->GetBorderBox();
    int x = int(box.Left() + 1), y = int(box.Top() + box.Height() / 2);
    if (x < 0 || y < 0 || x >= shot.width || y >= shot.height) return false;
    const uint8_t* p = &shot.rgb[(size_t(y) * shot.width + size_t(x)) * 3];
    return p[0] > p[2] + 30 && p[1] > p[2] + 20;
}

// The focus lands only on a control that can act, and every picture shows it where it is:
// without a ROM or a file chooser play is disabled, and neither the first view nor Escape back
// from the settings gives it the focus (the view's first control that can act takes it, and
// Return works there); a dialog that opens has the focus drawn in it from its first picture,
// none on the control behind it.
TEST_F(LauncherWindow, TheFocusLandsOnlyOnWhatCanActAndIsDrawnThereAtOnce) {
    auto name = [](Rml::Element* e) { return e ? (e->GetId().empty() ? e->GetTextContent() : e->GetId()) : "(none)"; };
    // What the picture and the context show of the focus: a list of what is wrong.
    auto check_focus = [&](const Shot& shot, Rml::ElementDocument* d, const std::string& when, std::vector<std::string>& wrong) {
        Rml::Element* focus = d->GetContext()->GetFocusElement();
        Rml::Element* play = d->GetElementById("play");
        if (!focus || focus == d || !focus->IsVisible() || !focus->IsTabStop())
            wrong.push_back(when + ": the focus is on " + name(focus) + ", which cannot act");
        else if (!focus_drawn_on(shot, focus))
            wrong.push_back(when + ": the focus on " + name(focus) + " is not drawn");
        if (play->IsDisabled() && focus_drawn_on(shot, play)) wrong.push_back(when + ": the disabled play is drawn with the focus");
    };

    {
        SCOPED_TRACE("play disabled");
        ChooserOnPath chooser(dir.path("bin"), false);
        std::vector<std::string> wrong, trail;
        Steps steps;
        steps.Then([&](SDL_Window* window, Rml::ElementDocument* d) {
                 EXPECT_TRUE(d->GetElementById("play")->IsDisabled());
                 check_focus(read_window(window), d, "first picture", wrong);
                 trail.push_back("first " + name(d->GetContext()->GetFocusElement()));
                 real_click(window, find_button(d, "Settings"));
             })
            .Then([](Rml::ElementDocument* d) { return visible(d, "settings"); },
                  [&](SDL_Window* window, Rml::ElementDocument*) { real_keys(window, "Escape"); })
            .Then([](Rml::ElementDocument* d) { return visible(d, "dashboard"); },
                  [&](SDL_Window* window, Rml::ElementDocument* d) {
                      check_focus(read_window(window), d, "back from the settings", wrong);
                      trail.push_back("back " + name(d->GetContext()->GetFocusElement()));
                      real_keys(window, "Return");
                  })
            // Return acts on the focused control (the first player's list opens): a change to
            // draw. On a control that does nothing, no picture would come, and the run would end
            // at rest.
            .Then([&](SDL_Window*, Rml::ElementDocument* d) {
                trail.push_back("Return " + std::string(nes_launcher::select_list_open(d->GetContext()) ? "opened a list" : "changed something"));
                push_quit();
            });
        step = std::ref(steps);
        EXPECT_EQ(Run(""), 1);
        EXPECT_FALSE(timed_out) << "stopped before step " << steps.next() << " after " << ::testing::PrintToString(trail);
        EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
        EXPECT_EQ(trail, (std::vector<std::string>{"first p1src", "back p1src", "Return opened a list"}));
    }
    {
        SCOPED_TRACE("the dialog");
        std::vector<std::string> wrong, trail;
        Rml::Element* toggle = nullptr;
        Steps steps;
        steps.Then([](SDL_Window* window, Rml::ElementDocument* d) { real_click(window, find_button(d, "Settings")); })
            .Then([](Rml::ElementDocument* d) { return visible(d, "settings"); },
                  [&](SDL_Window*, Rml::ElementDocument* d) {
                      toggle = find_by_event(d, "toggle_skip_launcher");
                      toggle->Focus(true);
                  })
            .Then([&](Rml::ElementDocument* d) { return d->GetContext()->GetFocusElement() == toggle; },
                  [&](SDL_Window* window, Rml::ElementDocument* d) {
                      check_focus(read_window(window), d, "before the dialog", wrong);
                      real_keys(window, "Return");
                  })
            // The first picture with the dialog.
            .Then([](Rml::ElementDocument* d) { return find_button(d, "Keep it") && find_button(d, "Keep it")->IsVisible(); },
                  [&](SDL_Window* window, Rml::ElementDocument* d) {
                      Shot shot = read_window(window);
                      check_focus(shot, d, "the dialog's first picture", wrong);
                      trail.push_back("dialog " + name(d->GetContext()->GetFocusElement()));
                      if (focus_drawn_on(shot, toggle)) wrong.push_back("the dialog's first picture: the focus is drawn behind it");
                      real_keys(window, "Escape");
                  })
            // The first picture after it closed: the focus is back on the toggle, and drawn there.
            .Then([](Rml::ElementDocument* d) { return !find_button(d, "Keep it") || !find_button(d, "Keep it")->IsVisible(); },
                  [&](SDL_Window* window, Rml::ElementDocument* d) {
                      check_focus(read_window(window), d, "the dialog closed", wrong);
                      trail.push_back("closed " + std::string(d->GetContext()->GetFocusElement() == toggle ? "the toggle" : "elsewhere"));
                      push_quit();
                  });
        step = std::ref(steps);
        EXPECT_EQ(Run(dir.path("cart.nes").c_str()), 1);
        EXPECT_FALSE(timed_out) << "stopped before step " << steps.next() << " after " << ::testing::PrintToString(trail);
        EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
        EXPECT_EQ(trail, (std::vector<std::string>{"dialog Keep it", "closed the toggle"}));
    }
}

// A FIFO in place of one of the launcher's files is refused without waiting for a writer: the
// document makes the launcher unavailable, anything else only goes missing.
TEST_F(LauncherWindow, AFifoInPlaceOfALauncherFileIsRefusedAtOnce) {
    struct Case {
        const char* file;
        int result;
    } cases[] = {{"launcher.rml", 2}, {"launcher.rcss", 1}, {"cartridge.png", 1}, {"fonts/LatoLatin-Regular.ttf", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::string assets = dir.path(std::string("assets-") + std::to_string(&c - cases));
        std::filesystem::create_directories(assets + "/fonts");
        for (const char* name : {"launcher.rml", "launcher.rcss", "gamedb.json", "cartridge.png", "fonts/LatoLatin-Regular.ttf",
                                 "fonts/LatoLatin-Bold.ttf"}) {
            if (std::string(name) == c.file) make_fifo(assets + "/" + name);
            else std::filesystem::create_symlink(std::string(LAUNCHER_ASSETS) + "/" + name, assets + "/" + name);
        }
        FifoReleaser releaser(assets + "/" + c.file);
        step = [&](SDL_Window*, Rml::Context*) {
            if (frame == 1) push_quit();
        };
        testing::internal::CaptureStderr();
        EXPECT_EQ(Run(dir.path("cart.nes").c_str(), nullptr, assets.c_str()), c.result);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(timed_out);
        EXPECT_EQ(releaser.released(), 0) << "the launcher waited on the FIFO";
        EXPECT_NE(err.find("not a regular file"), std::string::npos) << err;
    }
}

// An asset directory with the launcher's files but those left out (links to the built ones).
std::string assets_without(const std::string& dir, const std::vector<std::string>& left_out) {
    std::filesystem::create_directories(dir + "/fonts");
    for (const char* name : {"launcher.rml", "launcher.rcss", "gamedb.json", "cartridge.png", "fonts/LatoLatin-Regular.ttf",
                             "fonts/LatoLatin-Bold.ttf"})
        if (std::find(left_out.begin(), left_out.end(), name) == left_out.end())
            std::filesystem::create_symlink(std::string(LAUNCHER_ASSETS) + "/" + name, dir + "/" + name);
    return dir;
}

// A document that names more files that do not answer than a trial makes copies for may name
// yet more: it is not laid out in the launcher, where the next such file would hold the window,
// but given up as one past its budget is, first with its style sheets. The file the copies of
// the plain page still wait on is named too, and the plain page is shown without any of them.
TEST_F(LauncherWindow, ADocumentNamingManyFilesThatDoNotAnswerIsNeverLaidOutWhereTheyWouldHoldIt) {
    std::string assets = assets_without(dir.path("assets"), {"launcher.rml"});
    std::string document = read_text(std::string(LAUNCHER_ASSETS) + "/launcher.rml");
    std::string pictures;
    for (int i = 0; i < 5; ++i) {
        const std::string name = "none-" + std::to_string(i) + ".png";
        std::filesystem::copy_file(std::string(LAUNCHER_ASSETS) + "/cartridge.png", assets + "/" + name);
        pictures += "<img src=\"" + name + "\"/>";
    }
    document.insert(document.rfind("</body>"), pictures);
    write_text(assets + "/launcher.rml", document);
    FileNotAnswering files("/none-", true);
    step = [&](SDL_Window*, Rml::Context*) {
        if (frame == 1) push_quit();
    };
    // Every copy is told that its file does not answer long before it is given up: what a copy
    // does then must leave the window, which is the launcher's and not its own, alone (a title
    // set from a copy puts requests on the launcher's display connection, which then aborts).
    file_read_notice_ms = 100;
    testing::internal::CaptureStderr();
    EXPECT_EQ(Run(dir.path("cart.nes").c_str(), nullptr, assets.c_str(), 60000), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    file_read_notice_ms = FILE_READ_NOTICE_MS;
    EXPECT_FALSE(timed_out);
    EXPECT_EQ(files.opened_in_place(), 0) << err;
    EXPECT_GE(files.copies_waiting(), 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_NE(err.find(" s for the file " + assets + "/none-" + std::to_string(i) + ".png to open"), std::string::npos) << err;
    EXPECT_NE(err.find("The layout of " + assets + "/launcher.rml is given up: its copies of the program waited for 4 files that "
                       "do not answer, and it may name more; it is laid out without its style sheets."),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("made without a trial"), std::string::npos) << err;
}

// The share of pixels brighter than the launcher's darkest text colour could be on its own.
double light_share(const Shot& shot) {
    size_t light = 0;
    for (size_t i = 0; i < shot.rgb.size(); i += 3) light += (shot.rgb[i] + shot.rgb[i + 1] + shot.rgb[i + 2]) / 3 > 150;
    return double(light) / double(shot.rgb.size() / 3);
}

// Without its fonts the launcher writes with the system's; without its style sheet it is plain
// but readable: light text on a dark window, buttons with their labels.
TEST_F(LauncherWindow, WithoutItsFontsOrItsStyleSheetTheLauncherIsStillReadable) {
    struct Case {
        const char* name;
        std::vector<std::string> left_out;
        const char* message;
    } cases[] = {
        {"without_fonts", {"fonts/LatoLatin-Regular.ttf", "fonts/LatoLatin-Bold.ttf"}, "/fonts; using "},
        {"without_style_sheet", {"launcher.rcss"}, "Could not load style sheet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string assets = assets_without(dir.path(c.name), c.left_out);
        Shot shot;
        float tab_width = 0;
        step = [&](SDL_Window* window, Rml::Context* context) {
            if (frame != 1) return;
            shot = read_window(window);
            tab_width = find_button(context->GetDocument(0), "Dashboard")->GetOffsetWidth();
            push_quit();
        };
        testing::internal::CaptureStderr();
        EXPECT_EQ(Run(dir.path("cart.nes").c_str(), nullptr, assets.c_str()), 1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_GT(tab_width, 60.0f);  // its label has a width: the text is drawn
        EXPECT_GT(light_share(shot), 0.005);
        ASSERT_FALSE(shot.rgb.empty());
        const uint8_t* corner = &shot.rgb[shot.rgb.size() - 3];
        EXPECT_LT(corner[0] + corner[1] + corner[2], 3 * 60);  // on a dark window
        std::filesystem::create_directories(ARTIFACTS);
        png_write_rgb((std::string(ARTIFACTS) + "/" + c.name + ".png").c_str(), shot.width, shot.height, shot.rgb.data(),
                      shot.width * 3);
    }
}

// Launcher files that a hostile user changed: odd bytes and deep nesting in the style sheet,
// the document and the game database, and data-for nested to make copies without end. Each
// leaves a launcher that draws its dashboard and plays on Return, and says on standard error
// what it refused.
TEST_F(LauncherWindow, HostileLauncherFilesLeaveAWorkingLauncher) {
    using namespace std::string_literals;
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    std::vector<uint8_t> sheet = read_bytes(std::string(LAUNCHER_ASSETS) + "/launcher.rcss");
    std::vector<uint8_t> document = read_bytes(std::string(LAUNCHER_ASSETS) + "/launcher.rml");
    std::string original_sheet(sheet.begin(), sheet.end()), original_document(document.begin(), document.end());
    auto deep_title = [&](const std::string& condition) {
        std::string changed = original_document;
        size_t at = changed.find("<h1>");
        EXPECT_NE(at, std::string::npos);
        return changed.replace(at, 4, "<h1 data-if=\"" + condition + "\">");
    };
    // Nested data-for over the two sources a player has without a controller: 2^30 copies.
    auto nested_copies = [&] {
        std::string changed = original_document;
        size_t at = changed.find("<div id=\"dashboard\"");
        EXPECT_NE(at, std::string::npos);
        return changed.insert(at, "<div>" + repeat("<span data-for=\"option : p1_options\">", 30) + "{{option.label}} " +
                                      repeat("</span>", 30) + "</div>");
    };
    // Blocks nested that deep before the dashboard, and a rule whose 21 simple selectors joined
    // by descendant combinators the layout engine would try to place among them in every way.
    auto nested_blocks = [&](int levels) {
        std::string changed = original_document;
        size_t at = changed.find("<div id=\"dashboard\"");
        EXPECT_NE(at, std::string::npos);
        return changed.insert(at, repeat("<div>", levels) + "<p>deep</p>" + repeat("</div>", levels));
    };
    const std::string long_rule = "section " + repeat("div ", 19) + "p { color: red; }\n";
    struct Case {
        const char* name;
        std::string file;      // the launcher file that is changed
        std::string content;   // and what it holds
        std::string message;   // what standard error says ("" for nothing about it)
        std::string second_file = "", second_content = "";  // another file changed with it
    } cases[] = {
        {"nul_at_the_end_of_the_style_sheet", "launcher.rcss", original_sheet + "\0;"s, ""},
        {"nested_blocks_in_the_style_sheet", "launcher.rcss", original_sheet + repeat("@a{", 30000), "nested more than 32 deep"},
        // The layout engine would take minutes and gigabytes over a selector of 100 KB.
        {"long_selector_in_the_style_sheet", "launcher.rcss", original_sheet + repeat("div ", 20000) + "{color:red}",
         "more than 32 simple selectors"},
        {"nested_parentheses_in_a_data_if", "launcher.rml", deep_title(repeat("(", 10000) + "true" + repeat(")", 10000)),
         "nested more than 64 deep"},
        {"exclamation_marks_in_a_data_if", "launcher.rml", deep_title(repeat("!", 60000) + "true"), "nested more than 64 deep"},
        {"nested_data_for_in_the_document", "launcher.rml", nested_copies(), "makes more than 1000 elements"},
        {"nul_in_the_game_title", "gamedb.json", "[{\"crc\": \"520DC768\", \"name\": \"Test\0Cart\"}]"s, ""},
        // The game's name of 100 KB in the game database is shown cut.
        {"long_title_in_the_game_database", "gamedb.json", "[{\"crc\": \"520DC768\", \"name\": \"" + repeat("Orwen ", 17000) + "\"}]",
         "longer than 8192 bytes"},
        {"a_rule_of_21_descendant_selectors_over_40_nested_blocks", "launcher.rcss", original_sheet + long_rule,
         "would take more than 1000000 steps", "launcher.rml", nested_blocks(40)},
        {"a_rule_of_21_descendant_selectors_over_30_nested_blocks", "launcher.rcss", original_sheet + long_rule,
         "would take more than 1000000 steps", "launcher.rml", nested_blocks(30)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string assets = assets_without(dir.path(c.name), {c.file, c.second_file});
        write_text(assets + "/" + c.file, c.content);
        if (!c.second_file.empty()) write_text(assets + "/" + c.second_file, c.second_content);
        std::string rom = dir.path("cart.nes");
        Shot shot;
        bool play_shown = false;
        std::string markup;
        step = [&](SDL_Window* window, Rml::Context* context) {
            if (frame != 1) return;
            shot = read_window(window);
            Rml::ElementDocument* document = context->GetDocument(0);
            play_shown = visible(document, "play") && visible(document, "p1src") && visible(document, "p2src");
            markup = document->LayoutMarkup();
            real_keys(window, "Return");
        };
        testing::internal::CaptureStderr();
        EXPECT_EQ(Run(rom.c_str(), nullptr, assets.c_str()), 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(timed_out);
        EXPECT_EQ(std::string(out), rom);
        EXPECT_TRUE(play_shown);
        EXPECT_GT(light_share(shot), 0.005);  // text on the window, not one colour
        if (!c.message.empty()) {
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        }
        if (std::string(c.name) == "nul_in_the_game_title") {
            EXPECT_NE(markup.find("Test\xEF\xBF\xBD" "Cart"), std::string::npos);
        }
        std::filesystem::create_directories(ARTIFACTS);
        png_write_rgb((std::string(ARTIFACTS) + "/" + c.name + ".png").c_str(), shot.width, shot.height, shot.rgb.data(),
                      shot.width * 3);
    }
}

// A document of megabytes would keep the launcher's window black and deaf to its close for a
// minute at each layout: it is refused at once with the bound it passed, and the program goes on
// without the launcher.
TEST_F(LauncherWindow, ADocumentPastItsSizeLeavesTheLauncherUnavailable) {
    std::vector<uint8_t> bytes = read_bytes(std::string(LAUNCHER_ASSETS) + "/launcher.rml");
    std::string original(bytes.begin(), bytes.end());
    for (int megabytes : {10, 2}) {
        SCOPED_TRACE(std::to_string(megabytes) + " MB");
        std::string document = original;
        std::string text;
        for (int i = 0; i < megabytes * 1024 * 1024 / 12; ++i) text += "lorem ipsum ";
        document.insert(document.find("<div id=\"dashboard\""), "<p>" + text + "</p>");
        std::string assets = assets_without(dir.path(std::to_string(megabytes) + "mb"), {"launcher.rml"});
        write_text(assets + "/launcher.rml", document);
        step = [](SDL_Window*, Rml::Context*) { push_quit(); };
        testing::internal::CaptureStderr();
        int result = Run(dir.path("cart.nes").c_str(), nullptr, assets.c_str());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, 2);
        EXPECT_EQ(frame, 0);
        EXPECT_NE(err.find("the document is larger than 1048576 bytes"), std::string::npos) << err.substr(0, 2000);
        EXPECT_NE(err.find("failed to load launcher.rml \xE2\x80\x94 booting without launcher"), std::string::npos)
            << err.substr(0, 2000);
    }
}

// With no font at all nothing could be read: the program goes on without the launcher.
TEST_F(LauncherWindow, WithNoFontAnywhereTheLauncherIsUnavailable) {
    write_text(dir.path("fonts.conf"), "<?xml version=\"1.0\"?>\n<fontconfig></fontconfig>\n");
    setenv("FONTCONFIG_FILE", dir.path("fonts.conf").c_str(), 1);
    step = [](SDL_Window*, Rml::Context*) { push_quit(); };
    testing::internal::CaptureStderr();
    int result = Run(dir.path("cart.nes").c_str(), nullptr,
                     assets_without(dir.path("assets"), {"fonts/LatoLatin-Regular.ttf", "fonts/LatoLatin-Bold.ttf"}).c_str());
    std::string err = testing::internal::GetCapturedStderr();
    unsetenv("FONTCONFIG_FILE");
    EXPECT_EQ(result, 2);
    EXPECT_EQ(frame, 0);
    EXPECT_NE(err.find("no font face loaded; text will not render \xE2\x80\x94 booting without launcher"), std::string::npos) << err;
}

// The text of every shown paragraph, in document order.
std::vector<std::string> shown_paragraphs(Rml::Element* element) {
    std::vector<std::string> texts;
    if (element->GetTagName() == "p" && element->IsVisible()) texts.push_back(element->GetTextContent());
    for (int i = 0; i < element->GetNumChildren(); ++i)
        for (const std::string& t : shown_paragraphs(element->GetChild(i))) texts.push_back(t);
    return texts;
}

// rom.cfg may name a ROM that is gone: the dashboard says so, and play leads on to the file
// chooser (start-up's, after the launcher ends without a ROM) instead of to a failed start.
TEST_F(LauncherWindow, PlayWithARomThatCannotBeOpenedLeadsToTheFileChooser) {
    ChooserOnPath chooser(dir.path("bin"), true);
    std::vector<std::string> texts;
    Shot shot;
    step = [&](SDL_Window* window, Rml::Context* context) {
        if (frame != 1) return;
        Rml::ElementDocument* document = context->GetDocument(0);
        texts = shown_paragraphs(document->GetElementById("dashboard"));
        shot = read_window(window);
        EXPECT_FALSE(document->GetElementById("play")->IsDisabled());
        real_keys(window, "Return");  // on play, which has the focus
    };
    EXPECT_EQ(Run(dir.path("gone.nes").c_str()), 0);
    EXPECT_FALSE(timed_out);
    EXPECT_STREQ(out, "");  // no ROM: start-up asks the chooser
    EXPECT_EQ(texts, (std::vector<std::string>{"gone.nes (not an iNES ROM)", "The file does not exist.",
                                               "Play asks for another with a file chooser.", "Shown once a ROM is chosen."}));
    std::filesystem::create_directories(ARTIFACTS);
    png_write_rgb(ARTIFACTS "/rom_gone.png", shot.width, shot.height, shot.rgb.data(), shot.width * 3);
}

// Without a file chooser nothing could ask for a ROM: play is disabled, the dashboard says what
// to do instead (start this very program with the ROM's path), and neither a click nor Return
// ends the launcher.
TEST_F(LauncherWindow, WithoutARomOrAFileChooserPlayIsDisabledAndTheDashboardSaysWhy) {
    program_invocation_name = started_as;  // as ctest started this test, not as the pictures show it
    ChooserOnPath chooser(dir.path("bin"), false);
    std::vector<std::string> texts;
    Shot shot;
    Steps steps;
    steps.Then([&](SDL_Window* window, Rml::ElementDocument* document) {
             texts = shown_paragraphs(document->GetElementById("dashboard"));
             EXPECT_TRUE(document->GetElementById("play")->IsDisabled());
             shot = read_window(window);
             real_click(window, document->GetElementById("play"));
             real_keys(window, "Return space Tab");
         })
        .Then([](Rml::ElementDocument* d) { return d->GetContext()->GetFocusElement() != d->GetElementById("play"); },
              [](SDL_Window*, Rml::ElementDocument*) { push_quit(); });
    step = std::ref(steps);
    EXPECT_EQ(Run(""), 1);  // still open until the window was closed
    EXPECT_FALSE(timed_out) << "stopped before step " << steps.next();
    EXPECT_STREQ(out, "");
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[0], "(none)");
    EXPECT_EQ(texts[1], "No ROM is chosen yet.");
    EXPECT_EQ(texts[2].rfind("No file chooser (zenity, kdialog or qarma) is installed", 0), 0u) << texts[2];
    // The program to start is the one running (this test's), as it was started: by the path ctest
    // gave it, not by a file name that is on no PATH.
    ASSERT_NE(std::string(program_invocation_name).find('/'), std::string::npos);
    const std::string command = std::string("the ROM's path: ") + program_invocation_name + " path/to/game.nes";
    EXPECT_EQ(texts[2].substr(texts[2].size() - std::min(texts[2].size(), command.size())), command) << texts[2];
    std::filesystem::create_directories(ARTIFACTS);
    png_write_rgb(ARTIFACTS "/no_rom_no_chooser.png", shot.width, shot.height, shot.rgb.data(), shot.width * 3);
}

bool inside(const Rml::Rectanglef& inner, const Rml::Rectanglef& outer) {
    return inner.Left() >= outer.Left() && inner.Top() >= outer.Top() && inner.Right() <= outer.Right() &&
           inner.Bottom() <= outer.Bottom();
}

// The window cannot be made smaller than 640 x 480, and there everything can be reached: the
// header keeps its tabs, play stays in view at the window's foot, a long file name ends in an
// ellipsis inside its panel, and the players' sources below the fold come up with the wheel.
TEST_F(LauncherWindow, At640By480EverythingCanBeReached) {
    std::string rom = dir.path("a_rather_long_file_name_of_the_kind_people_keep_their_roms_under (Europe) (Rev 1) [!].nes");
    std::filesystem::copy_file(CART_IMAGE, rom);
    Shot top, scrolled;
    const Rml::Rectanglef window_box{{0, 0}, {640, 480}};
    auto select = [](Rml::ElementDocument* d) {
        return Rml::rmlui_dynamic_cast<Rml::ElementFormControlSelect*>(d->GetElementById("p2src"));
    };
    Steps steps;
    steps.Then([](SDL_Window* window, Rml::ElementDocument*) { SDL_SetWindowSize(window, 400, 300); })
        .Then([](Rml::ElementDocument* d) { return d->GetContext()->GetDimensions() == Rml::Vector2i(640, 480); },
              [&](SDL_Window* window, Rml::ElementDocument* d) {
                  top = read_window(window);
                  EXPECT_TRUE(inside(d->GetElementById("tabs")->GetBorderBox(), d->GetElementById("header")->GetBorderBox()));
                  EXPECT_TRUE(inside(d->GetElementById("play")->GetBorderBox(), window_box));
                  Rml::Element* file = find_by_text(d, "File");
                  ASSERT_NE(file, nullptr);
                  Rml::Element* value = file->GetParentNode()->GetChild(file->GetParentNode()->GetNumChildren() - 1);
                  EXPECT_LT(value->GetBorderBox().Right(), 640.0f);
                  const std::string& markup = d->LayoutMarkup();
                  size_t cut = markup.find(">a_rather_long_file_name_of");
                  EXPECT_NE(cut, std::string::npos);
                  EXPECT_EQ(markup.find("\xE2\x80\xA6<", cut), markup.find('<', cut) - 3);  // its text ends in the ellipsis
                  EXPECT_FALSE(inside(select(d)->GetBorderBox(), window_box));  // below the fold
                  xdotool("mousemove --window " + x11_window_id(window) + " 300 200 click --repeat 10 --delay 30 5");
              })
        .Then([&](Rml::ElementDocument* d) {
                  Rml::Rectanglef box = select(d)->GetBorderBox();
                  return inside(box, window_box) && box.Bottom() <= d->GetElementById("play")->GetBorderBox().Top();
              },
              [&](SDL_Window* window, Rml::ElementDocument* d) {
                  scrolled = read_window(window);
                  real_click(window, select(d));
              })
        .Then([&](Rml::ElementDocument* d) { return select(d)->IsSelectBoxOpen() && select(d)->GetOption(1)->IsVisible(); },
              [&](SDL_Window* window, Rml::ElementDocument* d) { real_click(window, select(d)->GetOption(1)); })
        .Then([&](Rml::ElementDocument* d) { return !select(d)->IsSelectBoxOpen(); },
              [&](SDL_Window* window, Rml::ElementDocument* d) { real_click(window, d->GetElementById("play")); });
    step = std::ref(steps);
    settings.player2_source = 0;
    EXPECT_EQ(Run(rom.c_str()), 0);
    EXPECT_FALSE(timed_out) << "stopped before step " << steps.next();
    EXPECT_EQ(std::string(out), rom);
    EXPECT_EQ(settings.player2_source, 1);
    std::filesystem::create_directories(ARTIFACTS);
    png_write_rgb(ARTIFACTS "/small_top.png", top.width, top.height, top.rgb.data(), top.width * 3);
    png_write_rgb(ARTIFACTS "/small_scrolled.png", scrolled.width, scrolled.height, scrolled.rgb.data(), scrolled.width * 3);
}

// A source picked with the mouse leaves the focus on its select; Page Up and Page Down still
// scroll the page, and leave the select and its source as they were.
TEST_F(LauncherWindow, PageUpAndPageDownScrollThePageWhileASelectHasTheFocus) {
    auto select = [](Rml::ElementDocument* d) {
        return Rml::rmlui_dynamic_cast<Rml::ElementFormControlSelect*>(d->GetElementById("p2src"));
    };
    auto top = [&](Rml::ElementDocument* d) { return select(d)->GetBorderBox().Top(); };
    const Rml::Rectanglef window_box{{0, 0}, {640, 480}};
    float picked_top = 0;
    Steps steps;
    steps.Then([](SDL_Window* window, Rml::ElementDocument*) { SDL_SetWindowSize(window, 640, 480); })
        .Then([](Rml::ElementDocument* d) { return d->GetContext()->GetDimensions() == Rml::Vector2i(640, 480); },
              [](SDL_Window* window, Rml::ElementDocument*) {
                  xdotool("mousemove --window " + x11_window_id(window) + " 300 200 click --repeat 10 --delay 30 5");
              })
        .Then([&](Rml::ElementDocument* d) {
                  Rml::Rectanglef box = select(d)->GetBorderBox();
                  return inside(box, window_box) && box.Bottom() <= d->GetElementById("play")->GetBorderBox().Top();
              },
              [&](SDL_Window* window, Rml::ElementDocument* d) { real_click(window, select(d)); })
        .Then([&](Rml::ElementDocument* d) { return select(d)->IsSelectBoxOpen() && select(d)->GetOption(1)->IsVisible(); },
              [&](SDL_Window* window, Rml::ElementDocument* d) { real_click(window, select(d)->GetOption(1)); })
        .Then([&](Rml::ElementDocument* d) {
                  return !select(d)->IsSelectBoxOpen() && d->GetContext()->GetFocusElement() == select(d);
              },
              [&](SDL_Window* window, Rml::ElementDocument* d) {
                  picked_top = top(d);
                  real_keys(window, "Prior");
              })
        .Then([&](Rml::ElementDocument* d) { return top(d) > picked_top + 100; },
              [&](SDL_Window* window, Rml::ElementDocument*) { real_keys(window, "Next"); })
        .Then([&](Rml::ElementDocument* d) { return top(d) < picked_top + 1; },
              [&](SDL_Window*, Rml::ElementDocument* d) {
                  EXPECT_EQ(d->GetContext()->GetFocusElement(), select(d));
                  EXPECT_FALSE(select(d)->IsSelectBoxOpen());
                  push_quit();
              });
    step = std::ref(steps);
    settings.player2_source = 0;
    EXPECT_EQ(Run(dir.path("cart.nes").c_str()), 1);
    EXPECT_FALSE(timed_out) << "stopped before step " << steps.next();
    EXPECT_EQ(settings.player2_source, 1);
}

bool overlapping(const Rml::Rectanglef& a, const Rml::Rectanglef& b) {
    return a.Left() < b.Right() && b.Left() < a.Right() && a.Top() < b.Bottom() && b.Top() < a.Bottom();
}

// A window wider than 1024 pixels shows the page as one of 1024 x 768 does, in its middle: the
// header's contents and the dashboard's columns keep their sizes and their places to each
// other, with the room to spare shared on both sides; the header's band spans the window.
TEST_F(LauncherWindow, AWideWindowShowsThePageAsAt1024InItsMiddle) {
    // The last is the first window's size, where the others are compared with; each resize
    // brings the frame that the next step waits for.
    struct Size {
        int width, height;
    } sizes[] = {{1920, 1080}, {1280, 1024}, {1024, 768}};
    auto boxes = [](Rml::ElementDocument* d) {
        Rml::Element* rom_heading = find_by_text(d->GetElementById("dashboard"), "ROM");
        std::vector<Rml::Rectanglef> out;
        for (Rml::Element* e : {d->GetElementById("cartridge"), d->GetElementById("tabs"), rom_heading->GetParentNode(),
                                d->GetElementById("p1src"), d->GetElementById("play")})
            out.push_back(e->GetBorderBox());
        return out;
    };
    std::vector<std::vector<Rml::Rectanglef>> measured;
    std::vector<float> header_widths;
    const size_t count = std::size(sizes);
    Steps steps;
    steps.Then([&](SDL_Window* window, Rml::ElementDocument*) { SDL_SetWindowSize(window, sizes[0].width, sizes[0].height); });
    for (size_t i = 0; i < count; ++i) {
        Size size = sizes[i];
        steps.Then([=](Rml::ElementDocument* d) { return d->GetContext()->GetDimensions() == Rml::Vector2i(size.width, size.height); },
                   [&, i, size](SDL_Window* window, Rml::ElementDocument* d) {
                       measured.push_back(boxes(d));
                       header_widths.push_back(d->GetElementById("header")->GetBorderBox().Width());
                       Shot shot = read_window(window);
                       std::filesystem::create_directories(ARTIFACTS);
                       std::string name = std::string(ARTIFACTS) + "/wide_" + std::to_string(size.width) + ".png";
                       png_write_rgb(name.c_str(), shot.width, shot.height, shot.rgb.data(), shot.width * 3);
                       if (i + 1 < count) SDL_SetWindowSize(window, sizes[i + 1].width, sizes[i + 1].height);
                       else push_quit();
                   });
    }
    step = std::ref(steps);
    EXPECT_EQ(Run(dir.path("cart.nes").c_str()), 1);
    EXPECT_FALSE(timed_out) << "stopped before step " << steps.next();
    ASSERT_EQ(measured.size(), count);
    const std::vector<Rml::Rectanglef>& first = measured[count - 1];
    for (size_t i = 0; i + 1 < count; ++i) {
        SCOPED_TRACE(std::to_string(sizes[i].width) + "x" + std::to_string(sizes[i].height));
        EXPECT_EQ(header_widths[i], float(sizes[i].width));
        float shift = float(sizes[i].width - sizes[count - 1].width) / 2;
        for (size_t k = 0; k < first.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_NEAR(measured[i][k].Left(), first[k].Left() + shift, 1.0f);
            EXPECT_NEAR(measured[i][k].Top(), first[k].Top(), 1.0f);
            EXPECT_NEAR(measured[i][k].Width(), first[k].Width(), 1.0f);
            EXPECT_NEAR(measured[i][k].Height(), first[k].Height(), 1.0f);
        }
    }
}

// A clear of the battery save that fails, asked for as a user does (with the mouse in the first
// window, with the keys in the smallest one), is shown on the dashboard with the system's reason,
// beside the size of the save that is still there, in sight and clear of play.
TEST_F(LauncherWindow, AFailedClearOfTheSaveIsShownInTheWindow) {
    std::filesystem::create_directories("saves/launcher_test.srm.bak/in_the_way");  // no copy can be written
    write_bytes("saves/launcher_test.srm", std::vector<uint8_t>(8192, 0x5A));
    const std::string message = "Clearing failed: launcher_test.srm is left as it was, because its copy "
                                "./saves/launcher_test.srm.bak could not be made (Is a directory).";
    struct Case {
        const char* name;
        int width, height;
        bool keys;
    } cases[] = {{"clicks at 1024x768", 1024, 768, false}, {"keys at 640x480", 640, 480, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Rml::Rectanglef window_box{{0, 0}, {float(c.width), float(c.height)}};
        bool in_sight = false, dialog_in_sight = false;
        Shot shot;
        Steps steps;
        steps.Then([&](SDL_Window* window, Rml::ElementDocument*) { SDL_SetWindowSize(window, c.width, c.height); })
            .Then([&](Rml::ElementDocument* d) { return d->GetContext()->GetDimensions() == Rml::Vector2i(c.width, c.height); },
                  [&](SDL_Window* window, Rml::ElementDocument* d) {
                      if (c.keys) real_keys(window, "Tab Tab Tab Return");  // from play round to "Clear save"
                      else real_click(window, find_button(d, "Clear save"));
                  })
            .Then([](Rml::ElementDocument* d) { return find_button(d, "Clear it") && find_button(d, "Clear it")->IsVisible(); },
                  [&](SDL_Window* window, Rml::ElementDocument* d) {
                      // The dialog stands inside the window, wherever the page was scrolled to.
                      Rml::Element* dialog = find_button(d, "Clear it")->GetParentNode();
                      dialog_in_sight = inside(dialog->GetBorderBox(), window_box);
                      if (c.keys) real_keys(window, "Tab Return");  // from "Keep it" to "Clear it"
                      else real_click(window, find_button(d, "Clear it"));
                  })
            .Then([](Rml::ElementDocument* d) { return !find_button(d, "Clear it")->IsVisible(); },
                  [&](SDL_Window* window, Rml::ElementDocument* d) {
                      Rml::Element* shown = find_by_text(d->GetElementById("dashboard"), message);
                      in_sight = shown && shown->IsVisible() && inside(shown->GetBorderBox(), window_box) &&
                                 !overlapping(shown->GetBorderBox(), d->GetElementById("play")->GetBorderBox());
                      shot = read_window(window);
                      push_quit();
                  });
        step = std::ref(steps);
        testing::internal::CaptureStderr();
        EXPECT_EQ(Run(dir.path("cart.nes").c_str()), 1);
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(timed_out) << "stopped before step " << steps.next();
        EXPECT_EQ(read_bytes("saves/launcher_test.srm").size(), 8192u);
        EXPECT_TRUE(dialog_in_sight);
        EXPECT_TRUE(in_sight);
        std::filesystem::create_directories(ARTIFACTS);
        std::string artefact = std::string(ARTIFACTS) + "/clear_failed_" + std::to_string(c.width) + ".png";
        png_write_rgb(artefact.c_str(), shot.width, shot.height, shot.rgb.data(), shot.width * 3);
    }
}

// Tab goes round the dashboard's controls with real keys, in the smallest window and in the
// first one: every control it lands on is inside the window, clear of play and drawn in the
// focus's colour; a list opened there with Return is inside the window, and clear of play
// where play is a bar fixed at the window's foot (elsewhere a list may cover what lies
// below its select).
TEST_F(LauncherWindow, TheFocusAndAnOpenListStayInSightAndClearOfPlay) {
    struct Case {
        int width, height;
        bool play_is_a_bar;
    } cases[] = {{640, 480, true}, {1024, 768, false}};
    const std::vector<std::string> stops = {"play",      "Dashboard", "Settings",  "Clear save", "p1src",
                                            "Configure", "p2src",     "Configure", "play"};
    auto name = [](Rml::Element* e) { return e ? (e->GetId().empty() ? e->GetTextContent() : e->GetId()) : "(none)"; };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const Rml::Rectanglef window_box{{0, 0}, {float(c.width), float(c.height)}};
        auto in_sight = [&](Rml::ElementDocument* d, Rml::Element* e) {
            Rml::Element* play = d->GetElementById("play");
            return inside(e->GetBorderBox(), window_box) && (e == play || !overlapping(e->GetBorderBox(), play->GetBorderBox()));
        };
        auto select = [](Rml::ElementDocument* d) {
            return Rml::rmlui_dynamic_cast<Rml::ElementFormControlSelect*>(d->GetElementById("p2src"));
        };
        std::vector<std::string> trail, unseen;
        Steps steps;
        steps.Then([&](SDL_Window* window, Rml::ElementDocument*) { SDL_SetWindowSize(window, c.width, c.height); });
        for (size_t i = 0; i < stops.size(); ++i) {
            steps.Then(
                [&, i](Rml::ElementDocument* d) {
                    return d->GetContext()->GetDimensions() == Rml::Vector2i(c.width, c.height) &&
                           name(d->GetContext()->GetFocusElement()) == stops[i];
                },
                [&, i](SDL_Window* window, Rml::ElementDocument* d) {
                    Rml::Element* focus = d->GetContext()->GetFocusElement();
                    trail.push_back(name(focus));
                    Shot shot = read_window(window);
                    Rml::Rectanglef box = focus->GetBorderBox();
                    bool drawn = false;
                    if (inside(box, window_box)) {  // the middle of its left border
                        size_t at = (size_t(box.Top() + box.Height() / 2) * shot.width + size_t(box.Left() + 1)) * 3;
                        drawn = std::abs(shot.rgb[at] - 0xff) <= 24 && std::abs(shot.rgb[at + 1] - 0xc9) <= 24 &&
                                std::abs(shot.rgb[at + 2] - 0x4d) <= 24;
                    }
                    if (!in_sight(d, focus) || !drawn) unseen.push_back(stops[i] + " #" + std::to_string(i));
                    if (i + 1 < stops.size()) real_keys(window, "Tab");
                    else real_keys(window, "Tab Tab Tab Tab Tab Tab Return");  // on to p2src, which opens
                });
        }
        steps.Then([&](Rml::ElementDocument* d) { return select(d)->IsSelectBoxOpen() && select(d)->GetOption(0)->IsVisible(); },
                   [&](SDL_Window*, Rml::ElementDocument* d) {
                       EXPECT_TRUE(in_sight(d, select(d)));
                       Rml::Element* list = select(d)->GetOption(0)->GetParentNode();
                       EXPECT_TRUE(inside(list->GetBorderBox(), window_box));
                       if (c.play_is_a_bar) {
                           EXPECT_TRUE(in_sight(d, list)) << list->GetBorderBox().Top() << ".." << list->GetBorderBox().Bottom();
                       }
                       push_quit();
                   });
        step = std::ref(steps);
        EXPECT_EQ(Run(dir.path("cart.nes").c_str()), 1);
        EXPECT_FALSE(timed_out) << "stopped before step " << steps.next() << " after " << ::testing::PrintToString(trail);
        EXPECT_EQ(trail, stops);
        EXPECT_TRUE(unseen.empty()) << "out of sight or not drawn focused: " << ::testing::PrintToString(unseen);
    }
}

// Nothing changes on an idle launcher, so it draws nothing and waits for input.
TEST_F(LauncherWindow, AnIdleLauncherDrawsNothing) {
    step = [](SDL_Window*, Rml::Context*) {};
    EXPECT_EQ(Run(dir.path("cart.nes").c_str(), nullptr, LAUNCHER_ASSETS, 1500), 1);
    EXPECT_TRUE(timed_out);
    // The first picture, perhaps one more as the window is shown, and the one after the close.
    EXPECT_LE(frame, 4) << frame << " pictures drawn";
}

// How often a thread of this process went to sleep and how much processor time it used.
struct ThreadUse {
    long wake_ups = 0;  // voluntary context switches: each sleep ends in a wake-up
    double cpu_seconds = 0;
    Uint64 at_ms = 0;
};

ThreadUse thread_use(pid_t thread, clockid_t clock) {
    ThreadUse use;
    std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) use.wake_ups = std::stol(line.substr(24));
    timespec time{};
    clock_gettime(clock, &time);
    use.cpu_seconds = double(time.tv_sec) + double(time.tv_nsec) / 1e9;
    use.at_ms = SDL_GetTicks64();
    return use;
}

// An idle launcher sleeps until there is something to do, also while a game controller is
// attached, whose buttons it must still see: a few seconds after the last input its thread
// wakes about ten times a second, not a thousand. Counted from another thread while the
// launcher waits.
TEST_F(LauncherWindow, AnIdleLauncherSleepsWithAndWithoutAController) {
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    struct Case {
        const char* name;
        bool controller;
        double most_wake_ups_per_second;
    } cases[] = {{"without a controller", false, 2}, {"with a controller", true, 15}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int device = -1;
        SDL_Joystick* joystick = nullptr;
        if (c.controller) {
            device = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX,
                                               SDL_CONTROLLER_BUTTON_MAX, 0);
            ASSERT_GE(device, 0) << SDL_GetError();
            joystick = SDL_JoystickOpen(device);
            ASSERT_NE(joystick, nullptr) << SDL_GetError();
        }
        struct Sampling {
            pid_t thread;
            clockid_t clock;
            SDL_Joystick* joystick;
            const std::atomic<int>& frame;
            RestWatch rest;
            ThreadUse first, last;
            int samples = 0;
        } sampling{gettid(), {}, joystick, frame, RestWatch(frame, 0.1), {}, {}};
        ASSERT_EQ(pthread_getcpuclockid(pthread_self(), &sampling.clock), 0);
        // The first sample once the launcher has had nothing to do for a while (no picture
        // drawn, no layout tried, nothing done that took a tenth of a core, which a busy
        // machine may draw out for seconds), the second two seconds later, when it had nothing
        // to do meanwhile either; reading a controller ten times a second takes a few
        // hundredths of a core. Then the window is closed, or, with a controller, its START
        // pressed: a launcher at rest still sees it, and plays.
        auto sample = [](Uint32 interval, void* data) -> Uint32 {
            auto* s = static_cast<Sampling*>(data);
            const Uint64 rested = s->frame > 0 ? s->rest.Look() : 0;  // from the first picture on
            if (rested >= 3500 && s->samples == 0) {
                s->first = thread_use(s->thread, s->clock);
                s->samples = 1;
            } else if (rested >= 5500 && s->samples == 1) {
                s->last = thread_use(s->thread, s->clock);
                s->samples = 2;
                if (s->joystick) SDL_JoystickSetVirtualButton(s->joystick, SDL_CONTROLLER_BUTTON_START, 1);
                else push_quit();
                return 0;
            } else if (rested < 3500) {
                s->samples = 0;
            }
            return interval;
        };
        TimerCalls sampler(100, [&sampling, sample](Uint32 interval) { return sample(interval, &sampling); });
        step = [](SDL_Window*, Rml::Context*) {};
        EXPECT_EQ(Run(dir.path("cart.nes").c_str()), c.controller ? 0 : 1);
        sampler.Stop();
        if (joystick) SDL_JoystickClose(joystick);
        if (device >= 0) SDL_JoystickDetachVirtual(device);
        EXPECT_FALSE(timed_out);
        ASSERT_EQ(sampling.samples, 2);
        const double seconds = double(sampling.last.at_ms - sampling.first.at_ms) / 1000.0;
        double wake_ups = double(sampling.last.wake_ups - sampling.first.wake_ups) / seconds;
        double cpu_share = (sampling.last.cpu_seconds - sampling.first.cpu_seconds) / seconds;
        std::printf("idle %s: %.1f wake-ups/s, %.2f%% of a core\n", c.name, wake_ups, cpu_share * 100);
        EXPECT_LE(wake_ups, c.most_wake_ups_per_second) << cpu_share * 100 << "% of a core";
    }
}

TEST_F(LauncherWindow, AGameControllersStartButtonPlays) {
    SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER);
    int device = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX,
                                           SDL_CONTROLLER_BUTTON_MAX, 0);
    ASSERT_GE(device, 0) << SDL_GetError();
    SDL_Joystick* joystick = SDL_JoystickOpen(device);
    ASSERT_NE(joystick, nullptr);
    step = [&](SDL_Window*, Rml::Context*) {
        if (frame == 1) SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_START, 1);
    };
    EXPECT_EQ(Run(dir.path("cart.nes").c_str()), 0);
    EXPECT_FALSE(timed_out);
    EXPECT_EQ(std::string(out), dir.path("cart.nes"));
    // One device: player 2's game controller is still corrected to none, player 1 keeps the keyboard.
    EXPECT_EQ(settings.player1_source, 1);
    EXPECT_EQ(settings.player2_source, 0);
    SDL_JoystickClose(joystick);
    SDL_JoystickDetachVirtual(device);
}

// A virtual game controller whose buttons and left stick are pushed one at a time: each push
// lets go of the one before, and SDL reads that before the push, so that every push is seen
// as a change (also the same button twice).
class VirtualController {
public:
    VirtualController() {
        device_ = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX, SDL_CONTROLLER_BUTTON_MAX, 0);
        joystick_ = device_ >= 0 ? SDL_JoystickOpen(device_) : nullptr;
    }
    ~VirtualController() {
        if (joystick_) SDL_JoystickClose(joystick_);
        if (device_ >= 0) SDL_JoystickDetachVirtual(device_);
    }
    bool Attached() const { return joystick_ != nullptr; }
    void Press(SDL_GameControllerButton button) {
        LetGo();
        SDL_JoystickSetVirtualButton(joystick_, button, 1);
        button_ = button;
    }
    void PushStick(SDL_GameControllerAxis axis, Sint16 value) {
        LetGo();
        SDL_JoystickSetVirtualAxis(joystick_, axis, value);
        axis_ = axis;
    }

private:
    void LetGo() {
        if (button_ != SDL_CONTROLLER_BUTTON_INVALID) SDL_JoystickSetVirtualButton(joystick_, button_, 0);
        if (axis_ != SDL_CONTROLLER_AXIS_INVALID) SDL_JoystickSetVirtualAxis(joystick_, axis_, 0);
        button_ = SDL_CONTROLLER_BUTTON_INVALID;
        axis_ = SDL_CONTROLLER_AXIS_INVALID;
        SDL_JoystickUpdate();
    }
    int device_ = -1;
    SDL_Joystick* joystick_ = nullptr;
    SDL_GameControllerButton button_ = SDL_CONTROLLER_BUTTON_INVALID;
    SDL_GameControllerAxis axis_ = SDL_CONTROLLER_AXIS_INVALID;
};

// A controller alone changes a player's source: the pad (or the stick) moves the focus to the
// select, A opens its list, the pad moves within the open list instead of out of it, A picks;
// B closes an open list and leaves the dashboard shown.
TEST_F(LauncherWindow, AControllerAloneChangesAPlayersSource) {
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    struct Case {
        const char* name;
        std::function<void(VirtualController&)> down, up;
    } cases[] = {
        {"the pad", [](VirtualController& c) { c.Press(SDL_CONTROLLER_BUTTON_DPAD_DOWN); },
         [](VirtualController& c) { c.Press(SDL_CONTROLLER_BUTTON_DPAD_UP); }},
        {"the stick", [](VirtualController& c) { c.PushStick(SDL_CONTROLLER_AXIS_LEFTY, 30000); },
         [](VirtualController& c) { c.PushStick(SDL_CONTROLLER_AXIS_LEFTY, -30000); }},
    };
    auto name = [](Rml::ElementDocument* d) {
        Rml::Element* e = d->GetContext()->GetFocusElement();
        return e ? (e->GetId().empty() ? e->GetTextContent() : e->GetId()) : "(none)";
    };
    auto select = [](Rml::ElementDocument* d) {
        return Rml::rmlui_dynamic_cast<Rml::ElementFormControlSelect*>(d->GetElementById("p1src"));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualController controller;
        ASSERT_TRUE(controller.Attached()) << SDL_GetError();
        std::vector<std::string> trail;
        Shot shot;  // the open list, moved to the controller
        auto focus_is = [&](const char* what) { return [&, what](Rml::ElementDocument* d) { return name(d) == what; }; };
        // The list of p1src is open, shows all three sources and stands on this one.
        auto list_open_on = [&](const char* value) {
            return [&, value](Rml::ElementDocument* d) {
                return select(d)->IsSelectBoxOpen() && select(d)->GetOption(2)->IsVisible() && select(d)->GetValue() == value;
            };
        };
        auto down = [&](SDL_Window*, Rml::ElementDocument* d) {
            trail.push_back(name(d));
            c.down(controller);
        };
        Steps steps;
        steps.Then(focus_is("play"), down)
            .Then(focus_is("Dashboard"), down)
            .Then(focus_is("Settings"), down)
            .Then(focus_is("Clear save"), down)
            .Then(focus_is("p1src"), [&](SDL_Window*, Rml::ElementDocument*) { controller.Press(SDL_CONTROLLER_BUTTON_A); })
            .Then(list_open_on("kbd"), [&](SDL_Window*, Rml::ElementDocument*) { controller.Press(SDL_CONTROLLER_BUTTON_B); })
            .Then([&](Rml::ElementDocument* d) { return !select(d)->IsSelectBoxOpen(); },
                  [&](SDL_Window*, Rml::ElementDocument* d) {
                      trail.push_back("closed on " + name(d) + " in " + (visible(d, "dashboard") ? "the dashboard" : "another view"));
                      controller.Press(SDL_CONTROLLER_BUTTON_A);
                  })
            .Then(list_open_on("kbd"), [&](SDL_Window*, Rml::ElementDocument*) { c.down(controller); })
            .Then(list_open_on("pad"), [&](SDL_Window*, Rml::ElementDocument*) { c.up(controller); })
            .Then(list_open_on("kbd"), [&](SDL_Window*, Rml::ElementDocument*) { c.down(controller); })
            .Then(list_open_on("pad"),
                  [&](SDL_Window* window, Rml::ElementDocument*) {
                      shot = read_window(window);
                      controller.Press(SDL_CONTROLLER_BUTTON_A);
                  })
            .Then([&](Rml::ElementDocument* d) { return !select(d)->IsSelectBoxOpen(); },
                  [&](SDL_Window*, Rml::ElementDocument* d) {
                      trail.push_back("picked " + select(d)->GetValue() + " on " + name(d));
                      controller.Press(SDL_CONTROLLER_BUTTON_START);
                  });
        step = std::ref(steps);
        settings.player1_source = 1;
        EXPECT_EQ(Run(dir.path("cart.nes").c_str()), 0);
        EXPECT_FALSE(timed_out) << "stopped before step " << steps.next() << " after " << ::testing::PrintToString(trail);
        EXPECT_EQ(trail, (std::vector<std::string>{"play", "Dashboard", "Settings", "Clear save",
                                                   "closed on p1src in the dashboard", "picked pad on p1src"}));
        EXPECT_EQ(settings.player1_source, 2);
        std::filesystem::create_directories(ARTIFACTS);
        std::string artefact = std::string(ARTIFACTS) + "/controller_list_" + (c.name + 4) + ".png";  // after "the "
        png_write_rgb(artefact.c_str(), shot.width, shot.height, shot.rgb.data(), shot.width * 3);
    }
}

// The launcher on a screen of its own, once for each kind of screen (see CMakeLists.txt): small
// and large, without a window manager and with one, with and without a panel. The window opens at
// 1024 x 768 where that fits with its frame, else at the largest size whose frame, title bar
// included, fits the screen's work area, and wholly on that area; the page is laid out for it,
// its header in sight, and a real click on the header's Settings tab reaches it.
class LauncherOnTheScreen : public LauncherWindow {
};

TEST_F(LauncherOnTheScreen, TheWindowOpensWhollyOnTheWorkAreaAtTheLargestSizeThatFits) {
    const char* manager = std::getenv("LAUNCHER_TEST_WINDOW_MANAGER");
    const char* panel = std::getenv("LAUNCHER_TEST_PANEL_HEIGHT");
    if (manager) {
        ASSERT_TRUE(eventually(x11_window_manager_running)) << manager << " did not start";
    }
    X11Rect area;
    ASSERT_TRUE(x11_work_area(area));
    if (panel) {
        const int screen_height = area.height, height = std::atoi(panel);
        ASSERT_TRUE(x11_add_bottom_panel(height));
        ASSERT_TRUE(eventually([&] { return x11_work_area(area) && area.height == screen_height - height; }))
            << "the work area stayed " << area.width << "x" << area.height;
    }
    const std::string screen = std::to_string(area.width) + "x" + std::to_string(area.height) + " at " +
                               std::to_string(area.x) + "," + std::to_string(area.y);
    SCOPED_TRACE("work area " + screen + (manager ? std::string(" under ") + manager : " without a window manager"));

    SDL_Window* shown = nullptr;
    X11Placement placement;
    auto placed_to_fit = [&](Rml::ElementDocument* d) {
        if (!x11_window_placement(shown, placement)) return false;
        // Without its frame the window manager has not taken the window up yet.
        if (manager && !placement.framed) return false;
        const int width = std::min(1024, area.width - placement.left - placement.right);
        const int height = std::min(768, area.height - placement.top - placement.bottom);
        return within(placement.frame(), area) && placement.inside.width == width && placement.inside.height == height &&
               d->GetContext()->GetDimensions() == Rml::Vector2i(width, height);
    };
    Steps steps;
    steps.Then(placed_to_fit,
               [&](SDL_Window* window, Rml::ElementDocument* d) {
                   const Rml::Rectanglef window_box{{0, 0}, {float(placement.inside.width), float(placement.inside.height)}};
                   Rml::Element* header = d->GetElementById("header");
                   EXPECT_TRUE(inside(header->GetBorderBox(), window_box));
                   EXPECT_TRUE(inside(d->GetElementById("tabs")->GetBorderBox(), header->GetBorderBox()));
                   EXPECT_TRUE(inside(d->GetElementById("play")->GetBorderBox(), window_box));
                   real_click(window, find_button(d, "Settings"));
               })
        .Then([](Rml::ElementDocument* d) { return visible(d, "settings"); },
              [&](SDL_Window*, Rml::ElementDocument*) {
                  // The screen as the player sees it, for whoever looks at the test's pictures:
                  // it shows the frame before this one, drawn at the window's new size.
                  int width = 0, height = 0;
                  std::vector<uint8_t> rgb;
                  if (x11_screen_rgb(width, height, rgb)) {
                      std::filesystem::create_directories(ARTIFACTS);
                      std::string name = std::string(ARTIFACTS) + "/screen_" + std::to_string(width) + "x" +
                                         std::to_string(height) + (manager ? "_managed" : "") + (panel ? "_panel" : "") + ".png";
                      png_write_rgb(name.c_str(), width, height, rgb.data(), width * 3);
                  }
                  push_quit();
              });
    step = [&](SDL_Window* window, Rml::Context* context) {
        shown = window;
        steps(window, context);
    };
    EXPECT_EQ(Run(dir.path("cart.nes").c_str(), "Launcher Test - NES Launcher", LAUNCHER_ASSETS, 20000), 1);
    EXPECT_FALSE(timed_out) << "stopped before step " << steps.next() << " with the window " << describe(placement);
    std::printf("work area %s: window %s\n", screen.c_str(), describe(placement).c_str());
}

TEST(LauncherCursor, NamedCursorsAreShownAndOtherNamesChangeNothing) {
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Window* window = SDL_CreateWindow("cursor", 0, 0, 64, 64, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr);
    {
        SystemInterface_SDL system;
        system.SetWindow(window);
        system.SetMouseCursor("move");
        SDL_Cursor* move = SDL_GetCursor();
        system.SetMouseCursor("");
        SDL_Cursor* arrow = SDL_GetCursor();
        EXPECT_NE(move, arrow);
        system.SetMouseCursor("rmlui-scroll-vertical");
        EXPECT_EQ(SDL_GetCursor(), move);
        system.SetMouseCursor("Arrow");
        EXPECT_EQ(SDL_GetCursor(), move);
        system.SetMouseCursor("arrow");
        EXPECT_EQ(SDL_GetCursor(), arrow);
        system.SetMouseCursor("pointer");
        EXPECT_NE(SDL_GetCursor(), arrow);
        system.SetMouseCursor("no-such-cursor");
        EXPECT_NE(SDL_GetCursor(), arrow);
        system.SetClipboardText("copied \xC3\xA9");
        Rml::String text;
        system.GetClipboardText(text);
        EXPECT_EQ(text, "copied \xC3\xA9");
        double t0 = system.GetElapsedTime();
        SDL_Delay(20);
        EXPECT_GT(system.GetElapsedTime(), t0 + 0.015);
    }
    SDL_DestroyWindow(window);
}

// Run without a display (SDL's dummy video driver): a window there would be seen by nobody.
TEST(LauncherWithoutADisplay, NoWindowMeansTheLauncherIsUnavailable) {
    RuntimeSettings settings{3, 0, 1, 0, 0, 0, 100, 1, 2, 30, 30, 0};
    RuntimeGameInfo info{};
    char out[16] = "untouched";
    EXPECT_EQ(run_launcher("x", nullptr, &info, LAUNCHER_ASSETS, "", out, sizeof out), 2);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(run_launcher("x", &settings, nullptr, LAUNCHER_ASSETS, "", out, sizeof out), 2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_launcher("x", &settings, &info, LAUNCHER_ASSETS, "", out, sizeof out), 2);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "launcher: no display to show a window on (video driver dummy)\n");
    // Without any video driver the video subsystem does not start.
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    setenv("SDL_VIDEODRIVER", "nonexistent", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_launcher("x", &settings, &info, LAUNCHER_ASSETS, "", out, sizeof out), 2);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("launcher: SDL video init failed: ", 0), 0u) << err;
    setenv("SDL_VIDEODRIVER", "dummy", 1);
}

}  // namespace

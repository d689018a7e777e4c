// The launcher's run: it starts the user-interface layer on the OpenGL render interface and the
// SDL system interface, loads the fonts, the game database and the document, binds the data
// model, and draws the document until the player plays or closes the window.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "RmlUi_Platform_SDL.h"
#include "battery.h"
#include "launcher.h"
#include "launcher_files.h"
#include "launcher_render.h"
#include "launcher_window.h"
#include "nes_launcher.h"
#include "safe_file.h"
#include "startup.h"

namespace nes_launcher {

std::function<void(SDL_Window*, Rml::Context*)> after_frame;

namespace {

bool file_exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

std::string current_directory() {
    char buffer[4096];
    return getcwd(buffer, sizeof buffer) ? buffer : ".";
}

// SDL reads the joysticks whenever it looks for events, and while one is attached it cannot
// sleep on the window's connection: waiting for an event becomes a loop that wakes every
// millisecond. While the launcher runs it reads the controllers itself instead. In use, about
// once a frame of a 60 Hz screen, so that a press shows as soon as it could be drawn; after a
// few seconds without input, ten times a second, which costs next to nothing (the first press
// after a pause may then show a tenth of a second late). With none attached, only every few
// seconds, for one that is plugged in.
constexpr Uint32 controller_poll_ms = 16;
constexpr Uint32 resting_controller_poll_ms = 100;
constexpr Uint32 rest_after_ms = 3000;
constexpr Uint32 plug_in_poll_ms = 3000;

class ControllersReadByTheLoop {
public:
    ControllersReadByTheLoop() { SDL_SetHintWithPriority(SDL_HINT_AUTO_UPDATE_JOYSTICKS, "0", SDL_HINT_OVERRIDE); }
    // Back to the environment's setting or SDL's own (nothing else in the program sets it), so
    // that the game's window reads its pads as it always does.
    ~ControllersReadByTheLoop() { SDL_ResetHint(SDL_HINT_AUTO_UPDATE_JOYSTICKS); }
    ControllersReadByTheLoop(const ControllersReadByTheLoop&) = delete;
    ControllersReadByTheLoop& operator=(const ControllersReadByTheLoop&) = delete;

    // Sleeps until an event comes, reading the controllers in between: the rest begins a few
    // seconds after the loop last had something to do.
    void WaitForEvent() const {
        const Uint32 asleep_since = SDL_GetTicks();
        while (!SDL_WaitEventTimeout(nullptr, int(PollInterval(asleep_since)))) Read();
    }
    // Turns what the controllers did since the last read into events.
    void Read() const { SDL_JoystickUpdate(); }

private:
    static Uint32 PollInterval(Uint32 asleep_since) {
        if (SDL_NumJoysticks() == 0) return plug_in_poll_ms;
        return SDL_TICKS_PASSED(SDL_GetTicks(), asleep_since + rest_after_ms) ? resting_controller_poll_ms : controller_poll_ms;
    }
};

// Lays the document out (each layout is first tried within the layer's layout budget, while the
// window's events are read): the window closed meanwhile, or Escape pressed on the dashboard,
// ends the launcher at once, and a document whose layout is given up leaves it as one past its
// bounds does.
void update_within_budget(Rml::Context* context, const SystemInterface_SDL& system_interface, Rml::ElementDocument* document,
                          LauncherSession& session) {
    if (!session.running) return;
    context->Update();
    if (system_interface.EndAsked()) {
        session.result = 1;
        session.running = false;
    } else if (document->IsLayoutGivenUp()) {
        std::fputs("launcher: the layout of launcher.rml is given up \xE2\x80\x94 booting without launcher\n", stderr);
        session.result = 2;
        session.running = false;
    }
}

// A file that does not answer holds the launcher while it is read (see safe_file.h): the
// window's title names it meanwhile, since nothing is drawn. Never from a trial's copy: the
// window and its display connection are the launcher's, and a request the copy put on that
// connection would leave the launcher's own requests out of step with the display's answers.
SDL_Window* file_wait_window;
std::string title_before_file_wait;

void show_file_wait(const char* path) {
    if (!file_wait_window || Rml::IsLayoutTrial()) return;
    if (path) {
        title_before_file_wait = SDL_GetWindowTitle(file_wait_window);
        SDL_SetWindowTitle(file_wait_window, (std::string("Waiting for ") + path + ", which does not answer").c_str());
    } else {
        SDL_SetWindowTitle(file_wait_window, title_before_file_wait.c_str());
    }
}

// While a file is waited for, the window's events are read as during a layout: a close (or
// Escape on the dashboard) then ends the program (end_program_at_close) rather than wait for
// the file. Never in a trial's copy, whose window is not its own.
void read_window_events_while_waiting() {
    if (Rml::IsLayoutTrial()) return;
    if (Rml::SystemInterface* system = Rml::GetSystemInterface()) system->KeepWaitingForLayout();
}

class FileWaitShownInTitle {
public:
    explicit FileWaitShownInTitle(SDL_Window* window) {
        file_wait_window = window;
        file_wait_notice = show_file_wait;
        file_wait_poll = read_window_events_while_waiting;
    }
    ~FileWaitShownInTitle() {
        file_wait_notice = nullptr;
        file_wait_poll = nullptr;
        file_wait_window = nullptr;
    }
    FileWaitShownInTitle(const FileWaitShownInTitle&) = delete;
    FileWaitShownInTitle& operator=(const FileWaitShownInTitle&) = delete;
};

}  // namespace

int run(SDL_Window* window, void*, NesLauncherSettings& settings, const GameInfo& game, const char* asset_dir,
        const char* current_rom, char* out_path, unsigned long out_size) {
    if (out_path && out_size != 0) out_path[0] = '\0';
    FileWaitShownInTitle file_wait_shown(window);

    Rml::String gl_message;
    if (!RmlGL3::Initialize(&gl_message)) {
        std::fprintf(stderr, "launcher: RmlGL3::Initialize failed: %s\n", gl_message.c_str());
        return 2;
    }
    auto system_interface = std::make_unique<SystemInterface_SDL>();
    system_interface->SetWindow(window);
    auto render_interface = std::make_unique<LauncherRenderInterface>();
    auto file_interface = std::make_unique<LauncherFileInterface>();
    Rml::SetSystemInterface(system_interface.get());
    Rml::SetRenderInterface(render_interface.get());
    Rml::SetFileInterface(file_interface.get());
    if (!Rml::Initialise()) {
        std::fprintf(stderr, "launcher: Rml::Initialise failed\n");
        Rml::Shutdown();  // forgets the interfaces, which go with this function
        RmlGL3::Shutdown();
        return 2;
    }
    auto fail = [&](const char* message) {
        std::fputs(message, stderr);
        Rml::Shutdown();
        RmlGL3::Shutdown();
        return 2;
    };

    const std::string base = asset_dir ? std::string(asset_dir) : current_directory();
    bool font_loaded = false;
    for (const char* font : {"fonts/LatoLatin-Regular.ttf", "fonts/LatoLatin-Bold.ttf"}) {
        std::string path = base + "/" + font;
        if (file_exists(path) && Rml::LoadFontFace(path, false, Rml::Style::FontWeight::Auto)) font_loaded = true;
    }
    // Without its own fonts the launcher takes the system's (Lato when installed, else its
    // sans-serif faces) for every family; with no font at all nothing could be read, and the
    // program goes on without the launcher.
    if (!font_loaded) {
        std::string previous;
        for (const char* pattern : {"Lato,sans-serif", "Lato,sans-serif:bold"}) {
            std::string path = system_font_file(pattern);
            if (path.empty() || path == previous) continue;
            previous = path;
            if (!Rml::LoadFontFace(path, true, Rml::Style::FontWeight::Auto)) continue;
            std::fprintf(stderr, "launcher: no fonts in %s/fonts; using %s\n", base.c_str(), path.c_str());
            font_loaded = true;
        }
    }
    if (!font_loaded)
        return fail("launcher: warning \xE2\x80\x94 no font face loaded; text will not render \xE2\x80\x94 booting without launcher\n");

    load_game_db(base);
    Rml::SetLayoutBudget({});  // the layer's budget for every layout (see README)

    int width = 0, height = 0;
    SDL_GL_GetDrawableSize(window, &width, &height);
    if (width < 1 || height < 1) width = 1024, height = 768;
    render_interface->SetViewport(width, height);
    Rml::Context* context = Rml::CreateContext("launcher", {width, height}, nullptr, nullptr);
    if (!context) return fail("launcher: CreateContext failed\n");

    LauncherView view;
    init_view(view, game, file_exists(base + "/cartridge.png"));
    LauncherSession session{settings, view, current_rom ? current_rom : "", out_path, out_size};

    SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER);
    std::vector<SDL_GameController*> open_controllers;
    collect_controllers(view, settings, open_controllers);

    if (game.save_name && game.save_name[0]) sram_set_game_name(game.save_name);
    refresh_settings_labels(view, settings);
    view.chooser_available = rom_chooser_available() != 0;
    view.program_name = program_command(program_invocation_name, std::getenv("APPIMAGE"));
    inspect_rom(view, game, session.rom_path);
    refresh_save_info(view);
    refresh_password(view);
    view.skip_launcher = settings.SkipLauncher;

    auto close_controllers = [&] {
        for (SDL_GameController* controller : open_controllers) SDL_GameControllerClose(controller);
        open_controllers.clear();
    };
    Rml::DataModelConstructor constructor = context->CreateDataModel("launcher");
    if (!constructor) {
        close_controllers();
        return fail("launcher: CreateDataModel returned an invalid constructor\n");
    }
    Rml::DataModelHandle model = constructor.GetModelHandle();
    if (!bind_launcher_model(constructor, session)) {
        close_controllers();
        return fail("launcher: CreateDataModel returned an invalid constructor\n");
    }

    Rml::ElementDocument* document = context->LoadDocument(base + "/launcher.rml");
    if (!document) {
        close_controllers();
        return fail("launcher: failed to load launcher.rml \xE2\x80\x94 booting without launcher\n");
    }
    document->Show();
    // Escape seen while a layout or a drawing is under way ends the launcher there only where
    // the event loop would end it; elsewhere the loop takes it as "back" when it comes to it.
    system_interface->SetEscapeEnds([&] { return !select_list_open(context) && escape_ends_launcher(view); });

    std::vector<std::unique_ptr<SelListener>> source_listeners;
    setup_source_select(document, "p1src", 0, session, model, source_listeners);
    setup_source_select(document, "p2src", 1, session, model, source_listeners);
    if (Rml::Element* play = document->GetElementById("play")) play->Focus(false);

    StickLatch stick_x, stick_y;
    // The window is drawn again only when its picture changed or was lost; otherwise the loop
    // sleeps until the next event or the next read of the controllers, so an idle launcher
    // costs next to no processor time.
    bool drawn = false, picture_lost = true;
    std::string shown_view = view.view;
    // Whether play can act is known once the bindings are applied, at the first update: without
    // a ROM or a file chooser it cannot, and the view's first control that can act takes the
    // focus in its place.
    bool start_focus_checked = false;
    ControllersReadByTheLoop controllers;
    FrameBorders placed_for;  // the window was opened before its frame was known
    while (session.running) {
        if (!drawn) controllers.WaitForEvent();
        controllers.Read();
        SDL_Event event;
        while (SDL_PollEvent(&event)) {
            switch (event.type) {
                case SDL_QUIT:
                    session.result = 1;
                    session.running = false;
                    break;
                case SDL_WINDOWEVENT:
                    keep_launcher_window_on_screen(window, placed_for);
                    if (event.window.event == SDL_WINDOWEVENT_RESIZED || event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
                        SDL_GL_GetDrawableSize(window, &width, &height);
                        render_interface->SetViewport(width, height);
                        context->SetDimensions({width, height});
                        picture_lost = true;
                    }
                    if (event.window.event == SDL_WINDOWEVENT_EXPOSED || event.window.event == SDL_WINDOWEVENT_SHOWN ||
                        event.window.event == SDL_WINDOWEVENT_RESTORED)
                        picture_lost = true;
                    RmlSDL::InputEventHandler(context, event);
                    break;
                case SDL_KEYDOWN:
                    // Escape closes an open list itself; otherwise it backs out of a dialog or a view,
                    // and on the dashboard, with nothing to back out of, it ends the launcher as
                    // the window's close does.
                    if (event.key.keysym.sym == SDLK_ESCAPE && !select_list_open(context)) {
                        if (escape_pressed(session)) {
                            model.DirtyAllVariables();
                        } else {
                            session.result = 1;
                            session.running = false;
                        }
                        break;
                    }
                    RmlSDL::InputEventHandler(context, event);
                    break;
                case SDL_CONTROLLERDEVICEADDED:
                    if (SDL_GameController* controller = SDL_GameControllerOpen(event.cdevice.which))
                        open_controllers.push_back(controller);
                    break;
                case SDL_CONTROLLERBUTTONDOWN:
                    handle_controller_button(event.cbutton.button, context, document, session, model);
                    break;
                case SDL_CONTROLLERAXISMOTION:
                    if (event.caxis.axis == SDL_CONTROLLER_AXIS_LEFTX) send_direction(context, stick_x.Step(event.caxis.value));
                    else if (event.caxis.axis == SDL_CONTROLLER_AXIS_LEFTY) send_direction(context, stick_y.Step(event.caxis.value));
                    break;
                default:
                    RmlSDL::InputEventHandler(context, event);
                    break;
            }
        }
        update_within_budget(context, *system_interface, document, session);
        if (!start_focus_checked && session.running) {
            start_focus_checked = true;
            Rml::Element* play = document->GetElementById("play");
            if (play && play->IsDisabled()) {
                focus_view(document, shown_view, false);
                update_within_budget(context, *system_interface, document, session);
            }
        }
        // A view that was just shown gets the focus, so that the keyboard goes on from there.
        if (view.view != shown_view) {
            shown_view = view.view;
            focus_view(document, shown_view);
            // so that the first picture of the view shows where the focus is
            update_within_budget(context, *system_interface, document, session);
        }
        // A window being closed is not drawn again: on the software renderer a picture of the
        // whole window costs more processor time than everything else the launcher does to end,
        // many times more on a busy machine. The picture after the play event is drawn.
        if (!session.running && session.result == 1) break;
        drawn = picture_lost || context->NeedsRender() || !session.running;
        if (!drawn) continue;
        picture_lost = false;
        render_interface->Clear();
        render_interface->BeginFrame();
        context->Render();
        render_interface->EndFrame();
        if (after_frame) after_frame(window, context);
        SDL_GL_SwapWindow(window);
        SDL_Delay(8);
    }

    if (session.result == 1) end_program_at_close();
    system_interface->SetEscapeEnds(nullptr);
    close_controllers();
    Rml::Shutdown();
    RmlGL3::Shutdown();
    source_listeners.clear();
    return session.result;
}

}  // namespace nes_launcher

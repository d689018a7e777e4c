// The launcher's entry from start-up: its own window with an OpenGL 3.3 core context, the
// settings and the game description converted both ways, and the result.
#include <SDL.h>

#include <cstdio>

#include "display_end.h"
#include "launcher.h"
#include "launcher_window.h"
#include "nes_launcher.h"
#include "window_place.h"

void (*launcher_closed_ends_program)() = nullptr;

void nes_launcher::end_program_at_close() {
    // A trial's copy shares the window's connection with the launcher: it never acts on it.
    if (!launcher_closed_ends_program || Rml::IsLayoutTrial()) return;
    // A read that does not answer (a file on a mount that stopped answering), in this process or
    // in a trial's copy, may hold the end: the window goes first, with the connection to the
    // display (see display_end.h).
    shut_display_connections(SDL_GL_GetCurrentWindow());
    launcher_closed_ends_program();
}

int32_t run_launcher(const char* title, RuntimeSettings* settings, RuntimeGameInfo* info, const char* asset_dir,
                     const char* current_rom, char* rom_out, size_t rom_out_size) {
    if (rom_out && rom_out_size > 0) rom_out[0] = '\0';
    if (!settings || !info) return 2;
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        std::fprintf(stderr, "launcher: SDL video init failed: %s\n", SDL_GetError());
        return 2;
    }
    // A window on these drivers is seen by nobody, and nobody could close it: start-up would
    // wait for ever.
    const char* driver = SDL_GetCurrentVideoDriver();
    if (video_driver_shows_nothing(driver)) {
        std::fprintf(stderr, "launcher: no display to show a window on (video driver %s)\n", driver);
        return 2;
    }
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_Window* window = nes_launcher::open_launcher_window(title ? title : "NES Launcher",
                                                            SDL_WINDOW_OPENGL | SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE);
    if (!window) {
        std::fprintf(stderr, "launcher: window creation failed: %s\n", SDL_GetError());
        return 2;
    }
    SDL_GLContext context = SDL_GL_CreateContext(window);
    if (!context) {
        std::fprintf(stderr, "launcher: GL context creation failed: %s\n", SDL_GetError());
        SDL_DestroyWindow(window);
        return 2;
    }
    SDL_GL_MakeCurrent(window, context);
    SDL_GL_SetSwapInterval(1);

    nes_launcher::NesLauncherSettings copy;
    copy.WindowScale = settings->window_scale;
    copy.Fullscreen = settings->fullscreen;
    copy.IntegerScale = settings->integer_scale != 0;
    copy.LinearFilter = settings->linear_filter != 0;
    copy.Renderer = settings->renderer;
    copy.Widescreen = settings->widescreen != 0;
    copy.Volume = settings->volume;
    copy.Player1Source = settings->player1_source;
    copy.Player2Source = settings->player2_source;
    copy.Player1Deadzone = settings->player1_deadzone;
    copy.Player2Deadzone = settings->player2_deadzone;
    copy.SkipLauncher = settings->skip_launcher != 0;
    nes_launcher::GameInfo game;
    game.name = info->name;
    game.region = info->region;
    game.expected_crc = info->expected_crc;
    game.crc_known = info->crc_known != 0;
    game.mapper_text = info->mapper_text;
    game.force_sram = info->force_sram != 0;
    game.save_name = info->save_name;
    game.widescreen_supported = info->widescreen_supported != 0;
    game.password_file = info->password_file;
    game.password_label = info->password_label;

    int result = nes_launcher::run(window, context, copy, game, asset_dir, current_rom, rom_out, rom_out_size);

    settings->window_scale = copy.WindowScale;
    settings->fullscreen = copy.Fullscreen;
    settings->integer_scale = copy.IntegerScale ? 1 : 0;
    settings->linear_filter = copy.LinearFilter ? 1 : 0;
    settings->renderer = copy.Renderer;
    settings->widescreen = copy.Widescreen ? 1 : 0;
    settings->volume = copy.Volume;
    settings->player1_source = copy.Player1Source;
    settings->player2_source = copy.Player2Source;
    settings->player1_deadzone = copy.Player1Deadzone;
    settings->player2_deadzone = copy.Player2Deadzone;
    settings->skip_launcher = copy.SkipLauncher ? 1 : 0;

    SDL_GL_DeleteContext(context);
    SDL_DestroyWindow(window);
    SDL_GL_ResetAttributes();
    return result == 0 || result == 1 ? result : 2;
}

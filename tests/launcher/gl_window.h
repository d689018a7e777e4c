// A hidden SDL window with an OpenGL 3.3 core context for the render interface's tests, and
// reading back what was drawn.
#pragma once

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "RmlUi_Renderer_GL3.h"
#include "gl3_functions.h"

// Holds one RGBA pixel with each channel widened to int, 0 to 255 as copied from the frame's
// bytes, so test assertions compare and print numbers rather than characters.
struct Pixel {
    int r, g, b, a;
};

// Every failure in the constructor is reported through ADD_FAILURE and construction simply stops
// there, leaving ok() false and the later handles null, so tests check ok() before drawing and the
// destructor frees only what was actually created.
class GlWindow {
public:
    GlWindow(int width, int height) : width_(width), height_(height) {
        // On failure the window and context stay null, which the destructor relies on.
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
            ADD_FAILURE() << "SDL video: " << SDL_GetError();
            return;
        }
        // These attributes are read when the window and context are created, so they must be set
        // first; the destructor resets them so later windows in the same process start from SDL's
        // defaults.
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
        window_ = SDL_CreateWindow("render interface test", 0, 0, width, height, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
        if (!window_) {
            ADD_FAILURE() << "window: " << SDL_GetError();
            return;
        }
        context_ = SDL_GL_CreateContext(window_);
        if (!context_) {
            ADD_FAILURE() << "GL context: " << SDL_GetError();
            return;
        }
        // The context is made current before RmlGL3::Initialize, so the GL calls from here on,
        // including those in Read, go to this context.
        SDL_GL_MakeCurrent(window_, context_);
        Rml::String message;
        // ok_ becomes true only when every earlier step succeeded and the renderer initialised;
        // message carries the renderer's reason into the failure.
        ok_ = RmlGL3::Initialize(&message);
        EXPECT_TRUE(ok_) << message;
    }
    ~GlWindow() {
        // The context is deleted before the window it was made for.
        if (context_) SDL_GL_DeleteContext(context_);
        if (window_) SDL_DestroyWindow(window_);
        SDL_GL_ResetAttributes();
    }
    bool ok() const { return ok_; }
    int width() const { return width_; }
    int height() const { return height_; }

    // The window's back buffer, rows from the top.
    std::vector<uint8_t> Read() const {
        // The byte count is computed in size_t so large windows do not overflow int, e.g. 64x32
        // gives 64*32*4 = 8192 bytes.
        std::vector<uint8_t> pixels(size_t(width_) * height_ * 4);
        // Waits for all queued drawing to finish before the buffer is read.
        gl3::glFinish();
        // Binding 0 reads the window's default framebuffer even if a test left another framebuffer
        // bound for reading.
        gl3::glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        // Rows are packed back to back with no padding, matching the width*4 stride the flip below
        // assumes.
        gl3::glPixelStorei(GL_PACK_ALIGNMENT, 1);
        // GL returns rows starting from the bottom of the window.
        gl3::glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        std::vector<uint8_t> flipped(pixels.size());
        // Row y of the result takes row height-1-y of the GL data, e.g. with height 4, row 0 comes
        // from row 3 and row 3 from row 0.
        for (int y = 0; y < height_; ++y)
            std::copy_n(&pixels[size_t(height_ - 1 - y) * width_ * 4], size_t(width_) * 4, &flipped[size_t(y) * width_ * 4]);
        return flipped;
    }
    // Indexes a frame returned by Read at (y*width+x)*4 without bounds checks, so x must be in [0,
    // width) and y in [0, height); e.g. width 10, x 2, y 1 reads bytes 48 to 51.
    Pixel At(const std::vector<uint8_t>& frame, int x, int y) const {
        const uint8_t* p = &frame[(size_t(y) * width_ + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }

private:
    int width_, height_;
    SDL_Window* window_ = nullptr;
    SDL_GLContext context_ = nullptr;
    bool ok_ = false;
};

// The launcher's render interface: the OpenGL 3.3 one with an image loader that reads PNG
// files (and falls back to the TGA loader for anything else).
#pragma once

#include <cstdint>
#include <vector>

#include "RmlUi_Renderer_GL3.h"

namespace nes_launcher {

// The launcher's pictures are small. What all the images it loads decode to is bounded (each
// file is decoded once: the layer keeps its texture by the file's real path): an image that
// would pass the bound is not shown, with a message, and is never decoded.
constexpr size_t LauncherMaxImagePixels = size_t(4) << 20;  // 16 MiB of RGBA

class LauncherRenderInterface : public RenderInterface_GL3 {
public:
    Rml::TextureHandle LoadTexture(Rml::Vector2i& texture_dimensions, const Rml::String& source) override;
    // In a trial layout (a copy of the process, which must leave the window's OpenGL context
    // alone) a texture is only counted: the layout needs only its size.
    Rml::TextureHandle GenerateTexture(Rml::Span<const Rml::byte> source, Rml::Vector2i dimensions) override;
    size_t image_pixels() const { return image_pixels_; }

private:
    // Whether an image of width x height fits in what is left of LauncherMaxImagePixels; it is
    // then counted, else said.
    bool TakeImagePixels(const Rml::String& source, int width, int height);
    size_t image_pixels_ = 0;
};

// Multiplies R, G and B of each RGBA pixel by its alpha (rounding down).
void premultiply_rgba(uint8_t* pixels, size_t pixel_count);

}  // namespace nes_launcher

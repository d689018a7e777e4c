// The launcher's render interface: the OpenGL 3.3 one with an image loader that reads PNG
// files (and falls back to the TGA loader for anything else).
#pragma once

#include <cstdint>
#include <vector>

#include "RmlUi_Renderer_GL3.h"

namespace nes_launcher {

class LauncherRenderInterface : public RenderInterface_GL3 {
public:
    Rml::TextureHandle LoadTexture(Rml::Vector2i& texture_dimensions, const Rml::String& source) override;
};

// Multiplies R, G and B of each RGBA pixel by its alpha (rounding down).
void premultiply_rgba(uint8_t* pixels, size_t pixel_count);

}  // namespace nes_launcher

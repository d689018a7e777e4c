// Image loading for the launcher's pictures: PNG files through stb_image (whose PNG decoder the
// runtime builds), premultiplied for the render interface; everything else goes to the TGA
// loader of the base class.
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb/stb_image.h>

#include <algorithm>
#include <vector>

#include "launcher_render.h"

namespace nes_launcher {

void premultiply_rgba(uint8_t* pixels, size_t pixel_count) {
    for (size_t i = 0; i < pixel_count; ++i) {
        uint8_t* p = pixels + i * 4;
        unsigned alpha = p[3];
        for (int c = 0; c < 3; ++c) {
            // x / 255 rounded down, exact for every x up to 255 * 255.
            unsigned x = p[c] * alpha;
            p[c] = uint8_t((x + 1 + (x >> 8)) >> 8);
        }
    }
}

bool LauncherRenderInterface::TakeImagePixels(const Rml::String& source, int width, int height) {
    size_t pixels = size_t(std::max(width, 0)) * size_t(std::max(height, 0));
    if (pixels <= LauncherMaxImagePixels - image_pixels_) {
        image_pixels_ += pixels;
        return true;
    }
    Rml::Log::Message(Rml::Log::LT_ERROR,
                      "Image '%s' is not shown: its %dx%d pixels would pass the %zu that the launcher's images may have in all "
                      "(%zu taken).",
                      source.c_str(), width, height, LauncherMaxImagePixels, image_pixels_);
    return false;
}

Rml::TextureHandle LauncherRenderInterface::GenerateTexture(Rml::Span<const Rml::byte> source, Rml::Vector2i dimensions) {
    if (Rml::IsLayoutTrial()) return dimensions.x > 0 && dimensions.y > 0 ? 1 : 0;
    return RenderInterface_GL3::GenerateTexture(source, dimensions);
}

Rml::TextureHandle LauncherRenderInterface::LoadTexture(Rml::Vector2i& texture_dimensions, const Rml::String& source) {
    Rml::FileInterface* files = Rml::GetFileInterface();
    if (!files) return RenderInterface_GL3::LoadTexture(texture_dimensions, source);
    Rml::FileHandle file = files->Open(source);
    if (!file) return RenderInterface_GL3::LoadTexture(texture_dimensions, source);
    files->Seek(file, 0, SEEK_END);
    size_t size = files->Tell(file);
    files->Seek(file, 0, SEEK_SET);
    // The launcher's pictures are small; a file this large is no picture of ours.
    if (size > (size_t(64) << 20)) {
        files->Close(file);
        return RenderInterface_GL3::LoadTexture(texture_dimensions, source);
    }
    std::vector<stbi_uc> buffer(size, 0);
    files->Read(buffer.data(), size, file);
    files->Close(file);
    int width = 0, height = 0, channels = 0;
    // The header first, so that an image too large for a texture is never decoded.
    if (!stbi_info_from_memory(buffer.data(), int(size), &width, &height, &channels) ||
        width > MaxTextureSize || height > MaxTextureSize)
        return RenderInterface_GL3::LoadTexture(texture_dimensions, source);
    if (!TakeImagePixels(source, width, height)) return 0;
    stbi_uc* pixels = stbi_load_from_memory(buffer.data(), int(size), &width, &height, &channels, 4);
    if (!pixels) return RenderInterface_GL3::LoadTexture(texture_dimensions, source);
    premultiply_rgba(pixels, size_t(width) * size_t(height));
    texture_dimensions = {width, height};
    Rml::TextureHandle texture = GenerateTexture(
        Rml::Span<const Rml::byte>(pixels, size_t(width) * size_t(height) * 4), texture_dimensions);
    stbi_image_free(pixels);
    return texture;
}

}  // namespace nes_launcher

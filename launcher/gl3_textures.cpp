// The render interface's textures (uncompressed TGA files and RGBA bytes), the scissor
// region, the transform and the clip mask in the stencil buffer.
#include <algorithm>
#include <cstring>
#include <vector>

#include "RmlUi_Renderer_GL3.h"
#include "gl3_internal.h"

using namespace gl3;

// ---- Textures ----------------------------------------------------------------------------------

Rml::TextureHandle RenderInterface_GL3::LoadTexture(Rml::Vector2i& texture_dimensions, const Rml::String& source) {
    // Reads the whole file through RmlUi's file interface, checks the 18-byte TGA header, converts
    // the pixels to top-first RGBA and hands them to GenerateTexture; every failure returns handle
    // 0.
    Rml::FileInterface* files = Rml::GetFileInterface();
    Rml::FileHandle file = files->Open(source);
    if (!file) return 0;
    // The size is taken by seeking to the end and reading the position, then rewinding so the read
    // starts at the header.
    files->Seek(file, 0, SEEK_END);
    size_t size = files->Tell(file);
    files->Seek(file, 0, SEEK_SET);
    constexpr size_t header_size = 18;
    // A file of exactly 18 bytes is refused too, since it would hold the header and no pixel.
    if (size <= header_size) {
        Rml::Log::Message(Rml::Log::LT_ERROR, "Texture file size is smaller than TGAHeader, file is not a valid TGA image.");
        files->Close(file);
        return 0;
    }
    // No TGA that we could show is larger than the largest texture at 32 bits a pixel.
    if (size > header_size + size_t(MaxTextureSize) * MaxTextureSize * 4 + 65536) {
        Rml::Log::Message(Rml::Log::LT_ERROR, "Texture file '%s' is too large.", source.c_str());
        files->Close(file);
        return 0;
    }
    std::vector<Rml::byte> buffer(size);
    size_t read = files->Read(buffer.data(), size, file);
    files->Close(file);
    // A short read counts as a failure, so the header and pixels below are read only from bytes
    // that were filled.
    if (read != size) {
        Rml::Log::Message(Rml::Log::LT_ERROR, "Texture file '%s' could not be read.", source.c_str());
        return 0;
    }
    int image_type = buffer[2];
    // Width and height are little-endian 16-bit values, e.g. bytes 0x80 0x02 give 640; the int16_t
    // cast turns values above 32767 negative, which the dimension check then refuses.
    int width = int16_t(buffer[12] | (buffer[13] << 8));
    int height = int16_t(buffer[14] | (buffer[15] << 8));
    int bits_per_pixel = static_cast<signed char>(buffer[16]);
    bool top_first = (buffer[17] & 32) != 0;
    // Only type 2, uncompressed true colour, gets past here; run-length types are refused.
    if (image_type != 2) {
        Rml::Log::Message(Rml::Log::LT_ERROR, "Only 24/32bit uncompressed TGAs are supported.");
        return 0;
    }
    if (bits_per_pixel < 24) {
        Rml::Log::Message(Rml::Log::LT_ERROR, "Only 24 and 32bit textures are supported.");
        return 0;
    }
    if (width <= 0 || height <= 0 || width > MaxTextureSize || height > MaxTextureSize) {
        Rml::Log::Message(Rml::Log::LT_ERROR, "TGA image '%s' has dimensions %dx%d outside 1 to %d.", source.c_str(), width,
                          height, MaxTextureSize);
        return 0;
    }
    // 24 bits give a stride of 3 bytes and 32 bits a stride of 4.
    size_t stride = size_t(bits_per_pixel / 8);
    // Dividing instead of multiplying keeps the test from overflowing. For example, a 24-bit 2x2
    // image needs 12 bytes after the header; with 10 bytes, 10 / 3 / 2 = 1 < 2, so it is refused.
    if ((size - header_size) / stride / size_t(width) < size_t(height)) {
        Rml::Log::Message(Rml::Log::LT_ERROR, "TGA image '%s' holds fewer pixels than its %dx%d dimensions.",
                          source.c_str(), width, height);
        return 0;
    }
    std::vector<Rml::byte> pixels(size_t(width) * size_t(height) * 4);
    const Rml::byte* data = buffer.data() + header_size;
    for (int y = 0; y < height; ++y) {
        // TGA rows are bottom first unless bit 5 of byte 17 is set, so each file row y lands at
        // height-1-y. With a height of 4, file row 0 becomes output row 3.
        int out_row = top_first ? y : height - 1 - y;
        for (int x = 0; x < width; ++x) {
            const Rml::byte* in = data + (size_t(y) * size_t(width) + size_t(x)) * stride;
            Rml::byte* out = &pixels[(size_t(out_row) * size_t(width) + size_t(x)) * 4];
            // 32-bit pixels are stored BGRA; they are swapped to RGBA and the colour is
            // premultiplied by alpha. For example, a channel of 200 with alpha 128 gives
            // 200*128/255 = 100.
            if (stride == 4) {
                int alpha = in[3];
                out[0] = Rml::byte(in[2] * alpha / 255);
                out[1] = Rml::byte(in[1] * alpha / 255);
                out[2] = Rml::byte(in[0] * alpha / 255);
                out[3] = Rml::byte(alpha);
            } else {
                // 24-bit pixels are BGR, so they are swapped and given full alpha.
                out[0] = in[2];
                out[1] = in[1];
                out[2] = in[0];
                out[3] = 255;
            }
        }
    }
    // The dimensions are written before GenerateTexture, so they are set even if it returns 0.
    texture_dimensions = {width, height};
    return GenerateTexture(pixels, texture_dimensions);
}

Rml::TextureHandle RenderInterface_GL3::GenerateTexture(Rml::Span<const Rml::byte> source, Rml::Vector2i dimensions) {
    if (dimensions.x <= 0 || dimensions.y <= 0 || dimensions.x > MaxTextureSize || dimensions.y > MaxTextureSize) {
        Rml::Log::Message(Rml::Log::LT_ERROR, "Texture dimensions %dx%d are outside 1 to %d.", dimensions.x, dimensions.y,
                          MaxTextureSize);
        return 0;
    }
    // An empty source is allowed and yields a texture of the given size with unfilled storage;
    // otherwise exactly 4 bytes per pixel are required.
    if (!source.empty() && source.size() != size_t(dimensions.x) * size_t(dimensions.y) * 4) {
        Rml::Log::Message(Rml::Log::LT_ERROR, "Texture data of %zu bytes does not match its %dx%d RGBA pixels.",
                          source.size(), dimensions.x, dimensions.y);
        return 0;
    }
    GLuint texture = 0;
    glGenTextures(1, &texture);
    // Zero never names a texture, so it marks the failure here and is also the failure handle for
    // callers.
    if (texture == 0) {
        Rml::Log::Message(Rml::Log::LT_ERROR, "Failed to generate texture.");
        return 0;
    }
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, dimensions.x, dimensions.y, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 source.empty() ? nullptr : source.data());
    // No mipmaps are made; GL_LINEAR minification does not need them, so the texture is complete
    // with one level.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    // Unbinding leaves binding 0 for the code that draws next.
    glBindTexture(GL_TEXTURE_2D, 0);
    // The GL name itself is the handle, and ReleaseTexture casts it back.
    return Rml::TextureHandle(texture);
}

void RenderInterface_GL3::ReleaseTexture(Rml::TextureHandle texture) {
    GLuint name = GLuint(texture);
    // GL ignores name 0, so releasing a failed handle does nothing.
    glDeleteTextures(1, &name);
}

// ---- Scissor ------------------------------------------------------------------------------------

void RenderInterface_GL3::EnableScissorRegion(bool enable) {
    // Enabling waits for the region; only turning it off changes anything here.
    if (!enable) SetScissorRegion(Rml::Rectanglei::MakeInvalid());
}

// RmlUi's regions are applied unflipped.
void RenderInterface_GL3::SetScissorRegion(Rml::Rectanglei region) { ApplyScissor(region, false); }

// scissor_state_ holds the last applied region and is invalid while the test is off, so glEnable,
// glDisable and glScissor are called only on a change.
void RenderInterface_GL3::ApplyScissor(Rml::Rectanglei region, bool vertically_flip) {
    if (!region.Valid()) {
        if (scissor_state_.Valid()) glDisable(GL_SCISSOR_TEST);
        scissor_state_ = region;
        return;
    }
    if (!scissor_state_.Valid()) glEnable(GL_SCISSOR_TEST);
    if (vertically_flip)
        region = Rml::Rectanglei{{region.p0.x, viewport_height_ - region.p1.y}, {region.p1.x, viewport_height_ - region.p0.y}};
    if (region == scissor_state_) return;
    int x = std::clamp(region.Left(), 0, viewport_width_);
    // The GL scissor origin is bottom-left: with a height of 600, a region whose bottom is at 500
    // gets y = 100. Only the origin is clamped; the width and height pass unchanged.
    int y = std::clamp(viewport_height_ - region.Bottom(), 0, viewport_height_);
    glScissor(x, y, region.Width(), region.Height());
    scissor_state_ = region;
}

// ---- Transform and clip mask ------------------------------------------------------------------------

void RenderInterface_GL3::SetTransform(const Rml::Matrix4f* transform) {
    // The projection applies after the given transform, and null means the projection alone; every
    // entry of program_transform_dirty_ is set, marking each program as needing the new matrix.
    transform_ = transform ? projection_ * *transform : projection_;
    for (bool& dirty : program_transform_dirty_) dirty = true;
}

// Only the test is toggled; the function and reference left by RenderToClipMask stay in force.
void RenderInterface_GL3::EnableClipMask(bool enable) { enable ? glEnable(GL_STENCIL_TEST) : glDisable(GL_STENCIL_TEST); }

void RenderInterface_GL3::RenderToClipMask(Rml::ClipMaskOperation operation, Rml::CompiledGeometryHandle geometry,
                                           Rml::Vector2f translation) {
    GLint reference = 1;
    // Intersect reads the reference that the visible area holds now; Set and SetInverse start from
    // a stencil cleared to 0.
    if (operation == Rml::ClipMaskOperation::Intersect) glGetIntegerv(GL_STENCIL_REF, &reference);
    else glClear(GL_STENCIL_BUFFER_BIT);
    // Colour writes are off, so the geometry changes only the stencil.
    glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    // GL_ALWAYS lets every fragment of the geometry pass, and with GL_REPLACE it writes 1.
    glStencilFunc(GL_ALWAYS, 1, GLuint(-1));
    GLint test_value = 1;
    switch (operation) {
        case Rml::ClipMaskOperation::Set:
            glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
            test_value = 1;
            break;
        case Rml::ClipMaskOperation::SetInverse:
            glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
            // The geometry is marked just as for Set, but testing for 0 keeps drawing outside it.
            test_value = 0;
            break;
        case Rml::ClipMaskOperation::Intersect:
            // For example, after Set the area holds 1 with reference 1; the new geometry raises
            // covered pixels to 2, and the test value of 2 leaves only the overlap visible.
            glStencilOp(GL_KEEP, GL_KEEP, GL_INCR);
            test_value = reference + 1;
            break;
    }
    // Drawn with texture 0, i.e. untextured; only coverage matters here.
    RenderGeometry(geometry, translation, 0);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    // GL_KEEP stops later drawing from changing the mask, and GL_EQUAL shows only pixels holding
    // test_value.
    glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
    glStencilFunc(GL_EQUAL, test_value, GLuint(-1));
}

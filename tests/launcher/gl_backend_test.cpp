// The OpenGL 3.3 render interface on Mesa's software renderer: each program drawing, textures
// from bytes, TGA and PNG files, scissor, stencil clip masks, layers and compositing, every
// filter and gradient, checked on the pixels read back from the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

#include "gl3_internal.h"
#include "gl_window.h"
#include "launcher_render.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

// Window size in pixels; the tests' geometry, scissor boxes and pixel samples are all placed
// against these 200 x 100.
constexpr int W = 200, H = 100;

// Each test gets a fresh window and render interface; the interface is built in SetUp, after the
// window's GL context exists, and dropped in TearDown while that context is still alive, so its GL
// objects are deleted against a live context.
class GlBackend : public ::testing::Test {
protected:
    GlWindow window{W, H};
    // Collects every Rml log message for the test's lifetime; tests clear it before a call whose
    // messages they count, and append log.All() to failures for diagnosis.
    LogCapture log;
    std::unique_ptr<nes_launcher::LauncherRenderInterface> ri;

    void SetUp() override {
        ASSERT_TRUE(window.ok());
        ri = std::make_unique<nes_launcher::LauncherRenderInterface>();
        // The interface converts to false when its programs could not be built, as the
        // GlWithoutPrograms test shows; every drawing test needs it true.
        ASSERT_TRUE(bool(*ri)) << log.All();
        // Sets the projection to the window size, so RmlUi pixel coordinates map one-to-one onto
        // window pixels.
        ri->SetViewport(W, H);
    }
    void TearDown() override { ri.reset(); }

    // Builds a solid quad of colour c from (x, y) with size (w, h). GenerateQuad gives texture
    // coordinates 0..1 across the quad; with pixel_texcoords they are replaced by the vertex
    // positions, which the gradient shaders need to match their pixel-space parameters.
    Rml::CompiledGeometryHandle Rect(float x, float y, float w, float h, Rml::ColourbPremultiplied c,
                                     bool pixel_texcoords = false) {
        std::vector<Rml::Vertex> vertices;
        std::vector<int> indices;
        Rml::MeshUtilities::GenerateQuad(vertices, indices, {x, y}, {w, h}, c);
        if (pixel_texcoords)
            for (Rml::Vertex& v : vertices) v.tex_coord = v.position;
        return ri->CompileGeometry(vertices, indices);
    }
    // Draws one frame and returns the window's pixels.
    template <typename Draw>
    std::vector<uint8_t> Frame(Draw draw) {
        // Clear comes before BeginFrame so every frame starts from black, which the black_px
        // samples rely on.
        ri->Clear();
        ri->BeginFrame();
        draw();
        ri->EndFrame();
        return window.Read();
    }
    // Compares only red, green and blue, each within tolerance; alpha is never checked. The trace
    // line carries the actual colour and place into every failure inside it.
    void ExpectPixel(const std::vector<uint8_t>& frame, int x, int y, Pixel expected, int tolerance = 2) {
        Pixel p = window.At(frame, x, y);
        SCOPED_TRACE(std::to_string(p.r) + "," + std::to_string(p.g) + "," + std::to_string(p.b) + " at " +
                     std::to_string(x) + "," + std::to_string(y));
        EXPECT_NEAR(p.r, expected.r, tolerance) << "at " << x << "," << y;
        EXPECT_NEAR(p.g, expected.g, tolerance) << "at " << x << "," << y;
        EXPECT_NEAR(p.b, expected.b, tolerance) << "at " << x << "," << y;
    }
};

// Premultiplied colours for geometry, and the matching opaque pixels expected after drawing onto
// the black clear colour.
const Rml::ColourbPremultiplied red{255, 0, 0, 255}, blue{0, 0, 255, 255}, white{255, 255, 255, 255};
const Pixel black_px{0, 0, 0, 255}, red_px{255, 0, 0, 255}, blue_px{0, 0, 255, 255};

TEST_F(GlBackend, ColouredGeometryLandsWhereItIsPlacedAndTranslatedAndTransformed) {
    // Rect covers x 10..50 and y 10..40; translated by (100, 50) it covers 110..150 and 60..90, so
    // (20, 20) and (120, 70) are red and (80, 20) and (20, 70), between the two copies, stay
    // black.
    Rml::CompiledGeometryHandle rect = Rect(10, 10, 40, 30, red);
    auto frame = Frame([&] {
        ri->RenderGeometry(rect, {0, 0}, 0);
        ri->RenderGeometry(rect, {100, 50}, 0);
    });
    ExpectPixel(frame, 20, 20, red_px);
    ExpectPixel(frame, 120, 70, red_px);
    ExpectPixel(frame, 80, 20, black_px);
    ExpectPixel(frame, 20, 70, black_px);

    Rml::Matrix4f scale = Rml::Matrix4f::Identity();
    scale.at(0, 0) = scale.at(1, 1) = 2;
    frame = Frame([&] {
        ri->SetTransform(&scale);
        ri->RenderGeometry(rect, {0, 0}, 0);
        // Resetting the transform to null stops the scale from carrying over into later draws.
        ri->SetTransform(nullptr);
    });
    ExpectPixel(frame, 85, 65, red_px);  // inside (20..100, 20..80)
    ExpectPixel(frame, 15, 15, black_px);
    ri->ReleaseGeometry(rect);
}

TEST_F(GlBackend, ATinyViewportIsOnePixelAndTheFrameRestoresTheGlState) {
    // A zero width and a negative height are clamped, so BeginFrame sets a viewport of at least 1
    // x 1.
    ri->SetViewport(0, -5);
    ri->Clear();
    ri->BeginFrame();
    GLint viewport[4];
    gl3::glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[2], 1);
    EXPECT_EQ(viewport[3], 1);
    ri->EndFrame();

    // Every GL setting below is deliberately different from what the interface uses; after the
    // frame each one must read back unchanged, proving EndFrame restores the state it found.
    ri->SetViewport(W, H);
    gl3::glEnable(GL_SCISSOR_TEST);
    gl3::glScissor(3, 4, 5, 6);
    gl3::glDisable(GL_BLEND);
    gl3::glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE, GL_ZERO, GL_DST_ALPHA);
    gl3::glViewport(1, 2, 30, 40);
    gl3::glStencilFuncSeparate(GL_BACK, GL_LESS, 3, 0x0F);
    Rml::CompiledGeometryHandle rect = Rect(0, 0, W, H, red);
    // The frame turns scissoring on with its own box, and draws with the interface's blending,
    // viewport and stencil, so each of these has to be put back.
    Frame([&] {
        ri->EnableScissorRegion(true);
        ri->SetScissorRegion({{10, 10}, {50, 50}});
        ri->RenderGeometry(rect, {0, 0}, 0);
    });
    GLint scissor[4], v[4], value = 0;
    gl3::glGetIntegerv(GL_SCISSOR_BOX, scissor);
    gl3::glGetIntegerv(GL_VIEWPORT, v);
    EXPECT_TRUE(gl3::glIsEnabled(GL_SCISSOR_TEST));
    EXPECT_FALSE(gl3::glIsEnabled(GL_BLEND));
    EXPECT_EQ(std::vector<int>(scissor, scissor + 4), (std::vector<int>{3, 4, 5, 6}));
    EXPECT_EQ(std::vector<int>(v, v + 4), (std::vector<int>{1, 2, 30, 40}));
    gl3::glGetIntegerv(GL_BLEND_SRC_RGB, &value);
    EXPECT_EQ(value, GL_SRC_ALPHA);
    gl3::glGetIntegerv(GL_BLEND_DST_ALPHA, &value);
    EXPECT_EQ(value, GL_DST_ALPHA);
    gl3::glGetIntegerv(GL_STENCIL_BACK_FUNC, &value);
    EXPECT_EQ(value, GL_LESS);
    gl3::glGetIntegerv(GL_STENCIL_BACK_VALUE_MASK, &value);
    EXPECT_EQ(value, 0x0F);
    // EndFrame must leave the default framebuffer bound, not one of the interface's layer targets.
    gl3::glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &value);
    EXPECT_EQ(value, 0);
    // Resets the scissor and viewport changed above so they do not affect the GL state seen by
    // later tests.
    gl3::glDisable(GL_SCISSOR_TEST);
    gl3::glViewport(0, 0, W, H);
    ri->ReleaseGeometry(rect);
}

TEST_F(GlBackend, TexturesFromBytesAreDrawnAndBadSizesAreRefused) {
    // 2 x 2: red, green / blue, half-transparent white (premultiplied).
    std::vector<Rml::byte> bytes = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 128, 128, 128, 128};
    Rml::TextureHandle texture = ri->GenerateTexture(bytes, {2, 2});
    ASSERT_NE(texture, 0u);
    Rml::CompiledGeometryHandle quad = Rect(0, 0, 100, 100, white);
    // The 2 x 2 texture is stretched over a 100 x 100 quad, so each texel covers a 50 x 50 block
    // whose centre is sampled.
    auto frame = Frame([&] { ri->RenderGeometry(quad, {0, 0}, texture); });
    // Texel centres: linear filtering blends neighbours elsewhere.
    ExpectPixel(frame, 25, 25, red_px, 8);
    ExpectPixel(frame, 75, 25, {0, 255, 0, 255}, 8);
    ExpectPixel(frame, 25, 75, blue_px, 8);
    ExpectPixel(frame, 75, 75, {128, 128, 128, 255}, 8);
    // -1 draws with the texture program and whatever texture is bound.
    frame = Frame([&] {
        gl3::glBindTexture(GL_TEXTURE_2D, GLuint(texture));
        ri->RenderGeometry(quad, {100, 0}, RenderInterface_GL3::TextureEnableWithoutBinding);
    });
    // The quad was drawn at x offset 100, so (125, 25) is the top-left texel's block.
    ExpectPixel(frame, 125, 25, red_px, 8);
    ri->ReleaseTexture(texture);
    ri->ReleaseGeometry(quad);

    // Each refused case must return handle 0 and log exactly one error. A 2 x 2 RGBA texture needs
    // exactly 16 bytes, so both 12 and 20 are refused; sizes must be positive and no wider than
    // MaxTextureSize.
    struct Case {
        const char* name;
        size_t bytes;
        Rml::Vector2i size;
    } refused[] = {{"data shorter than the pixels", 12, {2, 2}},
                   {"data longer than the pixels", 20, {2, 2}},
                   {"no width", 0, {0, 4}},
                   {"negative height", 0, {4, -1}},
                   {"wider than a texture may be", 0, {RenderInterface_GL3::MaxTextureSize + 1, 1}}};
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        // The fill byte 7 only gives the buffer content; its value plays no part in the refusal.
        std::vector<Rml::byte> data(c.bytes, 7);
        log.messages.clear();
        EXPECT_EQ(ri->GenerateTexture(data, c.size), 0u);
        ASSERT_EQ(log.messages.size(), 1u);
        EXPECT_EQ(log.messages[0].first, Rml::Log::LT_ERROR);
    }
    // Empty data with a valid size is accepted and yields a real texture handle.
    Rml::TextureHandle empty = ri->GenerateTexture({}, {8, 8});
    EXPECT_NE(empty, 0u);
    ri->ReleaseTexture(empty);
}

// Builds an uncompressed TGA in memory: an 18-byte header followed by the raw pixels. Offset 2
// holds the image type (2 uncompressed true colour, 10 run-length encoded), 12..15 the width and
// height little-endian, 16 the bits per pixel, and bit 5 of offset 17 marks top-to-bottom row
// order. Negative sizes are written as their low 16 bits.
std::vector<uint8_t> tga(int width, int height, int bpp, bool top_first, const std::vector<uint8_t>& pixels, int type = 2) {
    std::vector<uint8_t> file(18 + pixels.size(), 0);
    file[2] = uint8_t(type);
    file[12] = uint8_t(width & 0xFF);
    file[13] = uint8_t(width >> 8);
    file[14] = uint8_t(height & 0xFF);
    file[15] = uint8_t(height >> 8);
    file[16] = uint8_t(bpp);
    file[17] = top_first ? 32 : 0;
    std::copy(pixels.begin(), pixels.end(), file.begin() + 18);
    return file;
}

TEST_F(GlBackend, TgaFilesLoadFlippedOrNotPremultipliedAndBrokenOnesAreRefused) {
    TempDir dir;
    // Stored rows: first B,G,R = blue pixel, then red. Bottom-up files show the first stored
    // row at the bottom.
    std::vector<uint8_t> rows24 = {255, 0, 0, 0, 0, 255};
    write_bytes(dir.path("up.tga"), tga(1, 2, 24, false, rows24));
    write_bytes(dir.path("down.tga"), tga(1, 2, 24, true, rows24));
    // One BGRA pixel (200, 100, 50, 128): as RGB 50, 100, 200, premultiplied by 128/255 it becomes
    // about 25, 50, 100, the colour expected on black.
    write_bytes(dir.path("alpha.tga"), tga(1, 1, 32, true, {200, 100, 50, 128}));
    // A 40 x 40 quad over a 1 x 2 texture: y 10 samples the top texel and y 30 the bottom one.
    Rml::CompiledGeometryHandle quad = Rect(0, 0, 40, 40, white);
    struct Case {
        const char* file;
        Pixel top, bottom;
    } cases[] = {{"up.tga", red_px, blue_px}, {"down.tga", blue_px, red_px}, {"alpha.tga", {25, 50, 100, 255}, {25, 50, 100, 255}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Rml::Vector2i size;
        // The base class's loader: the subclass hands every non-PNG file to it as well.
        Rml::TextureHandle texture = ri->LoadTexture(size, dir.path(c.file));
        ASSERT_NE(texture, 0u) << log.All();
        EXPECT_EQ(size.x, 1);
        auto frame = Frame([&] { ri->RenderGeometry(quad, {0, 0}, texture); });
        ExpectPixel(frame, 20, 10, c.top, 8);
        ExpectPixel(frame, 20, 30, c.bottom, 8);
        ri->ReleaseTexture(texture);
    }
    ri->ReleaseGeometry(quad);

    // The refused inputs, each of which must log exactly one message; where a message is given, it
    // must match exactly.
    std::vector<uint8_t> header_only(18, 0);
    // A valid 1 x 1 file whose width bytes are then overwritten.
    auto huge = tga(1, 1, 24, true, {1, 2, 3});
    huge[12] = 0x01;
    huge[13] = 0x40;  // 16385 pixels wide
    struct Refused {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* message;
    } refused[] = {
        {"header only", header_only, "Texture file size is smaller than TGAHeader, file is not a valid TGA image."},
        {"run-length encoded", tga(1, 1, 24, true, {1, 2, 3}, 10), "Only 24/32bit uncompressed TGAs are supported."},
        {"16 bits a pixel", tga(1, 1, 16, true, {1, 2}), "Only 24 and 32bit textures are supported."},
        {"pixels missing", tga(4, 4, 32, true, std::vector<uint8_t>(60, 9)), nullptr},
        {"negative width", tga(-2, 1, 24, true, {1, 2, 3, 4, 5, 6}), nullptr},
        {"too wide", huge, nullptr},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.name);
        write_bytes(dir.path("bad.tga"), c.bytes);
        log.messages.clear();
        Rml::Vector2i size{-7, -7};
        // Calls the base class's TGA loader directly, so every message comes from it even for
        // cases the subclass might treat differently.
        EXPECT_EQ(ri->RenderInterface_GL3::LoadTexture(size, dir.path("bad.tga")), 0u);
        ASSERT_EQ(log.messages.size(), 1u) << log.All();
        if (c.message) {
            EXPECT_EQ(log.messages[0].second, c.message);
        }
    }
    log.messages.clear();
    Rml::Vector2i size;
    // A file that does not exist returns 0 and logs nothing.
    EXPECT_EQ(ri->LoadTexture(size, dir.path("missing.tga")), 0u);
    EXPECT_TRUE(log.messages.empty()) << log.All();
}

// Encodes pixels as a PNG in memory with stb_image_write. The callback is a capture-free lambda,
// so it converts to the plain function pointer stb needs, and it appends each chunk to out through
// the context pointer. The row stride is width * components with no padding.
std::vector<uint8_t> png(int width, int height, int components, const std::vector<uint8_t>& pixels) {
    std::vector<uint8_t> out;
    stbi_write_png_to_func(
        [](void* context, void* data, int size) {
            auto* bytes = static_cast<std::vector<uint8_t>*>(context);
            bytes->insert(bytes->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
        },
        &out, width, height, components, pixels.data(), width * components);
    return out;
}

TEST_F(GlBackend, PngFilesArePremultipliedAndOtherFilesFallBackToTheTgaLoader) {
    TempDir dir;
    // The first pixel (255, 128, 0, alpha 128) premultiplies to about 128, 64, 0; the second is
    // fully transparent.
    write_bytes(dir.path("rgba.png"), png(2, 1, 4, {255, 128, 0, 128, 10, 20, 30, 0}));
    // A one-channel grey PNG expands to equal red, green and blue.
    write_bytes(dir.path("grey.png"), png(1, 1, 1, {77}));
    write_bytes(dir.path("image.tga"), tga(1, 1, 24, true, {0, 255, 0}));
    // Starts like a BMP but is neither a PNG nor a valid TGA, so loading must fail.
    write_bytes(dir.path("image.bmp"), std::vector<uint8_t>{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    Rml::CompiledGeometryHandle quad = Rect(0, 0, 40, 40, white);
    struct Case {
        const char* file;
        Rml::Vector2i size;
        Pixel left;
    } cases[] = {{"rgba.png", {2, 1}, {128, 64, 0, 255}}, {"grey.png", {1, 1}, {77, 77, 77, 255}}, {"image.tga", {1, 1}, {0, 255, 0, 255}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Rml::Vector2i size;
        Rml::TextureHandle texture = ri->LoadTexture(size, dir.path(c.file));
        ASSERT_NE(texture, 0u) << log.All();
        EXPECT_EQ(size, c.size);
        auto frame = Frame([&] { ri->RenderGeometry(quad, {0, 0}, texture); });
        // x 10 in the 40-wide quad falls on the first texel of the 2-wide texture.
        ExpectPixel(frame, 10, 20, c.left, 8);
        ri->ReleaseTexture(texture);
    }
    ri->ReleaseGeometry(quad);
    Rml::Vector2i size;
    EXPECT_EQ(ri->LoadTexture(size, dir.path("image.bmp")), 0u);

    uint8_t pixels[] = {255, 128, 0, 128, 200, 200, 200, 255, 9, 9, 9, 0};
    // Premultiplies three RGBA pixels in place: half alpha halves the colour, full alpha leaves it
    // as it is, and zero alpha zeroes it.
    nes_launcher::premultiply_rgba(pixels, 3);
    EXPECT_EQ(std::vector<uint8_t>(pixels, pixels + 12), (std::vector<uint8_t>{128, 64, 0, 128, 200, 200, 200, 255, 0, 0, 0, 0}));
}

// What the launcher's images decode to is bounded in all: an image past what is left is refused
// from its header, with a message, and never decoded (a header of 8192x8192 pixels before data
// that would not decode shows it).
TEST_F(GlBackend, ImagesPastTheirPixelBoundAreRefusedFromTheirHeader) {
    TempDir dir;
    // A valid 1 x 1 PNG whose header then claims a far larger size, with no pixel data to match.
    std::vector<uint8_t> huge = png(1, 1, 4, {1, 2, 3, 4});
    for (int i : {16, 20}) {  // the width and height in the header, big-endian
        huge[size_t(i)] = 0;
        huge[size_t(i) + 1] = 0;
        // 0x20 as the third big-endian byte of each field gives 8192.
        huge[size_t(i) + 2] = 0x20;
        huge[size_t(i) + 3] = 0;
    }
    write_bytes(dir.path("huge.png"), huge);
    // 2048 x 1024 pixels. The cases expect the counter to reach bound / 2 after one load and bound
    // after a second, so the bound holds exactly two of these images.
    write_bytes(dir.path("half.png"), png(2048, 1024, 1, std::vector<uint8_t>(2048 * 1024, 77)));
    write_bytes(dir.path("one.png"), png(1, 1, 1, {77}));
    // The cases run in order and share one interface, so image_pixels() accumulates across them.
    const size_t bound = nes_launcher::LauncherMaxImagePixels;
    struct Case {
        const char* file;
        bool loaded;
        size_t taken;  // pixels taken after it
    } cases[] = {{"huge.png", false, 0}, {"half.png", true, bound / 2}, {"half.png", true, bound}, {"one.png", false, bound}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        log.messages.clear();
        Rml::Vector2i size;
        Rml::TextureHandle texture = ri->LoadTexture(size, dir.path(c.file));
        EXPECT_EQ(texture != 0, c.loaded) << log.All();
        EXPECT_EQ(ri->image_pixels(), c.taken);
        if (!c.loaded) {
            ASSERT_EQ(log.messages.size(), 1u) << log.All();
            // The message must name the image's path; only this prefix is checked.
            EXPECT_NE(log.messages[0].second.find("Image '" + dir.path(c.file) + "' is not shown: its "), std::string::npos)
                << log.All();
        }
        if (texture) ri->ReleaseTexture(texture);
    }
}

TEST_F(GlBackend, TheScissorRegionClipsDrawingAndIsSentOnlyWhenItChanges) {
    Rml::CompiledGeometryHandle full = Rect(0, 0, W, H, red);
    ri->Clear();
    ri->BeginFrame();
    // The region (10, 20)..(110, 70) is 100 x 50. GL counts y from the bottom, so the box starts
    // at y 100 - 70 = 30.
    ri->SetScissorRegion({{10, 20}, {110, 70}});
    GLint box[4];
    gl3::glGetIntegerv(GL_SCISSOR_BOX, box);
    EXPECT_TRUE(gl3::glIsEnabled(GL_SCISSOR_TEST));
    EXPECT_EQ(std::vector<int>(box, box + 4), (std::vector<int>{10, 30, 100, 50}));
    // The same region again leaves GL alone: a box changed behind its back stays changed.
    gl3::glScissor(0, 0, 1, 1);
    ri->SetScissorRegion({{10, 20}, {110, 70}});
    gl3::glGetIntegerv(GL_SCISSOR_BOX, box);
    EXPECT_EQ(box[2], 1);
    // Here the box's y is 100 - 10 = 90, and its x starts at 0.
    ri->SetScissorRegion({{-5, 0}, {50, 10}});
    gl3::glGetIntegerv(GL_SCISSOR_BOX, box);
    EXPECT_EQ(std::vector<int>(box, box + 4), (std::vector<int>{0, 90, 55, 10}));
    // An invalid rectangle turns the scissor test off rather than setting an empty box.
    ri->SetScissorRegion(Rml::Rectanglei::MakeInvalid());
    EXPECT_FALSE(gl3::glIsEnabled(GL_SCISSOR_TEST));
    // Setting a valid region again turns scissoring back on, so the full-window red rectangle is
    // clipped to x 10..110, y 20..70.
    ri->SetScissorRegion({{10, 20}, {110, 70}});
    ri->RenderGeometry(full, {0, 0}, 0);
    ri->EnableScissorRegion(false);
    ri->EndFrame();
    auto frame = window.Read();
    ExpectPixel(frame, 50, 40, red_px);
    // Samples left of, above and right of the region must stay black.
    ExpectPixel(frame, 5, 40, black_px);
    ExpectPixel(frame, 50, 15, black_px);
    ExpectPixel(frame, 150, 40, black_px);
    ri->ReleaseGeometry(full);
}

TEST_F(GlBackend, StencilClipMasksSetInvertAndIntersect) {
    Rml::CompiledGeometryHandle full = Rect(0, 0, W, H, red);
    Rml::CompiledGeometryHandle left = Rect(0, 0, 100, H, white);
    Rml::CompiledGeometryHandle top = Rect(0, 0, W, 50, white);
    // Starts at -1 so the checks prove the interface wrote the stencil reference.
    GLint reference = -1;
    auto frame = Frame([&] {
        ri->EnableClipMask(true);
        // SetInverse marks everything outside the left half; the reference stays 0 after it.
        ri->RenderToClipMask(Rml::ClipMaskOperation::SetInverse, left, {0, 0});
        gl3::glGetIntegerv(GL_STENCIL_REF, &reference);
        EXPECT_EQ(reference, 0);
        // Intersect raises the reference to 1, so only pixels marked by both operations pass: the
        // right half within the top half.
        ri->RenderToClipMask(Rml::ClipMaskOperation::Intersect, top, {0, 0});
        gl3::glGetIntegerv(GL_STENCIL_REF, &reference);
        EXPECT_EQ(reference, 1);
        ri->RenderGeometry(full, {0, 0}, 0);
        ri->EnableClipMask(false);
    });
    ExpectPixel(frame, 150, 20, red_px);   // outside the left half, inside the top half
    ExpectPixel(frame, 50, 20, black_px);  // inside the left half
    ExpectPixel(frame, 150, 80, black_px);  // outside the top half
    frame = Frame([&] {
        ri->EnableClipMask(true);
        // Set replaces the whole mask with just the left half.
        ri->RenderToClipMask(Rml::ClipMaskOperation::Set, left, {0, 0});
        ri->RenderGeometry(full, {0, 0}, 0);
        ri->EnableClipMask(false);
    });
    ExpectPixel(frame, 50, 80, red_px);
    ExpectPixel(frame, 150, 20, black_px);
    for (auto g : {full, left, top}) ri->ReleaseGeometry(g);
}

TEST_F(GlBackend, LayersCompositeByBlendingOrReplacingInsideTheScissorRegion) {
    // Blue fills the base layer; the red square lives in a pushed layer that is then composited
    // back onto layer 0.
    Rml::CompiledGeometryHandle full_blue = Rect(0, 0, W, H, blue);
    Rml::CompiledGeometryHandle red_square = Rect(20, 20, 40, 40, red);
    auto frame = Frame([&] {
        ri->RenderGeometry(full_blue, {0, 0}, 0);
        Rml::LayerHandle layer = ri->PushLayer();
        // The first layer pushed on top of the base layer 0 gets handle 1.
        EXPECT_EQ(layer, 1u);
        ri->RenderGeometry(red_square, {0, 0}, 0);
        ri->PopLayer();
        ri->CompositeLayers(layer, 0, Rml::BlendMode::Blend, {});
    });
    ExpectPixel(frame, 30, 30, red_px);
    ExpectPixel(frame, 150, 50, blue_px);
    // Replace writes the layer's transparent pixels too, but only inside the region.
    frame = Frame([&] {
        ri->RenderGeometry(full_blue, {0, 0}, 0);
        Rml::LayerHandle layer = ri->PushLayer();
        ri->RenderGeometry(red_square, {0, 0}, 0);
        ri->PopLayer();
        ri->SetScissorRegion({{0, 0}, {100, H}});
        ri->CompositeLayers(layer, 0, Rml::BlendMode::Replace, {});
        ri->EnableScissorRegion(false);
    });
    ExpectPixel(frame, 30, 30, red_px);
    // (80, 80) lies in the region but outside the red square, so Replace writes the layer's
    // transparent pixel there and the blue is gone; the sample shows the clear black.
    ExpectPixel(frame, 80, 80, black_px);
    ExpectPixel(frame, 150, 50, blue_px);
    ri->ReleaseGeometry(full_blue);
    ri->ReleaseGeometry(red_square);
}

// Filter tests share the drawing pattern of layer, geometry, pop, then composite through the
// filters.
class GlFilters : public GlBackend {
protected:
    // Draws the geometry into a layer and composites it onto black through the filters.
    std::vector<uint8_t> Filtered(Rml::CompiledGeometryHandle geometry, std::vector<Rml::CompiledFilterHandle> filters) {
        return Frame([&] {
            Rml::LayerHandle layer = ri->PushLayer();
            ri->RenderGeometry(geometry, {0, 0}, 0);
            ri->PopLayer();
            // The composite runs inside a scissor region covering the whole window, and scissoring
            // is turned off after it so the next frame starts without one.
            ri->SetScissorRegion({{0, 0}, {W, H}});
            ri->CompositeLayers(layer, 0, Rml::BlendMode::Blend, filters);
            ri->EnableScissorRegion(false);
        });
    }
};

TEST_F(GlFilters, OpacityAndColourMatricesChangeTheImage) {
    // The square covers x 50..150 and y 20..80, so (100, 50) is inside and (20, 50) must stay
    // black.
    Rml::CompiledGeometryHandle square = Rect(50, 20, 100, 60, red);
    struct Case {
        const char* name;
        Rml::Dictionary parameters;
        Pixel inside;
    } cases[] = {
        {"opacity", {{"value", 0.5f}}, {128, 0, 0, 255}},
        {"brightness", {{"value", 0.5}}, {128, 0, 0, 255}},
        {"invert", {{"value", 2}}, {0, 255, 255, 255}},
        {"invert", {{"value", "0"}}, {255, 0, 0, 255}},
        {"grayscale", {}, {54, 54, 54, 255}},
        {"contrast", {{"value", 0.0f}}, {128, 128, 128, 255}},
        {"sepia", {}, {100, 89, 69, 255}},
        {"saturate", {{"value", 0.0f}}, {54, 54, 54, 255}},
        {"hue-rotate", {{"value", 3.14159265f}}, {0, 109, 109, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rml::CompiledFilterHandle filter = ri->CompileFilter(c.name, c.parameters);
        ASSERT_NE(filter, 0u);
        auto frame = Filtered(square, {filter});
        ExpectPixel(frame, 100, 50, c.inside, 3);
        ExpectPixel(frame, 20, 50, black_px);
        ri->ReleaseFilter(filter);
    }
    // Two filters in a row end in the primary target after two swaps.
    Rml::CompiledFilterHandle half = ri->CompileFilter("opacity", {{"value", 0.5f}});
    // With no parameters, invert inverts fully, as the expected colour shows.
    Rml::CompiledFilterHandle invert = ri->CompileFilter("invert", {});
    auto frame = Filtered(square, {half, invert});
    ExpectPixel(frame, 100, 50, {0, 128, 128, 255}, 3);
    ri->ReleaseFilter(half);
    ri->ReleaseFilter(invert);
    ri->ReleaseGeometry(square);

    // Names are matched exactly: "Blur" differs in case and "drop_shadow" in punctuation, so each
    // one returns 0 and logs a warning.
    for (const char* name : {"Blur", "drop_shadow", "unknown"}) {
        log.messages.clear();
        EXPECT_EQ(ri->CompileFilter(name, {}), 0u);
        EXPECT_TRUE(log.Has(Rml::Log::LT_WARNING, std::string("Unsupported filter type '") + name + "'.")) << log.All();
    }
}

TEST_F(GlFilters, BlurSpreadsALineAndKeepsItsLight) {
    Rml::CompiledGeometryHandle line = Rect(100, 0, 2, H, white);
    for (float sigma : {0.05f, 2.0f, 3.0f, 6.0f}) {
        SCOPED_TRACE(sigma);
        Rml::CompiledFilterHandle blur = ri->CompileFilter("blur", {{"sigma", sigma}});
        auto frame = Filtered(line, {blur});
        int sum = 0;
        // The red channel summed across x 60..140 on row 50 must stay near the line's own 2 * 255
        // within 15%, so the blur spreads light without losing or adding much.
        for (int x = 60; x < 140; ++x) sum += window.At(frame, x, 50).r;
        EXPECT_NEAR(sum, 2 * 255, 2 * 255 * 0.15);
        // A sigma this small is drawn unblurred: the line stays white and 4 pixels away stays
        // black.
        if (sigma < 0.1f) {
            ExpectPixel(frame, 100, 50, {255, 255, 255, 255});
            ExpectPixel(frame, 104, 50, black_px);
        } else {
            // Blurred, the centre falls below 200 and light reaches at least sigma pixels out.
            EXPECT_LT(window.At(frame, 100, 50).r, 200);
            EXPECT_GT(window.At(frame, 100 + int(sigma), 50).r, 5);
        }
        ri->ReleaseFilter(blur);
    }
    ri->ReleaseGeometry(line);
}

TEST_F(GlFilters, DropShadowsAreOffsetColouredAndBlurredFromHalfAPixel) {
    // The square covers x 40..80 and y 20..60; offset by (20, 10), the shadow covers 60..100 and
    // 30..70.
    Rml::CompiledGeometryHandle square = Rect(40, 20, 40, 40, white);
    Rml::CompiledFilterHandle shadow = ri->CompileFilter(
        "drop-shadow", {{"color", Rml::Colourb(255, 0, 0, 128)}, {"offset", Rml::Vector2f(20, 10)}, {"sigma", 0.4f}});
    auto frame = Filtered(square, {shadow});
    // Where the square and the shadow overlap, the square is drawn on top and stays white.
    ExpectPixel(frame, 60, 40, {255, 255, 255, 255});
    ExpectPixel(frame, 95, 65, {128, 0, 0, 255}, 3);  // the shadow alone, premultiplied colour
    ExpectPixel(frame, 30, 10, black_px);
    ri->ReleaseFilter(shadow);
    // Unblurred, the shadow's edge is sharp; blurred (sigma 3), it fades across it.
    for (float sigma : {0.4f, 3.0f}) {
        // Colour and offset given as strings parse to the same values as the typed parameters
        // above.
        shadow = ri->CompileFilter("drop-shadow", {{"color", "#ff0000"}, {"offset", "20px, 10px"}, {"sigma", sigma}});
        frame = Filtered(square, {shadow});
        // x 101 is one pixel past the shadow's right edge at 100.
        int edge = window.At(frame, 101, 65).r;
        if (sigma < 0.5f) {
            EXPECT_LT(edge, 3);
        } else {
            EXPECT_GT(edge, 10);
        }
        ri->ReleaseFilter(shadow);
    }
    ri->ReleaseGeometry(square);
}

TEST_F(GlFilters, AMaskImageKeepsWhatTheSavedLayerCovered) {
    Rml::CompiledGeometryHandle left = Rect(0, 0, 100, H, white);
    Rml::CompiledGeometryHandle full = Rect(0, 0, W, H, red);
    auto frame = Frame([&] {
        // Draws the left half into a layer, then saves that layer as a mask filter before popping
        // it.
        Rml::LayerHandle mask_layer = ri->PushLayer();
        ri->RenderGeometry(left, {0, 0}, 0);
        Rml::CompiledFilterHandle mask = ri->SaveLayerAsMaskImage();
        ri->PopLayer();
        Rml::LayerHandle layer = ri->PushLayer();
        EXPECT_EQ(layer, mask_layer);  // the popped layer's target is used again
        ri->RenderGeometry(full, {0, 0}, 0);
        ri->PopLayer();
        std::vector<Rml::CompiledFilterHandle> filters{mask};
        // Compositing the red layer through the mask keeps red only where the mask layer had
        // coverage, the left half.
        ri->CompositeLayers(layer, 0, Rml::BlendMode::Blend, filters);
        // The mask is released inside the frame, after its last use.
        ri->ReleaseFilter(mask);
    });
    ExpectPixel(frame, 50, 50, red_px);
    ExpectPixel(frame, 150, 50, black_px);
    ri->ReleaseGeometry(left);
    ri->ReleaseGeometry(full);
}

TEST_F(GlFilters, ALayerSavedAsTextureHoldsTheScissoredPart) {
    // The square covers x 10..30 and y 10..30 in the layer.
    Rml::CompiledGeometryHandle square = Rect(10, 10, 20, 20, red);
    Rml::CompiledGeometryHandle target = Rect(120, 40, 40, 40, white);
    Rml::TextureHandle saved = 0;
    Frame([&] {
        Rml::LayerHandle layer = ri->PushLayer();
        ri->RenderGeometry(square, {0, 0}, 0);
        // Without a scissor region there is no area to copy, so the call returns 0.
        EXPECT_EQ(ri->SaveLayerAsTexture(), 0u);  // no region: nothing to save
        ri->SetScissorRegion({{0, 0}, {20, 40}});
        saved = ri->SaveLayerAsTexture();
        ri->EnableScissorRegion(false);
        ri->PopLayer();
        (void)layer;
    });
    ASSERT_NE(saved, 0u);
    // The saved 20 x 40 region: its top 10 rows black, then red from x 10 on.
    auto frame = Frame([&] { ri->RenderGeometry(target, {0, 0}, saved); });
    ExpectPixel(frame, 125, 45, {0, 0, 0, 255});
    ExpectPixel(frame, 150, 55, red_px, 4);
    ExpectPixel(frame, 125, 55, black_px, 4);
    ri->ReleaseTexture(saved);
    ri->ReleaseGeometry(square);
    ri->ReleaseGeometry(target);
}

// Turns (colour, position) pairs into a stop list with each position as a plain number.
Rml::ColorStopList stops(std::initializer_list<std::pair<Rml::ColourbPremultiplied, float>> list) {
    Rml::ColorStopList out;
    for (const auto& [colour, position] : list) out.push_back({colour, {position, Rml::Unit::NUMBER}});
    return out;
}

TEST_F(GlBackend, GradientsFollowTheirGeometryAndTheCreationShaderDraws) {
    // Texture coordinates equal pixel positions here, so p0, p1, centre and radius are in window
    // pixels.
    Rml::CompiledGeometryHandle full = Rect(0, 0, W, H, white, true);
    Rml::ColorStopList red_to_blue = stops({{red, 0.0f}, {blue, 1.0f}});
    struct Case {
        const char* name;
        Rml::Dictionary parameters;
        std::vector<std::pair<int, Pixel>> samples;  // x on row 50
    } cases[] = {
        {"linear-gradient", {{"p0", Rml::Vector2f(0, 50)}, {"p1", Rml::Vector2f(200, 50)}, {"color_stop_list", red_to_blue}},
         {{2, red_px}, {100, {128, 0, 128, 255}}, {197, blue_px}}},
        {"linear-gradient", {{"repeating", true}, {"p0", Rml::Vector2f(0, 50)}, {"p1", Rml::Vector2f(100, 50)},
                             {"color_stop_list", red_to_blue}},
         {{2, red_px}, {102, red_px}, {150, {128, 0, 128, 255}}}},
        {"radial-gradient", {{"center", Rml::Vector2f(100, 50)}, {"radius", Rml::Vector2f(50, 50)}, {"color_stop_list", red_to_blue}},
         {{100, red_px}, {175, blue_px}}},
        {"conic-gradient", {{"center", Rml::Vector2f(100, 50)}, {"angle", 0.0f}, {"color_stop_list", red_to_blue}},
         {{150, {215, 0, 40, 255}}, {50, {40, 0, 215, 255}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rml::CompiledShaderHandle shader = ri->CompileShader(c.name, c.parameters);
        ASSERT_NE(shader, 0u);
        auto frame = Frame([&] { ri->RenderShader(shader, full, {0, 0}, 0); });
        for (const auto& [x, expected] : c.samples) ExpectPixel(frame, x, 50, expected, 8);
        ri->ReleaseShader(shader);
    }
    // Twenty stops: the first sixteen are used, so the last colour seen is the sixteenth's.
    Rml::ColorStopList many;
    // Stops 0..14 are red, stop 15 is blue and stops 16..19 are green.
    for (int i = 0; i < 20; ++i) many.push_back({i < 15 ? red : i == 15 ? blue : Rml::ColourbPremultiplied(0, 255, 0, 255),
                                                 {float(i) / 19.0f, Rml::Unit::NUMBER}});
    Rml::CompiledShaderHandle shader =
        ri->CompileShader("linear-gradient", {{"p0", Rml::Vector2f(0, 0)}, {"p1", Rml::Vector2f(200, 0)}, {"color_stop_list", many}});
    auto frame = Frame([&] { ri->RenderShader(shader, full, {0, 0}, 0); });
    // Only sixteen stops are used, so the green stops are dropped and blue holds to the right end
    // instead of green.
    ExpectPixel(frame, 198, 50, blue_px, 8);
    ri->ReleaseShader(shader);

    // The "shader" type accepts only the value "creation"; it is drawn over the window's
    // dimensions.
    Rml::CompiledShaderHandle creation = ri->CompileShader("shader", {{"value", "creation"}, {"dimensions", Rml::Vector2f(200, 100)}});
    ASSERT_NE(creation, 0u);
    Rml::CompiledGeometryHandle unit = Rect(0, 0, W, H, white);  // texture coordinates 0..1
    frame = Frame([&] { ri->RenderShader(creation, unit, {0, 0}, 0); });
    int lit = 0;
    // Counts the 50 samples across row 30 whose red plus green exceeds 20; + binds tighter than >,
    // and the bool adds 0 or 1.
    for (int x = 0; x < W; x += 4) lit += window.At(frame, x, 30).r + window.At(frame, x, 30).g > 20;
    EXPECT_GT(lit, 5);
    ri->ReleaseShader(creation);
    ri->ReleaseGeometry(unit);
    ri->ReleaseGeometry(full);

    // Both are refused with a warning: "shader" with any value other than "creation", and
    // box-gradient entirely.
    for (auto [name, value] : {std::pair{"shader", "other"}, std::pair{"box-gradient", ""}}) {
        log.messages.clear();
        EXPECT_EQ(ri->CompileShader(name, {{"value", value}}), 0u);
        EXPECT_TRUE(log.Has(Rml::Log::LT_WARNING, std::string("Unsupported shader type '") + name + "'.")) << log.All();
    }
}

TEST_F(GlBackend, AStageThatDoesNotCompileIsReportedAndRefused) {
    GLuint shader = 0;
    log.messages.clear();
    // A failed compile returns false and logs exactly one message that starts with this prefix.
    EXPECT_FALSE(CompileShaderStage(GL_FRAGMENT_SHADER, "#version 330\nvoid main() { nonsense }\n", shader));
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0].second.rfind("Compile failure in OpenGL shader: ", 0), 0u);
    // A valid stage returns true and writes its handle into shader, which the caller then owns and
    // deletes.
    EXPECT_TRUE(CompileShaderStage(GL_VERTEX_SHADER, "#version 330\nvoid main() { gl_Position = vec4(0.0); }\n", shader));
    gl3::glDeleteShader(shader);
}

// Builds the interface with shader creation failing, then checks that every drawing call is a
// quiet no-op.
TEST(GlWithoutPrograms, DrawsAreRefusedWhenTheProgramsCouldNotBeBuilt) {
    GlWindow window{W, H};
    ASSERT_TRUE(window.ok());
    LogCapture log;
    // A driver that hands out no shader objects: no stage compiles.
    PFNGLCREATESHADERPROC create_shader = gl3::glCreateShader;
    // A capture-free lambda converts to the function pointer type; returning 0 makes every shader
    // creation fail.
    gl3::glCreateShader = [](GLenum) -> GLuint { return 0; };
    auto ri = std::make_unique<nes_launcher::LauncherRenderInterface>();
    // Restoring it at once confines the failure to the interface's construction.
    gl3::glCreateShader = create_shader;
    EXPECT_FALSE(bool(*ri));
    EXPECT_TRUE(log.Has(Rml::Log::LT_ERROR, "Could not create OpenGL vertex shader: 'main'.")) << log.All();
    ri->SetViewport(W, H);
    // Clears the errors left by construction, so the final glGetError check sees only the frame
    // below.
    while (gl3::glGetError() != GL_NO_ERROR) {
    }  // the stand-in's shader name 0 made the compile calls fail
    std::vector<Rml::Vertex> vertices;
    std::vector<int> indices;
    Rml::MeshUtilities::GenerateQuad(vertices, indices, {0, 0}, {W, H}, {255, 0, 0, 255});
    Rml::CompiledGeometryHandle rect = ri->CompileGeometry(vertices, indices);
    // Compiling with empty parameters; it is still drawn and released below.
    Rml::CompiledShaderHandle gradient = ri->CompileShader("linear-gradient", {});
    ri->Clear();
    ri->BeginFrame();
    ri->RenderGeometry(rect, {0, 0}, 0);
    ri->RenderShader(gradient, rect, {0, 0}, 0);
    Rml::LayerHandle layer = ri->PushLayer();
    ri->RenderGeometry(rect, {0, 0}, 0);
    ri->PopLayer();
    ri->CompositeLayers(layer, 0, Rml::BlendMode::Blend, {});
    ri->EndFrame();
    auto frame = window.Read();
    Pixel p = window.At(frame, W / 2, H / 2);
    // None of the draws reaches the window: the red quad leaves the centre black, and no GL error
    // is raised.
    EXPECT_EQ(p.r, 0);
    EXPECT_EQ(gl3::glGetError(), GLenum(GL_NO_ERROR));
    ri->ReleaseShader(gradient);
    ri->ReleaseGeometry(rect);
}

}  // namespace

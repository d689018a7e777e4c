// The render interface's filters and layer compositing (opacity, blur, drop shadow, colour
// matrices and mask images applied in the post-process targets), and its gradient and
// "creation" shaders.
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "RmlUi_Renderer_GL3.h"
#include "gl3_internal.h"

using namespace gl3;

// A compiled filter, passed around as its handle. The kind chooses the fields used: blend_factor
// for Opacity; sigma for Blur; sigma, color and offset for DropShadow; color_matrix for
// ColorMatrix. MaskImage uses none of them and reads the BlendMask target instead. A record lives
// until ReleaseFilter deletes it.
struct RenderInterface_GL3::FilterRecord {
    enum Kind { Invalid = 0, Opacity, Blur, DropShadow, ColorMatrix, MaskImage };
    int kind = Invalid;
    float blend_factor = 0;
    float sigma = 0;
    Rml::Vector2f offset;
    Rml::ColourbPremultiplied color{0, 0, 0, 255};
    Rml::Matrix4f color_matrix;
};

namespace {

// A compiled shader, passed around as its handle. Gradient records use gradient_function, p, v and
// the stops, whose two vectors are filled together and so always have the same length. Creation
// records use only dimensions.
struct ShaderRecord {
    enum Kind { Invalid = 0, Gradient, Creation };
    int kind = Invalid;
    int gradient_function = 0;  // the _func values of the gradient stage
    Rml::Vector2f p, v;
    std::vector<float> stop_positions;
    std::vector<std::array<float, 4>> stop_colors;
    Rml::Vector2f dimensions;
};

// A missing key gives default_value. A present key is converted by the variant's Get, with
// default_value handed to it as the fallback.
template <typename T>
T parameter(const Rml::Dictionary& parameters, const char* key, T default_value) {
    auto it = parameters.find(key);
    return it == parameters.end() ? default_value : it->second.Get<T>(default_value);
}

// A 3x3 colour matrix in the upper left of an identity 4x4 matrix; rows as written.
Rml::Matrix4f colour_matrix(const float (&rows)[3][3]) {
    // Entries outside the upper-left 3x3 keep their identity values. Contrast and invert then
    // overwrite at(r, 3) for r = 0..2.
    Rml::Matrix4f m = Rml::Matrix4f::Identity();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m.at(r, c) = rows[r][c];
    return m;
}

}  // namespace

// ---- Filters ----------------------------------------------------------------------------------

Rml::CompiledFilterHandle RenderInterface_GL3::CompileFilter(const Rml::String& name, const Rml::Dictionary& parameters) {
    // The record is held by unique_ptr, so the early return for an unsupported name frees it. It
    // passes to the caller only at the final release.
    auto filter = std::make_unique<FilterRecord>();
    if (name == "opacity") {
        filter->kind = FilterRecord::Opacity;
        // The default of 1 leaves the layer's opacity unchanged.
        filter->blend_factor = parameter(parameters, "value", 1.0f);
    } else if (name == "blur") {
        filter->kind = FilterRecord::Blur;
        filter->sigma = parameter(parameters, "sigma", 1.0f);
    } else if (name == "drop-shadow") {
        filter->kind = FilterRecord::DropShadow;
        // A default sigma of 0 gives a hard shadow, because ApplyFilters blurs the shadow only
        // from 0.5. The colour is premultiplied to match the rest of the renderer.
        filter->sigma = parameter(parameters, "sigma", 0.0f);
        filter->color = parameter(parameters, "color", Rml::Colourb(0, 0, 0, 255)).ToPremultiplied();
        filter->offset = parameter(parameters, "offset", Rml::Vector2f(0, 0));
    } else if (name == "brightness") {
        float v = parameter(parameters, "value", 1.0f);
        filter->kind = FilterRecord::ColorMatrix;
        // This scales each of r, g and b by v. For example, v = 1.5 turns 0.4 into 0.6.
        filter->color_matrix = colour_matrix({{v, 0, 0}, {0, v, 0}, {0, 0, v}});
    } else if (name == "contrast") {
        float v = parameter(parameters, "value", 1.0f);
        // grey is chosen so that v * 0.5 + grey = 0.5 for every v. For example, v = 2 gives grey =
        // -0.5, so the diagonal 2 with offset -0.5 sends 0.75 to 1 and 0.25 to 0.
        float grey = 0.5f - 0.5f * v;
        filter->kind = FilterRecord::ColorMatrix;
        filter->color_matrix = colour_matrix({{v, 0, 0}, {0, v, 0}, {0, 0, v}});
        for (int r = 0; r < 3; ++r) filter->color_matrix.at(r, 3) = grey;
    } else if (name == "invert") {
        // The value is clamped to [0, 1]. v = 1 gives d = -1 with offset 1, that is 1 - c. v = 0
        // gives the identity. v = 0.5 gives d = 0 with offset 0.5, a flat mid grey.
        float v = std::clamp(parameter(parameters, "value", 1.0f), 0.0f, 1.0f);
        float d = 1.0f - 2.0f * v;
        filter->kind = FilterRecord::ColorMatrix;
        filter->color_matrix = colour_matrix({{d, 0, 0}, {0, d, 0}, {0, 0, d}});
        for (int r = 0; r < 3; ++r) filter->color_matrix.at(r, 3) = v;
    } else if (name == "grayscale") {
        // Here s is 1 - value. At value 1, s = 0 and every row is the weights 0.2126, 0.7152,
        // 0.0722. At value 0, s = 1 and the matrix is the identity, since 0.2126 + 0.7874 = 1 and
        // 0.7152 - 0.7152 = 0.
        float s = 1.0f - parameter(parameters, "value", 1.0f);
        filter->kind = FilterRecord::ColorMatrix;
        filter->color_matrix = colour_matrix({{0.2126f + 0.7874f * s, 0.7152f - 0.7152f * s, 0.0722f - 0.0722f * s},
                                              {0.2126f - 0.2126f * s, 0.7152f + 0.2848f * s, 0.0722f - 0.0722f * s},
                                              {0.2126f - 0.2126f * s, 0.7152f - 0.7152f * s, 0.0722f + 0.9278f * s}});
    } else if (name == "sepia") {
        // As with grayscale, value 1 (s = 0) gives the full sepia rows, and value 0 (s = 1) gives
        // the identity, since 0.393 + 0.607 = 1.
        float s = 1.0f - parameter(parameters, "value", 1.0f);
        filter->kind = FilterRecord::ColorMatrix;
        filter->color_matrix = colour_matrix({{0.393f + 0.607f * s, 0.769f - 0.769f * s, 0.189f - 0.189f * s},
                                              {0.349f - 0.349f * s, 0.686f + 0.314f * s, 0.168f - 0.168f * s},
                                              {0.272f - 0.272f * s, 0.534f - 0.534f * s, 0.131f + 0.869f * s}});
    } else if (name == "saturate") {
        // Unlike grayscale and sepia, s is the value itself. s = 1 is the identity, and s = 0
        // makes every row 0.213, 0.715, 0.072.
        float s = parameter(parameters, "value", 1.0f);
        filter->kind = FilterRecord::ColorMatrix;
        filter->color_matrix = colour_matrix({{0.213f + 0.787f * s, 0.715f - 0.715f * s, 0.072f - 0.072f * s},
                                              {0.213f - 0.213f * s, 0.715f + 0.285f * s, 0.072f - 0.072f * s},
                                              {0.213f - 0.213f * s, 0.715f - 0.715f * s, 0.072f + 0.928f * s}});
    } else if (name == "hue-rotate") {
        // The angle goes straight to cos and sin, so it is in radians and the default is one
        // radian. a = 0 gives c = 1 and s = 0, which is the identity.
        float a = parameter(parameters, "value", 1.0f);
        float c = std::cos(a), s = std::sin(a);
        filter->kind = FilterRecord::ColorMatrix;
        filter->color_matrix = colour_matrix(
            {{0.213f + 0.787f * c - 0.213f * s, 0.715f - 0.715f * c - 0.715f * s, 0.072f - 0.072f * c + 0.928f * s},
             {0.213f - 0.213f * c + 0.143f * s, 0.715f + 0.285f * c + 0.140f * s, 0.072f - 0.072f * c - 0.283f * s},
             {0.213f - 0.213f * c - 0.787f * s, 0.715f - 0.715f * c + 0.715f * s, 0.072f + 0.928f * c + 0.072f * s}});
    } else {
        Rml::Log::Message(Rml::Log::LT_WARNING, "Unsupported filter type '%s'.", name.c_str());
        // A handle of 0 means no filter. ApplyFilters skips null handles.
        return 0;
    }
    return reinterpret_cast<Rml::CompiledFilterHandle>(filter.release());
}

// This also frees the MaskImage records made by SaveLayerAsMaskImage. Deleting a null handle does
// nothing.
void RenderInterface_GL3::ReleaseFilter(Rml::CompiledFilterHandle filter) { delete reinterpret_cast<FilterRecord*>(filter); }

// These are the centres of the window's first and last texels. For example, p0.x = 10, p1.x = 50
// and size.x = 100 give 0.105 and 0.495.
void RenderInterface_GL3::SetTexCoordLimits(Rml::Rectanglei window, Rml::Vector2i size) {
    glUniform2f(LookupUniform(UniformTexCoordMin), (window.p0.x + 0.5f) / size.x, (window.p0.y + 0.5f) / size.y);
    glUniform2f(LookupUniform(UniformTexCoordMax), (window.p1.x - 0.5f) / size.x, (window.p1.y - 0.5f) / size.y);
}

// The blurred result ends in source_destination. The method halves the image `passes` times, runs
// one separable Gaussian pass of up to four taps per side, and scales back up. Number of passes:
// sigma 12 gives n = 8, then 8, 4, 2, so 3 passes and pass_sigma = 12 / 8 = 1.5. Sigma 3 gives 1
// pass with pass_sigma 1.5. Sigma 1 gives no pass and pass_sigma 1. The clamp to 3 keeps the
// kernel inside its four weights.
void RenderInterface_GL3::BlurTarget(float sigma, TargetBuffers& source_destination, TargetBuffers& temp,
                                     Rml::Rectanglei window) {
    TargetBuffers& S = source_destination;
    TargetBuffers& T = temp;
    int passes = 0;
    for (int n = int(sigma * 2.0f / 3.0f); n > 1; n /= 2) ++passes;
    passes = std::min(passes, 10);
    float pass_sigma = std::clamp(sigma / float(1 << passes), 0.0f, 3.0f);

    // The scissor is kept in the library's own coordinates, which is why the last line restores it
    // without flipping.
    const Rml::Rectanglei remembered = scissor_state_;
    BindProgram(ProgramPassthrough);
    ApplyScissor(window, true);

    // The viewport stays at half size for every pass. Each pass maps the whole read texture into
    // it, so the content shrinks by half per pass.
    glViewport(0, 0, S.width / 2, S.height / 2);
    // Odd sizes are trimmed by one texel. For example, width 101 gives a viewport of 50 and a
    // scale of 100/101, so the quad reads exactly 100 texels, two per output pixel.
    Rml::Vector2f scale = {S.width % 2 ? 1.0f - 1.0f / S.width : 1.0f, S.height % 2 ? 1.0f - 1.0f / S.height : 1.0f};
    Rml::Rectanglei small = window;
    for (int i = 0; i < passes; ++i) {
        // p0 rounds up and p1 rounds down, with p1 held at or above p0 so the region becomes empty
        // rather than inverted. For example, (5,5)-(100,80) becomes (3,3)-(50,40) after one pass.
        small.p0 = {(small.p0.x + 1) / 2, (small.p0.y + 1) / 2};
        small.p1 = {std::max(small.p1.x / 2, small.p0.x), std::max(small.p1.y / 2, small.p0.y)};
        // The passes ping-pong: even passes read S and draw T, odd passes the reverse. After an
        // odd count the newest image is in T, after an even count (zero included) it is in S.
        const TargetBuffers& read = i % 2 == 0 ? S : T;
        const TargetBuffers& draw = i % 2 == 0 ? T : S;
        glBindTexture(GL_TEXTURE_2D, read.color_texture);
        glBindFramebuffer(GL_FRAMEBUFFER, draw.framebuffer);
        ApplyScissor(small, true);
        DrawScreenQuad({0, 0}, scale);
    }
    glViewport(0, 0, S.width, S.height);
    // The vertical pass below reads T. With an even count, the image is still in S and is copied
    // over first.
    if (passes % 2 == 0) {
        glBindTexture(GL_TEXTURE_2D, S.color_texture);
        glBindFramebuffer(GL_FRAMEBUFFER, T.framebuffer);
        DrawScreenQuad();
    }

    BindProgram(ProgramBlur);
    // Tap 0 counts once and taps 1 to 3 count on both sides, so the normalised kernel sums to 1.
    // For pass_sigma 1 the weights come to about 0.399, 0.242, 0.054 and 0.004. Below 0.1 the
    // kernel stays {1,0,0,0}, a plain copy.
    float weights[4] = {1, 0, 0, 0};
    if (std::abs(pass_sigma) >= 0.1f) {
        float sum = 0;
        for (int i = 0; i < 4; ++i) {
            weights[i] = std::exp(-float(i * i) / (2.0f * pass_sigma * pass_sigma)) / (std::sqrt(2.0f * 3.14159265f) * pass_sigma);
            sum += i == 0 ? weights[i] : 2.0f * weights[i];
        }
        for (float& w : weights) w /= sum;
    }
    glUniform1fv(LookupUniform(UniformWeights), 4, weights);
    // This holds the taps inside the shrunk region of the full-size texture.
    SetTexCoordLimits(small, {S.width, S.height});

    // The vertical pass goes from T to S, one texel per tap.
    glBindTexture(GL_TEXTURE_2D, T.color_texture);
    glBindFramebuffer(GL_FRAMEBUFFER, S.framebuffer);
    glUniform2f(LookupUniform(UniformTexelOffset), 0.0f, 1.0f / float(T.height));
    DrawScreenQuad();

    glBindTexture(GL_TEXTURE_2D, S.color_texture);
    glBindFramebuffer(GL_FRAMEBUFFER, T.framebuffer);
    // A one-pixel frame around small is cleared, so the linear upscale below reads transparency
    // there rather than older contents of T when it samples just outside small.
    ApplyScissor({{small.p0.x - 1, small.p0.y - 1}, {small.p1.x + 1, small.p1.y + 1}}, true);
    glClear(GL_COLOR_BUFFER_BIT);
    ApplyScissor(small, true);
    // The horizontal pass goes from S back into T.
    glUniform2f(LookupUniform(UniformTexelOffset), 1.0f / float(S.width), 0.0f);
    DrawScreenQuad();

    ApplyScissor(window, true);
    // T's shrunk region is stretched back over S's window.
    glBindFramebuffer(GL_READ_FRAMEBUFFER, T.framebuffer);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, S.framebuffer);
    glBlitFramebuffer(small.p0.x, small.p0.y, small.p1.x, small.p1.y, window.p0.x, window.p0.y, window.p1.x, window.p1.y,
                      GL_COLOR_BUFFER_BIT, GL_LINEAR);
    // This is small scaled back by 2^passes, which can fall inside window after rounding. Example:
    // (3,3)-(50,40) becomes (6,6)-(100,80) against (5,5)-(100,80). The first blit fills all of
    // window, and the second redraws the aligned part at an exact power-of-two scale.
    Rml::Rectanglei multiplied{{small.p0.x << passes, small.p0.y << passes}, {small.p1.x << passes, small.p1.y << passes}};
    if (multiplied != window)
        glBlitFramebuffer(small.p0.x, small.p0.y, small.p1.x, small.p1.y, multiplied.p0.x, multiplied.p0.y, multiplied.p1.x,
                          multiplied.p1.y, GL_COLOR_BUFFER_BIT, GL_LINEAR);
    // The scissor is restored in the library's coordinates.
    ApplyScissor(remembered, false);
}

// Filters run in order on postprocess Primary. Each one writes Secondary (or blurs in place) and
// then swaps, so afterwards the latest result is always Primary, which CompositeLayers reads.
// Blending is turned back on after each filter.
void RenderInterface_GL3::ApplyFilters(Rml::Span<const Rml::CompiledFilterHandle> filters) {
    // Filters work inside the scissor region, in window coordinates that grow upwards; without
    // a region, on the whole viewport.
    Rml::Rectanglei window = scissor_state_.Valid()
                                 ? Rml::Rectanglei{{scissor_state_.p0.x, viewport_height_ - scissor_state_.p1.y},
                                                   {scissor_state_.p1.x, viewport_height_ - scissor_state_.p0.y}}
                                 : Rml::Rectanglei{{0, 0}, {viewport_width_, viewport_height_}};
    // std::swap exchanges whole TargetBuffers entries, framebuffer ids included. Primary is then
    // renamed rather than copied.
    TargetBuffers* pp = render_layers_.postprocess;
    for (Rml::CompiledFilterHandle handle : filters) {
        const FilterRecord* filter = reinterpret_cast<const FilterRecord*>(handle);
        if (!filter) continue;
        switch (filter->kind) {
            case FilterRecord::Invalid:
                Rml::Log::Message(Rml::Log::LT_WARNING, "Unhandled render filter %d.", 0);
                break;
            case FilterRecord::Opacity: {
                BindProgram(ProgramPassthrough);
                // The source is scaled by the constant alpha and the destination is ignored. This
                // multiplies every premultiplied channel by f, so f = 0.5 halves colour and alpha
                // alike.
                glBlendFunc(GL_CONSTANT_ALPHA, GL_ZERO);
                float f = filter->blend_factor;
                glBlendColor(f, f, f, f);
                EnsurePostprocessTarget(Primary);
                EnsurePostprocessTarget(Secondary);
                glBindTexture(GL_TEXTURE_2D, pp[Primary].color_texture);
                glBindFramebuffer(GL_FRAMEBUFFER, pp[Secondary].framebuffer);
                DrawScreenQuad();
                std::swap(pp[Primary], pp[Secondary]);
                // The premultiplied over blend is restored.
                glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
                break;
            }
            case FilterRecord::Blur:
                // Blending is off so each blur pass replaces pixels. BlurTarget leaves the result
                // in Primary, so no swap is needed.
                glDisable(GL_BLEND);
                EnsurePostprocessTarget(Primary);
                EnsurePostprocessTarget(Secondary);
                BlurTarget(filter->sigma, pp[Primary], pp[Secondary], window);
                glEnable(GL_BLEND);
                break;
            case FilterRecord::DropShadow: {
                BindProgram(ProgramDropShadow);
                glDisable(GL_BLEND);
                const Rml::ColourbPremultiplied& c = filter->color;
                // The shadow colour is already premultiplied.
                glUniform4f(LookupUniform(UniformColor), c.red / 255.0f, c.green / 255.0f, c.blue / 255.0f, c.alpha / 255.0f);
                EnsurePostprocessTarget(Primary);
                EnsurePostprocessTarget(Secondary);
                glBindTexture(GL_TEXTURE_2D, pp[Primary].color_texture);
                glBindFramebuffer(GL_FRAMEBUFFER, pp[Secondary].framebuffer);
                SetTexCoordLimits(window, {pp[Primary].width, pp[Primary].height});
                // The offset becomes a fraction of the viewport, with x negated and y not. For
                // example, offset (10, 5) on 200x100 gives (-0.05, 0.05).
                DrawScreenQuad({-filter->offset.x / float(viewport_width_), filter->offset.y / float(viewport_height_)}, {1, 1});
                // Tertiary serves as the blur's spare target, and the blurred shadow stays in
                // Secondary.
                if (filter->sigma >= 0.5f) {
                    EnsurePostprocessTarget(Tertiary);
                    BlurTarget(filter->sigma, pp[Secondary], pp[Tertiary], window);
                }
                // The unfiltered Primary is drawn over the shadow with blending on, so the content
                // sits on top of its shadow. The combined image then becomes Primary.
                BindProgram(ProgramPassthrough);
                glBindTexture(GL_TEXTURE_2D, pp[Primary].color_texture);
                glEnable(GL_BLEND);
                glBindFramebuffer(GL_FRAMEBUFFER, pp[Secondary].framebuffer);
                DrawScreenQuad();
                std::swap(pp[Primary], pp[Secondary]);
                break;
            }
            case FilterRecord::ColorMatrix:
                // With blending off, the matrix result replaces Secondary.
                BindProgram(ProgramColorMatrix);
                glDisable(GL_BLEND);
                glUniformMatrix4fv(LookupUniform(UniformColorMatrix), 1, GL_FALSE, filter->color_matrix.data());
                EnsurePostprocessTarget(Primary);
                EnsurePostprocessTarget(Secondary);
                glBindTexture(GL_TEXTURE_2D, pp[Primary].color_texture);
                glBindFramebuffer(GL_FRAMEBUFFER, pp[Secondary].framebuffer);
                DrawScreenQuad();
                std::swap(pp[Primary], pp[Secondary]);
                glEnable(GL_BLEND);
                break;
            case FilterRecord::MaskImage:
                // Primary is bound to unit 0 and the mask saved in BlendMask to unit 1. The active
                // unit returns to 0 because the other binds in this file assume it.
                BindProgram(ProgramBlendMask);
                glDisable(GL_BLEND);
                EnsurePostprocessTarget(Primary);
                EnsurePostprocessTarget(BlendMask);
                EnsurePostprocessTarget(Secondary);
                glBindTexture(GL_TEXTURE_2D, pp[Primary].color_texture);
                glActiveTexture(GL_TEXTURE1);
                glBindTexture(GL_TEXTURE_2D, pp[BlendMask].color_texture);
                glActiveTexture(GL_TEXTURE0);
                glBindFramebuffer(GL_FRAMEBUFFER, pp[Secondary].framebuffer);
                DrawScreenQuad();
                std::swap(pp[Primary], pp[Secondary]);
                glEnable(GL_BLEND);
                break;
            default:
                break;
        }
    }
}

// The source layer is resolved into Primary, filtered, and drawn onto the destination layer.
// Replace switches blending off, so destination pixels take the source exactly. Drawing is then
// pointed back at the top layer when the destination was a lower one.
void RenderInterface_GL3::CompositeLayers(Rml::LayerHandle source, Rml::LayerHandle destination, Rml::BlendMode blend_mode,
                                          Rml::Span<const Rml::CompiledFilterHandle> filters) {
    if (!program_set_) return;
    ResolveLayerToPrimary(source);
    ApplyFilters(filters);
    glBindFramebuffer(GL_FRAMEBUFFER, render_layers_.layers[size_t(destination)].framebuffer);
    EnsurePostprocessTarget(Primary);
    glBindTexture(GL_TEXTURE_2D, render_layers_.postprocess[Primary].color_texture);
    BindProgram(ProgramPassthrough);
    if (blend_mode == Rml::BlendMode::Replace) glDisable(GL_BLEND);
    DrawScreenQuad();
    if (blend_mode == Rml::BlendMode::Replace) glEnable(GL_BLEND);
    if (int(destination) != render_layers_.layers_size - 1)
        glBindFramebuffer(GL_FRAMEBUFFER, render_layers_.Top().framebuffer);
}

Rml::TextureHandle RenderInterface_GL3::SaveLayerAsTexture() {
    const Rml::Rectanglei bounds = scissor_state_;
    // Without a region there is nothing of a size to save.
    if (!bounds.Valid() || bounds.Width() <= 0 || bounds.Height() <= 0) return 0;
    int w = bounds.Width(), h = bounds.Height();
    // A texture of the region's size is made empty. A 0 from GenerateTexture is passed on as
    // failure.
    Rml::TextureHandle texture = GenerateTexture({}, {w, h});
    if (!texture) return 0;
    ResolveLayerToPrimary(Rml::LayerHandle(render_layers_.layers_size - 1));
    // The scissor is switched off so that neither the blit nor the copy is clipped to the old
    // region.
    EnableScissorRegion(false);
    EnsurePostprocessTarget(Primary);
    EnsurePostprocessTarget(Secondary);
    const TargetBuffers& primary = render_layers_.postprocess[Primary];
    const TargetBuffers& secondary = render_layers_.postprocess[Secondary];
    int H = primary.height;
    glBindFramebuffer(GL_READ_FRAMEBUFFER, primary.framebuffer);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, secondary.framebuffer);
    // The region is moved into Secondary's lower-left corner with its rows flipped. Primary's rows
    // grow upward, hence H - p1.y. For example, H = 600 with bounds y 100..200 reads rows
    // 400..500.
    glBlitFramebuffer(bounds.p0.x, H - bounds.p1.y, bounds.p1.x, H - bounds.p0.y, 0, h, w, 0, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glBindTexture(GL_TEXTURE_2D, GLuint(texture));
    glBindFramebuffer(GL_READ_FRAMEBUFFER, secondary.framebuffer);
    // This copies w by h from Secondary's origin into the new texture.
    glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, 0, w, h);
    glBindTexture(GL_TEXTURE_2D, 0);
    // The scissor and the top layer's framebuffer are restored for further drawing.
    ApplyScissor(bounds, false);
    glBindFramebuffer(GL_FRAMEBUFFER, render_layers_.Top().framebuffer);
    return texture;
}

// The resolved top layer is copied into the shared BlendMask target. The returned record carries
// no image: ApplyFilters reads whatever BlendMask holds when it runs. The caller frees the record
// with ReleaseFilter.
Rml::CompiledFilterHandle RenderInterface_GL3::SaveLayerAsMaskImage() {
    ResolveLayerToPrimary(Rml::LayerHandle(render_layers_.layers_size - 1));
    EnsurePostprocessTarget(Primary);
    EnsurePostprocessTarget(BlendMask);
    glBindFramebuffer(GL_FRAMEBUFFER, render_layers_.postprocess[BlendMask].framebuffer);
    glBindTexture(GL_TEXTURE_2D, render_layers_.postprocess[Primary].color_texture);
    BindProgram(ProgramPassthrough);
    glDisable(GL_BLEND);
    DrawScreenQuad();
    glEnable(GL_BLEND);
    glBindFramebuffer(GL_FRAMEBUFFER, render_layers_.Top().framebuffer);
    auto filter = new FilterRecord;
    filter->kind = FilterRecord::MaskImage;
    filter->color_matrix = Rml::Matrix4f();
    return reinterpret_cast<Rml::CompiledFilterHandle>(filter);
}

// ---- Shaders ---------------------------------------------------------------------------------

Rml::CompiledShaderHandle RenderInterface_GL3::CompileShader(const Rml::String& name, const Rml::Dictionary& parameters) {
    auto shader = std::make_unique<ShaderRecord>();
    // Up to 16 stops are kept and any more are dropped. Colours are taken premultiplied, as floats
    // from 0 to 1.
    auto stops = [&] {
        Rml::ColorStopList list = parameter(parameters, "color_stop_list", Rml::ColorStopList());
        size_t count = std::min<size_t>(list.size(), 16);
        for (size_t i = 0; i < count; ++i) {
            shader->stop_positions.push_back(list[i].position.number);
            const Rml::ColourbPremultiplied& c = list[i].color;
            shader->stop_colors.push_back({c.red / 255.0f, c.green / 255.0f, c.blue / 255.0f, c.alpha / 255.0f});
        }
    };
    if (name == "linear-gradient") {
        bool repeating = parameter(parameters, "repeating", false);
        Rml::Vector2f p0 = parameter(parameters, "p0", Rml::Vector2f(0, 0));
        Rml::Vector2f p1 = parameter(parameters, "p1", Rml::Vector2f(0, 0));
        shader->kind = ShaderRecord::Gradient;
        // gradient_function is 0, or 3 when repeating. p is the start and v the vector from p0 to
        // p1.
        shader->gradient_function = repeating ? 3 : 0;
        shader->p = p0;
        shader->v = p1 - p0;
        stops();
    } else if (name == "radial-gradient") {
        bool repeating = parameter(parameters, "repeating", false);
        Rml::Vector2f radius = parameter(parameters, "radius", Rml::Vector2f(1, 1));
        shader->kind = ShaderRecord::Gradient;
        shader->gradient_function = repeating ? 4 : 1;
        shader->p = parameter(parameters, "center", Rml::Vector2f(0, 0));
        // v holds the reciprocal radii. For example, radius (50, 25) gives (0.02, 0.04).
        shader->v = {1.0f / radius.x, 1.0f / radius.y};
        stops();
    } else if (name == "conic-gradient") {
        bool repeating = parameter(parameters, "repeating", false);
        float angle = parameter(parameters, "angle", 0.0f);
        shader->kind = ShaderRecord::Gradient;
        shader->gradient_function = repeating ? 5 : 2;
        shader->p = parameter(parameters, "center", Rml::Vector2f(0, 0));
        // v is the unit direction of the angle, in radians.
        shader->v = {std::cos(angle), std::sin(angle)};
        stops();
    } else if (name == "shader" && parameter(parameters, "value", Rml::String()) == "creation") {
        shader->kind = ShaderRecord::Creation;
        shader->dimensions = parameter(parameters, "dimensions", Rml::Vector2f(0, 0));
    } else {
        Rml::Log::Message(Rml::Log::LT_WARNING, "Unsupported shader type '%s'.", name.c_str());
        return 0;
    }
    return reinterpret_cast<Rml::CompiledShaderHandle>(shader.release());
}

// The texture argument is ignored. A null shader, a null geometry or missing programs draw
// nothing.
void RenderInterface_GL3::RenderShader(Rml::CompiledShaderHandle handle, Rml::CompiledGeometryHandle geometry_handle,
                                       Rml::Vector2f translation, Rml::TextureHandle) {
    const ShaderRecord* shader = reinterpret_cast<const ShaderRecord*>(handle);
    if (!shader || !program_set_ || !geometry_handle) return;
    switch (shader->kind) {
        case ShaderRecord::Gradient: {
            BindProgram(ProgramGradient);
            GLsizei count = GLsizei(shader->stop_positions.size());
            glUniform1i(LookupUniform(UniformFunc), shader->gradient_function);
            glUniform2f(LookupUniform(UniformP), shader->p.x, shader->p.y);
            glUniform2f(LookupUniform(UniformV), shader->v.x, shader->v.y);
            glUniform1i(LookupUniform(UniformNumStops), count);
            // With no stops, the arrays are not uploaded, since stop_colors[0] would not exist.
            // Otherwise count groups of four floats are read from the first colour.
            if (count > 0) {
                glUniform1fv(LookupUniform(UniformStopPositions), count, shader->stop_positions.data());
                glUniform4fv(LookupUniform(UniformStopColors), count, shader->stop_colors[0].data());
            }
            break;
        }
        case ShaderRecord::Creation: {
            // The elapsed seconds are uploaded as a float so that the creation program can vary
            // over time.
            double time = Rml::GetSystemInterface()->GetElapsedTime();
            BindProgram(ProgramCreation);
            glUniform1f(LookupUniform(UniformValue), float(time));
            glUniform2f(LookupUniform(UniformDimensions), shader->dimensions.x, shader->dimensions.y);
            break;
        }
        // Invalid records log a warning and draw nothing.
        case ShaderRecord::Invalid:
            Rml::Log::Message(Rml::Log::LT_WARNING, "Unhandled render shader %d.", 0);
            return;
        default:
            return;
    }
    // Uniforms are uploaded only once the matching program is bound above.
    UploadTransformAndTranslation(translation);
    // The handle is the GeometryRecord that CompileGeometry made. Its indexed triangles are drawn,
    // and the vertex array is unbound after.
    const GeometryRecord* geometry = reinterpret_cast<const GeometryRecord*>(geometry_handle);
    glBindVertexArray(geometry->vao);
    glDrawElements(GL_TRIANGLES, geometry->draw_count, GL_UNSIGNED_INT, nullptr);
    glBindVertexArray(0);
}

// Deleting a null handle does nothing.
void RenderInterface_GL3::ReleaseShader(Rml::CompiledShaderHandle shader) { delete reinterpret_cast<ShaderRecord*>(shader); }

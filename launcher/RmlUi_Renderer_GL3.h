// The launcher's render interface on an OpenGL 3.3 core context: geometry, textures, scissor
// and stencil clip masks, multisampled layers with filters and compositing, and gradient
// shaders. Colours are premultiplied by alpha throughout.
#pragma once

#include <memory>
#include <vector>

#include "Rml.h"

namespace RmlGL3 {
// Resolves the GL entry points for the current context. On failure the message is "Failed to
// initialize OpenGL context." and the result false; on success "Loaded OpenGL <major>.<minor>."
bool Initialize(Rml::String* out_message = nullptr);
void Shutdown();
}  // namespace RmlGL3

class RenderInterface_GL3 : public Rml::RenderInterface {
public:
    RenderInterface_GL3();
    ~RenderInterface_GL3() override;

    // False when the shader programs could not be built: every draw is then refused.
    explicit operator bool() const { return program_set_ != nullptr; }

    Rml::CompiledGeometryHandle CompileGeometry(Rml::Span<const Rml::Vertex> vertices, Rml::Span<const int> indices) override;
    void RenderGeometry(Rml::CompiledGeometryHandle geometry, Rml::Vector2f translation, Rml::TextureHandle texture) override;
    void ReleaseGeometry(Rml::CompiledGeometryHandle geometry) override;
    Rml::TextureHandle LoadTexture(Rml::Vector2i& texture_dimensions, const Rml::String& source) override;
    Rml::TextureHandle GenerateTexture(Rml::Span<const Rml::byte> source, Rml::Vector2i source_dimensions) override;
    void ReleaseTexture(Rml::TextureHandle texture) override;
    void EnableScissorRegion(bool enable) override;
    void SetScissorRegion(Rml::Rectanglei region) override;
    void EnableClipMask(bool enable) override;
    void RenderToClipMask(Rml::ClipMaskOperation operation, Rml::CompiledGeometryHandle geometry,
                          Rml::Vector2f translation) override;
    void SetTransform(const Rml::Matrix4f* transform) override;
    Rml::LayerHandle PushLayer() override;
    void CompositeLayers(Rml::LayerHandle source, Rml::LayerHandle destination, Rml::BlendMode blend_mode,
                         Rml::Span<const Rml::CompiledFilterHandle> filters) override;
    void PopLayer() override;
    Rml::TextureHandle SaveLayerAsTexture() override;
    Rml::CompiledFilterHandle SaveLayerAsMaskImage() override;
    Rml::CompiledFilterHandle CompileFilter(const Rml::String& name, const Rml::Dictionary& parameters) override;
    void ReleaseFilter(Rml::CompiledFilterHandle filter) override;
    Rml::CompiledShaderHandle CompileShader(const Rml::String& name, const Rml::Dictionary& parameters) override;
    void RenderShader(Rml::CompiledShaderHandle shader, Rml::CompiledGeometryHandle geometry, Rml::Vector2f translation,
                      Rml::TextureHandle texture) override;
    void ReleaseShader(Rml::CompiledShaderHandle shader) override;

    // The frame, called by the program around the context's rendering.
    void SetViewport(int width, int height);
    void Clear();
    void BeginFrame();
    void EndFrame();

    // The texture handles with a meaning of their own for RenderGeometry.
    static constexpr Rml::TextureHandle TextureEnableWithoutBinding = Rml::TextureHandle(-1);
    static constexpr Rml::TextureHandle TexturePostprocess = Rml::TextureHandle(-2);

    // Images larger than this on either side are refused.
    static constexpr int MaxTextureSize = 8192;

    struct ProgramSet;

private:
    struct TargetBuffers {
        int width = 0, height = 0;
        unsigned framebuffer = 0;
        unsigned color_texture = 0;       // 0 for a multisampled target
        unsigned color_renderbuffer = 0;  // 0 for a texture target
        unsigned depth_stencil_buffer = 0;
        bool owns_depth_stencil = false;
    };
    // The layers the library draws into (multisampled, sharing the first layer's depth-stencil
    // buffer) and the four single-sample targets of filters and compositing.
    struct LayerTargetStack {
        int width = 0, height = 0;
        int layers_size = 0;
        std::vector<TargetBuffers> layers;
        TargetBuffers postprocess[4];
        TargetBuffers& Top() { return layers[size_t(layers_size - 1)]; }
    };
    enum PostprocessIndex { Primary = 0, Secondary = 1, Tertiary = 2, BlendMask = 3 };
    struct SavedGlState {
        bool cull_face, blend, stencil_test, scissor_test, depth_test;
        int viewport[4];
        int scissor[4];
        int active_texture;
        int stencil_clear_value;
        float color_clear_value[4];
        unsigned char color_writemask[4];
        int blend_equation_rgb, blend_equation_alpha;
        int blend_src_rgb, blend_dst_rgb, blend_src_alpha, blend_dst_alpha;
        struct Stencil {
            int func, ref, value_mask, writemask, fail, pass_depth_fail, pass_depth_pass;
        } stencil_front, stencil_back;
    };
    struct FilterRecord;

    // Programs (their ids), uniforms and the transform.
    void BindProgram(int program_id);
    int LookupUniform(int uniform_index) const;
    void UploadTransformAndTranslation(Rml::Vector2f translation);

    // Targets.
    void CreateTargetBuffers(TargetBuffers& out, int width, int height, int samples, bool want_depth_stencil,
                             unsigned shared_depth_stencil);
    void DestroyTargetBuffers();
    void EnsurePostprocessTarget(int index);
    void ResolveLayerToPrimary(Rml::LayerHandle layer);
    Rml::LayerHandle PushLayerTarget();
    void DrawScreenQuad();
    void DrawScreenQuad(Rml::Vector2f uv_offset, Rml::Vector2f uv_scaling);

    // Scissor, filters and blur.
    void ApplyScissor(Rml::Rectanglei region, bool vertically_flip);
    void ApplyFilters(Rml::Span<const Rml::CompiledFilterHandle> filters);
    void BlurTarget(float sigma, TargetBuffers& source_destination, TargetBuffers& temp, Rml::Rectanglei window_flipped);
    void SetTexCoordLimits(Rml::Rectanglei window_flipped, Rml::Vector2i framebuffer_size);

    bool program_transform_dirty_[10] = {};
    Rml::Matrix4f transform_;
    Rml::Matrix4f projection_;
    int active_program_ = 0;
    Rml::Rectanglei scissor_state_ = Rml::Rectanglei::MakeInvalid();
    int viewport_width_ = 1;
    int viewport_height_ = 1;
    Rml::CompiledGeometryHandle fullscreen_quad_geometry_ = 0;
    std::unique_ptr<ProgramSet> program_set_;
    LayerTargetStack render_layers_;
    SavedGlState glstate_backup_{};
};

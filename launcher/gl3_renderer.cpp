// The render interface's frame, geometry and render targets: the projection, the GL state
// saved around a frame, the stack of multisampled layers the library draws into and the four
// post-process targets, and the screen quad of every full-screen pass.
#include <cmath>

#include "RmlUi_Renderer_GL3.h"
#include "gl3_internal.h"

using namespace gl3;

RenderInterface_GL3::RenderInterface_GL3() {
    // The programs are built in the constructor, so a GL context with loaded entry points must
    // already be current. The quad spans -1..1 in both axes, the full extent of clip space, for
    // passes whose vertex stage skips the transform. It is not compiled if program creation
    // failed.
    program_set_ = CreatePrograms();
    if (program_set_) {
        std::vector<Rml::Vertex> vertices;
        std::vector<int> indices;
        Rml::MeshUtilities::GenerateQuad(vertices, indices, {-1, -1}, {2, 2}, {0, 0, 0, 255});
        fullscreen_quad_geometry_ = CompileGeometry(vertices, indices);
    }
    // projection_ stays the identity until SetViewport builds it.
    transform_ = projection_ = Rml::Matrix4f::Identity();
}

RenderInterface_GL3::~RenderInterface_GL3() {
    // Each release below makes GL calls, so the context that created these objects must still be
    // current.
    if (fullscreen_quad_geometry_) ReleaseGeometry(fullscreen_quad_geometry_);
    fullscreen_quad_geometry_ = 0;
    program_set_.reset();
    DestroyTargetBuffers();
}

void RenderInterface_GL3::SetViewport(int width, int height) {
    // Sizes are clamped to at least 1 so the 2 / w and -2 / h terms below never divide by zero.
    viewport_width_ = width < 1 ? 1 : width;
    viewport_height_ = height < 1 ? 1 : height;
    float w = float(viewport_width_), h = float(viewport_height_);
    // Column-major projection from pixels to clip space, with y flipped. For width 800, x = 0 maps
    // to -1 and x = 800 maps to 2 / 800 * 800 - 1 = 1. Likewise y = 0 maps to 1 and y = height
    // maps to -1, so y grows downward on screen.
    const float columns[4][4] = {{2 / w, 0, 0, 0}, {0, -2 / h, 0, 0}, {0, 0, 0.0001f, 0}, {-1, 1, -0.0f, 1}};
    projection_ = Rml::Matrix4f::FromColumns(columns);
}

void RenderInterface_GL3::Clear() {
    // Clears whatever framebuffer is bound to opaque black. BeginFrame sets its own transparent
    // clear colour for the layers.
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
}

void RenderInterface_GL3::BeginFrame() {
    // Everything read here is written back in EndFrame, so state the host application set before
    // the frame survives it. The bound program, textures, framebuffer and vertex array are not
    // saved.
    SavedGlState& s = glstate_backup_;
    s.cull_face = glIsEnabled(GL_CULL_FACE);
    s.blend = glIsEnabled(GL_BLEND);
    s.stencil_test = glIsEnabled(GL_STENCIL_TEST);
    s.scissor_test = glIsEnabled(GL_SCISSOR_TEST);
    s.depth_test = glIsEnabled(GL_DEPTH_TEST);
    glGetIntegerv(GL_VIEWPORT, s.viewport);
    glGetIntegerv(GL_SCISSOR_BOX, s.scissor);
    glGetIntegerv(GL_ACTIVE_TEXTURE, &s.active_texture);
    glGetIntegerv(GL_STENCIL_CLEAR_VALUE, &s.stencil_clear_value);
    glGetFloatv(GL_COLOR_CLEAR_VALUE, s.color_clear_value);
    glGetBooleanv(GL_COLOR_WRITEMASK, s.color_writemask);
    glGetIntegerv(GL_BLEND_EQUATION_RGB, &s.blend_equation_rgb);
    glGetIntegerv(GL_BLEND_EQUATION_ALPHA, &s.blend_equation_alpha);
    glGetIntegerv(GL_BLEND_SRC_RGB, &s.blend_src_rgb);
    glGetIntegerv(GL_BLEND_DST_RGB, &s.blend_dst_rgb);
    glGetIntegerv(GL_BLEND_SRC_ALPHA, &s.blend_src_alpha);
    glGetIntegerv(GL_BLEND_DST_ALPHA, &s.blend_dst_alpha);
    glGetIntegerv(GL_STENCIL_FUNC, &s.stencil_front.func);
    glGetIntegerv(GL_STENCIL_REF, &s.stencil_front.ref);
    glGetIntegerv(GL_STENCIL_VALUE_MASK, &s.stencil_front.value_mask);
    glGetIntegerv(GL_STENCIL_WRITEMASK, &s.stencil_front.writemask);
    glGetIntegerv(GL_STENCIL_FAIL, &s.stencil_front.fail);
    glGetIntegerv(GL_STENCIL_PASS_DEPTH_FAIL, &s.stencil_front.pass_depth_fail);
    glGetIntegerv(GL_STENCIL_PASS_DEPTH_PASS, &s.stencil_front.pass_depth_pass);
    glGetIntegerv(GL_STENCIL_BACK_FUNC, &s.stencil_back.func);
    glGetIntegerv(GL_STENCIL_BACK_REF, &s.stencil_back.ref);
    glGetIntegerv(GL_STENCIL_BACK_VALUE_MASK, &s.stencil_back.value_mask);
    glGetIntegerv(GL_STENCIL_BACK_WRITEMASK, &s.stencil_back.writemask);
    glGetIntegerv(GL_STENCIL_BACK_FAIL, &s.stencil_back.fail);
    glGetIntegerv(GL_STENCIL_BACK_PASS_DEPTH_FAIL, &s.stencil_back.pass_depth_fail);
    glGetIntegerv(GL_STENCIL_BACK_PASS_DEPTH_PASS, &s.stencil_back.pass_depth_pass);

    glViewport(0, 0, viewport_width_, viewport_height_);
    glClearStencil(0);
    glClearColor(0, 0, 0, 0);
    glActiveTexture(GL_TEXTURE0);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_CULL_FACE);
    // Premultiplied colours: the source is added to what its alpha leaves of the destination.
    glEnable(GL_BLEND);
    glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glDisable(GL_FRAMEBUFFER_SRGB);
    glEnable(GL_STENCIL_TEST);
    // Stencil testing is on but always passes and writes nothing. The full write mask lets stencil
    // clears reach every bit.
    glStencilFunc(GL_ALWAYS, 1, GLuint(-1));
    glStencilMask(GLuint(-1));
    glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
    glDisable(GL_DEPTH_TEST);

    SetTransform(nullptr);

    // A size change drops every layer and post-process target. They are recreated at the new size
    // on demand by PushLayerTarget and EnsurePostprocessTarget.
    if (render_layers_.width != viewport_width_ || render_layers_.height != viewport_height_) {
        render_layers_.width = viewport_width_;
        render_layers_.height = viewport_height_;
        DestroyTargetBuffers();
    }
    // Pushes the base layer, which receives everything drawn in the frame and is resolved and
    // popped by EndFrame. It is cleared to the transparent colour set above.
    PushLayerTarget();
    glBindFramebuffer(GL_FRAMEBUFFER, render_layers_.Top().framebuffer);
    glClear(GL_COLOR_BUFFER_BIT);

    // Forgets the cached program, so the first BindProgram issues glUseProgram whatever the host
    // left bound. Every program's transform is also marked for re-upload.
    active_program_ = 0;
    for (bool& dirty : program_transform_dirty_) dirty = true;
    scissor_state_ = Rml::Rectanglei::MakeInvalid();
}

void RenderInterface_GL3::EndFrame() {
    // The base layer is multisampled and cannot be sampled directly. It is first resolved by a
    // blit into the single-sample Primary texture.
    EnsurePostprocessTarget(Primary);
    const TargetBuffers& top = render_layers_.Top();
    const TargetBuffers& primary = render_layers_.postprocess[Primary];
    glBindFramebuffer(GL_READ_FRAMEBUFFER, top.framebuffer);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, primary.framebuffer);
    glBlitFramebuffer(0, 0, top.width, top.height, 0, 0, primary.width, primary.height, GL_COLOR_BUFFER_BIT, GL_NEAREST);

    // The resolved frame is drawn onto the default framebuffer with the passthrough program. It is
    // blended with the premultiplied function from BeginFrame over what is already there.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, primary.color_texture);
    BindProgram(ProgramPassthrough);
    DrawScreenQuad();

    // Pops the base layer pushed in BeginFrame, so the stack ends the frame as it began when
    // pushes and pops match.
    render_layers_.layers_size -= 1;

    const SavedGlState& s = glstate_backup_;
    // Restores the capabilities and values saved in BeginFrame. Framebuffer 0 and the passthrough
    // program remain bound afterwards.
    auto set = [](GLenum cap, bool on) { on ? glEnable(cap) : glDisable(cap); };
    set(GL_CULL_FACE, s.cull_face);
    set(GL_BLEND, s.blend);
    set(GL_STENCIL_TEST, s.stencil_test);
    set(GL_SCISSOR_TEST, s.scissor_test);
    set(GL_DEPTH_TEST, s.depth_test);
    glViewport(s.viewport[0], s.viewport[1], s.viewport[2], s.viewport[3]);
    glScissor(s.scissor[0], s.scissor[1], s.scissor[2], s.scissor[3]);
    glActiveTexture(GLenum(s.active_texture));
    glClearStencil(s.stencil_clear_value);
    glClearColor(s.color_clear_value[0], s.color_clear_value[1], s.color_clear_value[2], s.color_clear_value[3]);
    glColorMask(s.color_writemask[0], s.color_writemask[1], s.color_writemask[2], s.color_writemask[3]);
    glBlendEquationSeparate(GLenum(s.blend_equation_rgb), GLenum(s.blend_equation_alpha));
    glBlendFuncSeparate(GLenum(s.blend_src_rgb), GLenum(s.blend_dst_rgb), GLenum(s.blend_src_alpha), GLenum(s.blend_dst_alpha));
    // Front and back stencil state were saved separately, so each face is restored with the
    // per-face calls.
    for (GLenum face : {GL_FRONT, GL_BACK}) {
        const SavedGlState::Stencil& st = face == GL_FRONT ? s.stencil_front : s.stencil_back;
        glStencilFuncSeparate(face, GLenum(st.func), st.ref, GLuint(st.value_mask));
        glStencilMaskSeparate(face, GLuint(st.writemask));
        glStencilOpSeparate(face, GLenum(st.fail), GLenum(st.pass_depth_fail), GLenum(st.pass_depth_pass));
    }
}

// ---- Geometry --------------------------------------------------------------------------------------

Rml::CompiledGeometryHandle RenderInterface_GL3::CompileGeometry(Rml::Span<const Rml::Vertex> vertices,
                                                                 Rml::Span<const int> indices) {
    // The handle is this heap record's address. ReleaseGeometry deletes it, so each compiled
    // handle must be released exactly once.
    auto* record = new GeometryRecord;
    glGenVertexArrays(1, &record->vao);
    glGenBuffers(1, &record->vbo);
    glGenBuffers(1, &record->ibo);
    glBindVertexArray(record->vao);
    glBindBuffer(GL_ARRAY_BUFFER, record->vbo);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(sizeof(Rml::Vertex) * vertices.size()), vertices.data(), GL_STATIC_DRAW);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, sizeof(Rml::Vertex), reinterpret_cast<const void*>(offsetof(Rml::Vertex, position)));
    glEnableVertexAttribArray(1);
    // Colour is four unsigned bytes normalised to 0..1, so 255 becomes 1.0. Attribute indices 0 to
    // 2 match the locations bound in CreatePrograms.
    glVertexAttribPointer(1, 4, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(Rml::Vertex), reinterpret_cast<const void*>(offsetof(Rml::Vertex, colour)));
    glEnableVertexAttribArray(2);
    glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, sizeof(Rml::Vertex), reinterpret_cast<const void*>(offsetof(Rml::Vertex, tex_coord)));
    // Binding the index buffer while the vertex array is bound stores it in the array.
    // RenderGeometry relies on this, since it binds only the vertex array before drawing.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, record->ibo);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(sizeof(int) * indices.size()), indices.data(), GL_STATIC_DRAW);
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    // The draw count is the index count. The int indices are drawn as GL_UNSIGNED_INT, which has
    // the same width.
    record->draw_count = GLsizei(indices.size());
    return reinterpret_cast<Rml::CompiledGeometryHandle>(record);
}

void RenderInterface_GL3::RenderGeometry(Rml::CompiledGeometryHandle handle, Rml::Vector2f translation,
                                         Rml::TextureHandle texture) {
    // Without the programs nothing can be drawn correctly; the draw is refused.
    if (!program_set_ || !handle) return;
    auto* geometry = reinterpret_cast<GeometryRecord*>(handle);
    // The texture argument selects one of three cases. The post-process marker uses whatever
    // program and textures the caller set. 0 draws flat vertex colour with no texture. Any other
    // value is a GL texture name, except TextureEnableWithoutBinding, which uses the texture
    // program and leaves the binding as the caller made it.
    if (texture == TexturePostprocess) {
        // Screen passes: the caller has bound the program, its uniforms and the textures.
    } else if (texture == 0) {
        BindProgram(ProgramColor);
        glBindTexture(GL_TEXTURE_2D, 0);
        UploadTransformAndTranslation(translation);
    } else {
        BindProgram(ProgramTexture);
        UploadTransformAndTranslation(translation);
        if (texture != TextureEnableWithoutBinding) glBindTexture(GL_TEXTURE_2D, GLuint(texture));
    }
    glBindVertexArray(geometry->vao);
    glDrawElements(GL_TRIANGLES, geometry->draw_count, GL_UNSIGNED_INT, nullptr);
    glBindVertexArray(0);
    // Leaves no texture bound on the active unit after any draw.
    glBindTexture(GL_TEXTURE_2D, 0);
}

void RenderInterface_GL3::ReleaseGeometry(Rml::CompiledGeometryHandle handle) {
    auto* geometry = reinterpret_cast<GeometryRecord*>(handle);
    // A zero handle is ignored.
    if (!geometry) return;
    glDeleteVertexArrays(1, &geometry->vao);
    glDeleteBuffers(1, &geometry->vbo);
    glDeleteBuffers(1, &geometry->ibo);
    delete geometry;
}

// Draws the cached full-screen quad. The caller must have bound a program and its inputs first.
void RenderInterface_GL3::DrawScreenQuad() { RenderGeometry(fullscreen_quad_geometry_, {}, TexturePostprocess); }

// Builds a temporary quad whose texture coordinates are remapped as uv * scaling + offset. For
// example, offset (0.25, 0) with scaling (0.5, 1) turns u 0..1 into 0.25..0.75. The quad is
// compiled, drawn and released on every call.
void RenderInterface_GL3::DrawScreenQuad(Rml::Vector2f uv_offset, Rml::Vector2f uv_scaling) {
    std::vector<Rml::Vertex> vertices;
    std::vector<int> indices;
    Rml::MeshUtilities::GenerateQuad(vertices, indices, {-1, -1}, {2, 2}, {0, 0, 0, 255});
    // The identity mapping skips the loop, so the quad keeps the coordinates GenerateQuad
    // produced.
    if (!(uv_offset.x == 0 && uv_offset.y == 0 && uv_scaling.x == 1 && uv_scaling.y == 1)) {
        for (Rml::Vertex& v : vertices)
            v.tex_coord = {v.tex_coord.x * uv_scaling.x + uv_offset.x, v.tex_coord.y * uv_scaling.y + uv_offset.y};
    }
    Rml::CompiledGeometryHandle geometry = CompileGeometry(vertices, indices);
    RenderGeometry(geometry, {}, TexturePostprocess);
    ReleaseGeometry(geometry);
}

// ---- Render targets ---------------------------------------------------------------------------------

void RenderInterface_GL3::CreateTargetBuffers(TargetBuffers& out, int width, int height, int samples,
                                              bool want_depth_stencil, unsigned shared_depth_stencil) {
    // Builds one framebuffer with a colour attachment and an optional depth-stencil attachment.
    // samples above 0 gives a multisampled colour renderbuffer, which can only be read by
    // blitting. 0 gives a texture that later passes can sample.
    GLuint framebuffer = 0, color_texture = 0, color_renderbuffer = 0, depth_stencil = 0;
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    if (samples > 0) {
        glGenRenderbuffers(1, &color_renderbuffer);
        glBindRenderbuffer(GL_RENDERBUFFER, color_renderbuffer);
        glRenderbufferStorageMultisample(GL_RENDERBUFFER, 2, GL_RGBA8, width, height);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, color_renderbuffer);
    } else {
        glGenTextures(1, &color_texture);
        glBindTexture(GL_TEXTURE_2D, color_texture);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        const float border[4] = {0, 0, 0, 0};
        glTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, border);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, color_texture, 0);
    }
    // Layers after the first reuse the first layer's depth-stencil renderbuffer through
    // shared_depth_stencil instead of allocating their own.
    if (want_depth_stencil) {
        if (shared_depth_stencil) {
            depth_stencil = shared_depth_stencil;
        } else {
            glGenRenderbuffers(1, &depth_stencil);
            glBindRenderbuffer(GL_RENDERBUFFER, depth_stencil);
            glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, GL_DEPTH24_STENCIL8, width, height);
        }
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, depth_stencil);
    }
    GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    // On failure out is left untouched, so a slot that never got a framebuffer keeps framebuffer 0
    // and EnsurePostprocessTarget tries again on its next call.
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        Rml::Log::Message(Rml::Log::LT_ERROR, "OpenGL framebuffer could not be generated. Error code %x.", status);
        // Nothing of the failed target is kept.
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &framebuffer);
        if (color_texture) glDeleteTextures(1, &color_texture);
        if (color_renderbuffer) glDeleteRenderbuffers(1, &color_renderbuffer);
        // A shared renderbuffer belongs to the first layer and is not deleted here.
        if (depth_stencil && !shared_depth_stencil) glDeleteRenderbuffers(1, &depth_stencil);
        return;
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    out.width = width;
    out.height = height;
    out.framebuffer = framebuffer;
    out.color_texture = color_texture;
    out.color_renderbuffer = color_renderbuffer;
    out.depth_stencil_buffer = depth_stencil;
    // Only a target that created its own depth-stencil owns it, so DestroyTargetBuffers deletes
    // the shared renderbuffer just once, through the first layer.
    out.owns_depth_stencil = shared_depth_stencil == 0;
}

// Deletes every layer and post-process target. Layers are removed from the vector, while
// post-process slots are reset to defaults with framebuffer 0, so EnsurePostprocessTarget
// recreates them on demand.
void RenderInterface_GL3::DestroyTargetBuffers() {
    auto destroy = [](TargetBuffers& t) {
        if (t.framebuffer) glDeleteFramebuffers(1, &t.framebuffer);
        if (t.color_texture) glDeleteTextures(1, &t.color_texture);
        if (t.color_renderbuffer) glDeleteRenderbuffers(1, &t.color_renderbuffer);
        if (t.owns_depth_stencil && t.depth_stencil_buffer) glDeleteRenderbuffers(1, &t.depth_stencil_buffer);
        t = TargetBuffers{};
    };
    for (TargetBuffers& t : render_layers_.layers) destroy(t);
    for (TargetBuffers& t : render_layers_.postprocess) destroy(t);
    render_layers_.layers.clear();
}

Rml::LayerHandle RenderInterface_GL3::PushLayerTarget() {
    LayerTargetStack& stack = render_layers_;
    // Layers below layers_size are in use, and those above are kept for reuse, so a new target is
    // created only when every existing one is in use. For example, after push, push, pop, push,
    // the third push reuses the second layer's target.
    if (stack.layers_size == int(stack.layers.size())) {
        // The first layer allocates the depth-stencil buffer, and every later layer shares it.
        unsigned shared = stack.layers.empty() ? 0 : stack.layers.front().depth_stencil_buffer;
        stack.layers.push_back(TargetBuffers{});
        CreateTargetBuffers(stack.layers.back(), stack.width, stack.height, 2, true, shared);
    }
    stack.layers_size += 1;
    // The handle is the layer's index in the stack: 0 for the base layer pushed by BeginFrame.
    return Rml::LayerHandle(stack.layers_size - 1);
}

Rml::LayerHandle RenderInterface_GL3::PushLayer() {
    Rml::LayerHandle layer = PushLayerTarget();
    // A new layer starts transparent, cleared with the colour BeginFrame set. Its stencil is not
    // cleared here.
    glBindFramebuffer(GL_FRAMEBUFFER, render_layers_.Top().framebuffer);
    glClear(GL_COLOR_BUFFER_BIT);
    return layer;
}

void RenderInterface_GL3::PopLayer() {
    // Must match an earlier PushLayer. The layer below becomes the draw target again, with its
    // contents untouched.
    render_layers_.layers_size -= 1;
    glBindFramebuffer(GL_FRAMEBUFFER, render_layers_.Top().framebuffer);
}

void RenderInterface_GL3::EnsurePostprocessTarget(int index) {
    TargetBuffers& target = render_layers_.postprocess[index];
    // framebuffer 0 marks a slot that was never created, was destroyed by a resize, or failed to
    // build. Post-process targets are single-sample textures without depth-stencil, sized to the
    // stack.
    if (target.framebuffer == 0)
        CreateTargetBuffers(target, render_layers_.width, render_layers_.height, 0, false, 0);
}

// Resolves the multisampled layer into Primary's texture by a blit, so the result can be sampled.
// The read and draw framebuffer bindings are left pointing at these two framebuffers.
void RenderInterface_GL3::ResolveLayerToPrimary(Rml::LayerHandle layer) {
    EnsurePostprocessTarget(Primary);
    const TargetBuffers& source = render_layers_.layers[size_t(layer)];
    const TargetBuffers& primary = render_layers_.postprocess[Primary];
    glBindFramebuffer(GL_READ_FRAMEBUFFER, source.framebuffer);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, primary.framebuffer);
    glBlitFramebuffer(0, 0, source.width, source.height, 0, 0, primary.width, primary.height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
}

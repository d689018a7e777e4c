// The GL entry points and the shader programs of the render interface: nine programs built
// from twelve stage sources, their uniform locations, and the selection of a program with the
// upload of the transform.
#include <SDL.h>

#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "RmlUi_Renderer_GL3.h"
#include "gl3_functions.h"
#include "gl3_internal.h"

namespace gl3 {
// Defines every listed pointer as null. They only become callable once RmlGL3::Initialize succeeds
// with a current context, and every other function in this file depends on that.
#define CORVATINE_GL3_DEFINE(type, name) type name = nullptr;
CORVATINE_GL3_FUNCTIONS(CORVATINE_GL3_DEFINE)
#undef CORVATINE_GL3_DEFINE
}  // namespace gl3

using namespace gl3;

// ---- Entry points ----------------------------------------------------------------------------

bool RmlGL3::Initialize(Rml::String* out_message) {
    // Every entry point must resolve in the current context; a context that is not at least
    // OpenGL 3.3 cannot run the programs.
    bool ok = SDL_GL_GetCurrentContext() != nullptr;
// Resolves one entry by its stringised name. After the first failure, ok stays false and every
// later pointer is set to null without a lookup, so the lookups stop at the first name that is
// missing. The initial context check keeps a missing context from being queried at all.
#define CORVATINE_GL3_LOAD(type, name)                                         \
    name = ok ? reinterpret_cast<type>(SDL_GL_GetProcAddress(#name)) : nullptr; \
    ok = ok && name != nullptr;
    CORVATINE_GL3_FUNCTIONS(CORVATINE_GL3_LOAD)
#undef CORVATINE_GL3_LOAD
    int major = 0, minor = 0, extensions = -1;
    if (ok) {
        // Drains errors left pending by earlier code, so the single glGetError check below reports
        // only the three queries.
        while (glGetError() != GL_NO_ERROR) {
        }
        glGetIntegerv(GL_MAJOR_VERSION, &major);
        glGetIntegerv(GL_MINOR_VERSION, &minor);
        // extensions starts at -1, so a query that fails and leaves it untouched also fails the
        // check.
        glGetIntegerv(GL_NUM_EXTENSIONS, &extensions);
        // The version test accepts 3.3 and anything newer: 3.2 fails, 3.3 passes, and 4.0 passes
        // through major > 3.
        ok = glGetError() == GL_NO_ERROR && extensions >= 0 && (major > 3 || (major == 3 && minor >= 3));
    }
    if (!ok) {
        if (out_message) *out_message = "Failed to initialize OpenGL context.";
        return false;
    }
    if (out_message) {
        char text[64];
        // snprintf truncates rather than writing past the 64-byte buffer, whatever the two version
        // numbers are.
        std::snprintf(text, sizeof text, "Loaded OpenGL %d.%d.", major, minor);
        *out_message = text;
    }
    return true;
}

void RmlGL3::Shutdown() {
    // SDL loaded the GL library with the window and unloads it with the video subsystem; the
    // entry points stay valid while the context exists, for the render interface's clean-up.
}

// ---- Stage sources ----------------------------------------------------------------------------

namespace {

#define STAGE_HEADER(line) "#version 330\n#define MAX_NUM_STOPS 16\n#line " #line "\n"

// Shared by the color, texture, gradient and creation programs. It adds the per-draw translation
// to the vertex position before _transform is applied, and passes the colour and texture
// coordinate through unchanged.
const char* const vertex_main = STAGE_HEADER(72) R"(
uniform vec2 _translate;
uniform mat4 _transform;
in vec2 inPosition;
in vec4 inColor0;
in vec2 inTexCoord0;
out vec2 fragTexCoord;
out vec4 fragColor;
void main() {
    fragTexCoord = inTexCoord0;
    fragColor = inColor0;
    gl_Position = _transform * vec4(inPosition + _translate, 0.0, 1.0);
}
)";

// Used by the passthrough, color matrix, blend mask and drop shadow programs. Positions are taken
// as clip space already, as the full-screen quad's -1..1 corners are, so this stage has no
// uniforms.
const char* const vertex_passthrough = STAGE_HEADER(206) R"(
in vec2 inPosition;
in vec2 inTexCoord0;
out vec2 fragTexCoord;
void main() {
    fragTexCoord = inTexCoord0;
    gl_Position = vec4(inPosition, 0.0, 1.0);
}
)";

// Computes seven sample coordinates spread along _texelOffset and centred on the vertex's
// coordinate. Since i - 3 runs from -3 to 3, tap 0 lands at tc + 3 * offset and tap 6 at tc - 3 *
// offset. The direction of a pass is set by _texelOffset alone.
const char* const vertex_blur = STAGE_HEADER(262) R"(
#define BLUR_SIZE 7
#define BLUR_NUM_WEIGHTS ((BLUR_SIZE + 1) / 2)
uniform vec2 _texelOffset;
in vec3 inPosition;
in vec2 inTexCoord0;
out vec2 fragTexCoord[BLUR_SIZE];
void main() {
    for (int i = 0; i < BLUR_SIZE; i++)
        fragTexCoord[i] = inTexCoord0 - float(i - BLUR_SIZE / 2) * _texelOffset;
    gl_Position = vec4(inPosition, 1.0);
}
)";

// The output is the interpolated vertex colour only. fragTexCoord is declared to match the vertex
// stage's outputs but is never read.
const char* const fragment_color = STAGE_HEADER(105) R"(
in vec2 fragTexCoord;
in vec4 fragColor;
out vec4 finalColor;
void main() {
    finalColor = fragColor;
}
)";

// Multiplies the sampled texel by the vertex colour, component by component.
const char* const fragment_texture = STAGE_HEADER(93) R"(
uniform sampler2D _tex;
in vec2 fragTexCoord;
in vec4 fragColor;
out vec4 finalColor;
void main() {
    finalColor = fragColor * texture(_tex, fragTexCoord);
}
)";

// Maps each fragment to a position t along the stops. Linear projects d onto _v, so t is 0 at _p
// and 1 at _p + _v: with _p (0,0) and _v (2,0), the point (1,5) gives 2 / 4 = 0.5. Radial scales d
// component-wise by _v before taking the length. Conic rotates d by _v and maps the angle into
// 0..1. Repeating kinds wrap t into the first-to-last stop range: stops 0.2..0.6 with t 0.9 give
// 0.2 + mod(0.7, 0.4) = 0.5. Colours then blend stop to stop with smoothstep.
const char* const fragment_gradient = STAGE_HEADER(118) R"(
#define LINEAR 0
#define RADIAL 1
#define CONIC 2
#define REPEATING_LINEAR 3
#define REPEATING_RADIAL 4
#define REPEATING_CONIC 5
#define PI 3.14159265
uniform int _func;
uniform vec2 _p;
uniform vec2 _v;
uniform vec4 _stop_colors[MAX_NUM_STOPS];
uniform float _stop_positions[MAX_NUM_STOPS];
uniform int _num_stops;
in vec2 fragTexCoord;
in vec4 fragColor;
out vec4 finalColor;
void main() {
    vec2 d = fragTexCoord - _p;
    float t = 0.0;
    if (_func == LINEAR || _func == REPEATING_LINEAR) {
        t = dot(_v, d) / dot(_v, _v);
    } else if (_func == RADIAL || _func == REPEATING_RADIAL) {
        t = length(_v * d);
    } else {
        mat2 R = mat2(_v.x, -_v.y, _v.y, _v.x);
        vec2 V = R * d;
        t = 0.5 + atan(-V.x, V.y) / (2.0 * PI);
    }
    if (_func == REPEATING_LINEAR || _func == REPEATING_RADIAL || _func == REPEATING_CONIC) {
        float t0 = _stop_positions[0];
        float t1 = _stop_positions[_num_stops - 1];
        t = t0 + mod(t - t0, t1 - t0);
    }
    vec4 color = _stop_colors[0];
    for (int i = 1; i < _num_stops; i++)
        color = mix(color, _stop_colors[i], smoothstep(_stop_positions[i - 1], _stop_positions[i], t));
    finalColor = fragColor * color;
}
)";

// Procedural pattern animated by _value. Each of the three colour channels runs the same loop,
// with z offset by 0.07 per channel. x is scaled by the width-to-height ratio of _dimensions so
// the pattern keeps its proportions, and alpha comes from the vertex colour.
const char* const fragment_creation = STAGE_HEADER(180) R"(
uniform float _value;
uniform vec2 _dimensions;
in vec2 fragTexCoord;
in vec4 fragColor;
out vec4 finalColor;
void main() {
    float t = _value;
    vec3 c;
    float l;
    for (int i = 0; i < 3; i++) {
        vec2 p = fragTexCoord - vec2(0.5);
        p.x *= _dimensions.x / _dimensions.y;
        float z = t + float(i) * 0.07;
        l = length(p);
        vec2 uv = fragTexCoord + p / l * (sin(z) + 1.0) * abs(sin(l * 9.0 - z - z));
        c[i] = 0.01 / length(mod(uv, 1.0) - 0.5);
    }
    finalColor = vec4(c / l, fragColor.a);
}
)";

// Copies the bound texture unchanged. EndFrame uses this to put the resolved frame on screen.
const char* const fragment_passthrough = STAGE_HEADER(217) R"(
uniform sampler2D _tex;
in vec2 fragTexCoord;
out vec4 finalColor;
void main() {
    finalColor = texture(_tex, fragTexCoord);
}
)";

// Transforms the texel's rgba by _color_matrix but keeps only the resulting rgb, with the sampled
// alpha left as is. The matrix's alpha row therefore has no effect, while its alpha column still
// feeds into rgb.
const char* const fragment_color_matrix = STAGE_HEADER(226) R"(
uniform sampler2D _tex;
uniform mat4 _color_matrix;
in vec2 fragTexCoord;
out vec4 finalColor;
void main() {
    vec4 c = texture(_tex, fragTexCoord);
    finalColor = vec4((_color_matrix * c).rgb, c.a);
}
)";

// Scales the whole texel by the mask's alpha. CreatePrograms sets _texMask once to texture unit 1,
// and _tex keeps its default unit 0. The mask must therefore be bound on GL_TEXTURE1 and the
// source on GL_TEXTURE0.
const char* const fragment_blend_mask = STAGE_HEADER(245) R"(
uniform sampler2D _tex;
uniform sampler2D _texMask;
in vec2 fragTexCoord;
out vec4 finalColor;
void main() {
    finalColor = texture(_tex, fragTexCoord) * texture(_texMask, fragTexCoord).a;
}
)";

// Sums the seven taps with symmetric weights _weights[abs(i - 3)], so only four weights are
// needed: the centre tap uses _weights[0], and taps 0 and 6 both use _weights[3]. A tap whose
// coordinate falls outside the _texCoordMin.._texCoordMax box contributes nothing, because step
// returns 0 on either side.
const char* const fragment_blur = STAGE_HEADER(276) R"(
#define BLUR_SIZE 7
#define BLUR_NUM_WEIGHTS ((BLUR_SIZE + 1) / 2)
uniform sampler2D _tex;
uniform float _weights[BLUR_NUM_WEIGHTS];
uniform vec2 _texCoordMin;
uniform vec2 _texCoordMax;
in vec2 fragTexCoord[BLUR_SIZE];
out vec4 finalColor;
void main() {
    vec4 color = vec4(0.0);
    for (int i = 0; i < BLUR_SIZE; i++) {
        vec2 tc = fragTexCoord[i];
        vec2 inside = step(_texCoordMin, tc) * step(tc, _texCoordMax);
        color += texture(_tex, tc) * inside.x * inside.y * _weights[abs(i - BLUR_SIZE / 2)];
    }
    finalColor = color;
}
)";

// Turns the source's alpha into a shadow of colour _color. The result is zeroed outside the same
// coordinate box the blur uses.
const char* const fragment_drop_shadow = STAGE_HEADER(295) R"(
uniform sampler2D _tex;
uniform vec2 _texCoordMin;
uniform vec2 _texCoordMax;
uniform vec4 _color;
in vec2 fragTexCoord;
out vec4 finalColor;
void main() {
    vec2 inside = step(_texCoordMin, fragTexCoord) * step(fragTexCoord, _texCoordMax);
    finalColor = texture(_tex, fragTexCoord).a * inside.x * inside.y * _color;
}
)";

#undef STAGE_HEADER

// One stage source and the slot it fills. id indexes ProgramSet::vertex_shaders or
// fragment_shaders, and name appears only in the failure log.
struct StageDefinition {
    int id;
    const char* name;
    const char* source;
};
// Ids equal array positions and match the three vertex and nine fragment slots of ProgramSet.
// Adding a stage means changing these arrays and the ProgramSet array sizes together.
const StageDefinition vertex_stages[3] = {{0, "main", vertex_main}, {1, "passthrough", vertex_passthrough}, {2, "blur", vertex_blur}};
const StageDefinition fragment_stages[9] = {
    {0, "color", fragment_color},
    {1, "texture", fragment_texture},
    {2, "gradient", fragment_gradient},
    {3, "creation", fragment_creation},
    {4, "passthrough", fragment_passthrough},
    {5, "color_matrix", fragment_color_matrix},
    {6, "blend_mask", fragment_blend_mask},
    {7, "blur", fragment_blur},
    {8, "drop_shadow", fragment_drop_shadow},
};

// Pairs a ProgramId with the slots of its two stages. id is where the linked program is stored in
// ProgramSet::programs, and it forms the high half of that program's uniform keys.
struct ProgramDefinition {
    int id;
    const char* name;
    int vertex_stage;
    int fragment_stage;
};
// Blur is the only program that uses vertex stage 2, whose seven outputs match the blur fragment
// stage's inputs. The other post-process programs use stage 1 and the rest use stage 0.
// ProgramNone has no entry, so programs[0] stays 0.
const ProgramDefinition program_definitions[9] = {
    {ProgramColor, "color", 0, 0},           {ProgramTexture, "texture", 0, 1},
    {ProgramGradient, "gradient", 0, 2},     {ProgramCreation, "creation", 0, 3},
    {ProgramPassthrough, "passthrough", 1, 4}, {ProgramColorMatrix, "color_matrix", 1, 5},
    {ProgramBlendMask, "blend_mask", 1, 6},  {ProgramBlur, "blur", 2, 7},
    {ProgramDropShadow, "drop_shadow", 1, 8},
};

// Indexed by UniformId, so the order must follow that enum: UniformWeights is 9 and entry 9 is
// "_weights[0]". Array uniforms carry the [0] suffix because that is the name glGetActiveUniform
// reports for them. Any active uniform missing from this table makes program creation fail.
const char* const uniform_names[UniformCount] = {
    "_translate",   "_transform", "_tex",     "_color",          "_color_matrix",      "_texelOffset",
    "_texCoordMin", "_texCoordMax", "_texMask", "_weights[0]",   "_func",              "_p",
    "_v",           "_stop_colors[0]", "_stop_positions[0]", "_num_stops", "_value", "_dimensions",
};

}  // namespace

// Creates and compiles one shader object. out_shader is written only on success. On failure the
// object is deleted and the caller's slot keeps its previous value.
bool CompileShaderStage(GLenum kind, const char* source, GLuint& out_shader) {
    GLuint shader = glCreateShader(kind);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint status = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
    if (status == GL_FALSE) {
        GLint length = 0;
        glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
        // Allocating one zero-filled byte beyond the reported length keeps the message terminated,
        // even when the driver reports a length of 0.
        std::vector<char> log(size_t(length) + 1, '\0');
        glGetShaderInfoLog(shader, length, nullptr, log.data());
        Rml::Log::Message(Rml::Log::LT_ERROR, "Compile failure in OpenGL shader: %s", log.data());
        glDeleteShader(shader);
        return false;
    }
    out_shader = shader;
    return true;
}

// Zero ids are skipped, so a set abandoned partway through CreatePrograms releases only what was
// actually created. Programs are deleted first; the shaders were already detached from them after
// linking.
RenderInterface_GL3::ProgramSet::~ProgramSet() {
    for (GLuint program : programs)
        if (program) glDeleteProgram(program);
    for (GLuint shader : vertex_shaders)
        if (shader) glDeleteShader(shader);
    for (GLuint shader : fragment_shaders)
        if (shader) glDeleteShader(shader);
}

std::unique_ptr<RenderInterface_GL3::ProgramSet> CreatePrograms() {
    auto set = std::make_unique<RenderInterface_GL3::ProgramSet>();
    // Logs which stage or program failed and yields nullptr for the unique_ptr return. Returning
    // it destroys set, whose destructor deletes every shader and program stored so far.
    auto fail = [](const char* kind, const char* name) {
        Rml::Log::Message(Rml::Log::LT_ERROR, "Could not create OpenGL %s: '%s'.", kind, name);
        return nullptr;
    };
    // All twelve stages are compiled before any link, because programs share stages: vertex stage
    // 0, for example, is attached to four programs.
    for (const StageDefinition& stage : vertex_stages)
        if (!CompileShaderStage(GL_VERTEX_SHADER, stage.source, set->vertex_shaders[stage.id]))
            return fail("vertex shader", stage.name);
    for (const StageDefinition& stage : fragment_stages)
        if (!CompileShaderStage(GL_FRAGMENT_SHADER, stage.source, set->fragment_shaders[stage.id]))
            return fail("fragment shader", stage.name);

    for (const ProgramDefinition& definition : program_definitions) {
        GLuint program = glCreateProgram();
        // Attribute locations are bound before linking so that they take effect. They match the
        // indices CompileGeometry enables: 0 position, 1 colour, 2 texture coordinate. Names a
        // stage does not declare are ignored.
        glBindAttribLocation(program, 0, "inPosition");
        glBindAttribLocation(program, 1, "inColor0");
        glBindAttribLocation(program, 2, "inTexCoord0");
        glAttachShader(program, set->vertex_shaders[definition.vertex_stage]);
        glAttachShader(program, set->fragment_shaders[definition.fragment_stage]);
        glLinkProgram(program);
        // Detaching after the link leaves the linked program intact. It also lets ~ProgramSet
        // delete the shared stage objects independently of the programs.
        glDetachShader(program, set->vertex_shaders[definition.vertex_stage]);
        glDetachShader(program, set->fragment_shaders[definition.fragment_stage]);
        GLint status = 0;
        glGetProgramiv(program, GL_LINK_STATUS, &status);
        if (status == GL_FALSE) {
            GLint length = 0;
            glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
            std::vector<char> log(size_t(length) + 1, '\0');
            glGetProgramInfoLog(program, length, nullptr, log.data());
            Rml::Log::Message(Rml::Log::LT_ERROR, "OpenGL program linking failure: %s", log.data());
            glDeleteProgram(program);
            return fail("program", definition.name);
        }
        // The program is stored before the uniform scan, so a later unknown-uniform failure still
        // deletes it through the set's destructor.
        set->programs[definition.id] = program;

        // Records every active uniform's location under UniformKey(program id, UniformId).
        // Uniforms a program does not use are simply absent from the map, and LookupUniform turns
        // their absence into -1.
        GLint uniform_count = 0;
        glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &uniform_count);
        for (GLint j = 0; j < uniform_count; ++j) {
            char name[64] = {};
            GLsizei length = 0;
            GLint size = 0;
            GLenum type = 0;
            // Passing sizeof name - 1 leaves the zeroed last byte as a terminator. A longer name
            // would be cut short and then fail the table match.
            glGetActiveUniform(program, GLuint(j), sizeof name - 1, &length, &size, &type, name);
            GLint location = glGetUniformLocation(program, name);
            int index = -1;
            for (int u = 0; u < UniformCount; ++u)
                if (std::strcmp(name, uniform_names[u]) == 0) index = u;
            if (index < 0) {
                Rml::Log::Message(Rml::Log::LT_ERROR, "OpenGL program uses unknown uniform '%s'.", name);
                return fail("program", definition.name);
            }
            set->uniforms[UniformKey(definition.id, index)] = location;
        }
    }

    // A sampler's unit is stored per program, so it is set once here: _texMask reads texture unit
    // 1. A missing location becomes -1, which GL ignores for glUniform calls.
    glUseProgram(set->programs[ProgramBlendMask]);
    auto mask = set->uniforms.find(UniformKey(ProgramBlendMask, UniformTexMask));
    glUniform1i(mask == set->uniforms.end() ? -1 : mask->second, 1);
    glUseProgram(0);
    return set;
}

// ---- Selecting programs ----------------------------------------------------------------------

void RenderInterface_GL3::BindProgram(int program_id) {
    // Skips redundant switches. active_program_ is the cached choice that LookupUniform and the
    // transform dirty flags are keyed on. Id 0 is recorded without changing the GL binding, and
    // the id is also recorded when the set is missing.
    if (program_id == active_program_) return;
    if (program_id != 0 && program_set_) glUseProgram(program_set_->programs[program_id]);
    active_program_ = program_id;
}

int RenderInterface_GL3::LookupUniform(int uniform_index) const {
    if (!program_set_) return -1;
    // Keys on the cached program, so the uniform requested must belong to the program last passed
    // to BindProgram. For example, program 3 with uniform 12 gives the key (3 << 32) | 12. The
    // result is -1 when the set is missing or the program has no such active uniform.
    auto it = program_set_->uniforms.find(UniformKey(active_program_, uniform_index));
    return it == program_set_->uniforms.end() ? -1 : it->second;
}

void RenderInterface_GL3::UploadTransformAndTranslation(Rml::Vector2f translation) {
    // Each program holds its own copy of _transform, so the dirty flag is kept per program. The
    // matrix is sent at most once per program until its flag is set again, as BeginFrame does for
    // all programs. The translation changes per draw and is sent every time.
    if (program_transform_dirty_[active_program_]) {
        glUniformMatrix4fv(LookupUniform(UniformTransform), 1, GL_FALSE, transform_.data());
        program_transform_dirty_[active_program_] = false;
    }
    glUniform2f(LookupUniform(UniformTranslate), translation.x, translation.y);
}

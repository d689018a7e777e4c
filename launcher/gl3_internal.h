// Shared by the render interface's sources: program ids, the uniform table and the program set.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "RmlUi_Renderer_GL3.h"
#include "gl3_functions.h"

enum ProgramId {
    ProgramNone = 0,
    ProgramColor,
    ProgramTexture,
    ProgramGradient,
    ProgramCreation,
    ProgramPassthrough,
    ProgramColorMatrix,
    ProgramBlendMask,
    ProgramBlur,
    ProgramDropShadow,
    ProgramCount
};

enum UniformId {
    UniformTranslate = 0,
    UniformTransform,
    UniformTex,
    UniformColor,
    UniformColorMatrix,
    UniformTexelOffset,
    UniformTexCoordMin,
    UniformTexCoordMax,
    UniformTexMask,
    UniformWeights,
    UniformFunc,
    UniformP,
    UniformV,
    UniformStopColors,
    UniformStopPositions,
    UniformNumStops,
    UniformValue,
    UniformDimensions,
    UniformCount
};

// What a compiled geometry handle points to.
struct GeometryRecord {
    GLuint vao = 0, vbo = 0, ibo = 0;
    GLsizei draw_count = 0;
};

inline uint64_t UniformKey(int program_id, int uniform_index) {
    return (uint64_t(uint32_t(program_id)) << 32) | uint32_t(uniform_index);
}

struct RenderInterface_GL3::ProgramSet {
    GLuint programs[ProgramCount] = {};
    GLuint vertex_shaders[3] = {};
    GLuint fragment_shaders[9] = {};
    std::unordered_map<uint64_t, GLint> uniforms;
    ~ProgramSet();
};

// Compiles one stage; logs the driver's message and returns false when it does not compile.
bool CompileShaderStage(GLenum kind, const char* source, GLuint& out_shader);
// Builds all programs; null (after logging why) when any stage or program fails.
std::unique_ptr<RenderInterface_GL3::ProgramSet> CreatePrograms();

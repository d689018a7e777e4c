// The OpenGL 3.3 core entry points the render interface uses, resolved at run time through
// SDL's GL loader for the context that is current (RmlGL3::Initialize). The code calls them
// by their usual names inside namespace gl3.
#pragma once

#include <GL/glcorearb.h>

// X-macro listing every GL entry point the render interface calls, each given as its
// function-pointer type from glcorearb.h and its name. The list is expanded three times with
// different X: here to declare the pointers, in gl3_programs.cpp to define them as null, and in
// RmlGL3::Initialize to resolve them by name. Calling a new function needs only a new entry.
// However, Initialize fails as a whole if any listed name does not resolve in the current context,
// so every entry must be something that context provides.
#define CORVATINE_GL3_FUNCTIONS(X)                                                 \
    X(PFNGLCLEARPROC, glClear)                                                     \
    X(PFNGLCLEARCOLORPROC, glClearColor)                                           \
    X(PFNGLCLEARSTENCILPROC, glClearStencil)                                       \
    X(PFNGLVIEWPORTPROC, glViewport)                                               \
    X(PFNGLSCISSORPROC, glScissor)                                                 \
    X(PFNGLENABLEPROC, glEnable)                                                   \
    X(PFNGLDISABLEPROC, glDisable)                                                 \
    X(PFNGLISENABLEDPROC, glIsEnabled)                                             \
    X(PFNGLGETINTEGERVPROC, glGetIntegerv)                                         \
    X(PFNGLGETFLOATVPROC, glGetFloatv)                                             \
    X(PFNGLGETBOOLEANVPROC, glGetBooleanv)                                         \
    X(PFNGLGETSTRINGPROC, glGetString)                                             \
    X(PFNGLGETSTRINGIPROC, glGetStringi)                                           \
    X(PFNGLGETERRORPROC, glGetError)                                               \
    X(PFNGLBLENDEQUATIONSEPARATEPROC, glBlendEquationSeparate)                     \
    X(PFNGLBLENDFUNCSEPARATEPROC, glBlendFuncSeparate)                             \
    X(PFNGLBLENDFUNCPROC, glBlendFunc)                                             \
    X(PFNGLBLENDCOLORPROC, glBlendColor)                                           \
    X(PFNGLCOLORMASKPROC, glColorMask)                                             \
    X(PFNGLSTENCILFUNCPROC, glStencilFunc)                                         \
    X(PFNGLSTENCILFUNCSEPARATEPROC, glStencilFuncSeparate)                         \
    X(PFNGLSTENCILMASKPROC, glStencilMask)                                         \
    X(PFNGLSTENCILMASKSEPARATEPROC, glStencilMaskSeparate)                         \
    X(PFNGLSTENCILOPPROC, glStencilOp)                                             \
    X(PFNGLSTENCILOPSEPARATEPROC, glStencilOpSeparate)                             \
    X(PFNGLACTIVETEXTUREPROC, glActiveTexture)                                     \
    X(PFNGLBINDTEXTUREPROC, glBindTexture)                                         \
    X(PFNGLGENTEXTURESPROC, glGenTextures)                                         \
    X(PFNGLDELETETEXTURESPROC, glDeleteTextures)                                   \
    X(PFNGLTEXIMAGE2DPROC, glTexImage2D)                                           \
    X(PFNGLTEXPARAMETERIPROC, glTexParameteri)                                     \
    X(PFNGLTEXPARAMETERFVPROC, glTexParameterfv)                                   \
    X(PFNGLCOPYTEXSUBIMAGE2DPROC, glCopyTexSubImage2D)                             \
    X(PFNGLPIXELSTOREIPROC, glPixelStorei)                                         \
    X(PFNGLREADPIXELSPROC, glReadPixels)                                           \
    X(PFNGLREADBUFFERPROC, glReadBuffer)                                           \
    X(PFNGLGENFRAMEBUFFERSPROC, glGenFramebuffers)                                 \
    X(PFNGLDELETEFRAMEBUFFERSPROC, glDeleteFramebuffers)                           \
    X(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer)                                 \
    X(PFNGLFRAMEBUFFERTEXTURE2DPROC, glFramebufferTexture2D)                       \
    X(PFNGLFRAMEBUFFERRENDERBUFFERPROC, glFramebufferRenderbuffer)                 \
    X(PFNGLCHECKFRAMEBUFFERSTATUSPROC, glCheckFramebufferStatus)                   \
    X(PFNGLBLITFRAMEBUFFERPROC, glBlitFramebuffer)                                 \
    X(PFNGLGENRENDERBUFFERSPROC, glGenRenderbuffers)                               \
    X(PFNGLDELETERENDERBUFFERSPROC, glDeleteRenderbuffers)                         \
    X(PFNGLBINDRENDERBUFFERPROC, glBindRenderbuffer)                               \
    X(PFNGLRENDERBUFFERSTORAGEPROC, glRenderbufferStorage)                         \
    X(PFNGLRENDERBUFFERSTORAGEMULTISAMPLEPROC, glRenderbufferStorageMultisample)   \
    X(PFNGLGENVERTEXARRAYSPROC, glGenVertexArrays)                                 \
    X(PFNGLDELETEVERTEXARRAYSPROC, glDeleteVertexArrays)                           \
    X(PFNGLBINDVERTEXARRAYPROC, glBindVertexArray)                                 \
    X(PFNGLGENBUFFERSPROC, glGenBuffers)                                           \
    X(PFNGLDELETEBUFFERSPROC, glDeleteBuffers)                                     \
    X(PFNGLBINDBUFFERPROC, glBindBuffer)                                           \
    X(PFNGLBUFFERDATAPROC, glBufferData)                                           \
    X(PFNGLENABLEVERTEXATTRIBARRAYPROC, glEnableVertexAttribArray)                 \
    X(PFNGLVERTEXATTRIBPOINTERPROC, glVertexAttribPointer)                         \
    X(PFNGLDRAWELEMENTSPROC, glDrawElements)                                       \
    X(PFNGLCREATESHADERPROC, glCreateShader)                                       \
    X(PFNGLSHADERSOURCEPROC, glShaderSource)                                       \
    X(PFNGLCOMPILESHADERPROC, glCompileShader)                                     \
    X(PFNGLGETSHADERIVPROC, glGetShaderiv)                                         \
    X(PFNGLGETSHADERINFOLOGPROC, glGetShaderInfoLog)                               \
    X(PFNGLDELETESHADERPROC, glDeleteShader)                                       \
    X(PFNGLCREATEPROGRAMPROC, glCreateProgram)                                     \
    X(PFNGLATTACHSHADERPROC, glAttachShader)                                       \
    X(PFNGLDETACHSHADERPROC, glDetachShader)                                       \
    X(PFNGLLINKPROGRAMPROC, glLinkProgram)                                         \
    X(PFNGLGETPROGRAMIVPROC, glGetProgramiv)                                       \
    X(PFNGLGETPROGRAMINFOLOGPROC, glGetProgramInfoLog)                             \
    X(PFNGLDELETEPROGRAMPROC, glDeleteProgram)                                     \
    X(PFNGLUSEPROGRAMPROC, glUseProgram)                                           \
    X(PFNGLBINDATTRIBLOCATIONPROC, glBindAttribLocation)                           \
    X(PFNGLGETACTIVEUNIFORMPROC, glGetActiveUniform)                               \
    X(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)                           \
    X(PFNGLUNIFORM1IPROC, glUniform1i)                                             \
    X(PFNGLUNIFORM1FPROC, glUniform1f)                                             \
    X(PFNGLUNIFORM2FPROC, glUniform2f)                                             \
    X(PFNGLUNIFORM4FPROC, glUniform4f)                                             \
    X(PFNGLUNIFORM1FVPROC, glUniform1fv)                                           \
    X(PFNGLUNIFORM2FVPROC, glUniform2fv)                                           \
    X(PFNGLUNIFORM4FVPROC, glUniform4fv)                                           \
    X(PFNGLUNIFORMMATRIX4FVPROC, glUniformMatrix4fv)                               \
    X(PFNGLFINISHPROC, glFinish)

namespace gl3 {
// Each entry becomes an extern pointer inside gl3. Code that says using namespace gl3 can then
// write glClear(...) and call through the loaded pointer. The pointers are null until
// RmlGL3::Initialize has resolved them.
#define CORVATINE_GL3_DECLARE(type, name) extern type name;
CORVATINE_GL3_FUNCTIONS(CORVATINE_GL3_DECLARE)
#undef CORVATINE_GL3_DECLARE
}  // namespace gl3

// The OpenGL 3.3 core entry points the OpenGL device uses, as function
// pointers loaded from the current context (SDL_GL_GetProcAddress). They
// keep OpenGL's names inside namespace kgl, so a program that links the
// system's libGL next to KrLib sees no clash.
#pragma once

#include <GL/glcorearb.h>

// One line per entry point: X(type of the pointer, name). Alphabetical.
#define KGL_FUNCTIONS(X)                                             \
    X(PFNGLACTIVETEXTUREPROC, glActiveTexture)                       \
    X(PFNGLATTACHSHADERPROC, glAttachShader)                         \
    X(PFNGLBINDATTRIBLOCATIONPROC, glBindAttribLocation)             \
    X(PFNGLBINDBUFFERPROC, glBindBuffer)                             \
    X(PFNGLBINDFRAGDATALOCATIONPROC, glBindFragDataLocation)         \
    X(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer)                   \
    X(PFNGLBINDRENDERBUFFERPROC, glBindRenderbuffer)                 \
    X(PFNGLBINDSAMPLERPROC, glBindSampler)                           \
    X(PFNGLBINDTEXTUREPROC, glBindTexture)                           \
    X(PFNGLBINDVERTEXARRAYPROC, glBindVertexArray)                   \
    X(PFNGLBLENDCOLORPROC, glBlendColor)                             \
    X(PFNGLBLENDEQUATIONSEPARATEPROC, glBlendEquationSeparate)       \
    X(PFNGLBLENDFUNCSEPARATEPROC, glBlendFuncSeparate)               \
    X(PFNGLBLITFRAMEBUFFERPROC, glBlitFramebuffer)                   \
    X(PFNGLBUFFERDATAPROC, glBufferData)                             \
    X(PFNGLBUFFERSUBDATAPROC, glBufferSubData)                       \
    X(PFNGLCHECKFRAMEBUFFERSTATUSPROC, glCheckFramebufferStatus)     \
    X(PFNGLCLEARPROC, glClear)                                       \
    X(PFNGLCLEARCOLORPROC, glClearColor)                             \
    X(PFNGLCLEARDEPTHPROC, glClearDepth)                             \
    X(PFNGLCLEARSTENCILPROC, glClearStencil)                         \
    X(PFNGLCOLORMASKPROC, glColorMask)                               \
    X(PFNGLCOMPILESHADERPROC, glCompileShader)                       \
    X(PFNGLCOMPRESSEDTEXIMAGE2DPROC, glCompressedTexImage2D)         \
    X(PFNGLCREATEPROGRAMPROC, glCreateProgram)                       \
    X(PFNGLCREATESHADERPROC, glCreateShader)                         \
    X(PFNGLCULLFACEPROC, glCullFace)                                 \
    X(PFNGLDELETEBUFFERSPROC, glDeleteBuffers)                       \
    X(PFNGLDELETEFRAMEBUFFERSPROC, glDeleteFramebuffers)             \
    X(PFNGLDELETEPROGRAMPROC, glDeleteProgram)                       \
    X(PFNGLDELETERENDERBUFFERSPROC, glDeleteRenderbuffers)           \
    X(PFNGLDELETESAMPLERSPROC, glDeleteSamplers)                     \
    X(PFNGLDELETESHADERPROC, glDeleteShader)                         \
    X(PFNGLDELETETEXTURESPROC, glDeleteTextures)                     \
    X(PFNGLDELETEVERTEXARRAYSPROC, glDeleteVertexArrays)             \
    X(PFNGLDEPTHFUNCPROC, glDepthFunc)                               \
    X(PFNGLDEPTHMASKPROC, glDepthMask)                               \
    X(PFNGLDEPTHRANGEPROC, glDepthRange)                             \
    X(PFNGLDETACHSHADERPROC, glDetachShader)                         \
    X(PFNGLDISABLEPROC, glDisable)                                   \
    X(PFNGLDISABLEVERTEXATTRIBARRAYPROC, glDisableVertexAttribArray) \
    X(PFNGLDRAWARRAYSPROC, glDrawArrays)                             \
    X(PFNGLDRAWBUFFERPROC, glDrawBuffer)                             \
    X(PFNGLDRAWELEMENTSBASEVERTEXPROC, glDrawElementsBaseVertex)     \
    X(PFNGLENABLEPROC, glEnable)                                     \
    X(PFNGLENABLEVERTEXATTRIBARRAYPROC, glEnableVertexAttribArray)   \
    X(PFNGLFINISHPROC, glFinish)                                     \
    X(PFNGLFLUSHPROC, glFlush)                                       \
    X(PFNGLFRAMEBUFFERRENDERBUFFERPROC, glFramebufferRenderbuffer)   \
    X(PFNGLFRAMEBUFFERTEXTURE2DPROC, glFramebufferTexture2D)         \
    X(PFNGLFRONTFACEPROC, glFrontFace)                               \
    X(PFNGLGENBUFFERSPROC, glGenBuffers)                             \
    X(PFNGLGENFRAMEBUFFERSPROC, glGenFramebuffers)                   \
    X(PFNGLGENRENDERBUFFERSPROC, glGenRenderbuffers)                 \
    X(PFNGLGENSAMPLERSPROC, glGenSamplers)                           \
    X(PFNGLGENTEXTURESPROC, glGenTextures)                           \
    X(PFNGLGENVERTEXARRAYSPROC, glGenVertexArrays)                   \
    X(PFNGLGETERRORPROC, glGetError)                                 \
    X(PFNGLGETINTEGERVPROC, glGetIntegerv)                           \
    X(PFNGLGETPROGRAMINFOLOGPROC, glGetProgramInfoLog)               \
    X(PFNGLGETPROGRAMIVPROC, glGetProgramiv)                         \
    X(PFNGLGETSHADERINFOLOGPROC, glGetShaderInfoLog)                 \
    X(PFNGLGETSHADERIVPROC, glGetShaderiv)                           \
    X(PFNGLGETSTRINGPROC, glGetString)                               \
    X(PFNGLGETSTRINGIPROC, glGetStringi)                             \
    X(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)             \
    X(PFNGLLINKPROGRAMPROC, glLinkProgram)                           \
    X(PFNGLPIXELSTOREIPROC, glPixelStorei)                           \
    X(PFNGLPOLYGONMODEPROC, glPolygonMode)                           \
    X(PFNGLPOLYGONOFFSETPROC, glPolygonOffset)                       \
    X(PFNGLPROVOKINGVERTEXPROC, glProvokingVertex)                   \
    X(PFNGLREADBUFFERPROC, glReadBuffer)                             \
    X(PFNGLREADPIXELSPROC, glReadPixels)                             \
    X(PFNGLRENDERBUFFERSTORAGEPROC, glRenderbufferStorage)           \
    X(PFNGLSAMPLERPARAMETERFPROC, glSamplerParameterf)               \
    X(PFNGLSAMPLERPARAMETERFVPROC, glSamplerParameterfv)             \
    X(PFNGLSAMPLERPARAMETERIPROC, glSamplerParameteri)               \
    X(PFNGLSCISSORPROC, glScissor)                                   \
    X(PFNGLSHADERSOURCEPROC, glShaderSource)                         \
    X(PFNGLSTENCILFUNCPROC, glStencilFunc)                           \
    X(PFNGLSTENCILMASKPROC, glStencilMask)                           \
    X(PFNGLSTENCILOPPROC, glStencilOp)                               \
    X(PFNGLTEXIMAGE2DPROC, glTexImage2D)                             \
    X(PFNGLTEXIMAGE3DPROC, glTexImage3D)                             \
    X(PFNGLTEXPARAMETERIPROC, glTexParameteri)                       \
    X(PFNGLTEXSUBIMAGE2DPROC, glTexSubImage2D)                       \
    X(PFNGLTEXSUBIMAGE3DPROC, glTexSubImage3D)                       \
    X(PFNGLUNIFORM1FPROC, glUniform1f)                               \
    X(PFNGLUNIFORM1FVPROC, glUniform1fv)                             \
    X(PFNGLUNIFORM1IPROC, glUniform1i)                               \
    X(PFNGLUNIFORM1IVPROC, glUniform1iv)                             \
    X(PFNGLUNIFORM2FPROC, glUniform2f)                               \
    X(PFNGLUNIFORM3FPROC, glUniform3f)                               \
    X(PFNGLUNIFORM3FVPROC, glUniform3fv)                             \
    X(PFNGLUNIFORM4FPROC, glUniform4f)                               \
    X(PFNGLUNIFORM4FVPROC, glUniform4fv)                             \
    X(PFNGLUNIFORMMATRIX3FVPROC, glUniformMatrix3fv)                 \
    X(PFNGLUNIFORMMATRIX4FVPROC, glUniformMatrix4fv)                 \
    X(PFNGLUSEPROGRAMPROC, glUseProgram)                             \
    X(PFNGLVERTEXATTRIB4FPROC, glVertexAttrib4f)                     \
    X(PFNGLVERTEXATTRIBPOINTERPROC, glVertexAttribPointer)           \
    X(PFNGLVIEWPORTPROC, glViewport)

namespace kgl {

// Turns a list entry into a variable: X(PFNGLVIEWPORTPROC, glViewport) becomes inline
// PFNGLVIEWPORTPROC glViewport = nullptr. Being inline, each pointer is one object shared by all
// source files that include this header, with no separate definition elsewhere. The pointers
// belong to the program and not to a context: a second LoadGlApi replaces them for every user.
// They are plain variables without locking, so loading must be finished before another thread
// calls through them, and a call before loading goes through a null pointer.
#define KGL_DECLARE(type, name) inline type name = nullptr;
// The same list declares the pointers here and fills them in LoadGlApi, so one new line in it does
// both. It also makes the function a requirement, since loading fails without it; a function the
// device can do without is declared by itself, as glClipControl is, and loaded separately. The
// pointer type in a line must be the one belonging to the name: the loader casts whatever address
// it gets to that type, so the compiler would not notice a mismatch there. No semicolon follows
// because the macro ends each declaration with its own.
KGL_FUNCTIONS(KGL_DECLARE)
#undef KGL_DECLARE
// Optional (OpenGL 4.5 or ARB_clip_control): null when the driver lacks it.
inline PFNGLCLIPCONTROLPROC glClipControl = nullptr;

// Loads every entry point through getProc (SDL_GL_GetProcAddress,
// eglGetProcAddress) for the context current on this thread; false (naming
// the first one missing in *missing) when one is absent.
bool LoadGlApi(void* (*getProc)(const char* name), const char** missing);
// Whether the current context offers the extension.
bool GlHasExtension(const char* name);

}  // namespace kgl

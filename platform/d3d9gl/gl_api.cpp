// Loading of the OpenGL entry points through SDL.
#include "platform/d3d9gl/gl_api.h"

#include <SDL.h>

namespace kgl {

bool LoadGlApi(const char** missing) {
#define KGL_LOAD(type, name)                                     \
    name = reinterpret_cast<type>(SDL_GL_GetProcAddress(#name)); \
    if (name == nullptr) {                                       \
        if (missing) *missing = #name;                           \
        return false;                                            \
    }
    KGL_FUNCTIONS(KGL_LOAD)
#undef KGL_LOAD
    glClipControl = nullptr;
    if (SDL_GL_ExtensionSupported("GL_ARB_clip_control"))
        glClipControl = reinterpret_cast<PFNGLCLIPCONTROLPROC>(SDL_GL_GetProcAddress("glClipControl"));
    return true;
}

}  // namespace kgl

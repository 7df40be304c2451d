// Loading of the OpenGL entry points.
#include "platform/d3d9gl/gl_api.h"

#include <cstring>

namespace kgl {

// Walks the extension list by index, since a core profile context has no single string of all
// extensions to search. It calls through glGetIntegerv and glGetStringi, so both pointers must be
// loaded first. The comparison is of whole names and case-sensitive: a name that is only the
// beginning of a listed one does not match.
bool GlHasExtension(const char* name) {
    // Starts at zero because a failed query leaves the variable as it was: the loop then runs no
    // times and the answer is false.
    GLint count = 0;
    glGetIntegerv(GL_NUM_EXTENSIONS, &count);
    for (GLint i = 0; i < count; ++i) {
        // OpenGL returns the name as unsigned bytes, hence the cast for strcmp; a null result, as
        // for an index it rejects, is skipped.
        const char* e = reinterpret_cast<const char*>(glGetStringi(GL_EXTENSIONS, static_cast<GLuint>(i)));
        if (e && std::strcmp(e, name) == 0) return true;
    }
    return false;
}

// Stops at the first entry point getProc cannot supply. The pointers before it in the list are
// then already overwritten while the later ones and glClipControl keep their former values, so
// after false the set is not to be used. The name put in *missing is a string literal, which the
// caller need not copy or free; on success *missing is left unwritten, and missing itself may be
// null.
bool LoadGlApi(void* (*getProc)(const char* name), const char** missing) {
// The name serves twice: as the variable of this namespace to assign, and through #name as the
// string to look up. X(PFNGLCLEARPROC, glClear) becomes glClear =
// reinterpret_cast<PFNGLCLEARPROC>(getProc("glClear")), and the return in the macro leaves
// LoadGlApi itself.
#define KGL_LOAD(type, name)                       \
    name = reinterpret_cast<type>(getProc(#name)); \
    if (name == nullptr) {                         \
        if (missing) *missing = #name;             \
        return false;                              \
    }
    // Has to come before the extension check below, which already calls OpenGL through two of
    // these pointers.
    KGL_FUNCTIONS(KGL_LOAD)
#undef KGL_LOAD
    glClipControl = nullptr;
    // The extension is asked for first because a non-null address alone does not prove support:
    // some loaders return one for functions the context lacks.
    if (GlHasExtension("GL_ARB_clip_control"))
        glClipControl = reinterpret_cast<PFNGLCLIPCONTROLPROC>(getProc("glClipControl"));
    // True also when glClipControl stayed null, so its users must test the pointer before calling
    // it.
    return true;
}

}  // namespace kgl

// The software device and the OpenGL device against Mesa's llvmpipe
// (OpenGL through EGL without a window), drawing the same scenes with the
// same states in the same run: the test program's ship (p1ship.x, lighting
// off), textured lit grids of 10k, 100k and 1M triangles, and a 12-triangle
// box filling about 30% of the screen; at 640 x 480 and 1920 x 1080, with
// one thread each and with all threads each. A frame is clear, draw and wait
// for the pixels. Each row prints the software device's time, the OpenGL
// device's time on llvmpipe, llvmpipe's own time, llvmpipe time / software
// time (above 1: the software device is faster) and OpenGL device time /
// llvmpipe time (the OpenGL device's own overhead: at most 1.15 is the aim).
//
// llvmpipe reads its thread count (LP_NUM_THREADS) when it starts, so each
// of its two settings runs in a child process of its own, one after the
// other, before the software device is measured here. In a child, llvmpipe
// drawing directly and the OpenGL device drawing on llvmpipe take turns
// (their repetitions interleaved), so that a slow spell of the machine is
// shared between them.
#include <benchmark/benchmark.h>

#define EGL_EGLEXT_PROTOTYPES
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glext.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <unistd.h>
#include <assimp/Importer.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "bench/bench_support.h"
#include "bench/device_scene.h"
#include "platform/d3d9gl/gl_device.h"

namespace {

using namespace krbench;

// The test program's ship: scale 50, turned by (pi/2, pi, 0), 600 units in
// front of the screen plane of a 60 degree camera. Lighting off; each
// material's colour on its vertices; its hull texture is replaced by the
// checker of the other scenes.
bool Ship(Scene* s) {
    Assimp::Importer importer;
    std::string path = (krbench::SourceDir() / "assets" / "p1ship.x").string();
    const aiScene* sc = importer.ReadFile(path, aiProcess_Triangulate | aiProcess_PreTransformVertices);
    if (!sc) return false;
    s->name = "p1ship.x, the test program's scene";
    s->lit = false;
    for (unsigned mi = 0; mi < sc->mNumMeshes; ++mi) {
        const aiMesh* m = sc->mMeshes[mi];
        aiColor4D c(1, 1, 1, 1);
        sc->mMaterials[m->mMaterialIndex]->Get(AI_MATKEY_COLOR_DIFFUSE, c);
        uint32_t colour = 0xFF000000u | static_cast<uint32_t>(c.r * 255) << 16 | static_cast<uint32_t>(c.g * 255) << 8 |
                          static_cast<uint32_t>(c.b * 255);
        Part p;
        p.textured =
            m->HasTextureCoords(0) && sc->mMaterials[m->mMaterialIndex]->GetTextureCount(aiTextureType_DIFFUSE);
        for (unsigned v = 0; v < m->mNumVertices; ++v) {
            const aiVector3D& a = m->mVertices[v];
            aiVector3D nn = m->HasNormals() ? m->mNormals[v] : aiVector3D(0, 1, 0);
            aiVector3D uv = m->HasTextureCoords(0) ? m->mTextureCoords[0][v] : aiVector3D();
            p.vertices.push_back({a.x, a.y, a.z, nn.x, nn.y, nn.z, colour, uv.x, uv.y});
        }
        for (unsigned f = 0; f < m->mNumFaces; ++f)
            for (unsigned k = 0; k < m->mFaces[f].mNumIndices && m->mFaces[f].mNumIndices == 3; ++k)
                p.indices.push_back(m->mFaces[f].mIndices[k]);
        s->parts.push_back(std::move(p));
    }
    float d = 240.0f / std::tan(0.5236f);  // the screen plane of a 640 x 480 screen
    Matrix scale = Identity();
    scale.m[0][0] = scale.m[1][1] = scale.m[2][2] = 50.0f;
    Matrix t = Identity();
    t.m[3][2] = 600.0f + d;
    s->world = Mul(Mul(Mul(scale, Rotation(0, 1.5707964f)), Rotation(1, 3.1415927f)), t);
    s->zNear = 10.0f;
    s->zFar = 4000.0f;
    return true;
}

const Size kSizes[] = {{640, 480}, {1920, 1080}};
std::vector<Scene> g_Scenes;

std::string RowName(const Scene& s, Size z, bool allThreads) {
    return s.name + " | " + std::to_string(z.w) + "x" + std::to_string(z.h) + (allThreads ? " | all" : " | 1");
}

// ---------------------------------------------------------------- llvmpipe
template <class F>
F Proc(const char* name) {
    return reinterpret_cast<F>(eglGetProcAddress(name));
}

struct GlRenderer {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    PFNGLGENFRAMEBUFFERSPROC genFramebuffers = nullptr;
    PFNGLBINDFRAMEBUFFERPROC bindFramebuffer = nullptr;
    PFNGLGENRENDERBUFFERSPROC genRenderbuffers = nullptr;
    PFNGLBINDRENDERBUFFERPROC bindRenderbuffer = nullptr;
    PFNGLRENDERBUFFERSTORAGEPROC renderbufferStorage = nullptr;
    PFNGLFRAMEBUFFERRENDERBUFFERPROC framebufferRenderbuffer = nullptr;
    PFNGLDELETEFRAMEBUFFERSPROC deleteFramebuffers = nullptr;
    PFNGLDELETERENDERBUFFERSPROC deleteRenderbuffers = nullptr;
    PFNGLGENBUFFERSPROC genBuffers = nullptr;
    PFNGLBINDBUFFERPROC bindBuffer = nullptr;
    PFNGLBUFFERDATAPROC bufferData = nullptr;
    PFNGLDELETEBUFFERSPROC deleteBuffers = nullptr;
    std::string renderer;
    // The context current before Enter, brought back by Leave (the OpenGL
    // device's, which SDL believes current).
    EGLDisplay savedDisplay = EGL_NO_DISPLAY;
    EGLSurface savedDraw = EGL_NO_SURFACE, savedRead = EGL_NO_SURFACE;
    EGLContext savedContext = EGL_NO_CONTEXT;

    void Enter() {
        savedDisplay = eglGetCurrentDisplay();
        savedDraw = eglGetCurrentSurface(EGL_DRAW);
        savedRead = eglGetCurrentSurface(EGL_READ);
        savedContext = eglGetCurrentContext();
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context);
    }
    void Leave() {
        if (savedContext != EGL_NO_CONTEXT) eglMakeCurrent(savedDisplay, savedDraw, savedRead, savedContext);
        else eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }

    bool Open() {
        auto getPlatformDisplay = Proc<PFNEGLGETPLATFORMDISPLAYEXTPROC>("eglGetPlatformDisplayEXT");
        if (getPlatformDisplay)
            display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (display == EGL_NO_DISPLAY) return false;
        EGLint major, minor;
        if (!eglInitialize(display, &major, &minor) || !eglBindAPI(EGL_OPENGL_API)) return false;
        const EGLint attribs[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
        EGLConfig config = nullptr;  // the drawing goes to a frame buffer object
        EGLint n = 0;
        if (!eglChooseConfig(display, attribs, &config, 1, &n) || n < 1) config = nullptr;
        context = eglCreateContext(display, config, EGL_NO_CONTEXT, nullptr);
        if (context == EGL_NO_CONTEXT || !eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context))
            return false;
        genFramebuffers = Proc<PFNGLGENFRAMEBUFFERSPROC>("glGenFramebuffers");
        bindFramebuffer = Proc<PFNGLBINDFRAMEBUFFERPROC>("glBindFramebuffer");
        genRenderbuffers = Proc<PFNGLGENRENDERBUFFERSPROC>("glGenRenderbuffers");
        bindRenderbuffer = Proc<PFNGLBINDRENDERBUFFERPROC>("glBindRenderbuffer");
        renderbufferStorage = Proc<PFNGLRENDERBUFFERSTORAGEPROC>("glRenderbufferStorage");
        framebufferRenderbuffer = Proc<PFNGLFRAMEBUFFERRENDERBUFFERPROC>("glFramebufferRenderbuffer");
        deleteFramebuffers = Proc<PFNGLDELETEFRAMEBUFFERSPROC>("glDeleteFramebuffers");
        deleteRenderbuffers = Proc<PFNGLDELETERENDERBUFFERSPROC>("glDeleteRenderbuffers");
        genBuffers = Proc<PFNGLGENBUFFERSPROC>("glGenBuffers");
        bindBuffer = Proc<PFNGLBINDBUFFERPROC>("glBindBuffer");
        bufferData = Proc<PFNGLBUFFERDATAPROC>("glBufferData");
        deleteBuffers = Proc<PFNGLDELETEBUFFERSPROC>("glDeleteBuffers");
        const char* r = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        renderer = r ? r : "?";
        const bool complete = genFramebuffers && genBuffers;
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        return complete;
    }

    // One scene at one size.
    const Scene* scene = nullptr;
    GLuint fbo = 0, rbo[2] = {}, texture = 0;
    std::vector<GLuint> vbos, ibos;

    void Start(const Scene& s, Size z) {
        scene = &s;
        genFramebuffers(1, &fbo);
        bindFramebuffer(GL_FRAMEBUFFER, fbo);
        genRenderbuffers(2, rbo);
        bindRenderbuffer(GL_RENDERBUFFER, rbo[0]);
        renderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, z.w, z.h);
        framebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rbo[0]);
        bindRenderbuffer(GL_RENDERBUFFER, rbo[1]);
        renderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, z.w, z.h);
        framebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, rbo[1]);
        glViewport(0, 0, z.w, z.h);
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        std::vector<std::vector<uint32_t>> levels = CheckerLevels();
        for (size_t l = 0; l < levels.size(); ++l)
            glTexImage2D(GL_TEXTURE_2D, static_cast<GLint>(l), GL_RGBA8, 256 >> l, 256 >> l, 0, GL_BGRA,
                         GL_UNSIGNED_BYTE, levels[l].data());
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
        for (const Part& p : s.parts) {
            GLuint b[2];
            genBuffers(2, b);
            bindBuffer(GL_ARRAY_BUFFER, b[0]);
            bufferData(GL_ARRAY_BUFFER, p.vertices.size() * sizeof(Vertex), p.vertices.data(), GL_STATIC_DRAW);
            bindBuffer(GL_ELEMENT_ARRAY_BUFFER, b[1]);
            bufferData(GL_ELEMENT_ARRAY_BUFFER, p.indices.size() * 4, p.indices.data(), GL_STATIC_DRAW);
            vbos.push_back(b[0]);
            ibos.push_back(b[1]);
        }
        // The device's matrices as they are (row vectors are GL's column-major
        // memory), depth mapped from 0..w to -w..w.
        Matrix toGl = Identity();
        toGl.m[2][2] = 2;
        toGl.m[3][2] = -1;
        Matrix proj = Mul(Perspective(s.fovY, static_cast<float>(z.w) / z.h, s.zNear, s.zFar), toGl);
        glMatrixMode(GL_PROJECTION);
        glLoadMatrixf(&proj.m[0][0]);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        // The light's direction is towards the light, in eye space (the view is identity).
        const GLfloat dir[4] = {-0.3f, 1.0f, -0.5f, 0}, diffuse[4] = {0.9f, 0.9f, 0.8f, 1}, black[4] = {0, 0, 0, 1};
        const GLfloat ambient[4] = {0.1875f, 0.1875f, 0.1875f, 1}, white[4] = {1, 1, 1, 1};
        glLightfv(GL_LIGHT0, GL_POSITION, dir);
        glLightfv(GL_LIGHT0, GL_DIFFUSE, diffuse);
        glLightfv(GL_LIGHT0, GL_AMBIENT, black);
        glLightfv(GL_LIGHT0, GL_SPECULAR, black);
        glLightModelfv(GL_LIGHT_MODEL_AMBIENT, ambient);
        glMaterialfv(GL_FRONT_AND_BACK, GL_DIFFUSE, white);
        glMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT, white);
        glEnable(GL_LIGHT0);
        if (s.lit) glEnable(GL_LIGHTING);
        else glDisable(GL_LIGHTING);
        Matrix world = WorldAt(s, z);
        glLoadMatrixf(&world.m[0][0]);
        glEnable(GL_DEPTH_TEST);
        glDepthFunc(GL_LEQUAL);
        glDisable(GL_CULL_FACE);
        glEnableClientState(GL_VERTEX_ARRAY);
        glEnableClientState(GL_NORMAL_ARRAY);
        glEnableClientState(GL_TEXTURE_COORD_ARRAY);
        if (!s.lit) glEnableClientState(GL_COLOR_ARRAY);
        glClearColor(0, 0, 0, 1);
        glClearDepth(1.0);
    }
    void Frame() {
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        for (size_t i = 0; i < scene->parts.size(); ++i) {
            const Part& p = scene->parts[i];
            if (p.textured) glEnable(GL_TEXTURE_2D);
            else glDisable(GL_TEXTURE_2D);
            bindBuffer(GL_ARRAY_BUFFER, vbos[i]);
            bindBuffer(GL_ELEMENT_ARRAY_BUFFER, ibos[i]);
            glVertexPointer(3, GL_FLOAT, sizeof(Vertex), reinterpret_cast<void*>(offsetof(Vertex, x)));
            glNormalPointer(GL_FLOAT, sizeof(Vertex), reinterpret_cast<void*>(offsetof(Vertex, nx)));
            glColorPointer(GL_BGRA, GL_UNSIGNED_BYTE, sizeof(Vertex),
                           reinterpret_cast<void*>(offsetof(Vertex, colour)));
            glTexCoordPointer(2, GL_FLOAT, sizeof(Vertex), reinterpret_cast<void*>(offsetof(Vertex, u)));
            glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(p.indices.size()), GL_UNSIGNED_INT, nullptr);
        }
        glFinish();
    }
    double Covered(Size z) {
        std::vector<uint32_t> px(static_cast<size_t>(z.w) * z.h);
        glReadPixels(0, 0, z.w, z.h, GL_BGRA, GL_UNSIGNED_BYTE, px.data());
        return Share(px.data(), z.w, z.h, z.w);
    }
    void Stop() {
        if (!vbos.empty()) deleteBuffers(static_cast<GLsizei>(vbos.size()), vbos.data());
        if (!ibos.empty()) deleteBuffers(static_cast<GLsizei>(ibos.size()), ibos.data());
        vbos.clear();
        ibos.clear();
        glDeleteTextures(1, &texture);
        deleteRenderbuffers(2, rbo);
        deleteFramebuffers(1, &fbo);
    }
};

// ---------------------------------------------------------------- the OpenGL device
// KrLib's OpenGL device drawing the same frames on llvmpipe: the device's
// own overhead over Mesa drawing them directly. A frame ends when OpenGL
// has drawn it, as the llvmpipe frame ends with glFinish.
struct GlDeviceRenderer : DeviceRenderer {
    void Frame() {
        DeviceRenderer::Frame();
        K_FinishGlDrawing(device);
    }
};

// ---------------------------------------------------------------- measuring
// Each repetition makes its renderer's context current first (outside the
// timed frames): llvmpipe's own and the OpenGL device's take turns in one
// process.
template <class Renderer>
void DrawFrames(benchmark::State& state, Renderer* r) {
    if constexpr (std::is_same_v<Renderer, GlRenderer>) r->Enter();
    r->Frame();  // the first frame makes the lazy copies (texture views, state)
    for (auto _ : state) r->Frame();
    if constexpr (std::is_same_v<Renderer, GlRenderer>) r->Leave();
}

// Frames of every scene and size on llvmpipe with LP_NUM_THREADS = threads
// (0: its default), drawn directly and by the OpenGL device, in this child
// process (SDL's offscreen driver gives the device its context); the times
// and llvmpipe's covered shares go up the pipe as lines.
int MeasureOnLlvmpipe(int threads, int out) {
    if (threads > 0) setenv("LP_NUM_THREADS", std::to_string(threads).c_str(), 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    setenv("GALLIUM_DRIVER", "llvmpipe", 1);
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    setenv("KRLIB_DEVICE", "opengl", 1);
    GlRenderer gl;
    if (!gl.Open()) {
        std::printf("llvmpipe: no OpenGL context through EGL\n");
        return 1;
    }
    const bool device = K_ProbeOpenGL().available;
    std::printf("OpenGL renderer: %s, LP_NUM_THREADS=%s%s\n", gl.renderer.c_str(),
                threads ? std::to_string(threads).c_str() : "(default)",
                device ? "" : "; OpenGL device: no OpenGL 3.3 context through SDL");
    std::fflush(stdout);
    krbench::KeepingReporter reporter;
    GlDeviceRenderer dev;
    for (const Scene& s : g_Scenes)
        for (Size z : kSizes) {
            const std::string row = RowName(s, z, threads == 0);
            benchmark::ClearRegisteredBenchmarks();
            gl.Enter();
            gl.Start(s, z);
            gl.Leave();
            krbench::Fastest(benchmark::RegisterBenchmark(("llvmpipe | " + row).c_str(), DrawFrames<GlRenderer>, &gl)
                                 ->Unit(benchmark::kMillisecond));
            const bool devStarted = device && dev.Start(s, z);
            if (devStarted)
                krbench::Fastest(
                    benchmark::RegisterBenchmark(("KrLib OpenGL | " + row).c_str(), DrawFrames<GlDeviceRenderer>, &dev)
                        ->Unit(benchmark::kMillisecond));
            benchmark::RunSpecifiedBenchmarks(&reporter);
            gl.Enter();
            reporter.seconds["covered | " + row] = gl.Covered(z);
            gl.Stop();
            gl.Leave();
            if (devStarted) dev.Stop();
        }
    std::string lines;
    for (const auto& [name, seconds] : reporter.seconds) lines += name + "\t" + std::to_string(seconds) + "\n";
    if (write(out, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) return 1;
    return 0;
}

// Runs MeasureOnLlvmpipe in a child and adds the times it reports to *times.
void RunLlvmpipeChild(int threads, std::map<std::string, double>* times) {
    int status;
    std::string text = RunInChild([threads](int fd) { return MeasureOnLlvmpipe(threads, fd); }, &status);
    for (size_t at = 0; at < text.size();) {
        size_t tab = text.find('\t', at), end = text.find('\n', at);
        if (tab == std::string::npos || end == std::string::npos) break;
        (*times)[text.substr(at, tab - at)] = std::stod(text.substr(tab + 1, end - tab - 1));
        at = end + 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    krbench::InitializeInterleaved(&argc, argv);
    Scene ship;
    if (Ship(&ship)) g_Scenes.push_back(std::move(ship));
    else std::printf("p1ship.x did not load: the ship's row is left out\n");
    for (int n : {71, 224, 707}) g_Scenes.push_back(Grid(n));
    g_Scenes.push_back(Box());

    // llvmpipe and the OpenGL device first, in children, while this process has no threads.
    std::map<std::string, double> gl;
    RunLlvmpipeChild(1, &gl);
    RunLlvmpipeChild(0, &gl);

    krbench::KeepingReporter reporter;
    std::map<std::string, double> covered;
    DeviceRenderer dev;
    for (const Scene& s : g_Scenes)
        for (Size z : kSizes)
            for (bool all : {false, true}) {
                K_D3D9SetRenderThreadCount(all ? 0 : 1);
                benchmark::ClearRegisteredBenchmarks();
                if (!dev.Start(s, z)) {
                    std::printf("the device did not start at %d x %d\n", z.w, z.h);
                    return 1;
                }
                krbench::Fastest(benchmark::RegisterBenchmark(("KrLib | " + RowName(s, z, all)).c_str(),
                                                              DrawFrames<DeviceRenderer>, &dev)
                                     ->Unit(benchmark::kMillisecond));
                benchmark::RunSpecifiedBenchmarks(&reporter);
                covered[RowName(s, z, all)] = dev.Covered();
                dev.Stop();
            }
    benchmark::Shutdown();

    std::printf(
        "\nFrame times (fastest of five) of KrLib's software device, KrLib's OpenGL device on llvmpipe and llvmpipe "
        "drawing directly; threads: 1 each, or all each (software device %d, llvmpipe its default)\n",
        K_D3D9RenderThreadCount());
    std::printf("%-40s %-10s %-7s %8s %8s %9s %10s %10s %7s %7s\n", "scene", "size", "threads", "covered", "(llvmp.)",
                "KrLib", "KrLib GL", "llvmpipe", "ratio", "GL/llvm");
    auto time = [&gl](const std::string& name) { return gl.count(name) ? gl[name] : 0.0; };
    for (const Scene& s : g_Scenes)
        for (Size z : kSizes)
            for (bool all : {false, true}) {
                const std::string row = RowName(s, z, all);
                const double k = reporter.Get("KrLib | " + row), d = time("KrLib OpenGL | " + row),
                             g = time("llvmpipe | " + row);
                std::string size = std::to_string(z.w) + "x" + std::to_string(z.h);
                std::printf("%-40s %-10s %-7s %7.1f%% %7.1f%% %7.2fms ", s.name.c_str(), size.c_str(),
                            all ? "all" : "1", 100.0 * covered[row], 100.0 * time("covered | " + row), 1e3 * k);
                if (d > 0) std::printf("%8.2fms ", 1e3 * d);
                else std::printf("%10s ", "-");
                if (g > 0) std::printf("%8.2fms %7.2f ", 1e3 * g, g / k);
                else std::printf("%10s %7s ", "-", "-");
                if (d > 0 && g > 0) std::printf("%7.2f\n", d / g);
                else std::printf("%7s\n", "-");
            }
    std::printf(
        "ratio = llvmpipe time / KrLib time (above 1: the software device is faster); GL/llvm = OpenGL device time "
        "/ llvmpipe time (at most 1.15: the device adds at most 15 %%)\n");
    return 0;
}

// krview: looks at any model file the library reads (X, MQO, PMD, VMD, MV1).
//
//   krview [--speed N] FILE      a window with the model framed in it: drag
//                                with the left button to turn, wheel to zoom,
//                                L lighting, W wireframe, R reset, Space
//                                pauses the animation, Esc quits. The first
//                                animation set plays in a loop, N key time
//                                units a second (default 30, VMD frames; X
//                                files 4800 ticks)
//   krview --screenshot OUT.png [--size WxH] [--angle YAW,PITCH] [--time T] FILE
//                                draws one frame without a display (SDL's
//                                dummy driver) and saves it (SaveScreenImage,
//                                PNG or BMP by the name); size 320x240 to
//                                1920x1080; angles in degrees; with --time
//                                the first animation set posed at time T
//   krview --info FILE           lists frames, meshes, materials, textures
//                                and animation sets
//
// A file the library cannot load prints the log lines of the failed load
// (from Log.txt) and exits with 1.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "krlib/KrLib.h"
#include "platform/kernel/kernel.h"

namespace {

constexpr float kPi = 3.14159265f;
constexpr float kFov = kPi / 3.0f;
// ---------------------------------------------------------------- text
// The library takes and gives UTF-8 (SetTextEncoding); only its log is CP932.
std::string LogTextToUtf8(const std::string& text) {
    std::vector<char16_t> wide(text.size() + 1);
    int n = K_MultiByteToWideChar(932, 0, text.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
    if (n <= 0) return text;
    std::vector<char> out(wide.size() * 3 + 1);
    int m = K_WideCharToMultiByte(K_CP_UTF8, 0, wide.data(), -1, out.data(), static_cast<int>(out.size()), nullptr,
                                  nullptr);
    return m > 0 ? std::string(out.data()) : text;
}
const char* Name(const char* text) { return text ? text : "?"; }

// ---------------------------------------------------------------- the log
long long LogSize() {
    std::ifstream in("Log.txt", std::ios::binary | std::ios::ate);
    return in ? static_cast<long long>(in.tellg()) : 0;
}

// The log lines written since offset, decoded, without time stamps and indents.
std::vector<std::string> LogLinesSince(long long offset) {
    std::ifstream in("Log.txt", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (offset > static_cast<long long>(bytes.size())) offset = 0;
    std::vector<std::string> lines;
    std::string text = bytes.substr(static_cast<size_t>(offset));
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        size_t colon = line.find(':');
        if (colon != std::string::npos && colon > 0 &&
            line.find_first_not_of("0123456789") == colon)
            line.erase(0, colon + 1);
        line.erase(0, line.find_first_not_of('\t'));
        if (!line.empty()) lines.push_back(LogTextToUtf8(line));
    }
    return lines;
}

// ---------------------------------------------------------------- options
struct Options {
    std::string mode = "view";  // view, screenshot, info
    std::string file;
    std::string out;
    int width = 640, height = 480;
    float yaw = -30.0f, pitch = 20.0f;  // degrees: the lit side, from above
    bool posed = false;                 // --time given
    float time = 0.0f;                  // key time units
    float speed = 0.0f;                 // key time units a second; 0: by file type
};

int Usage() {
    std::fprintf(stderr,
                 "usage: krview [--speed N] FILE\n"
                 "       krview --screenshot OUT.png [--size WxH] [--angle YAW,PITCH] [--time T] FILE\n"
                 "       krview --info FILE\n");
    return 2;
}

bool ParseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--screenshot") {
            const char* v = next();
            if (!v) return false;
            o->mode = "screenshot";
            o->out = v;
        } else if (a == "--info") {
            o->mode = "info";
        } else if (a == "--size") {
            const char* v = next();
            if (!v || std::sscanf(v, "%dx%d", &o->width, &o->height) != 2 || o->width < 320 || o->height < 240 ||
                o->width > 1920 || o->height > 1080)
                return false;
        } else if (a == "--angle") {
            const char* v = next();
            if (!v || std::sscanf(v, "%f,%f", &o->yaw, &o->pitch) != 2) return false;
        } else if (a == "--time") {
            const char* v = next();
            if (!v || std::sscanf(v, "%f", &o->time) != 1 || !std::isfinite(o->time)) return false;
            o->posed = true;
        } else if (a == "--speed") {
            const char* v = next();
            if (!v || std::sscanf(v, "%f", &o->speed) != 1 || !(o->speed > 0.0f) || !std::isfinite(o->speed))
                return false;
        } else if (!a.empty() && a[0] == '-') {
            return false;
        } else if (o->file.empty()) {
            o->file = a;
        } else {
            return false;
        }
    }
    return !o->file.empty();
}

// ---------------------------------------------------------------- the model and its camera
struct Viewer {
    int model = -1;
    int font = -1;
    Vec3 centre{0, 0, 0};
    float radius = 1.0f;
    float yaw = 0.0f, pitch = 0.0f;  // radians
    float distance = 1.0f;
    int lighting = 1;
    int wireframe = 0;
    int attach = -1;  // the first animation set, attached; -1 without one
    float animTime = 0.0f, animLength = 0.0f;
    std::string title;
};

// The distance at which the bounding sphere (a loose fit of the box) about fills the view's height.
float FramingDistance(const Viewer& v) { return v.radius / std::sin(kFov * 0.5f) * 0.85f; }

void FrameModel(Viewer* v) {
    Vec3 lo, hi;
    MV1GetBoundingBox(v->model, &lo, &hi);
    v->centre = {(lo.x + hi.x) * 0.5f, (lo.y + hi.y) * 0.5f, (lo.z + hi.z) * 0.5f};
    float dx = hi.x - lo.x, dy = hi.y - lo.y, dz = hi.z - lo.z;
    v->radius = std::max(0.5f * std::sqrt(dx * dx + dy * dy + dz * dz), 1e-3f);
    v->distance = FramingDistance(*v);
}

void PlaceCamera(const Viewer& v) {
    float cp = std::cos(v.pitch), sp = std::sin(v.pitch);
    Vec3 eye{v.centre.x + v.distance * cp * std::sin(v.yaw), v.centre.y + v.distance * sp,
             v.centre.z - v.distance * cp * std::cos(v.yaw)};
    SetCameraPerspective(kFov);
    SetCameraPositionAndTarget(eye, v.centre, Vec3{0.0f, 1.0f, 0.0f});
    // The range just covers the bounding sphere, for the best depth precision.
    float zNear = std::max(v.distance - v.radius * 1.5f, v.radius * 0.002f);
    SetCameraNearFar(zNear, v.distance + v.radius * 1.5f);
}

void DrawFrame(const Viewer& v, double frameMs) {
    ClearTargetScreen();
    PlaceCamera(v);
    EnableLighting(v.lighting);
    MV1SetWireFrameDrawFlag(v.model, v.wireframe);
    MV1DrawModel(v.model);
    char anim[64] = "";
    if (v.attach >= 0) std::snprintf(anim, sizeof anim, "  anim %.1f / %g", v.animTime, v.animLength);
    char line[512];
    std::snprintf(line, sizeof line, "%s%s  %d frames  %d meshes  %d triangles  %d materials  %.1f ms  %s %s",
                  v.title.c_str(), anim, MV1GetFrameNum(v.model), MV1GetMeshNum(v.model), MV1GetTriangleNum(v.model),
                  MV1GetMaterialNum(v.model), frameMs, v.lighting ? "lit" : "unlit", v.wireframe ? "wire" : "solid");
    DrawFontString(8, 6, line, MakeScreenColour(255, 255, 255), v.font, MakeScreenColour(0, 0, 0));
    PresentScreen();
}

// Starts the library and loads the model; 0, or 1 after printing why not.
int Start(const Options& o, Viewer* v) {
    SetTextEncoding(KRLIB_TEXT_UTF8);
    ChangeWindowMode(1);
    SetScreenSettings(o.width, o.height, 32);
    if (o.mode != "view") SetVSyncWait(0);
    if (InitLibrary() == -1) {
        for (const std::string& l : LogLinesSince(0)) std::fprintf(stderr, "krview: %s\n", l.c_str());
        std::fprintf(stderr, "krview: the library did not start\n");
        return 1;
    }
    SelectTargetScreen(SCREEN_BACK);
    SetBackgroundColour(40, 46, 60);
    long long before = LogSize();
    v->model = MV1LoadModel(o.file.c_str());
    if (v->model < 0) {
        std::vector<std::string> lines = LogLinesSince(before);
        for (const std::string& l : lines) std::fprintf(stderr, "krview: %s\n", l.c_str());
        if (lines.empty()) std::fprintf(stderr, "krview: %s could not be loaded\n", o.file.c_str());
        EndLibrary();
        return 1;
    }
    size_t slash = o.file.find_last_of('/');
    v->title = slash == std::string::npos ? o.file : o.file.substr(slash + 1);
    v->font = CreateFontToHandle(nullptr, 12, 4, 1);
    v->yaw = o.yaw * kPi / 180.0f;
    v->pitch = std::clamp(o.pitch, -89.0f, 89.0f) * kPi / 180.0f;
    FrameModel(v);  // by the bind pose's box, so that playing does not move the camera
    // The window plays the first animation set; a screenshot poses it only when asked.
    if (MV1GetAnimNum(v->model) > 0 && (o.mode == "view" || o.posed)) {
        v->attach = MV1AttachAnim(v->model, 0);
        v->animLength = MV1GetAttachAnimTotalTime(v->model, v->attach);
        v->animTime = o.posed ? o.time : 0.0f;
        MV1SetAttachAnimTime(v->model, v->attach, v->animTime);
    } else if (o.posed) {
        std::fprintf(stderr, "krview: %s has no animation set; --time is ignored\n", o.file.c_str());
    }
    return 0;
}

// Key time units a second: X files count ticks (4800 a second unless the
// file says otherwise), VMD motions frames at 30 a second.
float PlaySpeed(const Options& o) {
    if (o.speed > 0.0f) return o.speed;
    std::string ext = o.file.substr(o.file.find_last_of('.') == std::string::npos ? o.file.size() : o.file.find_last_of('.'));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".x" ? 4800.0f : 30.0f;
}

// ---------------------------------------------------------------- the three modes
int Screenshot(const Options& o) {
    Viewer v;
    if (int r = Start(o, &v)) return r;
    auto t0 = std::chrono::steady_clock::now();
    DrawFrame(v, 0.0);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // Again with the measured time in the text line.
    DrawFrame(v, ms);
    const long long before = LogSize();
    const bool saved = SaveScreenImage(o.out.c_str(), 0, 0, o.width, o.height) == 0;
    if (!saved)
        for (const std::string& l : LogLinesSince(before)) std::fprintf(stderr, "krview: %s\n", l.c_str());
    EndLibrary();
    if (!saved) {
        std::fprintf(stderr, "krview: cannot write %s\n", o.out.c_str());
        return 1;
    }
    std::printf("%s: %d x %d, one frame in %.1f ms\n", o.out.c_str(), o.width, o.height, ms);
    return 0;
}

int Info(const Options& o) {
    Viewer v;
    if (int r = Start(o, &v)) return r;
    const int m = v.model;
    Vec3 lo, hi;
    MV1GetBoundingBox(m, &lo, &hi);
    std::printf("%s\n", o.file.c_str());
    std::printf("  bounds (%g, %g, %g) - (%g, %g, %g)\n", lo.x, lo.y, lo.z, hi.x, hi.y, hi.z);
    std::printf("  %d triangles\n", MV1GetTriangleNum(m));

    const int frames = MV1GetFrameNum(m);
    std::printf("frames: %d\n", frames);
    for (int i = 0; i < frames; ++i) {
        int depth = 0;
        for (int p = MV1GetFrameParent(m, i); p >= 0 && depth < 64; p = MV1GetFrameParent(m, p)) ++depth;
        std::printf("  %3d %*s%s", i, depth * 2, "", Name(MV1GetFrameName(m, i)));
        if (int n = MV1GetFrameMeshNum(m, i)) std::printf("  (%d meshes)", n);
        std::printf("\n");
    }
    const int meshes = MV1GetMeshNum(m);
    std::printf("meshes: %d\n", meshes);
    for (int i = 0; i < meshes; ++i)
        std::printf("  %3d frame %d, material %d, %d vertices, %d triangles\n", i, MV1GetMeshFrame(m, i),
                    MV1GetMeshMaterial(m, i), MV1GetMeshVertexNum(m, i), MV1GetMeshTriangleNum(m, i));
    const int materials = MV1GetMaterialNum(m);
    std::printf("materials: %d\n", materials);
    for (int i = 0; i < materials; ++i) {
        float r = 0, g = 0, b = 0, a = 0;
        MV1GetMaterialDiffuseColor(m, i, &r, &g, &b, &a);
        std::printf("  %3d %s  diffuse (%.3f, %.3f, %.3f, %.3f)", i, Name(MV1GetMaterialName(m, i)), r, g,
                    b, a);
        int t = MV1GetMaterialDiffuseTexture(m, i);
        if (t >= 0) std::printf("  texture %d", t);
        std::printf("\n");
    }
    const int textures = MV1GetTextureNum(m);
    std::printf("textures: %d\n", textures);
    for (int i = 0; i < textures; ++i) {
        int w = 0, h = 0;
        MV1GetTextureSize(m, i, &w, &h);
        std::printf("  %3d %s  %s  %d x %d\n", i, Name(MV1GetTextureName(m, i)),
                    Name(MV1GetTexturePath(m, i)), w, h);
    }
    const int anims = MV1GetAnimNum(m);
    std::printf("animation sets: %d\n", anims);
    for (int i = 0; i < anims; ++i)
        std::printf("  %3d %s  length %g\n", i, Name(MV1GetAnimName(m, i)), MV1GetAnimTotalTime(m, i));
    EndLibrary();
    return 0;
}

int View(const Options& o) {
    Viewer v;
    if (int r = Start(o, &v)) return r;
    const float startYaw = v.yaw, startPitch = v.pitch;
    int lastX = 0, lastY = 0;
    bool dragging = false;
    double frameMs = 0.0;
    auto last = std::chrono::steady_clock::now();
    const float speed = PlaySpeed(o);
    bool playing = true;
    while (ProcessWindowMessages() == 0) {
        if (IsKeyPressed(KRLIB_KEY_ESCAPE)) break;
        if (IsKeyPressed(KRLIB_KEY_L)) v.lighting ^= 1;
        if (IsKeyPressed(KRLIB_KEY_W)) v.wireframe ^= 1;
        if (IsKeyPressed(KRLIB_KEY_SPACE)) playing = !playing;
        if (IsKeyPressed(KRLIB_KEY_R)) {
            v.yaw = startYaw;
            v.pitch = startPitch;
            v.distance = FramingDistance(v);
        }
        int x = 0, y = 0;
        GetMousePosition(&x, &y);
        if (GetMouseButtons() & 1) {
            if (dragging) {
                v.yaw -= (x - lastX) * 0.01f;
                v.pitch = std::clamp(v.pitch + (y - lastY) * 0.01f, -1.55f, 1.55f);
            }
            dragging = true;
        } else {
            dragging = false;
        }
        lastX = x;
        lastY = y;
        if (const int steps = GetMouseWheel()) {
            v.distance *= std::pow(0.9f, static_cast<float>(steps));
            v.distance = std::clamp(v.distance, v.radius * 0.05f, v.radius * 100.0f);
        }
        DrawFrame(v, frameMs);
        auto now = std::chrono::steady_clock::now();
        double ms = std::chrono::duration<double, std::milli>(now - last).count();
        if (v.attach >= 0 && playing) {
            // Loops by time: the set starts again after its length.
            v.animTime += static_cast<float>(ms / 1000.0) * speed;
            if (v.animLength > 0.0f) v.animTime = std::fmod(v.animTime, v.animLength);
            else v.animTime = 0.0f;
            MV1SetAttachAnimTime(v.model, v.attach, v.animTime);
        }
        frameMs = frameMs == 0.0 ? ms : frameMs * 0.9 + ms * 0.1;
        last = now;
    }
    EndLibrary();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, &o)) return Usage();
    if (o.mode != "view") {
        // No display and no sound: SDL's dummy drivers, and an instance scope
        // of our own so that a running KrLib program does not stop us.
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        if (!std::getenv("KRLIB_INSTANCE_SCOPE"))
            setenv("KRLIB_INSTANCE_SCOPE", ("krview-" + std::to_string(getpid())).c_str(), 1);
    }
    if (o.mode == "screenshot") return Screenshot(o);
    if (o.mode == "info") return Info(o);
    return View(o);
}

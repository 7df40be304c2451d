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
// and exits with 1; a bad argument is named, with exit 2. The log is kept
// only with --log FILE.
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
#include "tools/tool_support.h"

namespace {

constexpr float kPi = 3.14159265f;
constexpr float kFov = kPi / 3.0f;
// The library takes and gives UTF-8 here (SetTextEncoding); a null name shows as "?".
const char* Name(const char* text) { return text ? text : "?"; }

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
    std::string log;                    // --log FILE
};

const char kUsage[] =
    "usage: krview [--speed N] [--log FILE] MODEL\n"
    "       krview --screenshot OUT.png [--size WIDTHxHEIGHT] [--angle YAW,PITCH] [--time T] [--log FILE] MODEL\n"
    "       krview --info [--log FILE] MODEL\n"
    "MODEL: X, MQO, PMD, VMD or MV1. The window: drag to turn, wheel to zoom, L lighting,\n"
    "W wireframe, R reset, Space pauses the animation, Esc quits. --speed: key time units a\n"
    "second (default 30; X files 4800). --angle in degrees. --time poses the first animation\n"
    "set. --log FILE keeps the library's log.\n";

// The options; a tool::UsageError names a bad one. false for --help.
bool ParseOptions(int argc, char** argv, Options* o) {
    tool::Arguments args(argc, argv);
    if (args.Empty()) throw tool::UsageError("no model file given");
    while (!args.Done()) {
        const std::string a = args.Next();
        if (tool::IsHelp(a)) return false;
        if (a == "--screenshot") {
            o->mode = "screenshot";
            o->out = args.Value(a);
        } else if (a == "--info") {
            o->mode = "info";
        } else if (a == "--size") {
            const std::string& v = args.Value(a);
            char extra = 0;
            if (std::sscanf(v.c_str(), "%dx%d%c", &o->width, &o->height, &extra) != 2)
                tool::Expected(a, "WIDTHxHEIGHT", v);
            if (o->width < 320 || o->height < 240 || o->width > 1920 || o->height > 1080)
                tool::Expected(a, "WIDTHxHEIGHT from 320x240 to 1920x1080", v);
        } else if (a == "--angle") {
            const std::string& v = args.Value(a);
            size_t comma = v.find(',');
            if (comma == std::string::npos) tool::Expected(a, "YAW,PITCH in degrees", v);
            o->yaw = tool::FloatValue(a, v.substr(0, comma), "YAW,PITCH in degrees");
            o->pitch = tool::FloatValue(a, v.substr(comma + 1), "YAW,PITCH in degrees");
        } else if (a == "--time") {
            o->time = tool::FloatValue(a, args.Value(a));
            o->posed = true;
        } else if (a == "--speed") {
            const std::string& v = args.Value(a);
            o->speed = tool::FloatValue(a, v, "a number above 0");
            if (!(o->speed > 0.0f)) tool::Expected(a, "a number above 0", v);
        } else if (a == "--log") {
            o->log = args.Value(a);
        } else if (tool::IsOption(a)) {
            throw tool::UsageError(a + ": unknown option");
        } else if (o->file.empty()) {
            o->file = a;
        } else {
            throw tool::UsageError(a + ": only one model file is read (" + o->file + " was given first)");
        }
    }
    if (o->file.empty()) throw tool::UsageError("no model file given");
    return true;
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
    int screenWidth = 640;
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

// Cuts text (UTF-8) to what fits width pixels in the font, ending it with
// "..." when something was cut.
std::string FitText(const std::string& text, int width, int font) {
    if (GetFontStringWidth(text.c_str(), -1, font) <= width) return text;
    std::string cut = text;
    while (!cut.empty()) {
        // Drop the last character with its continuation bytes.
        size_t last = cut.size() - 1;
        while (last > 0 && (static_cast<unsigned char>(cut[last]) & 0xC0) == 0x80) --last;
        cut.erase(last);
        if (GetFontStringWidth((cut + "...").c_str(), -1, font) <= width) break;
    }
    return cut + "...";
}

// The info fields on as many lines as the window's width needs, each field
// whole unless it alone is wider than the window.
void DrawInfoLines(const Viewer& v, const char (*fields)[256], int count) {
    const int width = v.screenWidth - 16;
    const int lineHeight = 14;
    std::string line;
    int y = 6;
    auto flush = [&]() {
        if (line.empty()) return;
        DrawFontString(8, y, FitText(line, width, v.font).c_str(), MakeScreenColour(255, 255, 255), v.font,
                       MakeScreenColour(0, 0, 0));
        y += lineHeight;
        line.clear();
    };
    for (int i = 0; i < count; ++i) {
        std::string next = line.empty() ? fields[i] : line + "  " + fields[i];
        if (!line.empty() && GetFontStringWidth(next.c_str(), -1, v.font) > width) {
            flush();
            next = fields[i];
        }
        line = next;
    }
    flush();
}

void DrawFrame(const Viewer& v, double frameMs) {
    ClearTargetScreen();
    PlaceCamera(v);
    EnableLighting(v.lighting);
    MV1SetWireFrameDrawFlag(v.model, v.wireframe);
    MV1DrawModel(v.model);
    char fields[8][256];  // at most 7
    int n = 0;
    std::snprintf(fields[n++], sizeof fields[0], "%s", v.title.c_str());
    if (v.attach >= 0) std::snprintf(fields[n++], sizeof fields[0], "anim %.1f / %g", v.animTime, v.animLength);
    std::snprintf(fields[n++], sizeof fields[0], "%d frames", MV1GetFrameNum(v.model));
    std::snprintf(fields[n++], sizeof fields[0], "%d meshes", MV1GetMeshNum(v.model));
    std::snprintf(fields[n++], sizeof fields[0], "%d triangles", MV1GetTriangleNum(v.model));
    std::snprintf(fields[n++], sizeof fields[0], "%d materials", MV1GetMaterialNum(v.model));
    std::snprintf(fields[n++], sizeof fields[0], "%.1f ms  %s %s", frameMs, v.lighting ? "lit" : "unlit",
                  v.wireframe ? "wire" : "solid");
    DrawInfoLines(v, fields, n);
    PresentScreen();
}

// Starts the library and loads the model; 0, or 1 after printing why not.
int Start(const Options& o, const tool::ToolLog& log, Viewer* v) {
    SetTextEncoding(KRLIB_TEXT_UTF8);
    ChangeWindowMode(1);
    SetScreenSettings(o.width, o.height, 32);
    if (o.mode != "view") SetVSyncWait(0);
    if (InitLibrary() == -1) {
        log.PrintSince(0, "krview");
        std::fprintf(stderr, "krview: the library did not start\n");
        return 1;
    }
    SelectTargetScreen(SCREEN_BACK);
    SetBackgroundColour(40, 46, 60);
    long long before = log.Size();
    v->model = MV1LoadModel(o.file.c_str());
    if (v->model < 0) {
        if (log.PrintSince(before, "krview") == 0)
            std::fprintf(stderr, "krview: %s could not be loaded\n", o.file.c_str());
        EndLibrary();
        return 1;
    }
    size_t slash = o.file.find_last_of('/');
    v->title = slash == std::string::npos ? o.file : o.file.substr(slash + 1);
    v->screenWidth = o.width;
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
    std::string ext =
        o.file.substr(o.file.find_last_of('.') == std::string::npos ? o.file.size() : o.file.find_last_of('.'));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".x" ? 4800.0f : 30.0f;
}

// ---------------------------------------------------------------- the three modes
int Screenshot(const Options& o, const tool::ToolLog& log) {
    Viewer v;
    if (int r = Start(o, log, &v)) return r;
    auto t0 = std::chrono::steady_clock::now();
    DrawFrame(v, 0.0);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // Again with the measured time in the text line.
    DrawFrame(v, ms);
    const long long before = log.Size();
    const bool saved = SaveScreenImage(o.out.c_str(), 0, 0, o.width, o.height) == 0;
    if (!saved) log.PrintSince(before, "krview");
    EndLibrary();
    if (!saved) {
        std::fprintf(stderr, "krview: cannot write %s\n", o.out.c_str());
        return 1;
    }
    std::printf("%s: %d x %d, one frame in %.1f ms\n", o.out.c_str(), o.width, o.height, ms);
    return 0;
}

int Info(const Options& o, const tool::ToolLog& log) {
    Viewer v;
    if (int r = Start(o, log, &v)) return r;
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
        std::printf("  %3d %s  diffuse (%.3f, %.3f, %.3f, %.3f)", i, Name(MV1GetMaterialName(m, i)), r, g, b, a);
        int t = MV1GetMaterialDiffuseTexture(m, i);
        if (t >= 0) std::printf("  texture %d", t);
        std::printf("\n");
    }
    const int textures = MV1GetTextureNum(m);
    std::printf("textures: %d\n", textures);
    for (int i = 0; i < textures; ++i) {
        int w = 0, h = 0;
        MV1GetTextureSize(m, i, &w, &h);
        std::printf("  %3d %s  %s  %d x %d\n", i, Name(MV1GetTextureName(m, i)), Name(MV1GetTexturePath(m, i)), w, h);
    }
    const int anims = MV1GetAnimNum(m);
    std::printf("animation sets: %d\n", anims);
    for (int i = 0; i < anims; ++i)
        std::printf("  %3d %s  length %g\n", i, Name(MV1GetAnimName(m, i)), MV1GetAnimTotalTime(m, i));
    EndLibrary();
    return 0;
}

int View(const Options& o, const tool::ToolLog& log) {
    Viewer v;
    if (int r = Start(o, log, &v)) return r;
    const float startYaw = v.yaw, startPitch = v.pitch;
    int lastX = 0, lastY = 0;
    bool dragging = false;
    double frameMs = 0.0;
    auto last = std::chrono::steady_clock::now();
    const float speed = PlaySpeed(o);
    bool playing = true;
    bool changed = true;  // the picture needs drawing
    while (ProcessWindowMessages() == 0) {
        if (IsKeyPressed(KRLIB_KEY_ESCAPE)) break;
        if (IsKeyPressed(KRLIB_KEY_L)) v.lighting ^= 1, changed = true;
        if (IsKeyPressed(KRLIB_KEY_W)) v.wireframe ^= 1, changed = true;
        if (IsKeyPressed(KRLIB_KEY_SPACE)) playing = !playing, changed = true;
        if (IsKeyPressed(KRLIB_KEY_R)) {
            v.yaw = startYaw;
            v.pitch = startPitch;
            v.distance = FramingDistance(v);
            changed = true;
        }
        int x = 0, y = 0;
        GetMousePosition(&x, &y);
        if (GetMouseButtons() & 1) {
            if (dragging && (x != lastX || y != lastY)) {
                v.yaw -= (x - lastX) * 0.01f;
                v.pitch = std::clamp(v.pitch + (y - lastY) * 0.01f, -1.55f, 1.55f);
                changed = true;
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
            changed = true;
        }
        const bool animating = v.attach >= 0 && playing;
        auto now = std::chrono::steady_clock::now();
        double ms = std::chrono::duration<double, std::milli>(now - last).count();
        last = now;
        if (animating) {
            // Loops by time: the set starts again after its length.
            v.animTime += static_cast<float>(ms / 1000.0) * speed;
            if (v.animLength > 0.0f) v.animTime = std::fmod(v.animTime, v.animLength);
            else v.animTime = 0.0f;
            MV1SetAttachAnimTime(v.model, v.attach, v.animTime);
            changed = true;
        }
        // Nothing moves: sleep instead of drawing the same picture again (a
        // window that was covered is repainted by the library from the back
        // screen).
        if (!changed) {
            WaitMilliseconds(15);
            continue;
        }
        DrawFrame(v, frameMs);
        double drawMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - now).count();
        // The first picture is drawn twice, so its line shows a measured time.
        changed = frameMs == 0.0;
        frameMs = frameMs == 0.0 ? drawMs : frameMs * 0.9 + drawMs * 0.1;
    }
    EndLibrary();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (int code = tool::ReadCommandLine("krview", kUsage, [&] { return ParseOptions(argc, argv, &o); }); code >= 0)
        return code;
    if (std::string why = tool::InputProblem(o.file); !why.empty()) {
        std::fprintf(stderr, "krview: %s\n", why.c_str());
        return 1;
    }
    if (o.mode != "view") {
        tool::RunHeadless("krview");
    }
    tool::ToolLog log;
    if (!o.log.empty()) log.KeepAs(o.log);
    if (o.mode == "screenshot") return Screenshot(o, log);
    if (o.mode == "info") return Info(o, log);
    return View(o, log);
}

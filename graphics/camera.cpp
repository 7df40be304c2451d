// Camera, projection and lights. By default 3D space lines up with the
// target screen: (w/2, h/2, z) lands on the screen centre and one unit at
// depth 0 is one pixel.
#include <cstring>

#include "graphics/graphics.h"
#include "krlib/KrLib.h"

// Keeps the camera matrices and the light records in two global states and passes them on to the
// Direct3D 9 device. The matrix loaders flush the draw batch before they store anything, so that
// queued drawing still uses the old transform, then bring the combined matrices up to date. Light
// setters only edit records and raise flags; RefreshLights later gives the enabled lights their
// device slots. Without a device the state is still stored. The public camera calls near the end
// check their arguments and then use the same internal setters.
CameraState g_Camera = {};
LightSystem g_Lights = {};

namespace {

constexpr float kDefaultFov = 1.0471976f;

// The last material given to the device. It means something only while g_MaterialSent is true.
MaterialParam g_SentMaterial;
bool g_MaterialSent = false;

K_D3DMATRIX ToDevice(const Mat4& m) {
    K_D3DMATRIX d{};
    std::memcpy(d.m, m.m, sizeof d.m);
    return d;
}

// P x camera viewport x inverse area viewport: the projection the device
// needs so that its own viewport (the drawing area) lands where the camera says.
void SendProjection() {
    K_IDirect3DDevice9* d = GraphicsDeviceObject();
    if (!d) return;
    // When both viewports are equal, as InstallDefaultCamera makes them with a viewportScale of 1,
    // they cancel out and the device gets the plain projection.
    Mat4 p = Mat4Mul(Mat4Mul(g_Camera.projection, g_Camera.cameraViewport), g_Camera.areaViewportInverse);
    K_D3DMATRIX dm = ToDevice(p);
    d->SetTransform(K_D3DTS_PROJECTION, &dm);
    if (g_GraphicsDevice.shadersInUse) {
        Mat4 t;
        // Shaders get the transposed matrix in constants 2 to 5; the view matrix follows in 6 to
        // 9.
        TransposeMat4(&t, &p);
        d->SetVertexShaderConstantF(2, &t.m[0][0], 4);
    }
}

// The flag has to be cleared first, as UpdateCombinedMatrices returns at once while it is set.
void Invalidate() {
    g_Camera.combinedValid = 0;
    UpdateCombinedMatrices();
}

}  // namespace

// ================================================================ matrices
int LoadWorldMatrix(const Mat4* m) {
    FlushDrawBatch();
    g_Camera.world = *m;
    Invalidate();
    if (K_IDirect3DDevice9* d = GraphicsDeviceObject()) {
        K_D3DMATRIX dm = ToDevice(*m);
        d->SetTransform(K_D3DTS_WORLD, &dm);
    }
    return 0;
}

int LoadViewMatrix(const Mat4* m) {
    FlushDrawBatch();
    g_Camera.view = *m;
    Invalidate();
    if (K_IDirect3DDevice9* d = GraphicsDeviceObject()) {
        K_D3DMATRIX dm = ToDevice(*m);
        d->SetTransform(K_D3DTS_VIEW, &dm);
        if (g_GraphicsDevice.shadersInUse) {
            Mat4 t;
            TransposeMat4(&t, m);
            d->SetVertexShaderConstantF(6, &t.m[0][0], 4);
        }
    }
    return 0;
}

int LoadProjectionMatrix(const Mat4* m) {
    FlushDrawBatch();
    g_Camera.projection = *m;
    Invalidate();
    SendProjection();
    return 0;
}

int LoadCameraViewport(const Mat4* m) {
    FlushDrawBatch();
    g_Camera.cameraViewport = *m;
    Invalidate();
    SendProjection();
    return 0;
}

// The combined matrices use the camera viewport and not this one, so they stay valid here. The
// inverse is stored because SendProjection needs it on each call.
void SetAreaViewport(const Mat4* m) {
    g_Camera.areaViewport = *m;
    g_Camera.areaViewportInverse = Mat4Inverse(*m);
    SendProjection();
}

void UpdateCombinedMatrices() {
    CameraState& c = g_Camera;
    if (c.combinedValid) return;
    // Points are row vectors, so the matrices apply from left to right: view, projection,
    // viewport, with the world matrix put in front below.
    c.viewProjViewport = Mat4Mul(Mat4Mul(c.view, c.projection), c.cameraViewport);
    c.worldViewProjViewport = Mat4Mul(c.world, c.viewProjViewport);
    // The columns of the view's upper 3x3 part are the world directions along which view x, y and
    // z grow.
    c.axisX = {c.view.m[0][0], c.view.m[1][0], c.view.m[2][0]};
    c.axisY = {c.view.m[0][1], c.view.m[1][1], c.view.m[2][1]};
    c.axisZ = {c.view.m[0][2], c.view.m[1][2], c.view.m[2][2]};
    c.combinedValid = 1;
}

void RebuildProjection() {
    CameraState& c = g_Camera;
    if (c.projectionMode == 2) {
        // A custom matrix is sent again as it is. The pointer leads to the stored matrix itself,
        // so the copy inside the loader changes nothing.
        LoadProjectionMatrix(&c.projection);
        return;
    }
    float w = static_cast<float>(c.targetWidth > 0 ? c.targetWidth : 640);
    float h = static_cast<float>(c.targetHeight > 0 ? c.targetHeight : 480);
    // Height over width: a 640 by 480 target gives 0.75 before aspectScale.
    float aspect = h / w * c.aspectScale;
    Mat4 p = c.projection;
    if (c.projectionMode == 0) MakePerspectiveMat4(&p, c.fov, c.zNear, c.zFar, aspect);
    else MakeOrthoMat4(&p, c.orthoSize, c.zNear, c.zFar, aspect);
    LoadProjectionMatrix(&p);
}

// With a custom projection the range is only stored; it takes effect once SetCameraFov returns to
// perspective mode.
int SetCameraDepthRange(float zNear, float zFar) {
    g_Camera.zNear = zNear;
    g_Camera.zFar = zFar;
    RebuildProjection();
    return 0;
}

int SetCameraFov(float fov) {
    g_Camera.projectionMode = 0;
    g_Camera.fov = fov;
    RebuildProjection();
    return 0;
}

int SetCustomProjection(const Mat4* m) {
    // Mode 2 must be set before the rebuild, which would otherwise replace the matrix with a
    // computed one.
    g_Camera.projectionMode = 2;
    g_Camera.projection = *m;
    RebuildProjection();
    return 0;
}

int SetCameraCentre(float x, float y) {
    CameraState& c = g_Camera;
    c.centreX = x;
    c.centreY = y;
    Mat4 vp;
    // Only the centre moves; the size still comes from the target, so targetWidth and targetHeight
    // must be set before this call.
    MakeViewportMat4(&vp, x, y, static_cast<float>(c.targetWidth) * c.viewportScale,
                     static_cast<float>(c.targetHeight) * c.viewportScale);
    return LoadCameraViewport(&vp);
}

void InstallDefaultCamera() {
    CameraState& c = g_Camera;
    int w = g_DrawSettings.targetWidth, h = g_DrawSettings.targetHeight;
    if (w <= 0 || h <= 0) QueryScreenSize(&w, &h);
    // Stored before the calls below, because SetCameraCentre and RebuildProjection read the size
    // from here.
    c.targetWidth = w;
    c.targetHeight = h;
    float fw = static_cast<float>(w), fh = static_cast<float>(h);

    LoadWorldMatrix(&IdentityMat4);
    Mat4 area;
    MakeViewportMat4(&area, fw * 0.5f, fh * 0.5f, fw, fh);
    SetAreaViewport(&area);
    SetCameraCentre(fw * 0.5f, fh * 0.5f);

    // The divisor is tan(30 degrees), half of the default 60-degree field of view. For a height of
    // 480 the eye stands 240 / 0.57735 = 415.7 units in front of depth 0, where the view is then
    // exactly 480 units high.
    float d = static_cast<float>(h / 2) / 0.57735026f;
    Vec3 eye{fw * 0.5f, fh * 0.5f, -d};
    Vec3 at{fw * 0.5f, fh * 0.5f, -d + 1.0f};
    Vec3 up{0.0f, 1.0f, 0.0f};
    Mat4 view;
    MakeLookAtMat4(&view, &eye, &at, &up);
    LoadViewMatrix(&view);
    // This also ends a custom or orthographic mode. The projection is built with the old depth
    // range here and rebuilt with the new one by the next call.
    SetCameraFov(kDefaultFov);
    SetCameraDepthRange(d * 0.1f, d + 20000.0f);
}

namespace {

// (v, 1) times m, divided by w.
Vec3 ProjectPoint(Vec3 v, const Mat4& m) {
    Vec3 out;
    float w = 1.0f;
    TransformVec4(&out, &w, &v, 1.0f, &m);
    // A point with w equal to 0 has no projection, so its coordinates are returned undivided.
    if (w != 0.0f) {
        out.x /= w;
        out.y /= w;
        out.z /= w;
    }
    return out;
}

}  // namespace

// Applies the current world matrix as well, unlike ConvertWorldToScreen.
Vec3 WorldToScreen(Vec3 v) {
    UpdateCombinedMatrices();
    return ProjectPoint(v, g_Camera.worldViewProjViewport);
}

// ================================================================ lights
namespace {

void EnsureLightTable() {
    if (!g_Lights.table.slots) InitHandleTable(&g_Lights.table, HTYPE_LIGHT, LIGHT_MAX, nullptr);
}

}  // namespace

LightRecord* GetLightRecord(Handle light) {
    if (!g_Lights.table.slots) return nullptr;
    return static_cast<LightRecord*>(HandleTableGet(&g_Lights.table, light));
}

Handle NewLightHandle() {
    EnsureLightTable();
    if (!g_Lights.table.slots) FatalExit("ライト用のメモリの確保に失敗しました");
    // A full table is an ordinary failure for the caller to handle, while a failed allocation goes
    // to FatalExit.
    if (g_Lights.table.count >= LIGHT_MAX) return -1;
    void* object = nullptr;
    Handle h = HandleTableAllocate(&g_Lights.table, sizeof(LightRecord), &object);
    if (h < 0 || !object) FatalExit("ライト用のメモリの確保に失敗しました");
    LightRecord* l = static_cast<LightRecord*>(object);
    l->handle = h;
    K_D3DLIGHT9& d = l->light;
    std::memset(&d, 0, sizeof d);
    d.Type = K_D3DLIGHT_POINT;
    d.Diffuse = {1.0f, 1.0f, 1.0f, 1.0f};
    d.Specular = {1.0f, 1.0f, 1.0f, 1.0f};
    d.Ambient = {0.33f, 0.33f, 0.33f, 0.33f};
    d.Range = 2000.0f;
    d.Falloff = 1.0f;
    d.Attenuation0 = 0.1f;
    d.Attenuation1 = 0.0f;
    d.Attenuation2 = 0.0f;
    d.Theta = 2.0f;
    d.Phi = 2.0f;
    l->deviceSlot = -1;
    l->enabled = 1;
    // Both flags are needed: the global one gets RefreshLights past its early return, and this one
    // makes it send the record even if its slot stays the same.
    l->changed = 1;
    g_Lights.changed = 1;
    return h;
}

Handle CreateDirectionalLight(Vec3 direction) {
    Handle h = NewLightHandle();
    LightRecord* l = GetLightRecord(h);
    if (!l) return -1;
    l->light.Type = K_D3DLIGHT_DIRECTIONAL;
    // A zero vector has no direction to normalise and is kept as it is; (3, 0, 4) becomes (0.6, 0,
    // 0.8).
    Vec3 n = Vec3Length(direction) > 0.0f ? Vec3Normalize(direction) : direction;
    l->light.Direction = {n.x, n.y, n.z};
    return h;
}

int DeleteLight(Handle light) {
    LightRecord* l = GetLightRecord(light);
    if (!l) return -1;
    // A light without a device slot leaves nothing to switch off, so removing it needs no refresh.
    if (l->deviceSlot >= 0) g_Lights.changed = 1;
    if (light == g_Lights.defaultLight) g_Lights.defaultLight = -1;
    HandleTableRelease(&g_Lights.table, HandleIndexOf(light));
    return 0;
}

// Spares the default light; DeleteEveryLight takes that one and the table too.
int DeleteAllLights() {
    if (!g_Lights.table.slots) return 0;
    for (int i = 0; i < g_Lights.table.area; ++i) {
        Handle h = HandleTableHandleOf(&g_Lights.table, i);
        if (h >= 0 && h != g_Lights.defaultLight) DeleteLight(h);
    }
    return 0;
}

int DeleteEveryLight() {
    if (!g_Lights.table.slots) return 0;
    for (int i = 0; i < g_Lights.table.area; ++i) {
        Handle h = HandleTableHandleOf(&g_Lights.table, i);
        if (h >= 0) DeleteLight(h);
    }
    g_Lights.defaultLight = -1;
    EndHandleTable(&g_Lights.table);
    g_Lights.deviceCount = 0;
    return 0;
}

int SetLightType(Handle light, int type) {
    LightRecord* l = GetLightRecord(light);
    // In Direct3D 9 the values 1, 2 and 3 are point, spot and directional.
    if (!l || type < 1 || type > 3) return -1;
    l->light.Type = static_cast<uint32_t>(type);
    l->changed = 1;
    g_Lights.changed = 1;
    return 0;
}

int SetLightPosition(Handle light, Vec3 position) {
    LightRecord* l = GetLightRecord(light);
    if (!l) return -1;
    l->light.Position = {position.x, position.y, position.z};
    l->changed = 1;
    g_Lights.changed = 1;
    return 0;
}

int SetLightDirection(Handle light, Vec3 direction) {
    LightRecord* l = GetLightRecord(light);
    if (!l) return -1;
    Vec3 n = Vec3Length(direction) > 0.0f ? Vec3Normalize(direction) : direction;
    l->light.Direction = {n.x, n.y, n.z};
    l->changed = 1;
    g_Lights.changed = 1;
    return 0;
}

int SetLightEnable(Handle light, int enable) {
    LightRecord* l = GetLightRecord(light);
    if (!l) return -1;
    enable = enable ? 1 : 0;
    // Setting the state it already has causes no refresh.
    if (l->enabled != enable) {
        l->enabled = enable;
        l->changed = 1;
        g_Lights.changed = 1;
    }
    return 0;
}

int EnableLighting(int flag) {
    ApiCallScope scope;
    // Stored inverted, so the zeroed initial state means that lighting is on.
    g_Lights.lightingOff = flag ? 0 : 1;
    CacheRenderState(K_D3DRS_LIGHTING, flag ? 1u : 0u);
    g_Lights.changed = 1;
    return 0;
}

// Numbers the enabled lights from slot 0, by type in the order of kOrder and then by table
// position. With a point light at index 0 and a directional one at index 1, the directional light
// gets slot 0 and the point light slot 1. Only lights that moved or changed are sent, unless
// rebuilt asks for all of them.
int RefreshLights() {
    K_IDirect3DDevice9* d = GraphicsDeviceObject();
    // The flags stay raised without a device, so the work is done by a later call that has one.
    if (!d) return 0;
    CacheRenderState(K_D3DRS_LIGHTING, g_Lights.lightingOff ? 0u : 1u);
    if (!g_Lights.changed && !g_Lights.rebuilt) return 0;
    FlushDrawBatch();
    int slot = 0;
    static const uint32_t kOrder[3] = {K_D3DLIGHT_DIRECTIONAL, K_D3DLIGHT_SPOT, K_D3DLIGHT_POINT};
    HandleTable& t = g_Lights.table;
    for (uint32_t type : kOrder)
        for (int i = 0; t.slots && i < t.area; ++i) {
            LightRecord* l = static_cast<LightRecord*>(t.slots[i]);
            if (!l || !l->enabled || l->light.Type != type) continue;
            int s = slot++;
            if (s != l->deviceSlot || l->changed || g_Lights.rebuilt) {
                d->SetLight(static_cast<uint32_t>(s), &l->light);
                d->LightEnable(static_cast<uint32_t>(s), 1);
                if (g_GraphicsDevice.shadersInUse && s < 4) {
                    K_BOOL on = 1;
                    // Slots 0 to 3 switch on the boolean constants 4, 7, 10 and 13.
                    d->SetVertexShaderConstantB(static_cast<uint32_t>(4 + 3 * s), &on, 1);
                }
            }
            l->deviceSlot = s;
            l->changed = 0;
        }
    for (int i = 0; t.slots && i < t.area; ++i) {
        LightRecord* l = static_cast<LightRecord*>(t.slots[i]);
        if (l && !l->enabled) {
            // Giving up the slot means that the light is seen as moved, and sent, when it is
            // enabled again.
            l->deviceSlot = -1;
            l->changed = 0;
        }
    }
    // Switches off what the last refresh used beyond the new count: after three lights, a single
    // one leaves slots 1 and 2 to disable.
    for (int s = slot; s < g_Lights.deviceCount; ++s) d->LightEnable(static_cast<uint32_t>(s), 0);
    g_Lights.deviceCount = slot;
    g_Lights.changed = 0;
    g_Lights.rebuilt = 0;
    return 0;
}

int SetGlobalAmbient(uint32_t argb) {
    FlushDrawBatch();
    // The bytes are scaled to 0..1, so 0x80 becomes about 0.502; the render state takes the packed
    // value.
    g_Lights.ambient = {((argb >> 16) & 0xFF) / 255.0f, ((argb >> 8) & 0xFF) / 255.0f, (argb & 0xFF) / 255.0f,
                        ((argb >> 24) & 0xFF) / 255.0f};
    return CacheRenderState(K_D3DRS_AMBIENT, argb);
}

int SendMaterial(const MaterialParam* material) {
    K_IDirect3DDevice9* d = GraphicsDeviceObject();
    if (!d || !material) return 0;
    // An identical material is skipped, which also saves the flush. g_StateCacheForce overrides
    // this.
    if (!g_StateCacheForce && g_MaterialSent && std::memcmp(&g_SentMaterial, material, sizeof *material) == 0) return 0;
    FlushDrawBatch();
    K_D3DMATERIAL9 m{material->diffuse, material->ambient, material->specular, material->emissive, material->power};
    d->SetMaterial(&m);
    g_SentMaterial = *material;
    g_MaterialSent = true;
    return 0;
}

// Returns the stored state to its defaults and forgets what the device was given: clearing
// g_MaterialSent and raising rebuilt make the next material and light refresh send everything
// again. The matrices are only stored here, not sent.
void ResetCameraAndLights() {
    CameraState& c = g_Camera;
    c.world = c.view = c.projection = IdentityMat4;
    c.cameraViewport = c.areaViewport = c.areaViewportInverse = IdentityMat4;
    c.combinedValid = 0;
    c.projectionMode = 0;
    c.zNear = 10.0f;
    c.zFar = 10000.0f;
    c.fov = kDefaultFov;
    c.orthoSize = 1.0f;
    c.aspectScale = 1.0f;
    c.viewportScale = 1.0f;
    g_MaterialSent = false;
    g_Lights.rebuilt = 1;

    EnsureLightTable();
    DeleteAllLights();
    // DeleteAllLights has left the default light in place, so it goes separately before its handle
    // is overwritten.
    if (GetLightRecord(g_Lights.defaultLight)) DeleteLight(g_Lights.defaultLight);
    g_Lights.defaultLight = CreateDirectionalLight({1.0f, -1.0f, 1.0f});
}

// ================================================================ public camera calls
// The camera a program sets through these stays until the next draw target
// is selected, which installs the default camera again.
namespace {

// A usable direction: finite and not (nearly) zero.
bool UsableVector(Vec3 v) {
    // The test s == s fails for NaN, the upper limit refuses infinity, and the lower one refuses
    // lengths under about 0.000001.
    float s = v.x * v.x + v.y * v.y + v.z * v.z;
    return s == s && s > 1e-12f && s < 3.0e38f;
}

}  // namespace

int SetCameraPositionAndTarget(Vec3 position, Vec3 target, Vec3 up) {
    ApiCallScope scope;
    if (!g_GraphicsDevice.started) return -1;
    Vec3 z{target.x - position.x, target.y - position.y, target.z - position.z};
    // The cross product of up and the view direction, zero when they are parallel: up (0, 1, 0)
    // with a direction of (0, 5, 0) gives (0, 0, 0) and is refused.
    Vec3 x{up.y * z.z - up.z * z.y, up.z * z.x - up.x * z.z, up.x * z.y - up.y * z.x};
    // A view needs a direction and an up that is not along it.
    if (!UsableVector(z) || !UsableVector(up) || !UsableVector(x)) return -1;
    Mat4 view;
    MakeLookAtMat4(&view, &position, &target, &up);
    return LoadViewMatrix(&view);
}

int SetCameraNearFar(float zNear, float zFar) {
    ApiCallScope scope;
    if (!g_GraphicsDevice.started) return -1;
    // Written as negated comparisons so that NaN fails too; the last test refuses an infinite far
    // plane.
    if (!(zNear > 0.0f) || !(zFar > zNear) || zFar > 3.0e38f) return -1;
    return SetCameraDepthRange(zNear, zFar);
}

int SetCameraPerspective(float fov) {
    ApiCallScope scope;
    if (!g_GraphicsDevice.started) return -1;
    // Keeps the angle 0.001 inside both 0 and pi, where the tangent of half the angle would reach
    // zero or grow without bound.
    if (!(fov > 0.001f) || !(fov < 3.1405927f)) return -1;
    return SetCameraFov(fov);
}

int SetCameraScreenCentre(float x, float y) {
    ApiCallScope scope;
    if (!g_GraphicsDevice.started) return -1;
    return SetCameraCentre(x, y);
}

int ResetCamera() {
    ApiCallScope scope;
    if (!g_GraphicsDevice.started) return -1;
    InstallDefaultCamera();
    return 0;
}

Vec3 ConvertWorldToScreen(Vec3 position) {
    ApiCallScope scope;
    if (!g_GraphicsDevice.started) return Vec3{0.0f, 0.0f, 0.0f};
    // A point of the world: the world matrix that drawing left behind (a
    // model's placement) plays no part.
    UpdateCombinedMatrices();
    return ProjectPoint(position, g_Camera.viewProjViewport);
}

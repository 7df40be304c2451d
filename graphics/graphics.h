// Graphics device and drawing: device setup and capabilities, render state
// and primitive batching, camera, projection and lights; graphic handles and
// textures; MEMIMG software images.
//
// Everything here runs on the thread that owns the main window. The device
// objects are our platform's Direct3D 9 stand-in (platform/d3d9).
#pragma once

#include <cstdint>

#include "core/core.h"
#include "image/image.h"
#include "math/math3d.h"
#include "platform/d3d9/d3d9.h"

// ================================================================ shared constants
// The draw targets SCREEN_FRONT and SCREEN_BACK are public (krlib/KrLib.h).

// Index into the device's table of chosen pixel formats.
enum FormatSlot : int {
    FORMAT_SLOT_COLOR16 = 0,
    FORMAT_SLOT_COLOR32 = 1,
    FORMAT_SLOT_ALPHA16 = 2,
    FORMAT_SLOT_ALPHA32 = 3,
    FORMAT_SLOT_ALPHATEST16 = 4,
    FORMAT_SLOT_ALPHATEST32 = 5,
    FORMAT_SLOT_DXT1 = 6,
    FORMAT_SLOT_DXT2 = 7,
    FORMAT_SLOT_DXT3 = 8,
    FORMAT_SLOT_DXT4 = 9,
    FORMAT_SLOT_DXT5 = 10,
    FORMAT_SLOT_TARGET16 = 11,
    FORMAT_SLOT_TARGET32 = 12,
    FORMAT_SLOT_TARGETALPHA32 = 13,
    FORMAT_SLOT_TARGET_SCREEN = 14,
    FORMAT_SLOT_ALPHATEST_SCREEN = 15,
    FORMAT_SLOT_COUNT = 16,
};

// ================================================================ MEMIMG records
// (the MEMIMG part implements the functions; the records are shared here
// because the device keeps its software screens in them)
struct MemImgBase;

// A software image or a view on one; usually embedded in another record.
struct MEMIMG {
    uint32_t tag;  // MEMIMG_TAG while valid, 0 after release
    int32_t width;
    int32_t height;
    uint8_t* pixels;         // top-left pixel of this view
    uint8_t* premultiplied;  // same place in the premultiplied block, or null
    MemImgBase* base;
};
constexpr uint32_t MEMIMG_TAG = 0x12345678u;

struct MemImgBase {
    int32_t refCount;
    int32_t width, height;
    int32_t pitch;
    int32_t pitchShift;  // log2 of the pitch, -1 when not a power of two
    const PixelFormat* format;
    uint32_t colourKey;
    int32_t layout;  // 0 16-bit colour, 1 32-bit colour, 2 8-bit value, 3 16-bit value
    int32_t palette;
    int32_t alpha;
    int32_t premultipliedValid;
    int32_t runCodesValid;
    uint8_t* colourTable;
    uint8_t* pixelBlock;
    uint8_t* premultipliedBlock;
    uint8_t* runCodeBlock;
    int32_t callerMemory;
};

int MemImgStartTables();
int MemImgCreate(MEMIMG* image, int width, int height, int pitch, uint32_t colourKey, int layout, int palette,
                 int alpha, int workBlocks, void* callerPixels);
int MemImgCreateScreen(MEMIMG* image, int width, int height, int layout);
void MemImgView(MEMIMG* view, const MEMIMG* image, int x, int y, int width, int height);
int MemImgIsValid(const MEMIMG* image);
void MemImgRelease(MEMIMG* image);
void MemImgFill(MEMIMG* image, const Rect* rect, uint32_t value);

// ================================================================ graphic records
// (the graphic handle part creates, loads and deletes them; drawing reads them)
struct GraphicFormatDesc {
    uint8_t isTexture;  // Direct3D was usable when it was made
    uint8_t alphaChannel;
    uint8_t renderTarget;  // drawable
    uint8_t software;
    uint8_t defaultPool;  // default-pool texture with a system-memory twin
    uint8_t compression;  // 0 none, 1..5 DXT1..DXT5
    uint8_t mipLevels;
    uint8_t alphaTest;
    uint8_t colourBits;  // 16 or 32
    uint8_t blendSource;
    uint8_t palette;
    uint8_t spare;
};

struct TextureTile {
    K_IDirect3DTexture9* texture;
    K_IDirect3DTexture9* twin;     // system-memory copy for uploads, or null
    K_IDirect3DSurface9* surface;  // level 0 of texture
    K_IDirect3DTexture9* blendTexture;
    int32_t x, y;                   // place of the tile in the image
    int32_t usedWidth, usedHeight;  // part covered by the image
    int32_t textureWidth, textureHeight;
};

struct GraphicSource {
    int32_t refCount;
    int32_t formatSlot;  // FormatSlot, or the MEMIMG layout for software images
    GraphicFormatDesc desc;
    uint32_t transparentColour;  // R << 16 | G << 8 | B
    int32_t width, height;
    int32_t mipCount;
    int32_t tileCount;
    TextureTile* tiles;
    MEMIMG image;       // software path
    MEMIMG blendImage;  // software blend source
};

struct TileVertex {
    float x, y;  // relative to the graphic's top-left
    float u, v;
};

// One per tile that a graphic overlaps.
struct TileDrawInfo {
    int32_t destX, destY;  // covered part relative to the graphic
    int32_t srcX, srcY;    // inside the tile
    int32_t width, height;
    TileVertex vertex[4];  // top-left, top-right, bottom-left, bottom-right
    uint8_t upperSide[4];  // vertex on or above the graphic's anti-diagonal
    TextureTile* tile;
};

struct GraphicFileRecord {
    int32_t refCount;
    char path[4];  // zero-terminated, allocated to its length
};

// The TileDrawInfo array follows the record in the same block
// (GraphicTileInfos); a software graphic uses softView instead.
struct GraphicRecord {
    uint32_t check;
    Handle handle;
    int* deletedFlag;
    GraphicSource* source;
    int32_t movie;
    GraphicFileRecord* file;
    int32_t fileX, fileY, loaderFlags;
    int32_t x, y, width, height;  // inside the source
    void* owned[2];
    MEMIMG softView;
    int32_t tileCount;
};
inline TileDrawInfo* GraphicTileInfos(GraphicRecord* g) { return reinterpret_cast<TileDrawInfo*>(g + 1); }

constexpr int GRAPHIC_MAX = 32768;
extern HandleTable g_GraphicTable;
// The record of a live graphic handle, null otherwise.
inline GraphicRecord* GetGraphicRecord(Handle h) {
    return static_cast<GraphicRecord*>(HandleTableGet(&g_GraphicTable, h));
}
// Deletes every graphic handle (shut-down). 0.
int DeleteAllGraphics();

// ================================================================ calls into other modules
// Modules that are started after graphics (fonts, models) or parts that may
// be absent (the shader pack) register here; a null entry is skipped.
struct GraphicsHooks {
    int (*startFontSystem)();
    int (*endFontSystem)();
    int (*deleteAllModels)();         // their buffers live on the device
    int (*setupShaders)();            // shader pack: after the device came up
    int (*releaseShaders)();          // shader pack: device shaders and declarations
    int (*closeShaderPack)();         // shader pack: archive and memory
    int (*deleteAllBufferHandles)();  // vertex buffer, index buffer and shader handles
    int (*deleteAllMasks)();          // mask handles and buffers
    void (*drawScreenLog)();          // on-screen log before presenting
};
extern GraphicsHooks g_GraphicsHooks;

// ================================================================ device (setup and capabilities)
struct GraphicsDevice {
    // screen settings
    int32_t width, height;  // 0 unset
    int32_t colourBits;     // 16 or 32, 0 unset
    int32_t refreshRate;    // 0 adapter default
    // display settings
    int32_t direct3dDisabled;
    int32_t useChosenAdapter, adapter;
    int32_t softwareVertexProcessing;
    int32_t multithreaded;
    int32_t fpuPreserve;
    int32_t keepCompositionOff;
    uint32_t multiSampleType, multiSampleQuality;
    int32_t noVSync;
    int32_t stretchPresent;
    K_RECT stretchRect;
    int32_t requested320x240, forced320x240;
    uint8_t backgroundRed, backgroundGreen, backgroundBlue;
    // platform objects
    K_HMODULE runtime;
    K_IDirectDraw7* directDraw;
    K_IDirect3D9* d3d;
    K_IDirect3D9Ex* d3dEx;
    K_IDirect3DDevice9* device;
    K_IDirect3DDevice9Ex* deviceEx;
    K_IDirect3DSwapChain9* swapChain;
    K_IDirect3DSurface9* backBuffer;
    K_IDirect3DSurface9* screenTarget;  // sub back buffer, made on demand
    K_IDirect3DSurface9* depthBuffer;
    int32_t depthWidth, depthHeight;
    K_IDirect3DVolumeTexture9* rgbMaxVolume;
    K_D3DPRESENT_PARAMETERS presentParams;
    K_D3DDISPLAYMODEEX displayModeEx;
    // formats
    K_D3DFORMAT screenFormat;
    K_D3DFORMAT depthFormat;
    K_D3DFORMAT formats[FORMAT_SLOT_COUNT];
    // capabilities
    K_D3DCAPS9 caps;
    int32_t maxTextureWidth, maxTextureHeight, maxTextureSize;
    int32_t tempRegister;   // texture-stage temporary register
    int32_t nativeBlendOp;  // subtractive blending by the blend operation
    uint32_t vertexShaderVersion, pixelShaderVersion;
    int32_t shaderHardware;
    int32_t vertexShader20, pixelShader20;
    int32_t shadersInUse;  // set by the shader pack
    // timing
    int32_t vblankPeriod;  // microseconds, -1 unknown
    uint64_t lastVBlank;   // microseconds
    int32_t refreshPeriodMs;
    int32_t backBufferLockUsable;
    // state
    int32_t started;
    int32_t direct3dUsable;
    int32_t inScene;
    // software path: primary, back and work screens
    MEMIMG softPrimary, softBack, softWork;
    MEMIMG* softTarget;
};
extern GraphicsDevice g_GraphicsDevice;

// Picks the Direct3D 9 device (SetGraphicsDevice, KRLIB_DEVICE) and
// registers it; before the main window is made, since the OpenGL device
// needs an OpenGL window. StartGraphicsSystem chooses when this was not
// called since the last stop.
int ChooseGraphicsDevice();
// The device chosen for this start (see ChooseGraphicsDevice); before the
// choice, the one KRLIB_DEVICE names ("opengl", else the software device).
// Tests steer it through its testControls; benchmarks create it through the
// "d3d9.dll" its registerObjects installs.
const K_D3D9Device* ChosenGraphicsDevice();
int StartGraphicsSystem();
int StopGraphicsSystem();
int BuildDirect3DStack();
int AcquireDirectDraw();
int AcquireDirect3D();
int CreateRenderDevice();
int CreateDepthBuffer();
int CreateScreenRenderTarget();
int BuildRgbMaxVolume();
int ReleaseDirect3DStack();
int ApplyFullScreenDisplayMode();
int MeasureVBlankInterval();
void WaitNextVBlank();
int QueryScreenSize(int* width, int* height);
int QueryScreenInfo(int* width, int* height, int* depth);
int GetVSyncWait();
int SetForced320x240(int flag);
int SetUseDirect3D(int flag);
int GetUseDirect3D();
// SetScreenSettings is public (krlib/KrLib.h).
void RgbToMaxBrightness(int r, int g, int b, int* outR, int* outG, int* outB);
int CreateSoftwarePrimary();
// The device, or null when Direct3D is not usable.
inline K_IDirect3DDevice9* GraphicsDeviceObject() {
    return g_GraphicsDevice.direct3dUsable ? g_GraphicsDevice.device : nullptr;
}
// Begins the scene when it has not begun. 0, -1 without a device.
int BeginSceneIfNeeded();
int EndSceneIfBegun();

// ================================================================ render state and batching
enum DrawVertexType : int {
    VERTEX_2D = 0,       // XYZRHW | DIFFUSE
    VERTEX_2D_TEX = 1,   // XYZRHW | DIFFUSE | TEX1
    VERTEX_2D_TEX2 = 2,  // XYZRHW | DIFFUSE | SPECULAR | TEX2
    VERTEX_3D = 3,       // XYZ | DIFFUSE
    VERTEX_3D_TEX = 4,   // XYZ | DIFFUSE | TEX1
    VERTEX_TYPE_COUNT = 5,
};
struct Vertex2D {
    float x, y, z, rhw;
    uint32_t colour;
};
struct Vertex2DTex {
    float x, y, z, rhw;
    uint32_t colour;
    float u, v;
};
struct Vertex2DTex2 {
    float x, y, z, rhw;
    uint32_t colour, specular;
    float u0, v0, u1, v1;
};
struct Vertex3D {
    float x, y, z;
    uint32_t colour;
};
struct Vertex3DTex {
    float x, y, z;
    uint32_t colour;
    float u, v;
};
extern const uint32_t kVertexFvf[VERTEX_TYPE_COUNT];
extern const int kVertexStride[VERTEX_TYPE_COUNT];
extern const int kVertexCapacity[VERTEX_TYPE_COUNT];

struct DrawBatch {
    int32_t vertexType;
    int32_t is3D;
    uint32_t primitiveType;
    int32_t count;
    uint8_t* write;
    uint8_t* buffers[VERTEX_TYPE_COUNT];  // the 3D types share one block
    int32_t drawCalls;                    // DrawPrimitiveUP calls made by flushes (statistics)
};
extern DrawBatch g_DrawBatch;

// PrepareDrawState flag bits.
constexpr int DRAWFLAG_USE_ALPHA = 0x1;
constexpr int DRAWFLAG_KEEP_ALPHATEST = 0x2;  // bilinear filtering keeps the alpha test
constexpr int DRAWFLAG_GOURAUD = 0x8;
constexpr int DRAWFLAG_COLOUR = 0x20;      // vertex colour is not white
constexpr int DRAWFLAG_ALPHAPARAM = 0x40;  // vertex alpha is used
constexpr int DRAWFLAG_FOG = 0x80;
constexpr int DRAWFLAG_NO_BLEND = 0x100;  // leave the blend state alone
constexpr int DRAWFLAG_LIGHTING = 0x200;
constexpr int DRAWFLAG_SPECULAR = 0x400;
constexpr int DRAWFLAG_3D_Z = 0x800;
constexpr int DRAWFLAG_USER_SHADER = 0x2000;

struct ZSettings {
    int32_t enable, write, func, bias;
};

struct MaterialParam {
    K_D3DCOLORVALUE diffuse, ambient, specular, emissive;
    float power;
};

// The settings the application sees and the state derived from them.
struct DrawSettings {
    int32_t blendMode, blendParam;
    int32_t red, green, blue;
    int32_t filterMode, maxAnisotropy;
    int32_t addressU, addressV, addressW;
    int32_t fillMode;
    float drawZ;
    ZSettings z2D, z3D;
    int32_t fogEnable;
    int32_t specularOff;  // forced off by setting
    int32_t cullMode;
    int32_t target;  // SCREEN_BACK, SCREEN_FRONT or a drawable graphic
    int32_t targetWidth, targetHeight;
    MaterialParam material;
    // drawing area
    Rect clipRequest;
    Rect clip;
    float clipF[4];
    int32_t suspended;  // empty drawing area
    // derived blend state
    uint32_t vertexColour;
    int32_t alphaTest, alphaBlend, colourIndex, alphaParam;
    int32_t blendDirty, textureDirty;
    K_IDirect3DTexture9* boundTexture;
    K_IDirect3DTexture9* blendTexture;
    int32_t blendTextureParam, blendBorderRange;
    int32_t samplersInUse;
    int32_t frontTimerArmed;
};
extern DrawSettings g_DrawSettings;

// The per-stage template: count, then per stage texture coordinate index,
// result-to-temporary flag and six 16-bit values (alpha arg1, arg2, op,
// colour arg1, arg2, op); -1 leaves a state untouched.
struct StageEntry {
    int32_t texCoordIndex;
    int32_t resultTemp;
    int16_t alphaArg1, alphaArg2, alphaOp;
    int16_t colourArg1, colourArg2, colourOp;
};
struct StageTemplate {
    int32_t count;
    StageEntry stage[4];
};
constexpr int STAGE_TEMPLATE_COUNT = 72;
// ((kind * 4 + colour index) * 2 + alpha-parameter flag) * 3 + alpha mode.
const StageTemplate* GetStageTemplate(int index);

int FlushDrawBatch();
// Room for n vertices of a vertex type and primitive type at the batch's
// end (the batch is flushed first when it holds other primitives or would
// be full); the caller writes x, y, colour and texture coordinates.
uint8_t* BatchReserve(int type, uint32_t prim, int n);
// The surface the current target draws into (a drawable graphic's, the
// screen render target or the back buffer).
K_IDirect3DSurface9* TargetSurface();
// Frees the batch buffers (graphics shut-down).
void FreeDrawBatch();
void PrepareDrawState(const GraphicFormatDesc* desc, K_IDirect3DTexture9* texture, int flags);
int ApplyBlendState(int force, const StageTemplate* stages, int param);
// SetBlendMode, SetBrightness, SetTextureFilter, MakeScreenColour,
// SelectTargetScreen, SetBackgroundColour, SetVSyncWait, DeriveGraphic and
// DeleteGraphic are public calls (krlib/KrLib.h).
int SetMaxAnisotropy(int value);
int SetZEnable(int enable);
int SetZWrite(int enable);
int SetZFunc(int func);
int SetDepthBias(int bias);
int BindTexture(K_IDirect3DTexture9* texture);
int BindBlendTexture(K_IDirect3DTexture9* texture, int param, int borderRange);
uint32_t MakeVertexColour();
void SplitScreenColour(uint32_t colour, int* red, int* green, int* blue);
int IsGraphicHandle(Handle h);
int SetClipArea(int x1, int y1, int x2, int y2);
int ClearTargetScreen(const K_RECT* rect);
int PresentScreen(const K_RECT* rect);
// Ends the 32 ms presentation of the front screen (shut-down).
void StopFrontScreenTimer();
int BlitGraphic(int x, int y, Handle graphic, int transparent);
int BlitGraphicStretched(int x1, int y1, int x2, int y2, Handle graphic, int transparent);
int BlitGraphicQuad(float x1, float y1, float x2, float y2, float x3, float y3, float x4, float y4, Handle graphic,
                    int transparent);
int BeginEmulatedSubtract(const Rect* rect);
int EndEmulatedSubtract(const Rect* rect);
int SetInitialRenderState();
int ResendRenderState();
int ResetDrawingState();

// The state cache: each setter sends only a changed value (or every value
// while the force flag is set) and flushes the batch before it does.
int CacheRenderState(uint32_t state, uint32_t value);
int CacheTextureStageState(uint32_t stage, uint32_t type, uint32_t value);
int CacheSamplerState(uint32_t sampler, uint32_t type, uint32_t value);
int CacheTexture(uint32_t stage, K_IDirect3DBaseTexture9* texture);
int CacheFVF(uint32_t fvf);
int CacheVertexShader(K_IDirect3DVertexShader9* shader);
int CachePixelShader(K_IDirect3DPixelShader9* shader);
// Forgets the cached shader bindings and textures (device set-up, model drawing).
void ForgetCachedBindings();
// The cached value of a render state, -1 when never sent.
int64_t CachedRenderState(uint32_t state);
// Clears the whole cache (a new device).
void ResetStateCache();
extern int g_StateCacheForce;

// ================================================================ camera, projection and lights
struct CameraState {
    Mat4 world, view, projection;
    Mat4 cameraViewport;
    Mat4 areaViewport, areaViewportInverse;
    Mat4 viewProjViewport;       // view x projection x camera viewport
    Mat4 worldViewProjViewport;  // world x that
    Vec3 axisX, axisY, axisZ;
    int32_t combinedValid;
    int32_t projectionMode;  // 0 perspective, 1 orthographic, 2 caller's matrix
    float zNear, zFar, fov, orthoSize, aspectScale;
    float centreX, centreY, viewportScale;
    int32_t targetWidth, targetHeight;
};
extern CameraState g_Camera;

struct LightRecord {
    uint32_t check;
    Handle handle;
    K_D3DLIGHT9 light;
    int32_t deviceSlot;  // -1 none
    int32_t enabled;
    int32_t changed;
};
constexpr int LIGHT_MAX = 4096;

struct LightSystem {
    HandleTable table;
    int32_t lightingOff;
    int32_t changed;
    int32_t rebuilt;      // device rebuilt: send every light
    int32_t deviceCount;  // device slots enabled by the last refresh
    Handle defaultLight;
    K_D3DCOLORVALUE ambient;
};
extern LightSystem g_Lights;

int LoadWorldMatrix(const Mat4* m);
int LoadViewMatrix(const Mat4* m);
int LoadProjectionMatrix(const Mat4* m);
int LoadCameraViewport(const Mat4* m);
int SetCameraCentre(float x, float y);
int SetCameraDepthRange(float zNear, float zFar);
int SetCameraFov(float fov);
int SetCustomProjection(const Mat4* m);
void RebuildProjection();
void InstallDefaultCamera();
void UpdateCombinedMatrices();
Vec3 WorldToScreen(Vec3 v);
// Area viewport for the drawing area (set by SetClipArea).
void SetAreaViewport(const Mat4* m);

Handle NewLightHandle();
Handle CreateDirectionalLight(Vec3 direction);
int DeleteLight(Handle light);
int DeleteAllLights();
// The default light goes too (shut-down).
int DeleteEveryLight();
LightRecord* GetLightRecord(Handle light);
int SetLightType(Handle light, int type);
int SetLightPosition(Handle light, Vec3 position);
int SetLightDirection(Handle light, Vec3 direction);
int SetLightEnable(Handle light, int enable);
int EnableLighting(int flag);
int RefreshLights();
int SetGlobalAmbient(uint32_t argb);
int SendMaterial(const MaterialParam* material);
// Camera and lights back to their defaults (drawing-state reset).
void ResetCameraAndLights();

// ================================================================ graphic handles and textures
// (graphic.cpp, texture_transfer.cpp, graphic_load.cpp)

// Settings for new graphics (ResetGraphicCreateSettings gives the defaults).
struct GraphicCreateSettings {
    int32_t colourBits;              // 0: the screen's depth
    int32_t alphaTest;               // 1
    int32_t blankAlpha;              // alpha channel for blank graphics, 0
    int32_t drawable;                // render-target graphics, 0
    int32_t drawableAlpha;           // 0
    int32_t blendSource;             // 0
    int32_t defaultPool;             // 0
    int32_t useTransparent;          // 1
    uint32_t transparentColour;      // R << 16 | G << 8 | B, 0
    int32_t transparentFromTopLeft;  // 0
    int32_t transparentToAlpha;      // 0
    int32_t mipLevels;               // 0 one level, -1 full chain, n levels
    int32_t maxTextureLength;        // 0: the device's
    int32_t noDivision;              // 0
};
extern GraphicCreateSettings g_GraphicSettings;
void ResetGraphicCreateSettings();
// enable 1 stores count, anything else stores 0 (one level).
int SetGraphicMipLevels(int enable, int count);

// Loader flag bits kept in GraphicRecord::loaderFlags for the restore pass.
constexpr int GRAPHIC_LOAD_REVERSE = 0x1;
constexpr int GRAPHIC_LOAD_KEY_TO_ALPHA = 0x2;

// A fresh record in the graphic table; ends the program when the table is full.
Handle NewGraphicHandle();
// mipLevels -1 takes the setting. 0 / -1 (the handle is deleted on failure).
int SetupGraphic(int mipLevels, Handle graphic, int width, int height, int alpha, int palette, int compression);
// Piece lengths for one side of a graphic; returns the count (at most maxPieces).
int SplitTextureLength(int length, int forbidDivision, int* pieces, int maxPieces);
int CreateGraphicTextures(GraphicSource* source);
// Rebuilds the per-tile quads (the record may move: look it up again).
int BuildTileDrawInfo(Handle graphic);
Handle MakeEmptyGraphic(int width, int height);
// Copies the rectangle (srcX, srcY, width, height) of the image to (destX, destY)
// of the graphic (of its whole source when toSource is 1). alphaImage may be null.
int TransferImageToGraphic(Handle graphic, const RasterImage* image, const RasterImage* alphaImage, int srcX, int srcY,
                           int width, int height, int destX, int destY, int useTransparent, int toSource);
// path null with other -1: no file; path null with a graphic: share its record.
int SetGraphicSourceFile(Handle graphic, const char* path, Handle other);
// A graphic of the image's size filled from it (alphaImage may be null).
Handle CreateGraphicFromImage(const RasterImage* image, const RasterImage* alphaImage, int reverse);
// From a file (memory null) or a memory block; remembers the file for restores.
Handle LoadGraphic(const char* path, const void* memory, int memorySize, int reverse);
int ReloadGraphic(Handle graphic, const char* path, int reverse);
int ReloadGraphicFromImage(Handle graphic, const RasterImage* image, const RasterImage* alphaImage, int reverse);
// Model textures: full mip chain, no transparent-colour processing; the
// settings are restored afterwards.
Handle CreateModelTextureGraphic(const RasterImage* image, const RasterImage* alphaImage);
void RestoreGraphicsFromFiles();
// Drops every device texture (records kept); RecreateGraphicTextures makes them again.
int ReleaseDeviceResources();
int RecreateGraphicTextures();
// Called by ReleaseDeviceResources for the buffer and shader handles (null: none).
extern int (*g_ReleaseBufferDeviceObjects)();
const PixelFormat* DeviceFormatPixelFormat(K_D3DFORMAT format);

// ================================================================ MEMIMG loading, copying and software drawing
// (memimg.cpp, memimg_draw.cpp)
struct MemImgTables {
    uint8_t* lerp;            // [t][a][b], 64 x 64 x 64
    uint32_t* product;        // [a][b] = a * b / 255
    uint32_t* signedProduct;  // [a][d + 255] = a * d / 255, rows 512 apart
};
extern MemImgTables g_MemImgTables;  // static storage, built once
int MemImgBytesPerPixel(const MemImgBase* base);
const PixelFormat* MemImgFormat(int layout, int alpha, int palette);
// A pixel value of the image's layout for an R << 16 | G << 8 | B colour.
uint32_t MemImgColourValue(const MEMIMG* image, uint32_t rgb);
int MemImgCopy(MEMIMG* dest, const MEMIMG* src, const Rect* srcRect, int x, int y);
int MemImgLoadImage(const RasterImage* image, const RasterImage* alphaImage, MEMIMG* dest, int x, int y, int width,
                    int height, int targetX, int targetY, int useKey);
// Draws the image at (x, y) into the screen with the blend mode and
// parameter, the brightness and the clip rectangle (null: whole screen) as
// the device path draws a graphic. transparent: use the image's alpha (or,
// with keyed 1, its colour key) as the device's alpha flag does.
int MemImgDrawImage(MEMIMG* screen, const MEMIMG* image, int x, int y, int blendMode, int blendParam, int red,
                    int green, int blue, int transparent, int keyed, const Rect* clip);
// A quad as the device gets it: corners top-left, top-right, bottom-left,
// bottom-right in screen coordinates (pixel centres at whole numbers, so a
// pixel's edges sit at .5), texel coordinates in pixels.
struct MemImgQuad {
    float x[4], y[4];
    float u[4], v[4];
};
// Clips an axis-aligned quad (corners 0 and 3) to the drawing area, moving
// its corners and texel coordinates as the device path does; false when
// nothing is left. The software path uses it too, so both pick the same texels.
bool ClipAxisQuadToDrawArea(MemImgQuad* q);
// Draws the image over the quad as the device draws two textured triangles
// (corners 0, 1, 2 and 1, 3, 2): positions snapped to 1/256 pixel, the
// top-left fill rule, texel coordinates interpolated and point-sampled;
// texel (floor(u) - originX, floor(v) - originY) of the image, clamped to it.
// Blending, brightness and transparency as MemImgDrawImage.
int MemImgDrawQuad(MEMIMG* screen, const MEMIMG* image, const MemImgQuad* quad, int originX, int originY, int blendMode,
                   int blendParam, int red, int green, int blue, int transparent, int keyed, const Rect* clip);
// The target of software drawing: the selected drawable graphic, else the current software screen.
MEMIMG* SoftScreen();
// A software graphic at (x, y) into the current software screen with the drawing settings.
int SoftBlitGraphic(int x, int y, Handle graphic, int transparent);
// The same, stretched over (x1, y1)-(x2, y2), and over a free quad (corners
// clockwise from the top-left), with the device path's corner placement.
int SoftBlitGraphicStretched(int x1, int y1, int x2, int y2, Handle graphic, int transparent);
int SoftBlitGraphicQuad(float x1, float y1, float x2, float y2, float x3, float y3, float x4, float y4, Handle graphic,
                        int transparent);
// Where the image point (u, v) (0 to 1 across and down) lands on the free
// quad (corners clockwise from the top-left, x then y): placed by the
// upper-left triangle (top-left, top-right, bottom-left) or the lower-right
// one (bottom-right, bottom-left, top-right), less half a pixel.
void PlaceOnFreeQuad(const float corners[8], float u, float v, bool upper, float* x, float* y);

// ================================================================ screen mode change and device loss
// (screen_mode.cpp) The device is never reset in place: the whole stack is
// released and built again and every resource is recreated from its records.

// One display mode of the platform's list (16 bits per pixel or more).
struct DisplayModeEntry {
    int32_t width, height, bits, refreshRate;
};

struct ScreenModeState {
    DisplayModeEntry* modes;  // built on first use, freed by ReleaseDirect3DStack
    int32_t modeCount;
    int32_t noRebuild;          // the build half of a rebuild is skipped
    int32_t rebuildInPlace;     // a mode change uses ResetGraphicsSystem instead of stop and start
    void (*restoreCallback)();  // the application's; null: RestoreGraphicsFromFiles
    int32_t rebuilding;         // inside ResetGraphicsSystem: models keep their records
    int32_t restarting;         // inside ChangeScreenMode's stop and start: models keep their records, graphics go
};
extern ScreenModeState g_ScreenMode;

// Modules above graphics that keep device objects register here (null: skipped).
struct ScreenModeHooks {
    int (*rebuildAllFonts)();              // fonts: recreate every font in its slot
    int (*saveFontState)();                // fonts: before a stop and start of the graphics system
    int (*restoreFontState)();             // fonts: after it
    int (*releaseModelDeviceObjects)();    // models: drop device buffers, keep the records
    int (*restoreModels)();                // models: device buffers and texture contents again
    int (*recreateBufferDeviceObjects)();  // vertex buffer, index buffer and shader handles
};
extern ScreenModeHooks g_ScreenModeHooks;

int CountDisplayModes();
// All fields -1 when the index is out of range.
DisplayModeEntry GetDisplayModeEntry(int index);
int IsDisplayModeListed(int width, int height, int depth);
void FreeDisplayModeList();
// kind 1: mode change to the given settings; kind 0: restore after a device loss.
int ResetGraphicsSystem(int kind, int width, int height, int depth, int refreshRate);
int RestoreGraphicsDevice();
// -1 keeps a value. force 1 rebuilds even when nothing changed.
int ChangeScreenMode(int width, int height, int depth, int force, int refreshRate);
// Settings without public setters.
int SetGraphicsRestoreCallback(void (*callback)());
int SetScreenRebuildFlags(int noRebuild, int rebuildInPlace);
// Sets the window and graphics hooks of the rebuild and the shader pack
// (StartGraphicsSystem) and clears the window's (StopGraphicsSystem).
void InstallRebuildHooks();
void RemoveRebuildHooks();

// ================================================================ shader pack
// (shader_pack.cpp) The built-in block: an LZ block holding a KRA archive
// with one compressed file, "KrShaderPack.bin".
constexpr int SHADER_VERTEX_ENTRIES = 16384;
constexpr int SHADER_PIXEL_ENTRIES = 6912;
constexpr int SHADER_VARIANTS = 6;
constexpr int SHADER_VERTEX_SLOTS = SHADER_VERTEX_ENTRIES * SHADER_VARIANTS;  // 98304
constexpr int SHADER_PIXEL_SLOTS = SHADER_PIXEL_ENTRIES * SHADER_VARIANTS;    // 41472
constexpr int SHADER_PACK_HEADER_BYTES = (SHADER_VERTEX_ENTRIES + SHADER_PIXEL_ENTRIES) * SHADER_VARIANTS * 2;
// The shaders SetupShaders creates as its test.
constexpr int SHADER_TEST_VERTEX_SLOT = 0;
constexpr int SHADER_TEST_PIXEL_SLOT = 0;

struct ShaderPackState {
    int32_t loaded;
    uint8_t* archiveBlock;  // the unpacked archive image
    int32_t archiveSize;
    uint8_t* packBlock;  // the unpacked "KrShaderPack.bin"
    int32_t packSize;
    const uint8_t* vertexCode[SHADER_VERTEX_SLOTS];  // null: no such variant
    uint16_t vertexCodeSize[SHADER_VERTEX_SLOTS];
    const uint8_t* pixelCode[SHADER_PIXEL_SLOTS];
    uint16_t pixelCodeSize[SHADER_PIXEL_SLOTS];
    K_IDirect3DVertexShader9* vertexShaders[SHADER_VERTEX_SLOTS];  // created on first use
    K_IDirect3DPixelShader9* pixelShaders[SHADER_PIXEL_SLOTS];
    K_IDirect3DVertexDeclaration9* declarations[3][2];  // format, variant
    K_IDirect3DVertexDeclaration9* boundDeclaration;
    float vertexConst0[4];  // constant caches of c0
    float pixelConst0[4];
};
extern ShaderPackState g_ShaderPack;

// The built-in block (generated at build time).
extern const uint8_t g_KrShaderPackBlock[];
extern const int g_KrShaderPackBlockSize;

int SetupShaders();
// 1 loaded (also when it already was), 0 failed. block null: the built-in one.
int LoadShaderPack();
int LoadShaderPackFrom(const void* block, int blockSize);
// Fills the code tables from an unpacked pack; 0, or -1 when the sizes run
// past the pack (the tables are then cleared).
int WalkShaderPackHeader(const uint8_t* pack, int packSize, const uint8_t** vertexCode, uint16_t* vertexSizes,
                         const uint8_t** pixelCode, uint16_t* pixelSizes);
// 1 bound, 0 not available (the caller draws with the fixed-function states).
int BindVertexShaderSlot(int slot);
int BindPixelShaderSlot(int slot);
// The declaration a vertex shader slot is drawn with: format (slot / 8192) % 3,
// variant (slot / 2048) & 1.
K_IDirect3DVertexDeclaration9* ShaderSlotDeclaration(int slot);
// Every device shader and declaration (the device goes away or shaders are set up again).
int ReleaseDeviceShaders();
// Frees the unpacked blocks and forgets the code (StopGraphicsSystem).
int CloseShaderPack();

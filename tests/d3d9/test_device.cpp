// The software device's objects: queries, resources, copies and format
// conversion, presentation, lost devices, reference counts, registration.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>

#include "platform/kernel/kernel.h"
#include "tests/d3d9/d3d9_fixture.h"
#include "tests/support/test_support.h"

using namespace d3dtest;

namespace {

// Checks the software Direct3D 9 device through its public interface, with Soft() reaching past it
// to change modes, formats, caps and failures. Cases built on this fixture begin with a 16 x 16
// windowed X8R8G8B8 device and a bound depth surface, and the fixture's tear-down expects the
// device and the Direct3D object to reach a count of zero. The Soft() settings are shared state
// that outlives a single object, so the tests without the fixture call reset() themselves.
// Presented frames reach the assertions through the two hook globals, which the hook overwrites at
// each present.
class Device : public DeviceTest {};

// Makes one Direct3D object and changes the test controls underneath it, so the queries must
// follow the controls at the time of the call and not a copy taken at creation. The reset at the
// top drops settings a previous test may have left, since no fixture does it here.
TEST(Direct3D, ReportsFormatsCapsAndModes) {
    Soft().reset();
    // A version number other than the SDK's own yields no object at all rather than one that fails
    // later.
    EXPECT_EQ(nullptr, K_Direct3DCreate9(31));
    K_IDirect3D9Ex* ex = nullptr;
    ASSERT_EQ(K_D3D_OK, K_Direct3DCreate9Ex(K_D3D_SDK_VERSION, &ex));
    // The plain pointer is the same object and takes no reference of its own, so the single
    // Release at the end must return 0.
    K_IDirect3D9* d3d = ex;

    K_D3DDISPLAYMODE mode;
    ASSERT_EQ(K_D3D_OK, d3d->GetAdapterDisplayMode(0, &mode));
    EXPECT_EQ(1920u, mode.Width);
    EXPECT_EQ(K_D3DFMT_X8R8G8B8, mode.Format);
    // The object already exists when the desktop changes; the next query has to show 1280 x 720
    // without the object being made again.
    Soft().setDesktopMode(1280, 720, K_D3DFMT_R5G6B5, 75);
    d3d->GetAdapterDisplayMode(0, &mode);
    EXPECT_EQ(720u, mode.Height);
    EXPECT_EQ(75u, mode.RefreshRate);
    EXPECT_EQ(K_D3DFMT_R5G6B5, mode.Format);
    EXPECT_GT(d3d->GetAdapterModeCount(0, K_D3DFMT_R5G6B5), 0u);
    // The given list replaces the built-in one. With a lone X8R8G8B8 mode the R5G6B5 count falls
    // to 0, even though the desktop is still set to R5G6B5: the count goes by the list, not by the
    // desktop mode.
    K_D3DDISPLAYMODE only[1] = {{800, 600, 60, K_D3DFMT_X8R8G8B8}};
    Soft().setModes(only, 1);
    EXPECT_EQ(0u, d3d->GetAdapterModeCount(0, K_D3DFMT_R5G6B5));
    EXPECT_EQ(1u, d3d->GetAdapterModeCount(0, K_D3DFMT_X8R8G8B8));
    ASSERT_EQ(K_D3D_OK, d3d->EnumAdapterModes(0, K_D3DFMT_X8R8G8B8, 0, &mode));
    EXPECT_EQ(800u, mode.Width);

    // The rows show that support depends on format, usage and type together: DXT1 passes as a
    // plain texture but not as a render target, and a depth format is refused as a plain texture
    // while D24X8 passes as a depth surface. The last row is a number outside the named formats.
    const K_D3DFORMAT screen = K_D3DFMT_X8R8G8B8;
    struct Case {
        uint32_t usage, type;
        K_D3DFORMAT format;
        K_HRESULT expect;
    } cases[] = {
        {0, K_D3DRTYPE_TEXTURE, K_D3DFMT_R5G6B5, K_D3D_OK},
        {0, K_D3DRTYPE_TEXTURE, K_D3DFMT_A4R4G4B4, K_D3D_OK},
        {0, K_D3DRTYPE_TEXTURE, K_D3DFMT_DXT1, K_D3D_OK},
        {0, K_D3DRTYPE_TEXTURE, K_D3DFMT_DXT5, K_D3D_OK},
        {0, K_D3DRTYPE_TEXTURE, K_D3DFMT_D16, K_D3DERR_NOTAVAILABLE},
        {K_D3DUSAGE_RENDERTARGET, K_D3DRTYPE_TEXTURE, K_D3DFMT_A8R8G8B8, K_D3D_OK},
        {K_D3DUSAGE_RENDERTARGET, K_D3DRTYPE_TEXTURE, K_D3DFMT_DXT1, K_D3DERR_NOTAVAILABLE},
        {K_D3DUSAGE_DEPTHSTENCIL, K_D3DRTYPE_SURFACE, K_D3DFMT_D24X8, K_D3D_OK},
        {0, K_D3DRTYPE_TEXTURE, 12345, K_D3DERR_NOTAVAILABLE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expect, d3d->CheckDeviceFormat(0, K_D3DDEVTYPE_HAL, screen, c.usage, c.type, c.format)) << c.format;
    // The switch works in both directions: R5G6B5 passed in the table above, is refused while
    // switched off and passes again afterwards.
    Soft().setFormatSupported(K_D3DFMT_R5G6B5, false);
    EXPECT_EQ(K_D3DERR_NOTAVAILABLE,
              d3d->CheckDeviceFormat(0, K_D3DDEVTYPE_HAL, screen, 0, K_D3DRTYPE_TEXTURE, K_D3DFMT_R5G6B5));
    Soft().setFormatSupported(K_D3DFMT_R5G6B5, true);
    EXPECT_EQ(K_D3D_OK, d3d->CheckDeviceFormat(0, K_D3DDEVTYPE_HAL, screen, 0, K_D3DRTYPE_TEXTURE, K_D3DFMT_R5G6B5));

    EXPECT_EQ(K_D3D_OK, d3d->CheckDepthStencilMatch(0, K_D3DDEVTYPE_HAL, screen, screen, K_D3DFMT_D16));
    EXPECT_EQ(K_D3DERR_NOTAVAILABLE, d3d->CheckDepthStencilMatch(0, K_D3DDEVTYPE_HAL, screen, screen, K_D3DFMT_DXT1));
    // Starts at 99 so that reading 1 proves the call wrote the value. Type 0, no multisampling,
    // has one quality level; four samples are refused.
    uint32_t quality = 99;
    EXPECT_EQ(K_D3D_OK, d3d->CheckDeviceMultiSampleType(0, K_D3DDEVTYPE_HAL, screen, 1, 0, &quality));
    EXPECT_EQ(1u, quality);
    EXPECT_EQ(K_D3DERR_NOTAVAILABLE, d3d->CheckDeviceMultiSampleType(0, K_D3DDEVTYPE_HAL, screen, 1, 4, &quality));

    K_D3DCAPS9 caps;
    ASSERT_EQ(K_D3D_OK, d3d->GetDeviceCaps(0, K_D3DDEVTYPE_HAL, &caps));
    // Both shader versions are 0, which tells a caller to use the fixed-function pipeline; the
    // creation of shaders is refused to match in the next test.
    EXPECT_EQ(0u, caps.VertexShaderVersion);
    EXPECT_EQ(0u, caps.PixelShaderVersion);
    EXPECT_TRUE(caps.PrimitiveMiscCaps & K_D3DPMISCCAPS_TSSARGTEMP);
    EXPECT_TRUE(caps.PrimitiveMiscCaps & K_D3DPMISCCAPS_BLENDOP);
    EXPECT_FALSE(caps.TextureCaps & K_D3DPTEXTURECAPS_SQUAREONLY);
    EXPECT_EQ(4096u, caps.MaxTextureWidth);
    EXPECT_GE(caps.MaxSimultaneousTextures, 2u);
    // These settings are read back into the same caps structure, where the old width was 4096, so
    // a query that left the structure untouched would fail the checks for 0.
    Soft().setMaxTextureSize(0, 0);
    Soft().setMiscCaps(false, false);
    Soft().setSquareOnlyTextures(true);
    d3d->GetDeviceCaps(0, K_D3DDEVTYPE_HAL, &caps);
    EXPECT_EQ(0u, caps.MaxTextureWidth);
    EXPECT_EQ(0u, caps.MaxTextureHeight);
    EXPECT_FALSE(caps.PrimitiveMiscCaps & (K_D3DPMISCCAPS_TSSARGTEMP | K_D3DPMISCCAPS_BLENDOP));
    EXPECT_TRUE(caps.TextureCaps & K_D3DPTEXTURECAPS_SQUAREONLY);

    K_D3DADAPTER_IDENTIFIER9 id;
    ASSERT_EQ(K_D3D_OK, d3d->GetAdapterIdentifier(0, 0, &id));
    EXPECT_STRNE("", id.Driver);
    EXPECT_STRNE("", id.Description);
    EXPECT_EQ(K_D3DERR_INVALIDCALL, d3d->GetAdapterIdentifier(1, 0, &id));
    Soft().reset();
    EXPECT_EQ(0u, d3d->Release());
}

// Walks one parameter block through windowed creation, refused and accepted full-screen modes, and
// forced failure. The block is reused and edited between the calls, so the order of the steps
// matters.
TEST(Direct3D, CreateDeviceHonoursParametersAndFailureControl) {
    K_IDirect3D9Ex* d3d = nullptr;
    ASSERT_EQ(K_D3D_OK, K_Direct3DCreate9Ex(K_D3D_SDK_VERSION, &d3d));
    K_D3DPRESENT_PARAMETERS pp{};
    pp.BackBufferWidth = 64;
    pp.BackBufferHeight = 32;
    pp.BackBufferFormat = K_D3DFMT_UNKNOWN;  // windowed: the desktop's
    pp.SwapEffect = K_D3DSWAPEFFECT_DISCARD;
    pp.Windowed = 1;
    K_IDirect3DDevice9Ex* dev = nullptr;
    // Windowed Ex creation takes no full-screen mode.
    K_D3DDISPLAYMODEEX fs{sizeof(K_D3DDISPLAYMODEEX), 64, 32, 60, K_D3DFMT_X8R8G8B8, 1};
    EXPECT_EQ(K_D3DERR_INVALIDCALL,
              d3d->CreateDeviceEx(0, K_D3DDEVTYPE_HAL, nullptr, K_D3DCREATE_SOFTWARE_VERTEXPROCESSING, &pp, &fs, &dev));
    ASSERT_EQ(K_D3D_OK, d3d->CreateDeviceEx(0, K_D3DDEVTYPE_HAL, nullptr, K_D3DCREATE_SOFTWARE_VERTEXPROCESSING, &pp,
                                            nullptr, &dev));
    // The parameter block is also an output: the unknown format was replaced by the format really
    // chosen, here the desktop's. Later steps therefore set the format again.
    EXPECT_EQ(K_D3DFMT_X8R8G8B8, pp.BackBufferFormat);
    EXPECT_EQ(K_D3D_OK, dev->SetMaximumFrameLatency(1));
    uint32_t latency = 0;
    dev->GetMaximumFrameLatency(&latency);
    EXPECT_EQ(1u, latency);
    K_IDirect3DSurface9* bb = nullptr;
    ASSERT_EQ(K_D3D_OK, dev->GetBackBuffer(0, 0, K_D3DBACKBUFFER_TYPE_MONO, &bb));
    K_D3DSURFACE_DESC desc;
    bb->GetDesc(&desc);
    EXPECT_EQ(64u, desc.Width);
    EXPECT_EQ(32u, desc.Height);
    // Not created lockable: the back buffer refuses locks.
    K_D3DLOCKED_RECT lr;
    EXPECT_EQ(K_D3DERR_INVALIDCALL, bb->LockRect(&lr, nullptr, K_D3DLOCK_READONLY));
    bb->Release();
    // Starts as a non-null dummy so that the null check shows the refused call cleared the
    // pointer; a null start would prove nothing. The pixel shader pointer below does the same.
    K_IDirect3DVertexShader9* vs = reinterpret_cast<K_IDirect3DVertexShader9*>(1);
    const uint32_t code[2] = {0xFFFE0200, 0x0000FFFF};
    EXPECT_EQ(K_D3DERR_INVALIDCALL, dev->CreateVertexShader(code, &vs));
    EXPECT_EQ(nullptr, vs);
    K_IDirect3DPixelShader9* ps = reinterpret_cast<K_IDirect3DPixelShader9*>(1);
    EXPECT_EQ(K_D3DERR_INVALIDCALL, dev->CreatePixelShader(code, &ps));
    EXPECT_EQ(nullptr, ps);
    const float constants[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Constants count in registers of four floats, so two registers from 94 fill 94 and 95.
    // Element 6 read back is the third float of register 95, which was set to 7.
    EXPECT_EQ(K_D3D_OK, dev->SetVertexShaderConstantF(94, constants, 2));
    float back[8] = {};
    dev->GetVertexShaderConstantF(94, back, 2);
    EXPECT_EQ(7.0f, back[6]);
    // Two registers from 255 would reach register 256, past the end, so the whole call is refused.
    EXPECT_EQ(K_D3DERR_INVALIDCALL, dev->SetVertexShaderConstantF(255, constants, 2));
    EXPECT_EQ(K_D3D_OK, dev->SetPixelShaderConstantF(5, constants, 1));
    EXPECT_EQ(0u, dev->Release());

    // Full screen needs a listed mode.
    pp.Windowed = 0;
    // No mode of 123 x 45 is listed, so the full-screen request is refused, although a window may
    // have an unlisted size, as the 64 x 32 one above did.
    pp.BackBufferWidth = 123;
    pp.BackBufferHeight = 45;
    pp.BackBufferFormat = K_D3DFMT_X8R8G8B8;
    K_IDirect3DDevice9* plain = nullptr;
    EXPECT_EQ(K_D3DERR_INVALIDCALL,
              d3d->CreateDevice(0, K_D3DDEVTYPE_HAL, nullptr, K_D3DCREATE_SOFTWARE_VERTEXPROCESSING, &pp, &plain));
    // 640 x 480 in R5G6B5 is found in the default mode list. This relies on no earlier test having
    // left a setModes() list behind.
    pp.BackBufferWidth = 640;
    pp.BackBufferHeight = 480;
    pp.BackBufferFormat = K_D3DFMT_R5G6B5;
    ASSERT_EQ(K_D3D_OK,
              d3d->CreateDevice(0, K_D3DDEVTYPE_HAL, nullptr, K_D3DCREATE_MIXED_VERTEXPROCESSING, &pp, &plain));
    EXPECT_EQ(0u, plain->Release());

    // The parameters are the ones that just succeeded, so the refusal can come from the control
    // alone. The pointer still holds the released device's address, so the null check also shows
    // that a failed creation clears it.
    Soft().setCreateDeviceFails(true);
    EXPECT_EQ(K_D3DERR_NOTAVAILABLE,
              d3d->CreateDevice(0, K_D3DDEVTYPE_HAL, nullptr, K_D3DCREATE_SOFTWARE_VERTEXPROCESSING, &pp, &plain));
    EXPECT_EQ(nullptr, plain);
    Soft().reset();
    EXPECT_EQ(0u, d3d->Release());
}

// Goes through the refusals of the creating and locking calls, then those of drawing and of scene
// calls. Where a call has several reasons to fail, the other arguments are kept valid so that one
// rule is tested at a time.
TEST_F(Device, ResourceCreationErrors) {
    K_IDirect3DTexture9* t = nullptr;
    struct Case {
        uint32_t w, h, levels, usage;
        K_D3DFORMAT format;
        uint32_t pool;
    } bad[] = {
        {0, 8, 1, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_MANAGED},
        {8, 8, 5, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_MANAGED},                        // more levels than the chain
        {8, 8, 1, K_D3DUSAGE_RENDERTARGET, K_D3DFMT_A8R8G8B8, K_D3DPOOL_MANAGED},  // render target outside default
        {8, 8, 1, K_D3DUSAGE_RENDERTARGET, K_D3DFMT_DXT1, K_D3DPOOL_DEFAULT},
        {8, 8, 1, 0, K_D3DFMT_D16, K_D3DPOOL_MANAGED},
        {8192, 8, 1, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_MANAGED},  // beyond the maximum size
    };
    // Each row breaks one rule. For instance, an 8 x 8 chain is 8, 4, 2, 1, so it has four levels
    // and a request for five is refused; a width of 8192 exceeds the 4096 reported in the caps.
    for (const Case& c : bad) {
        EXPECT_EQ(K_D3DERR_INVALIDCALL,
                  device_->CreateTexture(c.w, c.h, c.levels, c.usage, c.format, c.pool, &t, nullptr))
            << c.w << "x" << c.h << " fmt " << c.format;
        EXPECT_EQ(nullptr, t);
    }
    // The control that changes the answer of CheckDeviceFormat must change creation too, or a
    // caller who asked first would be misled.
    Soft().setFormatSupported(K_D3DFMT_A4R4G4B4, false);
    EXPECT_EQ(K_D3DERR_INVALIDCALL,
              device_->CreateTexture(8, 8, 1, 0, K_D3DFMT_A4R4G4B4, K_D3DPOOL_MANAGED, &t, nullptr));
    // A 16 x 8 texture is otherwise acceptable, so the refusal shows the square-only rule is
    // enforced at creation and not just reported in the caps.
    Soft().setSquareOnlyTextures(true);
    EXPECT_EQ(K_D3DERR_INVALIDCALL,
              device_->CreateTexture(16, 8, 1, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_MANAGED, &t, nullptr));
    Soft().reset();

    // Default-pool textures lock only when dynamic; render targets never.
    ASSERT_EQ(K_D3D_OK, device_->CreateTexture(8, 8, 1, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_DEFAULT, &t, nullptr));
    K_D3DLOCKED_RECT lr;
    EXPECT_EQ(K_D3DERR_INVALIDCALL, t->LockRect(0, &lr, nullptr, 0));
    t->Release();
    ASSERT_EQ(K_D3D_OK,
              device_->CreateTexture(8, 8, 1, K_D3DUSAGE_DYNAMIC, K_D3DFMT_A8R8G8B8, K_D3DPOOL_DEFAULT, &t, nullptr));
    ASSERT_EQ(K_D3D_OK, t->LockRect(0, &lr, nullptr, 0));
    EXPECT_EQ(K_D3DERR_INVALIDCALL, t->LockRect(0, &lr, nullptr, 0));  // already locked
    EXPECT_EQ(K_D3D_OK, t->UnlockRect(0));
    // Locks do not nest and must pair up: after the refused second lock a single unlock closes the
    // level, and one more has nothing to close.
    EXPECT_EQ(K_D3DERR_INVALIDCALL, t->UnlockRect(0));
    // The right edge is exclusive, so 8 would still fit the 8-wide level and 9 does not. The level
    // is unlocked at this point, so the rectangle is the sole reason for the refusal.
    K_RECT outside = {4, 4, 9, 8};
    EXPECT_EQ(K_D3DERR_INVALIDCALL, t->LockRect(0, &lr, &outside, 0));
    t->Release();

    K_IDirect3DIndexBuffer9* ib = nullptr;
    // An index buffer takes an index format; a colour format is refused even though the size and
    // pool are fine.
    EXPECT_EQ(K_D3DERR_INVALIDCALL,
              device_->CreateIndexBuffer(16, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_MANAGED, &ib, nullptr));
    K_IDirect3DVertexBuffer9* vb = nullptr;
    EXPECT_EQ(K_D3DERR_INVALIDCALL, device_->CreateVertexBuffer(0, 0, 0, K_D3DPOOL_MANAGED, &vb, nullptr));
    ASSERT_EQ(K_D3D_OK, device_->CreateVertexBuffer(64, 0x208, 0, K_D3DPOOL_DEFAULT, &vb, nullptr));
    void* p;
    // The range runs from byte 60 to 68 in a buffer of 64, so a start inside the buffer is not
    // enough.
    EXPECT_EQ(K_D3DERR_INVALIDCALL, vb->Lock(60, 8, &p, 0));
    vb->Release();
    // Drawing without a vertex format is refused.
    device_->SetFVF(0);
    // The draw happens outside BeginScene and EndScene, as other draws here do with success, so
    // the refusal is due to the missing vertex format.
    TLVertex v[3] = {};
    EXPECT_EQ(K_D3DERR_INVALIDCALL, device_->DrawPrimitiveUP(K_D3DPT_TRIANGLELIST, 1, v, sizeof(TLVertex)));
    // Ending a scene that was never begun fails, and so does beginning a second one inside the
    // first. The refused second begin leaves the first scene open, which is why the one EndScene
    // after it succeeds.
    EXPECT_EQ(K_D3DERR_INVALIDCALL, device_->EndScene());
    EXPECT_EQ(K_D3D_OK, device_->BeginScene());
    EXPECT_EQ(K_D3DERR_INVALIDCALL, device_->BeginScene());
    EXPECT_EQ(K_D3D_OK, device_->EndScene());
}

// Memory that cannot be had fails the creating call: a texture, a vertex
// buffer and an index buffer larger than what the address space has left
// come back as out of memory (the process is not ended). So does a present
// whose window rectangle needs a front buffer that large, and the next
// present of the usual size works.
TEST_F(Device, CreationWithoutMemoryFailsInsteadOfEndingTheProcess) {
    // The requests are sized against the 32 MiB given here: the texture needs 4096 x 4096 x 4
    // bytes, 64 MiB, and each buffer 48 MiB. The callback reports one bool instead of asserting.
    krtest::ExpectWithLittleMemory(32 << 20, [&] {
        K_IDirect3DTexture9* t = nullptr;
        K_IDirect3DVertexBuffer9* vb = nullptr;
        K_IDirect3DIndexBuffer9* ib = nullptr;
        const bool refused =
            device_->CreateTexture(4096, 4096, 1, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_MANAGED, &t, nullptr) ==
                K_E_OUTOFMEMORY &&
            device_->CreateVertexBuffer(48 << 20, 0, 0, K_D3DPOOL_MANAGED, &vb, nullptr) == K_E_OUTOFMEMORY &&
            device_->CreateIndexBuffer(48 << 20, 0, K_D3DFMT_INDEX16, K_D3DPOOL_MANAGED, &ib, nullptr) ==
                K_E_OUTOFMEMORY;
        // At four bytes a pixel a window of 16384 x 16384 needs 1 GiB. The usual present comes
        // second in the chain of conditions, so it runs after the refusal and shows that the
        // device still works.
        const K_RECT huge = {0, 0, 16384, 16384};
        const bool presentRefused = device_->Present(nullptr, &huge, nullptr, nullptr) == K_E_OUTOFMEMORY &&
                                    device_->Present(nullptr, nullptr, nullptr, nullptr) == K_D3D_OK;
        // The refused creations must also have left their output pointers null, so that a caller
        // does not use or release something that was never made.
        return presentRefused && refused && t == nullptr && vb == nullptr && ib == nullptr;
    });
}

// A list that cannot grow fails its call with out of memory at every point
// where it may run short: the light list (set or enabled past its end) and
// each mip level of a texture. Nothing is left half made, and the same call
// works once memory is back.
TEST_F(Device, ListsThatCannotGrowReportOutOfMemory) {
    // The table's lambdas capture this light by reference, so it has to live as long as the table
    // and keep its valid direction.
    K_D3DLIGHT9 light{};
    light.Type = K_D3DLIGHT_DIRECTIONAL;
    light.Direction = {0, 0, 1};
    struct Case {
        const char* name;
        uint64_t failingAllocation;  // counted from the call's first allocation
        std::function<K_HRESULT(K_IDirect3DDevice9*)> call;
    };
    // The light indices climb from 9 to 40 to 300 because a successful call leaves the list
    // longer: each case must reach beyond what the one before it grew, or it would allocate
    // nothing and could not fail. The number beside the name picks which of the call's allocations
    // is refused, so a call that makes several can be stopped half way.
    const Case cases[] = {
        {"set light", 1, [&](K_IDirect3DDevice9* d) { return d->SetLight(9, &light); }},
        {"set light flags", 2, [&](K_IDirect3DDevice9* d) { return d->SetLight(40, &light); }},
        {"enable light", 1, [](K_IDirect3DDevice9* d) { return d->LightEnable(300, 1); }},
        {"first mip level", 1,
         [](K_IDirect3DDevice9* d) {
             // A non-null dummy start lets the null check below prove that the failed call cleared
             // the pointer. It also must be cleared before the Release test, which would otherwise
             // call through the dummy.
             K_IDirect3DTexture9* t = reinterpret_cast<K_IDirect3DTexture9*>(1);
             K_HRESULT hr = d->CreateTexture(16, 16, 0, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_MANAGED, &t, nullptr);
             if (hr == K_E_OUTOFMEMORY) {
                 EXPECT_EQ(nullptr, t);
             }
             if (t) t->Release();
             return hr;
         }},
        {"last mip level", 5,
         [](K_IDirect3DDevice9* d) {
             K_IDirect3DTexture9* t = nullptr;
             // Zero levels asks for the full chain: 16, 8, 4, 2, 1 is five levels, which matches
             // the fifth allocation failing with the earlier ones already made and in need of
             // being undone.
             K_HRESULT hr = d->CreateTexture(16, 16, 0, 0, K_D3DFMT_DXT1, K_D3DPOOL_MANAGED, &t, nullptr);
             if (t) t->Release();
             return hr;
         }},
        {"volume mip level", 3,
         [](K_IDirect3DDevice9* d) {
             K_IDirect3DVolumeTexture9* t = nullptr;
             // The full chain of an 8 x 8 x 8 volume has four levels, so a failure at the third
             // allocation falls in the middle of building it.
             K_HRESULT hr = d->CreateVolumeTexture(8, 8, 8, 0, 0, K_D3DFMT_X8R8G8B8, K_D3DPOOL_MANAGED, &t, nullptr);
             if (t) t->Release();
             return hr;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int live = Soft().liveObjectCount();
        // Armed directly before the call and cleared directly after it, with the assertions held
        // back until then, so memory the test framework takes is not counted or refused.
        K_SetAllocationFailure({c.failingAllocation, 1, 0});
        const K_HRESULT refused = c.call(device_);
        const uint64_t failed = K_FailedAllocationCount();
        K_ClearAllocationFailure();
        EXPECT_EQ(K_E_OUTOFMEMORY, refused);
        // Exactly one refused allocation proves the chosen point was reached; a call that made
        // fewer allocations than the table expects would show 0 here.
        EXPECT_EQ(1u, failed);
        // An unchanged count of live objects shows the failed call kept nothing half built. The
        // same call is then repeated with memory available and must succeed; the texture cases
        // release what they make, so the count returns again.
        EXPECT_EQ(live, Soft().liveObjectCount());
        EXPECT_EQ(K_D3D_OK, c.call(device_));
        EXPECT_EQ(live, Soft().liveObjectCount());
    }
    // The lights refused above were never set; the ones set since read back.
    K_D3DLIGHT9 back{};
    EXPECT_EQ(K_D3D_OK, device_->GetLight(40, &back));
    EXPECT_EQ(K_D3D_OK, device_->GetLight(9, &back));
    K_BOOL on = 0;
    // Light 300 was enabled without being set first, and it still exists and is on. Light 299 lies
    // within the grown list but was neither set nor enabled, so reading it is refused: growing the
    // list does not create the lights in between.
    EXPECT_EQ(K_D3D_OK, device_->GetLightEnable(300, &on));
    EXPECT_EQ(1, on);
    EXPECT_EQ(K_D3DERR_INVALIDCALL, device_->GetLight(299, &back));
}

// Follows the count through each step by the values AddRef and Release return, then uses the live
// object count to show that nothing is left at the end.
TEST_F(Device, ReferenceCountsAndSharedSurfaceCounts) {
    int before = Soft().liveObjectCount();
    K_IDirect3DTexture9* t = nullptr;
    ASSERT_EQ(K_D3D_OK, device_->CreateTexture(8, 8, 2, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_MANAGED, &t, nullptr));
    EXPECT_EQ(2u, t->AddRef());
    EXPECT_EQ(1u, t->Release());
    K_IDirect3DSurface9* s = nullptr;
    // Getting a level adds one to the texture's count of 1, making 2, so the AddRef on the surface
    // returns 3 and two releases bring it back to 1.
    ASSERT_EQ(K_D3D_OK, t->GetSurfaceLevel(1, &s));
    EXPECT_EQ(3u, s->AddRef());  // the level shares the texture's count
    EXPECT_EQ(2u, s->Release());
    EXPECT_EQ(1u, s->Release());
    K_IDirect3DSurface9* bad = nullptr;
    EXPECT_EQ(K_D3DERR_INVALIDCALL, t->GetSurfaceLevel(2, &bad));
    // Binding holds a reference until unbound.
    device_->SetTexture(0, t);
    // The texture now has the test's reference and the device's, so one more makes 3. The refused
    // GetSurfaceLevel above added none; otherwise this would read 4.
    EXPECT_EQ(3u, t->AddRef());
    EXPECT_EQ(2u, t->Release());
    K_IUnknown* unk = nullptr;
    ASSERT_EQ(K_S_OK, t->QueryInterface(K_IID_IDirect3DBaseTexture9, reinterpret_cast<void**>(&unk)));
    // QueryInterface took the count from 2 to 3, so this Release returns 2, and the added 1
    // restates the count as it was before the release.
    EXPECT_EQ(3u, unk->Release() + 1);
    void* none = nullptr;
    EXPECT_EQ(K_E_NOINTERFACE, t->QueryInterface(K_IID_IDirect3DVertexBuffer9, &none));
    // From here on the texture lives by the device's binding alone. Unbinding it drops the last
    // reference and destroys it, which brings the live count back to its starting value.
    EXPECT_EQ(1u, t->Release());  // the device's reference remains
    device_->SetTexture(0, nullptr);
    EXPECT_EQ(before, Soft().liveObjectCount());

    // Swap chain and back buffer references.
    K_IDirect3DSwapChain9* chain = nullptr;
    ASSERT_EQ(K_D3D_OK, device_->GetSwapChain(0, &chain));
    K_IDirect3DSurface9* bb = nullptr;
    ASSERT_EQ(K_D3D_OK, chain->GetBackBuffer(0, K_D3DBACKBUFFER_TYPE_MONO, &bb));
    bb->Release();
    chain->Release();
    EXPECT_EQ(before, Soft().liveObjectCount());
}

// Loses the device through the test control, first with no device named and later by naming one,
// and checks that the loss shows in both TestCooperativeLevel and Present. Recreating the device
// is what ends the lost state here.
TEST_F(Device, LostDeviceReportsUntilRecreated) {
    EXPECT_EQ(K_D3D_OK, device_->TestCooperativeLevel());
    EXPECT_EQ(K_D3D_OK, device_->Present(nullptr, nullptr, nullptr, nullptr));
    Soft().loseDevice(nullptr);
    EXPECT_EQ(K_D3DERR_DEVICELOST, device_->TestCooperativeLevel());
    EXPECT_EQ(K_D3DERR_DEVICELOST, device_->Present(nullptr, nullptr, nullptr, nullptr));
    K_IDirect3DSwapChain9* chain = nullptr;
    device_->GetSwapChain(0, &chain);
    EXPECT_EQ(K_D3DERR_DEVICELOST, chain->Present(nullptr, nullptr, nullptr, nullptr, 0));
    chain->Release();
    // Drawing and clearing keep working quietly while lost.
    EXPECT_EQ(K_D3D_OK, device_->Clear(0, nullptr, K_D3DCLEAR_TARGET, 0, 1.0f, 0));
    // A device made afterwards is not lost.
    if (depth_) {
        // Create() overwrites the member pointers, so the old objects are released by hand first,
        // in the same order as the tear-down. Setting the pointers to null keeps the tear-down
        // from releasing them twice if Create() stops early.
        depth_->Release();
        depth_ = nullptr;
    }
    EXPECT_EQ(0u, device_->Release());
    device_ = nullptr;
    d3d_->Release();
    d3d_ = nullptr;
    Create(8, 8, K_D3DFMT_X8R8G8B8, false);
    EXPECT_EQ(K_D3D_OK, device_->TestCooperativeLevel());
    EXPECT_EQ(K_D3D_OK, device_->Present(nullptr, nullptr, nullptr, nullptr));
    Soft().loseDevice(device_);
    EXPECT_EQ(K_D3DERR_DEVICELOST, device_->TestCooperativeLevel());
}

// ---------------------------------------------------------------- copies and formats
TEST_F(Device, FormatConversionOnLockColorFillAndStretchRect) {
    // Each row traces one colour through storage and back. In R5G6B5, 0xFFFF8000 keeps red 31,
    // green 32 and blue 0, stored as 0xFC00; green 32 widens to 0x82, not 0x80, so it reads back
    // as 0xFFFF8200. One bit of alpha turns 0x80 into 0xFF, and an X channel keeps its stored bits
    // but reads as opaque.
    struct Case {
        K_D3DFORMAT format;
        uint32_t colour;
        uint32_t raw;  // the stored pixel
        int bytes;
        uint32_t readBack;  // the colour the stored pixel stands for
    } cases[] = {
        {K_D3DFMT_X8R8G8B8, 0x12345678, 0x12345678, 4, 0xFF345678},
        {K_D3DFMT_A8R8G8B8, 0x80FF8000, 0x80FF8000, 4, 0x80FF8000},
        {K_D3DFMT_R5G6B5, 0xFFFF8000, 0xFC00, 2, 0xFFFF8200},
        {K_D3DFMT_X1R5G5B5, 0xFF0000FF, 0x001F, 2, 0xFF0000FF},
        {K_D3DFMT_A1R5G5B5, 0x80FFFFFF, 0xFFFF, 2, 0xFFFFFFFF},
        {K_D3DFMT_A4R4G4B4, 0x8844CCFF, 0x84CF, 2, 0x8844CCFF},
    };
    for (const Case& c : cases) {
        K_IDirect3DSurface9* rt = nullptr;
        ASSERT_EQ(K_D3D_OK, device_->CreateRenderTarget(4, 4, c.format, 0, 0, 1, &rt, nullptr)) << c.format;
        ASSERT_EQ(K_D3D_OK, device_->ColorFill(rt, nullptr, c.colour));
        K_D3DLOCKED_RECT lr;
        ASSERT_EQ(K_D3D_OK, rt->LockRect(&lr, nullptr, K_D3DLOCK_READONLY));
        // Cleared first because a 16-bit format fills just two of the four bytes. The offset of
        // one pitch plus one pixel reads pixel (1, 1), so a wrong pitch or pixel size shows up.
        uint32_t raw = 0;
        std::memcpy(&raw, static_cast<uint8_t*>(lr.pBits) + lr.Pitch + c.bytes, c.bytes);
        EXPECT_EQ(c.raw, raw) << c.format;
        EXPECT_GE(lr.Pitch, 4 * c.bytes);
        rt->UnlockRect();
        // StretchRect into an A8R8G8B8 target decodes the format.
        K_IDirect3DSurface9* argb = nullptr;
        ASSERT_EQ(K_D3D_OK, device_->CreateRenderTarget(8, 8, K_D3DFMT_A8R8G8B8, 0, 0, 1, &argb, nullptr));
        ASSERT_EQ(K_D3D_OK, device_->StretchRect(rt, nullptr, argb, nullptr, K_D3DTEXF_POINT));
        ASSERT_EQ(K_D3D_OK, argb->LockRect(&lr, nullptr, K_D3DLOCK_READONLY));
        uint32_t got;
        // Reads the last pixel of the 8 x 8 target, row 7 and byte 7 x 4 = 28, so the stretch must
        // have reached the far corner.
        std::memcpy(&got, static_cast<uint8_t*>(lr.pBits) + 7 * lr.Pitch + 28, 4);
        EXPECT_EQ(c.readBack, got) << c.format;
        argb->UnlockRect();
        argb->Release();
        rt->Release();
    }
}

TEST_F(Device, StretchRectPointAndLinear) {
    K_IDirect3DSurface9* src = nullptr;
    K_IDirect3DSurface9* dst = nullptr;
    ASSERT_EQ(K_D3D_OK, device_->CreateRenderTarget(2, 1, K_D3DFMT_X8R8G8B8, 0, 0, 1, &src, nullptr));
    ASSERT_EQ(K_D3D_OK, device_->CreateRenderTarget(8, 1, K_D3DFMT_X8R8G8B8, 0, 0, 1, &dst, nullptr));
    K_RECT left = {0, 0, 1, 1}, right = {1, 0, 2, 1};
    device_->ColorFill(src, &left, 0xFF000000);
    device_->ColorFill(src, &right, 0xFFFFFFFF);
    // Copies the single row of eight pixels, 32 bytes, and keeps the low byte of each. The colours
    // are black, white or grey, so one channel says enough.
    auto row = [&]() {
        K_D3DLOCKED_RECT lr;
        std::vector<uint32_t> out(8);
        dst->LockRect(&lr, nullptr, K_D3DLOCK_READONLY);
        std::memcpy(out.data(), lr.pBits, 32);
        dst->UnlockRect();
        for (auto& v : out) v &= 0xFF;
        return out;
    };
    ASSERT_EQ(K_D3D_OK, device_->StretchRect(src, nullptr, dst, nullptr, K_D3DTEXF_POINT));
    EXPECT_EQ((std::vector<uint32_t>{0, 0, 0, 0, 255, 255, 255, 255}), row());
    ASSERT_EQ(K_D3D_OK, device_->StretchRect(src, nullptr, dst, nullptr, K_D3DTEXF_LINEAR));
    // Centre-aligned: source x = (i + 0.5) / 4 - 0.5, clamped at the edges.
    std::vector<uint32_t> expect;
    // Repeats the filter in fixed point with weights out of 256. For i = 2, fx is 0.125, so x0 is
    // 0 and w is 32; the blend is 255 x 32 = 8160, which rounds to 32. At i = 0 both neighbours
    // clamp to the black pixel and at i = 7 both clamp to the white one, giving 0 and 255.
    for (int i = 0; i < 8; ++i) {
        float fx = (i + 0.5f) * 2 / 8 - 0.5f;
        int x0 = static_cast<int>(std::floor(fx));
        int w = static_cast<int>((fx - x0) * 256);
        int a = x0 < 0 ? 0 : (x0 > 1 ? 255 : (x0 == 0 ? 0 : 255));
        int b = x0 + 1 <= 0 ? 0 : 255;
        int top = a * (256 - w) + b * w;
        expect.push_back(static_cast<uint32_t>((top * 256 + 32768) >> 16));
    }
    EXPECT_EQ(expect, row());
    // Stretching from a system-memory surface is refused.
    K_IDirect3DSurface9* sys = nullptr;
    ASSERT_EQ(K_D3D_OK,
              device_->CreateOffscreenPlainSurface(2, 1, K_D3DFMT_X8R8G8B8, K_D3DPOOL_SYSTEMMEM, &sys, nullptr));
    EXPECT_EQ(K_D3DERR_INVALIDCALL, device_->StretchRect(sys, nullptr, dst, nullptr, K_D3DTEXF_NONE));
    // Nine pixels do not fit the 8-wide target; the rectangle is refused rather than clipped.
    K_RECT tooBig = {0, 0, 9, 1};
    EXPECT_EQ(K_D3DERR_INVALIDCALL, device_->StretchRect(src, nullptr, dst, &tooBig, K_D3DTEXF_NONE));
    sys->Release();
    src->Release();
    dst->Release();
}

TEST_F(Device, UpdateSurfaceUpdateTextureAndRenderTargetData) {
    // System-memory twin to default-pool texture.
    K_IDirect3DTexture9* sys = nullptr;
    K_IDirect3DTexture9* gpu = nullptr;
    ASSERT_EQ(K_D3D_OK,
              device_->CreateTexture(4, 4, 0, K_D3DUSAGE_DYNAMIC, K_D3DFMT_R5G6B5, K_D3DPOOL_SYSTEMMEM, &sys, nullptr));
    ASSERT_EQ(K_D3D_OK, device_->CreateTexture(4, 4, 0, 0, K_D3DFMT_R5G6B5, K_D3DPOOL_DEFAULT, &gpu, nullptr));
    // A 4 x 4 texture with zero levels requested gets 4, 2 and 1, so three levels are filled here
    // before UpdateTexture copies from system memory to the default pool.
    for (uint32_t l = 0; l < sys->GetLevelCount(); ++l) {
        K_D3DLOCKED_RECT lr;
        ASSERT_EQ(K_D3D_OK, sys->LockRect(l, &lr, nullptr, 0));
        static_cast<uint16_t*>(lr.pBits)[0] = static_cast<uint16_t>(0x1000 + l);
        sys->UnlockRect(l);
    }
    ASSERT_EQ(K_D3D_OK, device_->UpdateTexture(sys, gpu));
    EXPECT_EQ(K_D3DERR_INVALIDCALL, device_->UpdateTexture(gpu, sys));  // wrong pools
    // Read back through a render target: stretch level 2 of the texture via its surface.
    K_IDirect3DSurface9* level = nullptr;
    // Level 2 is 1 x 1, the same size and format as the surface made below, so the refusal is due
    // to the source not being a render target.
    gpu->GetSurfaceLevel(2, &level);
    K_IDirect3DSurface9* out = nullptr;
    ASSERT_EQ(K_D3D_OK,
              device_->CreateOffscreenPlainSurface(1, 1, K_D3DFMT_R5G6B5, K_D3DPOOL_SYSTEMMEM, &out, nullptr));
    // Default-pool non-target texture levels cannot be read by GetRenderTargetData.
    EXPECT_EQ(K_D3DERR_INVALIDCALL, device_->GetRenderTargetData(level, out));
    level->Release();
    out->Release();

    // UpdateSurface into a render-target texture, then GetRenderTargetData back.
    K_IDirect3DTexture9* rtTex = nullptr;
    ASSERT_EQ(K_D3D_OK, device_->CreateTexture(4, 4, 1, K_D3DUSAGE_RENDERTARGET, K_D3DFMT_X8R8G8B8, K_D3DPOOL_DEFAULT,
                                               &rtTex, nullptr));
    K_IDirect3DSurface9* rtSurf = nullptr;
    rtTex->GetSurfaceLevel(0, &rtSurf);
    K_IDirect3DSurface9* plain = nullptr;
    ASSERT_EQ(K_D3D_OK,
              device_->CreateOffscreenPlainSurface(2, 2, K_D3DFMT_X8R8G8B8, K_D3DPOOL_SYSTEMMEM, &plain, nullptr));
    K_D3DLOCKED_RECT lr;
    plain->LockRect(&lr, nullptr, 0);
    // Numbers the four pixels 1 to 4 and multiplies 0x00010203 by that, so each has its own value
    // and a swapped row or column would be noticed.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x)
            reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(lr.pBits) + y * lr.Pitch)[x] =
                0x00010203u * (y * 2 + x + 1);
    plain->UnlockRect();
    // The 2 x 2 block lands on columns 2 to 3 and rows 1 to 2, so its pixel (1, 1), numbered 4,
    // ends at (3, 2). From (3, 3) the block would reach 5 in a 4 x 4 surface, which is refused.
    K_POINT at = {2, 1};
    ASSERT_EQ(K_D3D_OK, device_->UpdateSurface(plain, nullptr, rtSurf, &at));
    K_POINT outside = {3, 3};
    EXPECT_EQ(K_D3DERR_INVALIDCALL, device_->UpdateSurface(plain, nullptr, rtSurf, &outside));
    K_IDirect3DSurface9* readBack = nullptr;
    ASSERT_EQ(K_D3D_OK,
              device_->CreateOffscreenPlainSurface(4, 4, K_D3DFMT_X8R8G8B8, K_D3DPOOL_SYSTEMMEM, &readBack, nullptr));
    ASSERT_EQ(K_D3D_OK, device_->GetRenderTargetData(rtSurf, readBack));
    readBack->LockRect(&lr, nullptr, K_D3DLOCK_READONLY);
    // Reads through lr as it stands at the time of the call, so it is valid only between the lock
    // above and the unlock below.
    auto at4 = [&](int x, int y) {
        return reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(lr.pBits) + y * lr.Pitch)[x];
    };
    EXPECT_EQ(0x00010203u, at4(2, 1));
    EXPECT_EQ(0x0004080Cu, at4(3, 2));  // 4 * 0x010203
    EXPECT_EQ(0u, at4(0, 0));
    readBack->UnlockRect();
    readBack->Release();
    plain->Release();
    rtSurf->Release();
    rtTex->Release();
    gpu->Release();
    sys->Release();
}

TEST_F(Device, VolumeTextureLockBoxAndSampling) {
    K_IDirect3DVolumeTexture9* vol = nullptr;
    ASSERT_EQ(K_D3D_OK,
              device_->CreateVolumeTexture(4, 4, 4, 1, 0, K_D3DFMT_X8R8G8B8, K_D3DPOOL_MANAGED, &vol, nullptr));
    K_D3DLOCKED_BOX box;
    ASSERT_EQ(K_D3D_OK, vol->LockBox(0, &box, nullptr, 0));
    // Four pixels of four bytes make a row of 16 bytes and four rows make a slice of 64, so no
    // padding is expected here.
    EXPECT_EQ(16, box.RowPitch);
    EXPECT_EQ(64, box.SlicePitch);
    for (int z = 0; z < 4; ++z)
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(box.pBits) + z * box.SlicePitch +
                                            y * box.RowPitch)[x] =
                    static_cast<uint32_t>((x << 16) | (y << 8) | z) * 0x10;
    vol->UnlockBox(0);
    // Sample the volume with three coordinates.
    struct V {
        // The order and size of these fields must match the vertex format set below: a transformed
        // position, then one texture coordinate of three floats, with no colour.
        float x, y, z, rhw;
        float u, v, w;
    } q[3] = {{-0.5f, -0.5f, 0.5f, 1, 0.375f, 0.625f, 0.875f},
              {20, -0.5f, 0.5f, 1, 0.375f, 0.625f, 0.875f},
              {-0.5f, 20, 0.5f, 1, 0.375f, 0.625f, 0.875f}};
    // The three corners carry the same coordinate, so the whole triangle samples one texel: 0.375,
    // 0.625 and 0.875 times 4 are 1.5, 2.5 and 3.5, the centres of texels 1, 2 and 3. Each axis
    // has its own byte in the texel, so the pixel expected is 0x102030.
    device_->SetTexture(0, vol);
    ShowTextureOnly();
    device_->SetFVF(K_D3DFVF_XYZRHW | K_D3DFVF_TEX1 | K_D3DFVF_TEXCOORDSIZE3(0));
    ClearTo(0);
    ASSERT_EQ(K_D3D_OK, device_->DrawPrimitiveUP(K_D3DPT_TRIANGLELIST, 1, q, sizeof(V)));
    EXPECT_EQ(((1u << 16) | (2u << 8) | 3u) * 0x10, Pixel(1, 1));
    // The device holds a reference while the texture is bound, so it is unbound before the test
    // gives up its own.
    device_->SetTexture(0, nullptr);
    vol->Release();
}

// ---------------------------------------------------------------- presentation
std::vector<uint32_t> g_hooked;
void* g_hookWindow = nullptr;
// Keeps a copy of the frame so the assertions can look at it after the present has returned. The
// pitch counts pixels, not bytes, as it steps a pointer to 32-bit words; rows are packed without
// gaps, so pixel (x, y) is at y * w + x.
void Hook(void* window, const uint32_t* argb, int w, int h, int pitch) {
    g_hookWindow = window;
    g_hooked.clear();
    for (int y = 0; y < h; ++y) g_hooked.insert(g_hooked.end(), argb + y * pitch, argb + y * pitch + w);
}

TEST_F(Device, PresentFeedsHookAndFrontBuffer) {
    ASSERT_EQ(K_D3D_OK, device_->Clear(0, nullptr, K_D3DCLEAR_TARGET, 0x00123456, 1.0f, 0));
    // The right and bottom edges are exclusive: this marks pixels (4, 4) and (5, 4) and leaves (6,
    // 4) alone, which the checks below rely on.
    K_D3DRECT r = {4, 4, 6, 5};
    ASSERT_EQ(K_D3D_OK, device_->Clear(1, &r, K_D3DCLEAR_TARGET, 0x00ABCDEF, 1.0f, 0));
    // The hook is installed around this one present, so the captured frame stays unchanged for the
    // comparisons with the front buffer below.
    K_SetPresentHook(&Hook);
    ASSERT_EQ(K_D3D_OK, device_->Present(nullptr, nullptr, nullptr, nullptr));
    K_SetPresentHook(nullptr);
    ASSERT_EQ(static_cast<size_t>(16 * 16), g_hooked.size());
    EXPECT_EQ(reinterpret_cast<void*>(0x1234), g_hookWindow);
    // The clear colour had an alpha of 0, yet the hook receives opaque pixels.
    EXPECT_EQ(0xFF123456u, g_hooked[0]);
    EXPECT_EQ(0xFFABCDEFu, g_hooked[4 * 16 + 5]);
    EXPECT_EQ(0xFF123456u, g_hooked[4 * 16 + 6]);
    std::vector<uint32_t> front;
    int w = 0, h = 0;
    ASSERT_TRUE(K_D3D9ReadFrontBuffer(device_, &front, &w, &h));
    EXPECT_EQ(16, w);
    EXPECT_EQ(g_hooked, front);
    // With no device given, this reader still finds the last frame, while K_ReadFrontBuffer
    // further down refuses a null device.
    ASSERT_TRUE(K_D3D9ReadFrontBuffer(nullptr, &front, &w, &h));
    EXPECT_EQ(g_hooked, front);
    // The same frame through the Direct3D 9 interface alone.
    std::vector<uint32_t> neutral;
    int nw = 0, nh = 0;
    ASSERT_TRUE(K_ReadFrontBuffer(device_, &neutral, &nw, &nh));
    EXPECT_EQ(16, nw);
    EXPECT_EQ(16, nh);
    EXPECT_EQ(g_hooked, neutral);
    EXPECT_FALSE(K_ReadFrontBuffer(nullptr, &neutral, &nw, &nh));
    // The top-left quarter shown at full size.
    K_RECT src = {0, 0, 8, 8}, dst = {0, 0, 16, 16};
    ASSERT_EQ(K_D3D_OK, device_->Present(&src, &dst, nullptr, nullptr));
    // The picture is doubled, so window column 8 to 11 comes from source columns 4 and 5, and row
    // 9 from source row 4.
    K_D3D9ReadFrontBuffer(device_, &front, &w, &h);
    EXPECT_EQ(0xFFABCDEFu, front[9 * 16 + 8]);   // source (4, 4)
    EXPECT_EQ(0xFFABCDEFu, front[9 * 16 + 11]);  // source (5, 4)
    EXPECT_EQ(0xFF123456u, front[9 * 16 + 12]);  // source (6, 4)
}

// Text drawn to the front screen presents only its rectangle: the rest of
// the window must keep the picture it showed.
TEST_F(Device, PresentOfARectangleKeepsTheRestOfTheWindow) {
    ASSERT_EQ(K_D3D_OK, device_->Clear(0, nullptr, K_D3DCLEAR_TARGET, 0x00123456, 1.0f, 0));
    ASSERT_EQ(K_D3D_OK, device_->Present(nullptr, nullptr, nullptr, nullptr));
    ASSERT_EQ(K_D3D_OK, device_->Clear(0, nullptr, K_D3DCLEAR_TARGET, 0x00ABCDEF, 1.0f, 0));
    K_RECT part = {4, 2, 9, 6};
    K_SetPresentHook(&Hook);
    // Source and target are the same rectangle, so nothing is scaled. The hook is still handed the
    // whole 16 x 16 window, with the 5 x 4 pixels of the rectangle new and the others from the
    // first present.
    ASSERT_EQ(K_D3D_OK, device_->Present(&part, &part, nullptr, nullptr));
    K_SetPresentHook(nullptr);
    ASSERT_EQ(static_cast<size_t>(16 * 16), g_hooked.size());
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            bool inside = x >= 4 && x < 9 && y >= 2 && y < 6;
            ASSERT_EQ(inside ? 0xFFABCDEFu : 0xFF123456u, g_hooked[static_cast<size_t>(y) * 16 + x]) << x << "," << y;
        }
}

TEST_F(Device, RasterStatusFollowsARefreshClock) {
    K_D3DRASTER_STATUS rs;
    bool sawBlank = false, sawActive = false;
    // The steady clock bounds the loop to three seconds, so a status that never changes makes the
    // test fail instead of hang.
    auto start = std::chrono::steady_clock::now();
    // Stops as soon as both were seen; a busy machine may need many frames
    // to sample the short blank.
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(3000) && !(sawBlank && sawActive)) {
        ASSERT_EQ(K_D3D_OK, device_->GetRasterStatus(0, &rs));
        if (rs.InVBlank) sawBlank = true;
        else sawActive = true;
    }
    EXPECT_TRUE(sawBlank);
    EXPECT_TRUE(sawActive);
    EXPECT_EQ(K_D3D_OK, device_->SetDialogBoxMode(1));
}

TEST(Registration, ModuleExportsAndDirectDrawClass) {
    // Registration goes first, before the library is loaded by name and the DirectDraw class is
    // created by its identifier below.
    K_RegisterD3D9Objects();
    K_HMODULE m = K_LoadLibraryA("D3D9.DLL");
    ASSERT_NE(nullptr, m);
    auto create = reinterpret_cast<K_PFN_Direct3DCreate9>(K_GetProcAddress(m, "Direct3DCreate9"));
    auto createEx = reinterpret_cast<K_PFN_Direct3DCreate9Ex>(K_GetProcAddress(m, "Direct3DCreate9Ex"));
    ASSERT_NE(nullptr, create);
    ASSERT_NE(nullptr, createEx);
    K_IDirect3D9* d3d = create(K_D3D_SDK_VERSION);
    ASSERT_NE(nullptr, d3d);
    EXPECT_EQ(0u, d3d->Release());
    K_IDirect3D9Ex* ex = nullptr;
    EXPECT_EQ(K_D3D_OK, createEx(K_D3D_SDK_VERSION, &ex));
    K_IDirect3D9* asPlain = nullptr;
    // This adds a reference to the same object, so it has to be released before the last Release
    // on the extended interface can return 0.
    EXPECT_EQ(K_S_OK, ex->QueryInterface(K_IID_IDirect3D9, reinterpret_cast<void**>(&asPlain)));
    asPlain->Release();
    EXPECT_EQ(0u, ex->Release());
    // Unloaded after the objects made through its two entry points are gone, since the pointers
    // are of no use beyond this line.
    K_FreeLibrary(m);

    ASSERT_EQ(K_S_OK, K_CoInitialize(nullptr));
    K_IDirectDraw7* dd = nullptr;
    ASSERT_EQ(K_S_OK, K_CoCreateInstance(K_CLSID_DirectDraw7, nullptr, K_CLSCTX_ALL, K_IID_IDirectDraw7,
                                         reinterpret_cast<void**>(&dd)));
    // An object made through CoCreateInstance starts uninitialised: calls such as this one are
    // refused until Initialize has succeeded.
    EXPECT_EQ(K_DDERR_NOTINITIALIZED, dd->SetCooperativeLevel(nullptr, K_DDSCL_NORMAL));
    EXPECT_EQ(K_DD_OK, dd->Initialize(nullptr));
    EXPECT_EQ(K_DD_OK, dd->SetCooperativeLevel(nullptr, K_DDSCL_NORMAL | K_DDSCL_FPUPRESERVE));
    // At 100 Hz a period is 10 ms. The first wait may begin just before a tick, so five waits
    // ensure four whole periods, 40 ms; the lower limit of 39 ms allows a little slack and the
    // upper one leaves room for a busy machine.
    Soft().setDesktopMode(640, 480, K_D3DFMT_X8R8G8B8, 100);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(K_DD_OK, dd->WaitForVerticalBlank(K_DDWAITVB_BLOCKBEGIN, nullptr));
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    // Five ticks at 100 Hz: at least four whole periods.
    EXPECT_GE(elapsed, 39000);
    EXPECT_LE(elapsed, 250000);
    Soft().reset();
    EXPECT_EQ(0u, dd->Release());
    K_CoUninitialize();
}

}  // namespace

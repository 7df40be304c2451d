// Reading a device's front buffer through the Direct3D 9 interface alone,
// so that tests and tools see the shown frame whichever device draws it.
#include "platform/d3d9/d3d9.h"

// Asks swap chain 0 for the back buffer size, has the device copy its front buffer into a
// system-memory A8R8G8B8 surface of that size, then moves the locked rows into pixels without
// padding, forcing alpha to 0xFF. Returns false when device or pixels is null or a step fails;
// width and height may be null and are written on success only.
bool K_ReadFrontBuffer(K_IDirect3DDevice9* device, K_Buffer<uint32_t>* pixels, int* width, int* height) {
    if (device == nullptr || pixels == nullptr) return false;
    K_IDirect3DSwapChain9* chain = nullptr;
    if (K_FAILED(device->GetSwapChain(0, &chain)) || chain == nullptr) return false;
    K_D3DPRESENT_PARAMETERS pp{};
    K_HRESULT hr = chain->GetPresentParameters(&pp);
    chain->Release();
    if (K_FAILED(hr) || pp.BackBufferWidth == 0 || pp.BackBufferHeight == 0) return false;

    K_IDirect3DSurface9* copy = nullptr;
    if (K_FAILED(device->CreateOffscreenPlainSurface(pp.BackBufferWidth, pp.BackBufferHeight, K_D3DFMT_A8R8G8B8,
                                                     K_D3DPOOL_SYSTEMMEM, &copy, nullptr)) ||
        copy == nullptr)
        return false;
    K_D3DLOCKED_RECT locked{};
    const int w = static_cast<int>(pp.BackBufferWidth), h = static_cast<int>(pp.BackBufferHeight);
    bool read = K_SUCCEEDED(device->GetFrontBufferData(0, copy)) &&
                K_SUCCEEDED(copy->LockRect(&locked, nullptr, K_D3DLOCK_READONLY));
    // The surface is locked by now, so a failed resize has to unlock it before the shared Release
    // below.
    if (read && !pixels->Resize(static_cast<size_t>(w) * h)) {
        copy->UnlockRect();
        read = false;
    }
    if (read) {
        for (int y = 0; y < h; ++y) {
            // Rows lie Pitch bytes apart, which can exceed w * 4, so the row start is found in
            // bytes before the cast.
            const auto* row = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(locked.pBits) +
                                                                static_cast<ptrdiff_t>(y) * locked.Pitch);
            for (int x = 0; x < w; ++x) (*pixels)[static_cast<size_t>(y) * w + x] = row[x] | 0xFF000000u;
        }
        copy->UnlockRect();
        if (width) *width = w;
        if (height) *height = h;
    }
    copy->Release();
    return read;
}

// The OpenGL device: the Direct3D 9 interface of platform/d3d9/d3d9.h drawn
// by OpenGL 3.3 core through SDL, beside the software device. It keeps the
// software device's state tables, resources and checks, holds a copy of
// every texture, render target and buffer in video memory, and reads
// pixels back only when the CPU asks for them (locks, GetRenderTargetData,
// copies to system memory, the front buffer).
#pragma once

#include "platform/d3d9/d3d9.h"

// What OpenGL offers on this host, found by making a context once.
struct K_GlRendererInfo {
    bool available;      // an OpenGL 3.3 core context can be made
    bool hardware;       // and its renderer is not a software rasteriser (llvmpipe, softpipe, ...)
    char renderer[128];  // GL_RENDERER
    char version[128];   // GL_VERSION
};
// Probes once per process (needs the host video started); later calls
// return the first answer.
const K_GlRendererInfo& K_ProbeOpenGL();

// The OpenGL device ("opengl"). Its prepare step probes OpenGL and makes
// the windows created afterwards OpenGL windows.
extern const K_D3D9Device K_GlD3D9Device;

// Waits until an OpenGL device (made through K_GlD3D9Device) has drawn all
// it was given: benchmarks time whole frames with it, as a frame on the
// software device is done when its calls return.
void K_FinishGlDrawing(K_IDirect3DDevice9* device);

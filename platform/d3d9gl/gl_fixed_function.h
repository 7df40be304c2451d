// The fixed-function pipeline of the OpenGL device: GLSL 330 core programs
// generated from a key of the states in effect, cached by key, and their
// uniforms filled from the device's states. The programs compute what the
// software device computes (platform/d3d9/soft_pipeline.cpp): its lighting
// equations, colour and material sources, texture coordinates and
// transforms, texture stage operations with the results of its 8-bit
// integer arithmetic, the specular add and the alpha test.
//
// Conventions shared with the device: attribute locations below; colours
// arrive as normalized unsigned bytes in r, g, b, a order; stage i samples
// texture unit i; GL row 0 of every target is the D3D top row; the device
// sets glViewport / glDepthRange from the D3D viewport, the blending, depth,
// culling, fill and sampler states, and GL_DEPTH_CLAMP for pretransformed
// draws (the software device clamps their depth rather than clipping it).
// The level of detail (which mip levels, min or mag filter) is the
// sampler's own by default. On request (SetGlPerPixelLevelOfDetail) the
// program computes it as the software device does (per pixel, from the
// exact screen derivatives of the coordinates and the size of level 0) and
// samples with textureLod, so the sampler picks levels and filters by that.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/d3d9/soft_internal.h"

namespace kd3d {

// Vertex attribute locations of every program.
// Location 1 stays free for blend weights: neither device blends vertices.
constexpr uint32_t kGlAttribPosition = 0;  // xyz, or xyzrhw for pretransformed vertices
constexpr uint32_t kGlAttribNormal = 2;
constexpr uint32_t kGlAttribDiffuse = 3;
constexpr uint32_t kGlAttribSpecular = 4;
constexpr uint32_t kGlAttribTexCoord0 = 5;  // 5..12: coordinate sets 0..7
constexpr int kGlMaxLights = 16;            // lights a program takes (the library enables as many as a game makes)

// What a stage samples, as the program declares it.
enum GlTextureKind : uint8_t { kGlTextureNone = 0, kGlTexture2D = 1, kGlTextureVolume = 2 };

// How a draw's primitives are rasterised.
enum GlRasterKind : uint8_t { kGlFilled = 0, kGlLines = 1, kGlWireframe = 2, kGlPoints = 3 };

// One texture stage of a program. Arguments an operation does not read, and
// the coordinates of a stage that samples nothing, are zero, so that states
// that draw the same share a program.
struct GlStageKey {
    uint8_t colorOp, alphaOp;
    uint8_t colorArg[3], alphaArg[3];  // arg0, arg1, arg2: selector | complement | alpha replicate
    uint8_t resultTemp;                // the result goes to the temp register
    uint8_t texture;                   // GlTextureKind sampled by the stage
    uint8_t coordSet;                  // vertex coordinate set read
    uint8_t coordGen;                  // 0 the set, 1 camera-space normal, 2 camera-space position
    uint8_t transformCount;            // texture transform outputs (0: no transform)
    uint8_t projected;                 // divided by the last output
    uint8_t lod;                       // the level of detail is computed (mip levels, or min and mag
                                       // differ); the cache clears it for 2D textures unless the
                                       // per-pixel level of detail is turned on
};

// The states a program depends on. Plain bytes without padding: compared
// and hashed as they are.
struct GlFixedFunctionKey {
    // Vertex layout.
    uint8_t pretransformed;
    uint8_t normal, diffuse, specular;
    uint8_t texDims[8];  // components of each coordinate set, 0 when absent
    // Lighting (all zero when off).
    uint8_t lighting, normalize, localViewer, specularLighting;
    // Colour sources of the diffuse, specular, ambient and emissive terms:
    // 0 the material, 1 the vertex diffuse, 2 the vertex specular.
    uint8_t diffuseSource, specularSource, ambientSource, emissiveSource;
    uint8_t lightCount;
    uint8_t lightType[kGlMaxLights];
    // GlRasterKind (set by the draw: the key of the states leaves it
    // kGlFilled). Line lists and strips, and triangles drawn in wireframe,
    // go through a geometry program that draws each line as a band, of
    // which the fragment program keeps the software device's pixels;
    // points (and triangles drawn as points) are moved to the centre of
    // the pixel the software device rounds them to.
    uint8_t raster;
    // Pixel stage.
    uint8_t flat;         // flat shading: the first vertex's colours
    uint8_t specularAdd;  // the specular colour added after the stages
    uint8_t alphaFunc;    // K_D3DCMP_ALWAYS when the alpha test is off
    uint8_t stageCount;
    GlStageKey stage[8];
};

bool operator==(const GlFixedFunctionKey& a, const GlFixedFunctionKey& b);
size_t HashGlFixedFunctionKey(const GlFixedFunctionKey& key);

// The key of the device's states for a draw with the given vertex layout.
GlFixedFunctionKey MakeGlFixedFunctionKey(const DeviceImpl& device, const VertexLayout& layout);

// The GLSL 330 core sources of a key's program, NUL-terminated (the
// geometry program empty unless the key draws lines); false when out of
// memory. Exposed for the tests and for diagnostics.
bool GenerateGlFixedFunctionSource(const GlFixedFunctionKey& key, Buffer<char>* vertexSource,
                                   Buffer<char>* geometrySource, Buffer<char>* fragmentSource);

// Programs by key, made in the current GL context and destroyed with it.
struct GlProgramCache;
GlProgramCache* CreateGlProgramCache();
// Deletes the programs (the cache's context must be current) and the cache.
void DestroyGlProgramCache(GlProgramCache* cache);
// Whether the programs compute the level of detail per pixel as the software
// device does (on) or leave it to the sampler (off, the default; volume
// textures always take the software device's, as OpenGL's sampler would
// take theirs from all three axes). The sampler's is cheaper where explicit
// levels cost more (on llvmpipe a fill-bound frame of trilinear pixels
// takes 10-35% longer with textureLod) and differs only where mip levels
// differ much from each other: llvmpipe takes one level of detail per
// 2 x 2 pixels and its own blend weight between levels.
void SetGlPerPixelLevelOfDetail(GlProgramCache* cache, bool on);
// The key's program, compiled and linked on first use, made current
// (glUseProgram); 0 when it does not compile or link (the reason is kept
// in GlProgramCacheError, and the key is not tried again).
uint32_t UseGlFixedFunctionProgram(GlProgramCache* cache, const GlFixedFunctionKey& key);
// Fills the uniforms of the program made current by the last
// UseGlFixedFunctionProgram from the device's states: transforms, viewport,
// lights, material, ambient, texture factor, stage constants, alpha
// reference, texture transforms, the samplers' units. depthZeroToOne: the
// device has glClipControl(..., GL_ZERO_TO_ONE) on (clip z is D3D's 0..w);
// otherwise the program maps z to GL's -w..w.
void UploadGlFixedFunctionUniforms(GlProgramCache* cache, const DeviceImpl& device, bool depthZeroToOne);
// Lines: which lines of the draw (counted from 0) draw their last pixel,
// from firstLine on (INT32_MAX: none), for the program made current last.
void UploadGlLastPixelFrom(GlProgramCache* cache, int32_t firstLine);
// The compiler or linker log of the last program that failed ("" when none).
const char* GlProgramCacheError(const GlProgramCache* cache);
// Programs in the cache (failed keys included).
int GlProgramCacheSize(const GlProgramCache* cache);

}  // namespace kd3d

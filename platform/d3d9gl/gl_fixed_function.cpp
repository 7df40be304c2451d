// Fixed-function programs of the OpenGL device: the key of the states, the
// GLSL generated from it, the cache of linked programs and their uniforms.
//
// The vertex program lights in eye space as the software device does (the
// same light, attenuation, spot and specular equations, the same colour
// sources); the fragment program runs the texture stages on colour levels
// (held as floats, levels / 255) rounded where the software device's 8-bit
// integer arithmetic rounds, so that equal inputs give equal pixels.
#include "platform/d3d9gl/gl_fixed_function.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/d3d9gl/gl_api.h"

namespace kd3d {

using namespace kgl;

namespace {

// ---------------------------------------------------------------- the key
// An argument as the program reads it: selectors past the known ones read
// the current colour.
uint8_t StageArgument(uint32_t arg) {
    uint32_t select = arg & K_D3DTA_SELECTMASK;
    if (select > K_D3DTA_CONSTANT) select = K_D3DTA_CURRENT;
    return static_cast<uint8_t>(select | (arg & (K_D3DTA_COMPLEMENT | K_D3DTA_ALPHAREPLICATE)));
}

uint8_t TextureKind(K_IDirect3DBaseTexture9* texture) {
    if (!texture) return kGlTextureNone;
    switch (texture->GetType()) {
    case K_D3DRTYPE_TEXTURE: return kGlTexture2D;
    case K_D3DRTYPE_VOLUMETEXTURE: return kGlTextureVolume;
    default: return kGlTextureNone;
    }
}

void MakeStageKey(const DeviceImpl& device, const GlFixedFunctionKey& key, int s, GlStageKey* out) {
    const uint32_t* t = device.tss[s];
    GlStageKey& st = *out;
    st.colorOp = static_cast<uint8_t>(t[K_D3DTSS_COLOROP]);
    st.alphaOp = static_cast<uint8_t>(t[K_D3DTSS_ALPHAOP]);
    int colorArgs = ArgsUsed(st.colorOp);
    int alphaArgs = st.alphaOp == K_D3DTOP_DISABLE || st.colorOp == K_D3DTOP_DOTPRODUCT3 ? 0 : ArgsUsed(st.alphaOp);
    bool reads = OpReadsTextureAlpha(st.colorOp) || (alphaArgs && OpReadsTextureAlpha(st.alphaOp));
    const uint32_t colorArg[3] = {K_D3DTSS_COLORARG0, K_D3DTSS_COLORARG1, K_D3DTSS_COLORARG2};
    const uint32_t alphaArg[3] = {K_D3DTSS_ALPHAARG0, K_D3DTSS_ALPHAARG1, K_D3DTSS_ALPHAARG2};
    for (int k = 0; k < 3; ++k) {
        if (colorArgs >> k & 1) st.colorArg[k] = StageArgument(t[colorArg[k]]);
        if (alphaArgs >> k & 1) st.alphaArg[k] = StageArgument(t[alphaArg[k]]);
        if ((colorArgs >> k & 1) && (st.colorArg[k] & K_D3DTA_SELECTMASK) == K_D3DTA_TEXTURE) reads = true;
        if ((alphaArgs >> k & 1) && (st.alphaArg[k] & K_D3DTA_SELECTMASK) == K_D3DTA_TEXTURE) reads = true;
    }
    st.resultTemp = (t[K_D3DTSS_RESULTARG] & K_D3DTA_SELECTMASK) == K_D3DTA_TEMP;
    st.texture = reads ? TextureKind(device.textures[s]) : static_cast<uint8_t>(kGlTextureNone);
    if (st.texture == kGlTextureNone) return;
    uint32_t index = t[K_D3DTSS_TEXCOORDINDEX];
    uint32_t gen = index & 0xFFFF0000u;
    st.coordGen = gen == 0x10000u ? 1 : (gen == 0x20000u ? 2 : 0);
    uint32_t set = index & 0xFFFF;
    st.coordSet = set < 8 && key.texDims[set] ? static_cast<uint8_t>(set) : 8;
    if (st.coordGen) st.coordSet = 0;
    // The software device's rule for sampling by level of detail.
    const uint32_t* sampler = device.samp[s];
    bool magLinear = sampler[K_D3DSAMP_MAGFILTER] >= K_D3DTEXF_LINEAR;
    bool minLinear = sampler[K_D3DSAMP_MINFILTER] >= K_D3DTEXF_LINEAR;
    st.lod = magLinear != minLinear ||
             (sampler[K_D3DSAMP_MIPFILTER] != K_D3DTEXF_NONE && device.textures[s]->GetLevelCount() > 1);
    uint32_t flags = t[K_D3DTSS_TEXTURETRANSFORMFLAGS];
    uint32_t count = flags & 0xFF;
    if (count && !key.pretransformed) {
        st.transformCount = static_cast<uint8_t>(count < 4 ? count : 4);
        st.projected = (flags & K_D3DTTFF_PROJECTED) && st.transformCount >= 2;
    }
}

}  // namespace

bool operator==(const GlFixedFunctionKey& a, const GlFixedFunctionKey& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

size_t HashGlFixedFunctionKey(const GlFixedFunctionKey& key) {
    // FNV-1a over the key's bytes.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&key);
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < sizeof key; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return static_cast<size_t>(h);
}

GlFixedFunctionKey MakeGlFixedFunctionKey(const DeviceImpl& device, const VertexLayout& layout) {
    static_assert(alignof(GlFixedFunctionKey) == 1, "the key is bytes only, so it has no padding");
    GlFixedFunctionKey key;
    std::memset(&key, 0, sizeof key);
    const uint32_t* rs = device.rs;
    key.pretransformed = layout.pretransformed;
    key.normal = !layout.pretransformed && layout.normalOffset >= 0;
    key.diffuse = layout.diffuseOffset >= 0;
    key.specular = layout.specularOffset >= 0;
    for (int i = 0; i < 8; ++i) key.texDims[i] = layout.texOffset[i] >= 0 ? TypeDims(layout.texType[i]) : 0;
    key.normalize = key.normal && rs[K_D3DRS_NORMALIZENORMALS];
    if (!layout.pretransformed && rs[K_D3DRS_LIGHTING]) {
        key.lighting = 1;
        key.specularLighting = rs[K_D3DRS_SPECULARENABLE] != 0;
        key.localViewer = key.specularLighting && rs[K_D3DRS_LOCALVIEWER];
        auto source = [&](uint32_t state) -> uint8_t {
            if (!rs[K_D3DRS_COLORVERTEX]) return 0;
            if (rs[state] == K_D3DMCS_COLOR1 && key.diffuse) return 1;
            if (rs[state] == K_D3DMCS_COLOR2 && key.specular) return 2;
            return 0;
        };
        key.diffuseSource = source(K_D3DRS_DIFFUSEMATERIALSOURCE);
        key.specularSource = source(K_D3DRS_SPECULARMATERIALSOURCE);
        key.ambientSource = source(K_D3DRS_AMBIENTMATERIALSOURCE);
        key.emissiveSource = source(K_D3DRS_EMISSIVEMATERIALSOURCE);
        for (size_t i = 0; i < device.lights.size() && key.lightCount < kGlMaxLights; ++i) {
            if (!device.lightSet[i] || !device.lights[i].enabled) continue;
            uint32_t type = device.lights[i].light.Type;
            key.lightType[key.lightCount++] = static_cast<uint8_t>(
                type == K_D3DLIGHT_DIRECTIONAL || type == K_D3DLIGHT_SPOT ? type : K_D3DLIGHT_POINT);
        }
    }
    key.flat = rs[K_D3DRS_SHADEMODE] == K_D3DSHADE_FLAT;
    key.specularAdd = rs[K_D3DRS_SPECULARENABLE] != 0;
    uint32_t func = rs[K_D3DRS_ALPHAFUNC];
    key.alphaFunc = static_cast<uint8_t>(
        rs[K_D3DRS_ALPHATESTENABLE] && func >= K_D3DCMP_NEVER && func < K_D3DCMP_ALWAYS ? func : K_D3DCMP_ALWAYS);
    for (int s = 0; s < 8 && device.tss[s][K_D3DTSS_COLOROP] != K_D3DTOP_DISABLE; ++s) {
        MakeStageKey(device, key, s, &key.stage[s]);
        key.stageCount = static_cast<uint8_t>(s + 1);
    }
    return key;
}

// ---------------------------------------------------------------- the sources
namespace {

// A growing NUL-terminated text; Failed() after any allocation failure.
class Text {
public:
    explicit Text(Buffer<char>* out) : out_(out) {
        out_->Clear();
        out_->Push('\0');
    }
    void Add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (out_->empty()) {  // not even the NUL could be had
            failed_ = true;
            return;
        }
        va_list args, again;
        va_start(args, format);
        va_copy(again, args);
        int n = std::vsnprintf(nullptr, 0, format, args);
        va_end(args);
        size_t end = out_->size() - 1;  // the new text replaces the NUL and ends with one
        if (n < 0 || !out_->Resize(end + static_cast<size_t>(n) + 1)) failed_ = true;
        else std::vsnprintf(out_->data() + end, static_cast<size_t>(n) + 1, format, again);
        va_end(again);
    }
    bool Failed() const { return failed_ || out_->Failed(); }

private:
    Buffer<char>* out_;
    bool failed_ = false;
};

bool Samples(const GlStageKey& st) { return st.texture != kGlTextureNone; }

bool NeedsLod(const GlFixedFunctionKey& key) {
    for (int s = 0; s < key.stageCount; ++s)
        if (Samples(key.stage[s]) && key.stage[s].lod) return true;
    return false;
}

bool NeedsEyeSpace(const GlFixedFunctionKey& key) {
    if (key.lighting) return true;
    for (int s = 0; s < key.stageCount; ++s)
        if (Samples(key.stage[s]) && key.stage[s].coordGen) return true;
    return false;
}

// The values the vertex program hands on, with their interpolation: the
// colours, each sampling stage's coordinates and, for the level of detail,
// 1 / w (linear over the screen).
struct Varying {
    const char* interpolation;
    const char* type;
    char name[16];
};
struct Varyings {
    Varying items[11];
    int count = 0;
};

Varyings VaryingsOf(const GlFixedFunctionKey& key) {
    Varyings v;
    const char* colour = key.flat ? "flat " : "";
    v.items[v.count++] = {colour, "vec4", "v_diffuse"};
    v.items[v.count++] = {colour, "vec4", "v_specular"};
    for (int s = 0; s < key.stageCount; ++s) {
        if (!Samples(key.stage[s])) continue;
        Varying& t = v.items[v.count++];
        t = {"", key.stage[s].texture == kGlTextureVolume ? "vec3" : "vec2", ""};
        std::snprintf(t.name, sizeof t.name, "v_texCoord%d", s);
    }
    if (NeedsLod(key)) v.items[v.count++] = {"noperspective ", "float", "v_inverseW"};
    return v;
}

// Declares the varyings with `direction` ("in" or "out"); `prefix` and
// `suffix` rename them ("g_", "[]": the inputs of the geometry program).
void DeclareVaryings(Text& t, const GlFixedFunctionKey& key, const char* direction, const char* prefix = "",
                     const char* suffix = "") {
    const Varyings v = VaryingsOf(key);
    for (int i = 0; i < v.count; ++i) {
        const Varying& x = v.items[i];
        t.Add("%s%s %s %s%s%s;\n", x.interpolation, direction, x.type, prefix, x.name, suffix);
    }
}

// Whether lines are drawn as bands by a geometry program.
bool Bands(const GlFixedFunctionKey& key) { return key.raster == kGlLines || key.raster == kGlWireframe; }

const char* ColourSource(uint8_t source, const char* material) {
    return source == 1 ? "diffuse0" : (source == 2 ? "specular0" : material);
}

void VertexLight(Text& t, const GlFixedFunctionKey& key, int i) {
    t.Add("    {\n");
    if (key.lightType[i] == K_D3DLIGHT_DIRECTIONAL) {
        t.Add("        addLight(%d, -u_lightDirection[%d], 1.0, eyeNormal, toEye, sumA, sumD, sumS);\n", i, i);
        t.Add("    }\n");
        return;
    }
    t.Add("        vec3 d = u_lightPosition[%d] - eyePos;\n", i);
    t.Add("        float dist = length(d);\n");
    t.Add("        vec4 at = u_lightAttenuation[%d];\n", i);  // range, a0, a1, a2
    t.Add("        if (dist <= at.x) {\n");
    t.Add("            vec3 L = dist > 0.0 ? d / dist : vec3(0.0);\n");
    t.Add("            float den = at.y + at.z * dist + at.w * dist * dist;\n");
    t.Add("            float atten = den > 0.0 ? 1.0 / den : 1.0;\n");
    if (key.lightType[i] == K_D3DLIGHT_SPOT) {
        t.Add("            vec3 cone = u_lightCone[%d];\n", i);  // cos(theta / 2), cos(phi / 2), falloff
        t.Add("            float rho = -dot(L, u_lightDirection[%d]);\n", i);
        t.Add("            if (rho > cone.y) {\n");  // inside the outer cone
        t.Add("                if (rho <= cone.x) {\n");
        t.Add("                    float f = (rho - cone.y) / (cone.x - cone.y);\n");
        t.Add("                    atten *= cone.z == 1.0 ? f : pow(f, cone.z);\n");
        t.Add("                }\n");
        t.Add("                addLight(%d, L, atten, eyeNormal, toEye, sumA, sumD, sumS);\n", i);
        t.Add("            }\n");
    } else {
        t.Add("            addLight(%d, L, atten, eyeNormal, toEye, sumA, sumD, sumS);\n", i);
    }
    t.Add("        }\n");
    t.Add("    }\n");
}

void VertexTexCoord(Text& t, const GlFixedFunctionKey& key, int s) {
    const GlStageKey& st = key.stage[s];
    int dims = 2;
    t.Add("    {\n");
    if (st.coordGen == 1) {
        t.Add("        vec4 c = vec4(eyeNormal, 0.0);\n");
        dims = 3;
    } else if (st.coordGen == 2) {
        t.Add("        vec4 c = vec4(eyePos, 0.0);\n");
        dims = 3;
    } else if (st.coordSet < 8) {
        dims = key.texDims[st.coordSet];
        static const char* const kKeep[5] = {"", "vec4(c.x, 0.0, 0.0, 0.0)", "vec4(c.xy, 0.0, 0.0)", "vec4(c.xyz, 0.0)",
                                             "c"};
        t.Add("        vec4 c = a_texCoord%d;\n", st.coordSet);
        if (dims < 4) t.Add("        c = %s;\n", kKeep[dims]);
    } else {
        t.Add("        vec4 c = vec4(0.0);\n");
    }
    if (st.transformCount) {
        // Missing components read as 1 after the last one, as the transform expects.
        static const char* const kExpand[5] = {"", "vec4(c.x, 1.0, 0.0, 0.0)", "vec4(c.xy, 1.0, 0.0)",
                                               "vec4(c.xyz, 1.0)", "c"};
        t.Add("        vec4 o = u_texMatrix%d * %s;\n", s, kExpand[dims]);
        if (st.projected) {
            static const char kComponent[4] = {'x', 'y', 'z', 'w'};
            char q = kComponent[st.transformCount - 1];
            t.Add("        if (o.%c != 0.0) {\n", q);
            t.Add("            float inv = 1.0 / o.%c;\n", q);
            for (int j = 0; j + 1 < st.transformCount; ++j) t.Add("            o.%c *= inv;\n", kComponent[j]);
            t.Add("        }\n");
        }
        t.Add("        c = o;\n");
    }
    // A coordinate exactly on a texel boundary (stretched and turned
    // graphics put many pixel centres there) takes the texel above it on the
    // software device, whose arithmetic is exact there; GL's interpolation
    // lands a few ulps to either side, so the coordinates are nudged up by a
    // little more than that (well below a texel).
    const char* used = st.texture == kGlTextureVolume ? "xyz" : "xy";
    t.Add("        v_texCoord%d = c.%s + (abs(c.%s) + 1.0) * (1.0 / 1048576.0);\n", s, used, used);
    t.Add("    }\n");
}

void VertexSource(Text& t, const GlFixedFunctionKey& key) {
    t.Add("#version 330 core\n");
    t.Add("layout(location = %u) in vec4 a_position;\n", kGlAttribPosition);
    if (key.normal) t.Add("layout(location = %u) in vec3 a_normal;\n", kGlAttribNormal);
    if (key.diffuse) t.Add("layout(location = %u) in vec4 a_diffuse;\n", kGlAttribDiffuse);
    if (key.specular) t.Add("layout(location = %u) in vec4 a_specular;\n", kGlAttribSpecular);
    for (int i = 0; i < 8; ++i)
        if (key.texDims[i]) t.Add("layout(location = %u) in vec4 a_texCoord%d;\n", kGlAttribTexCoord0 + i, i);
    t.Add("uniform vec4 u_viewport;\n");  // x, y, 2 / width, 2 / height
    t.Add("uniform vec2 u_zMap;\n");      // clip z = z * x + w * y
    if (key.raster == kGlPoints && !key.pretransformed) t.Add("uniform vec2 u_halfSize;\n");
    if (key.pretransformed) t.Add("uniform vec2 u_depthRange;\n");  // min z, 1 / (max z - min z)
    else t.Add("uniform mat4 u_worldViewProjection;\n");
    bool eye = !key.pretransformed && NeedsEyeSpace(key);
    if (eye) t.Add("uniform mat4 u_worldView;\n");
    if (eye && key.normal) t.Add("uniform mat4 u_normalMatrix;\n");
    if (key.lighting) {
        t.Add("uniform vec4 u_materialDiffuse, u_materialAmbient, u_materialSpecular, u_materialEmissive;\n");
        t.Add("uniform float u_materialPower;\n");
        t.Add("uniform vec3 u_ambient;\n");
        if (key.lightCount) {
            int n = key.lightCount;
            t.Add("uniform vec3 u_lightDiffuse[%d], u_lightSpecular[%d], u_lightAmbient[%d];\n", n, n, n);
            t.Add("uniform vec3 u_lightPosition[%d], u_lightDirection[%d], u_lightCone[%d];\n", n, n, n);
            t.Add("uniform vec4 u_lightAttenuation[%d];\n", n);
        }
    }
    for (int s = 0; s < key.stageCount; ++s)
        if (Samples(key.stage[s]) && key.stage[s].transformCount) t.Add("uniform mat4 u_texMatrix%d;\n", s);
    if (Bands(key)) {
        // The outputs go to the geometry program, under names of its own,
        // with the screen position of pretransformed vertices (exact) or
        // the clip position of the others.
        const Varyings v = VaryingsOf(key);
        for (int i = 0; i < v.count; ++i) t.Add("#define %s g_%s\n", v.items[i].name, v.items[i].name);
        t.Add(key.pretransformed ? "out vec2 g_screen;\n" : "out vec4 g_clip;\n");
    }
    DeclareVaryings(t, key, "out");
    t.Add("vec3 safeNormalize(vec3 v) {\n    float l = length(v);\n    return l > 0.0 ? v / l : v;\n}\n");
    if (key.lighting && key.lightCount) {
        t.Add(
            "void addLight(int i, vec3 L, float atten, vec3 n, vec3 toEye, inout vec3 a, inout vec3 d, "
            "inout vec3 s) {\n");
        t.Add("    a += atten * u_lightAmbient[i];\n");
        t.Add("    float ndl = dot(n, L);\n");
        t.Add("    if (ndl <= 0.0) return;\n");
        t.Add("    d += atten * ndl * u_lightDiffuse[i];\n");
        if (key.specularLighting) {
            t.Add("    float ndh = dot(n, safeNormalize(L + toEye));\n");
            t.Add("    if (ndh > 0.0) s += atten * pow(ndh, u_materialPower) * u_lightSpecular[i];\n");
        }
        t.Add("}\n");
    }
    t.Add("void main() {\n");
    t.Add("    vec4 diffuse0 = %s;\n", key.diffuse ? "a_diffuse" : "vec4(1.0)");
    t.Add("    vec4 specular0 = %s;\n", key.specular ? "a_specular" : "vec4(0.0)");
    t.Add("    vec3 eyePos = vec3(0.0), eyeNormal = vec3(0.0);\n");
    if (eye) {
        t.Add("    eyePos = (u_worldView * vec4(a_position.xyz, 1.0)).xyz;\n");
        if (key.normal)
            t.Add("    eyeNormal = %s(mat3(u_normalMatrix) * a_normal);\n", key.normalize ? "safeNormalize" : "");
    }
    if (key.lighting) {
        t.Add("    vec4 md = %s, ms = %s;\n", ColourSource(key.diffuseSource, "u_materialDiffuse"),
              ColourSource(key.specularSource, "u_materialSpecular"));
        t.Add("    vec4 ma = %s, me = %s;\n", ColourSource(key.ambientSource, "u_materialAmbient"),
              ColourSource(key.emissiveSource, "u_materialEmissive"));
        t.Add("    vec3 sumA = u_ambient, sumD = vec3(0.0), sumS = vec3(0.0);\n");
        t.Add("    vec3 toEye = %s;\n", key.localViewer ? "safeNormalize(-eyePos)" : "vec3(0.0, 0.0, -1.0)");
        for (int i = 0; i < key.lightCount; ++i) VertexLight(t, key, i);
        t.Add("    v_diffuse = clamp(vec4(me.rgb + ma.rgb * sumA + md.rgb * sumD, md.a), 0.0, 1.0);\n");
        t.Add("    v_specular = clamp(vec4(ms.rgb * sumS, ms.a), 0.0, 1.0);\n");
    } else {
        t.Add("    v_diffuse = diffuse0;\n    v_specular = specular0;\n");
    }
    for (int s = 0; s < key.stageCount; ++s)
        if (Samples(key.stage[s])) VertexTexCoord(t, key, s);
    if (key.pretransformed) {
        if (Bands(key)) t.Add("    g_screen = a_position.xy;\n");
        // Screen pixels (centres at integers) into clip space, 1 / rhw as w
        // for perspective-correct interpolation.
        t.Add("    float q = a_position.w != 0.0 ? a_position.w : 1.0;\n");
        t.Add("    float w = 1.0 / q;\n");
        t.Add("    vec2 ndc = (a_position.xy + 0.5 - u_viewport.xy) * u_viewport.zw - 1.0;\n");
        t.Add("    float z = (a_position.z - u_depthRange.x) * u_depthRange.y;\n");
        t.Add("    gl_Position = vec4(ndc * w, (z * u_zMap.x + u_zMap.y) * w, w);\n");
    } else {
        // D3D clip space, y flipped for targets stored top row first, moved
        // half a pixel so that pixel centres fall on integer coordinates.
        t.Add("    vec4 clip = u_worldViewProjection * a_position;\n");
        if (Bands(key)) t.Add("    g_clip = clip;\n");
        t.Add("    gl_Position = vec4(clip.x + clip.w * u_viewport.z * 0.5, -clip.y + clip.w * u_viewport.w * 0.5,\n");
        t.Add("                       clip.z * u_zMap.x + clip.w * u_zMap.y, clip.w);\n");
    }
    if (key.raster == kGlPoints) {
        // On the centre of the pixel the software device rounds the point to.
        if (key.pretransformed) t.Add("    vec2 screen = a_position.xy;\n");
        else
            t.Add(
                "    vec2 screen = u_viewport.xy + (vec2(1.0) + vec2(clip.x, -clip.y) * (1.0 / clip.w)) * "
                "u_halfSize;\n");
        t.Add(
            "    gl_Position.xy = ((floor(screen + 0.5) + 0.5 - u_viewport.xy) * u_viewport.zw - 1.0) * "
            "gl_Position.w;\n");
    }
    // 1 / w, linear over the screen, for the level of detail.
    if (NeedsLod(key)) t.Add("    v_inverseW = 1.0 / gl_Position.w;\n");
    t.Add("}\n");
}

// The GLSL expression of a stage argument (a vec4 of levels / 255).
void ArgumentExpression(uint8_t arg, int s, char* out, size_t size) {
    const char* base;
    char texture[16];
    char constant[24];
    switch (arg & K_D3DTA_SELECTMASK) {
    case K_D3DTA_DIFFUSE: base = "diffuse"; break;
    case K_D3DTA_TEXTURE:
        std::snprintf(texture, sizeof texture, "tex%d", s);
        base = texture;
        break;
    case K_D3DTA_TFACTOR: base = "tfactor"; break;
    case K_D3DTA_SPECULAR: base = "specular"; break;
    case K_D3DTA_TEMP: base = "temp"; break;
    case K_D3DTA_CONSTANT:
        std::snprintf(constant, sizeof constant, "u_constant%d", s);
        base = constant;
        break;
    default: base = "cur"; break;
    }
    bool complement = arg & K_D3DTA_COMPLEMENT, replicate = arg & K_D3DTA_ALPHAREPLICATE;
    if (complement && replicate) std::snprintf(out, size, "vec4(1.0 - %s.a)", base);
    else if (complement) std::snprintf(out, size, "(1.0 - %s)", base);
    else if (replicate) std::snprintf(out, size, "vec4(%s.a)", base);
    else std::snprintf(out, size, "%s", base);
}

// The blend factor of the BLEND* operations (the alpha of a source).
const char* BlendAlpha(uint8_t op, int s, char* buffer, size_t size) {
    switch (op) {
    case K_D3DTOP_BLENDDIFFUSEALPHA: return "diffuse.a";
    case K_D3DTOP_BLENDTEXTUREALPHA:
    case K_D3DTOP_BLENDTEXTUREALPHAPM: std::snprintf(buffer, size, "tex%d.a", s); return buffer;
    case K_D3DTOP_BLENDFACTORALPHA: return "tfactor.a";
    case K_D3DTOP_BLENDCURRENTALPHA: return "cur.a";
    default: return "0.0";
    }
}

// result = op(a0, a1, a2) on the channels `swizzle` selects; `type` the GLSL
// type of those channels. Unless `round`, products and blends are left
// unrounded where rounding them last gives the same levels: the result goes
// to the target, whose conversion rounds to the nearest level.
void Operation(Text& t, uint8_t op, const char* a0, const char* a1, const char* a2, const char* f, const char* swizzle,
               const char* type, bool round) {
    char x0[96], x1[96], x2[96], factor[64];
    std::snprintf(x0, sizeof x0, "%s%s", a0, swizzle);
    std::snprintf(x1, sizeof x1, "%s%s", a1, swizzle);
    std::snprintf(x2, sizeof x2, "%s%s", a2, swizzle);
    std::snprintf(factor, sizeof factor, "%s(%s)", type, f);
    // round(a b / 255) and round((a f + b (255 - f)) / 255) in levels.
    char product[220], blend[300];
    auto multiply = [&](const char* a, const char* b) {
        std::snprintf(product, sizeof product, round ? "mul8(%s, %s)" : "%s * %s", a, b);
        return product;
    };
    auto mix = [&](const char* a, const char* b, const char* weight) {
        if (round) std::snprintf(blend, sizeof blend, "blend8(%s, %s, %s)", a, b, weight);
        else std::snprintf(blend, sizeof blend, "mix(%s, %s, %s)", b, a, weight);
        return blend;
    };
    t.Add("        r%s = ", swizzle);
    switch (op) {
    case K_D3DTOP_SELECTARG2: t.Add("%s", x2); break;
    case K_D3DTOP_MODULATE: t.Add("%s", multiply(x1, x2)); break;
    case K_D3DTOP_MODULATE2X: t.Add("min(mul8(%s, %s) * 2.0, %s(1.0))", x1, x2, type); break;
    case K_D3DTOP_MODULATE4X: t.Add("min(mul8(%s, %s) * 4.0, %s(1.0))", x1, x2, type); break;
    case K_D3DTOP_ADD: t.Add("min(%s + %s, %s(1.0))", x1, x2, type); break;
    case K_D3DTOP_ADDSIGNED: t.Add("clamp(%s + %s - kHalf, %s(0.0), %s(1.0))", x1, x2, type, type); break;
    case K_D3DTOP_ADDSIGNED2X: t.Add("clamp((%s + %s - kHalf) * 2.0, %s(0.0), %s(1.0))", x1, x2, type, type); break;
    case K_D3DTOP_SUBTRACT: t.Add("max(%s - %s, %s(0.0))", x1, x2, type); break;
    case K_D3DTOP_ADDSMOOTH: t.Add("min(%s + %s - %s, %s(1.0))", x1, x2, multiply(x1, x2), type); break;
    case K_D3DTOP_BLENDDIFFUSEALPHA:
    case K_D3DTOP_BLENDTEXTUREALPHA:
    case K_D3DTOP_BLENDFACTORALPHA:
    case K_D3DTOP_BLENDCURRENTALPHA: t.Add("%s", mix(x1, x2, factor)); break;
    case K_D3DTOP_BLENDTEXTUREALPHAPM: {
        char inverse[80];
        std::snprintf(inverse, sizeof inverse, "(1.0 - %s)", factor);
        t.Add("min(%s + %s, %s(1.0))", x1, multiply(x2, inverse), type);
        break;
    }
    case K_D3DTOP_MULTIPLYADD: t.Add("min(%s + %s, %s(1.0))", x0, multiply(x1, x2), type); break;
    case K_D3DTOP_LERP: t.Add("%s", mix(x1, x2, x0)); break;
    default: t.Add("%s", x1); break;  // SELECTARG1, PREMODULATE and the operations not drawn
    }
    t.Add(";\n");
}

void FragmentStage(Text& t, const GlFixedFunctionKey& key, int s) {
    const GlStageKey& st = key.stage[s];
    t.Add("    {\n");
    if (st.texture != kGlTextureNone && st.lod)
        t.Add("        vec4 tex%d = textureLod(u_texture%d, v_texCoord%d, lod(v_texCoord%d.xy, u_textureSize%d));\n", s,
              s, s, s, s);
    else if (st.texture != kGlTextureNone) t.Add("        vec4 tex%d = texture(u_texture%d, v_texCoord%d);\n", s, s, s);
    else t.Add("        vec4 tex%d = vec4(1.0);\n", s);
    char c[3][64], a[3][64], fc[24], fa[24];
    for (int k = 0; k < 3; ++k) {
        ArgumentExpression(st.colorArg[k], s, c[k], sizeof c[k]);
        ArgumentExpression(st.alphaArg[k], s, a[k], sizeof a[k]);
    }
    t.Add("        vec4 r;\n");
    // The last stage's result reaches the target only through steps that
    // keep rounding last right: the specular add of whole levels, the alpha
    // test of the rounded alpha.
    bool round = s + 1 < key.stageCount || st.resultTemp;
    bool same = st.colorOp == st.alphaOp && std::memcmp(st.colorArg, st.alphaArg, 3) == 0;
    if (st.colorOp == K_D3DTOP_DOTPRODUCT3) {
        t.Add("        float d = dot(%s.rgb - kHalf, %s.rgb - kHalf);\n", c[1], c[2]);
        // levels: (4 d 255^2) / 255 truncated (the 0.5 / 255 keeps exact quotients whole).
        t.Add("        r.rgb = vec3(min(floor(max(d, 0.0) * 1020.0 + 0.5 / 255.0), 255.0) * (1.0 / 255.0));\n");
        t.Add("        r.a = %s;\n", st.alphaOp == K_D3DTOP_DISABLE ? "cur.a" : "r.r");
    } else if (same) {
        Operation(t, st.colorOp, c[0], c[1], c[2], BlendAlpha(st.colorOp, s, fc, sizeof fc), "", "vec4", round);
    } else {
        Operation(t, st.colorOp, c[0], c[1], c[2], BlendAlpha(st.colorOp, s, fc, sizeof fc), ".rgb", "vec3", round);
        if (st.alphaOp == K_D3DTOP_DISABLE) t.Add("        r.a = cur.a;\n");
        else Operation(t, st.alphaOp, a[0], a[1], a[2], BlendAlpha(st.alphaOp, s, fa, sizeof fa), ".a", "float", round);
    }
    t.Add("        %s = r;\n", st.resultTemp ? "temp" : "cur");
    t.Add("    }\n");
}

void FragmentSource(Text& t, const GlFixedFunctionKey& key) {
    t.Add("#version 330 core\n");
    DeclareVaryings(t, key, "in");
    for (int s = 0; s < key.stageCount; ++s) {
        const GlStageKey& st = key.stage[s];
        if (!Samples(st)) continue;
        t.Add("uniform %s u_texture%d;\n", st.texture == kGlTextureVolume ? "sampler3D" : "sampler2D", s);
        if (st.lod) t.Add("uniform vec2 u_textureSize%d;\n", s);
    }
    for (int s = 0; s < key.stageCount; ++s) {
        const GlStageKey& st = key.stage[s];
        bool constant = false;
        for (int k = 0; k < 3; ++k)
            constant = constant || (st.colorArg[k] & K_D3DTA_SELECTMASK) == K_D3DTA_CONSTANT ||
                       (st.alphaArg[k] & K_D3DTA_SELECTMASK) == K_D3DTA_CONSTANT;
        if (constant) t.Add("uniform vec4 u_constant%d;\n", s);
    }
    t.Add("uniform vec4 u_textureFactor;\n");
    if (key.alphaFunc != K_D3DCMP_ALWAYS) t.Add("uniform float u_alphaRef;\n");
    if (Bands(key)) {
        // Whether the software device takes this pixel of the line v_line
        // (its ends on the screen), with its arithmetic.
        t.Add("flat in vec4 v_line;\n");
        t.Add("flat in int v_lastPixel;\n");
        t.Add("bool onLine() {\n");
        t.Add("    vec2 pixel = gl_FragCoord.xy - 0.5;\n");
        t.Add("    vec2 d = v_line.zw - v_line.xy;\n");
        t.Add("    bool xMajor = abs(d.x) >= abs(d.y);\n");
        t.Add("    float major0 = xMajor ? v_line.x : v_line.y, len = xMajor ? d.x : d.y;\n");
        t.Add("    float p0 = floor(major0 + 0.5), p1 = floor((xMajor ? v_line.z : v_line.w) + 0.5);\n");
        t.Add("    float p = xMajor ? pixel.x : pixel.y;\n");
        t.Add("    float step = p1 >= p0 ? p - p0 : p0 - p;\n");
        t.Add("    if (step < 0.0 || step >= abs(p1 - p0) + float(v_lastPixel)) return false;\n");
        t.Add("    float t = len != 0.0 ? clamp((p - major0) / len, 0.0, 1.0) : 0.0;\n");
        t.Add("    float minor = xMajor ? v_line.y + t * d.y : v_line.x + t * d.x;\n");
        t.Add("    return floor(minor + 0.5) == (xMajor ? pixel.y : pixel.x);\n");
        t.Add("}\n");
    }
    t.Add("layout(location = 0) out vec4 o_colour;\n");
    // The software device's 8-bit arithmetic on colours held as levels / 255
    // (llvmpipe runs float code much faster than integer code), rounded
    // where it rounds: exact, since a b / 255 and (a f + b (255 - f)) / 255
    // are never nearer than 1 / 510 to a half level, far above the floats'
    // error. Interpolated colours are rounded to levels first; texels and
    // uniforms are levels already.
    t.Add("const float kHalf = 128.0 / 255.0;\n");
    t.Add("vec4 level(vec4 v) { return floor(clamp(v, 0.0, 1.0) * 255.0 + 0.5) * (1.0 / 255.0); }\n");
    static const char* const kTypes[3] = {"vec4", "vec3", "float"};
    for (const char* type : kTypes) {
        t.Add("%s mul8(%s a, %s b) { return floor(a * b * 255.0 + 0.5) * (1.0 / 255.0); }\n", type, type, type);
        t.Add("%s blend8(%s a, %s b, %s f) { return floor(mix(b, a, f) * 255.0 + 0.5) * (1.0 / 255.0); }\n", type, type,
              type, type);
    }
    // log2 of level-0 texels per pixel along the steeper screen axis, from
    // the derivatives of u / w, v / w and 1 / w (exact: they are linear).
    if (NeedsLod(key)) {
        t.Add("float lod(vec2 uv, vec2 size) {\n");
        t.Add("    vec3 p = vec3(uv * v_inverseW, v_inverseW);\n");
        t.Add("    float w = 1.0 / p.z;\n");
        t.Add("    vec3 px = dFdx(p), py = dFdy(p);\n");
        t.Add("    vec2 sx = (px.xy - uv * px.z) * w * size, sy = (py.xy - uv * py.z) * w * size;\n");
        t.Add("    float m = max(dot(sx, sx), dot(sy, sy));\n");
        t.Add("    return m > 0.0 ? 0.5 * log2(m) : -100.0;\n");
        t.Add("}\n");
    }
    t.Add("void main() {\n");
    t.Add("    vec4 diffuse = level(v_diffuse), specular = level(v_specular);\n");
    t.Add("    vec4 tfactor = u_textureFactor;\n");
    t.Add("    vec4 cur = diffuse, temp = vec4(0.0);\n");
    for (int s = 0; s < key.stageCount; ++s) FragmentStage(t, key, s);
    if (key.specularAdd) t.Add("    cur.rgb = min(cur.rgb + specular.rgb, vec3(1.0));\n");
    if (Bands(key)) t.Add("    if (!onLine()) discard;\n");
    static const char* const kCompare[9] = {"", "false", "<", "==", "<=", ">", "!=", ">=", ""};
    if (key.alphaFunc == K_D3DCMP_NEVER) t.Add("    discard;\n");
    else if (key.alphaFunc != K_D3DCMP_ALWAYS)
        t.Add("    if (!(floor(cur.a * 255.0 + 0.5) %s u_alphaRef)) discard;\n", kCompare[key.alphaFunc]);
    t.Add("    o_colour = cur;\n");
    t.Add("}\n");
}

// Lines as the software device draws them: one pixel per step along the
// major axis from the rounded first end to the rounded last (which is left
// out unless the last pixel is asked for), the other axis rounded half up,
// the values interpolated at the step and held at the ends. OpenGL's own
// line rules pick other pixels at ties and off the pixel grid, so the
// geometry program clips each line as the software device does, and draws
// a band around it instead, reaching past each end along the major axis
// (holding the end's values) and to each side; the fragment program
// keeps the band's pixels the software device takes (onLine). Triangles
// drawn in wireframe are culled by their snapped area as the software
// device culls them and drawn as their three edges, without last pixels;
// a triangle that needs clipping draws its edges clipped, as lines.
void GeometrySource(Text& t, const GlFixedFunctionKey& key) {
    const bool wireframe = key.raster == kGlWireframe;
    t.Add("#version 330 core\n");
    t.Add(wireframe ? "layout(triangles) in;\n" : "layout(lines) in;\n");
    // Three bands of 8 corners of at most 42 components (position, line,
    // colours, 8 coordinate sets of 3, 1 / w): within the 1024 every
    // OpenGL 3.3 geometry program may write.
    t.Add("layout(triangle_strip, max_vertices = %d) out;\n", wireframe ? 24 : 8);
    t.Add("uniform vec4 u_viewport;\n");      // x, y, 2 / width, 2 / height
    t.Add("uniform vec2 u_halfSize;\n");      // width / 2, height / 2
    t.Add("uniform int u_lastPixelFrom;\n");  // lines from this one on draw their last pixel
    t.Add("uniform int u_cullMode;\n");       // K_D3DCULL_*
    DeclareVaryings(t, key, "in", "g_", "[]");
    DeclareVaryings(t, key, "out");
    t.Add("flat out vec4 v_line;\n");  // the ends on the screen
    t.Add("flat out int v_lastPixel;\n");
    if (key.pretransformed) t.Add("in vec2 g_screen[];\n");
    else t.Add("in vec4 g_clip[];\n");
    t.Add("vec4 ends;\n");
    t.Add("int lastPixel;\n");
    const Varyings v = VaryingsOf(key);
    // A corner of a band near an end: the end's OpenGL clip position moved
    // by `offset` pixels, the values at t from vertex i to vertex j (the
    // colours of the first vertex when flat).
    t.Add("void emitAt(int i, int j, vec4 position, float t, vec2 offset) {\n");
    t.Add("    gl_Position = position + vec4(offset * u_viewport.zw * position.w, 0.0, 0.0);\n");
    t.Add("    v_line = ends;\n");
    t.Add("    v_lastPixel = lastPixel;\n");
    for (int k = 0; k < v.count; ++k) {
        const Varying& x = v.items[k];
        if (std::strcmp(x.name, "v_inverseW") == 0) t.Add("    v_inverseW = 1.0 / position.w;\n");
        else if (x.interpolation[0] == 'f') t.Add("    %s = g_%s[0];\n", x.name, x.name);
        else t.Add("    %s = mix(g_%s[i], g_%s[j], t);\n", x.name, x.name, x.name);
    }
    t.Add("    EmitVertex();\n");
    t.Add("}\n");
    // The band of the part t0..t1 of the line from vertex i to vertex j,
    // whose ends are a and b on the screen.
    t.Add("void band(int i, int j, float t0, float t1, vec2 a, vec2 b) {\n");
    t.Add("    vec4 pa = mix(gl_in[i].gl_Position, gl_in[j].gl_Position, t0);\n");
    t.Add("    vec4 pb = mix(gl_in[i].gl_Position, gl_in[j].gl_Position, t1);\n");
    t.Add("    ends = vec4(a, b);\n");
    t.Add("    vec2 d = b - a;\n");
    t.Add("    bool xMajor = abs(d.x) >= abs(d.y);\n");
    // The pixels taken lie within half a pixel of the line (and of its
    // ends along the major axis): the band reaches 0.75 pixels out.
    t.Add("    float s = (xMajor ? d.x : d.y) < 0.0 ? -0.75 : 0.75;\n");
    t.Add(
        "    vec2 along = xMajor ? vec2(s, 0.0) : vec2(0.0, s), side = xMajor ? vec2(0.0, 0.75) : vec2(0.75, 0.0);\n");
    t.Add("    emitAt(i, j, pa, t0, -along - side);\n");
    t.Add("    emitAt(i, j, pa, t0, -along + side);\n");
    t.Add("    emitAt(i, j, pa, t0, -side);\n");
    t.Add("    emitAt(i, j, pa, t0, side);\n");
    t.Add("    emitAt(i, j, pb, t1, -side);\n");
    t.Add("    emitAt(i, j, pb, t1, side);\n");
    t.Add("    emitAt(i, j, pb, t1, along - side);\n");
    t.Add("    emitAt(i, j, pb, t1, along + side);\n");
    t.Add("    EndPrimitive();\n");
    t.Add("}\n");
    if (key.pretransformed) {
        t.Add("vec2 screen(int i) { return g_screen[i]; }\n");
        t.Add("void line(int i, int j) { band(i, j, 0.0, 1.0, g_screen[i], g_screen[j]); }\n");
    } else {
        // The software device's clip planes (near, far, the guard band
        // 8192 pixels wide, w > 0) and its projection to the screen.
        t.Add("void planes(vec4 c, out float d[7]) {\n");
        t.Add("    float g = 8192.0 / (2.0 * max(u_halfSize.x, u_halfSize.y));\n");
        t.Add(
            "    d = float[7](c.z, c.w - c.z, c.x + g * c.w, g * c.w - c.x, c.y + g * c.w, g * c.w - c.y, c.w - "
            "1e-6);\n");
        t.Add("}\n");
        t.Add(
            "vec2 project(vec4 c) { return u_viewport.xy + (vec2(1.0) + vec2(c.x, -c.y) * (1.0 / c.w)) * u_halfSize; "
            "}\n");
        t.Add("vec2 screen(int i) { return project(g_clip[i]); }\n");
        t.Add("bool inside(int i) {\n");
        t.Add("    float d[7];\n");
        t.Add("    planes(g_clip[i], d);\n");
        t.Add("    for (int p = 0; p < 7; ++p)\n");
        t.Add("        if (d[p] < 0.0) return false;\n");
        t.Add("    return true;\n");
        t.Add("}\n");
        t.Add("void line(int i, int j) {\n");
        t.Add("    vec4 ca = g_clip[i], cb = g_clip[j];\n");
        t.Add("    float da[7], db[7];\n");
        t.Add("    planes(ca, da);\n");
        t.Add("    planes(cb, db);\n");
        t.Add("    float t0 = 0.0, t1 = 1.0;\n");
        t.Add("    for (int p = 0; p < 7; ++p) {\n");
        t.Add("        if (da[p] < 0.0 && db[p] < 0.0) return;\n");
        t.Add("        if (da[p] < 0.0) t0 = max(t0, da[p] / (da[p] - db[p]));\n");
        t.Add("        else if (db[p] < 0.0) t1 = min(t1, da[p] / (da[p] - db[p]));\n");
        t.Add("    }\n");
        t.Add("    if (t0 > t1) return;\n");
        t.Add("    if (t1 < 1.0) lastPixel = 0;\n");  // a line cut short has no last pixel
        t.Add("    band(i, j, t0, t1, project(ca + t0 * (cb - ca)), project(ca + t1 * (cb - ca)));\n");
        t.Add("}\n");
    }
    t.Add("void main() {\n");
    if (!wireframe) {
        t.Add("    lastPixel = gl_PrimitiveIDIn >= u_lastPixelFrom ? 1 : 0;\n");
        t.Add("    line(0, 1);\n");
        t.Add("}\n");
        return;
    }
    t.Add("    lastPixel = 0;\n");
    if (!key.pretransformed) {
        t.Add("    if (!inside(0) || !inside(1) || !inside(2)) {\n");
        t.Add("        line(0, 1);\n        line(1, 2);\n        line(2, 0);\n        return;\n");
        t.Add("    }\n");
    }
    // The area of the corners snapped to 1/256 pixel, as the software device culls.
    t.Add("    vec2 s0 = screen(0), s1 = screen(1), s2 = screen(2);\n");
    t.Add("    vec2 q0 = roundEven(s0 * 256.0), q1 = roundEven(s1 * 256.0), q2 = roundEven(s2 * 256.0);\n");
    t.Add("    float area = (q1.x - q0.x) * (q2.y - q0.y) - (q2.x - q0.x) * (q1.y - q0.y);\n");
    t.Add("    if (area == 0.0 || (u_cullMode == %u && area < 0.0) || (u_cullMode == %u && area > 0.0)) return;\n",
          K_D3DCULL_CCW, K_D3DCULL_CW);
    t.Add("    band(0, 1, 0.0, 1.0, s0, s1);\n");
    t.Add("    band(1, 2, 0.0, 1.0, s1, s2);\n");
    t.Add("    band(2, 0, 0.0, 1.0, s2, s0);\n");
    t.Add("}\n");
}

}  // namespace

bool GenerateGlFixedFunctionSource(const GlFixedFunctionKey& key, Buffer<char>* vertexSource,
                                   Buffer<char>* geometrySource, Buffer<char>* fragmentSource) {
    Text vertex(vertexSource), geometry(geometrySource), fragment(fragmentSource);
    VertexSource(vertex, key);
    if (Bands(key)) GeometrySource(geometry, key);
    FragmentSource(fragment, key);
    return !vertex.Failed() && !geometry.Failed() && !fragment.Failed();
}

// ---------------------------------------------------------------- the cache
namespace {

// Uniform values of one program as last uploaded (compared before each
// upload, so a draw sends only what changed).
struct UniformValues {
    float viewport[4], zMap[2], depthRange[2];
    float worldViewProjection[16], worldView[16], normalMatrix[16];
    float material[4][4];  // diffuse, ambient, specular, emissive
    float power, ambient[3];
    float lightDiffuse[kGlMaxLights][3], lightSpecular[kGlMaxLights][3], lightAmbient[kGlMaxLights][3];
    float lightPosition[kGlMaxLights][3], lightDirection[kGlMaxLights][3], lightCone[kGlMaxLights][3];
    float lightAttenuation[kGlMaxLights][4];
    float texMatrix[8][16];
    float constant[8][4], textureFactor[4];
    float textureSize[8][2];
    float alphaRef;
    float halfSize[2];      // lines and points: half the viewport's size
    int32_t cullMode;       // wireframe
    int32_t lastPixelFrom;  // lines: the first line of the draw that draws its last pixel
};

struct UniformLocations {
    int viewport, zMap, depthRange, worldViewProjection, worldView, normalMatrix;
    int material[4], power, ambient;
    int lightDiffuse, lightSpecular, lightAmbient, lightPosition, lightDirection, lightCone, lightAttenuation;
    int texMatrix[8], constant[8], textureSize[8], textureFactor, alphaRef;
    int halfSize, lastPixelFrom, cullMode;
};

struct ProgramEntry {
    GlFixedFunctionKey key;
    size_t hash;
    GLuint program;  // 0: failed to build
    UniformLocations at;
    bool uploaded;  // `last` holds what the program has
    UniformValues last;
};

}  // namespace

struct GlProgramCache {
    Buffer<ProgramEntry> entries;
    Buffer<int32_t> slots;  // open addressing over entries, -1 empty; size a power of two
    int32_t current = -1;   // the entry made current last
    bool perPixelLod = false;
    Buffer<char> vertexSource, geometrySource, fragmentSource, error;
};

namespace {

// The reason of the last failure, NUL-terminated (empty when it cannot be kept).
void KeepError(GlProgramCache* cache, const char* what, const char* log) {
    Buffer<char>& e = cache->error;
    e.Clear();
    if (!e.Append(what, std::strlen(what)) || !e.Append(log, std::strlen(log)) || !e.Push('\0')) e.Clear();
}

GLuint CompileShader(GlProgramCache* cache, GLenum type, const char* source) {
    GLuint shader = glCreateShader(type);
    if (!shader) return 0;
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok) return shader;
    char log[1024] = "";
    glGetShaderInfoLog(shader, sizeof log, nullptr, log);
    KeepError(cache,
              type == GL_VERTEX_SHADER     ? "vertex program: "
              : type == GL_GEOMETRY_SHADER ? "geometry program: "
                                           : "fragment program: ",
              log);
    glDeleteShader(shader);
    return 0;
}

GLuint BuildProgram(GlProgramCache* cache, const GlFixedFunctionKey& key) {
    if (!GenerateGlFixedFunctionSource(key, &cache->vertexSource, &cache->geometrySource, &cache->fragmentSource)) {
        KeepError(cache, "out of memory for the program's source", "");
        return 0;
    }
    // The vertex, geometry (lines only) and fragment programs; 0 where one is not needed.
    const struct {
        GLenum type;
        const Buffer<char>& source;
        bool needed;
    } stages[3] = {{GL_VERTEX_SHADER, cache->vertexSource, true},
                   {GL_GEOMETRY_SHADER, cache->geometrySource, Bands(key)},
                   {GL_FRAGMENT_SHADER, cache->fragmentSource, true}};
    GLuint shaders[3] = {};
    bool compiled = true;
    for (int i = 0; i < 3 && compiled; ++i) {
        if (!stages[i].needed) continue;
        shaders[i] = CompileShader(cache, stages[i].type, stages[i].source.data());
        compiled = shaders[i] != 0;
    }
    GLuint program = compiled ? glCreateProgram() : 0;
    if (program) {
        for (GLuint shader : shaders)
            if (shader) glAttachShader(program, shader);
        glLinkProgram(program);
        GLint ok = 0;
        glGetProgramiv(program, GL_LINK_STATUS, &ok);
        for (GLuint shader : shaders)
            if (shader) glDetachShader(program, shader);
        if (!ok) {
            char log[1024] = "";
            glGetProgramInfoLog(program, sizeof log, nullptr, log);
            KeepError(cache, "link: ", log);
            glDeleteProgram(program);
            program = 0;
        }
    }
    for (GLuint shader : shaders)
        if (shader) glDeleteShader(shader);
    return program;
}

void FindLocations(GLuint program, UniformLocations* at) {
    auto find = [program](const char* name) { return glGetUniformLocation(program, name); };
    auto findIndexed = [program](const char* name, int i) {
        char full[32];
        std::snprintf(full, sizeof full, "%s%d", name, i);
        return glGetUniformLocation(program, full);
    };
    static const struct {
        const char* name;
        int UniformLocations::*location;
    } kNamed[] = {
        {"u_viewport", &UniformLocations::viewport},
        {"u_zMap", &UniformLocations::zMap},
        {"u_depthRange", &UniformLocations::depthRange},
        {"u_worldViewProjection", &UniformLocations::worldViewProjection},
        {"u_worldView", &UniformLocations::worldView},
        {"u_normalMatrix", &UniformLocations::normalMatrix},
        {"u_materialPower", &UniformLocations::power},
        {"u_ambient", &UniformLocations::ambient},
        {"u_lightDiffuse", &UniformLocations::lightDiffuse},
        {"u_lightSpecular", &UniformLocations::lightSpecular},
        {"u_lightAmbient", &UniformLocations::lightAmbient},
        {"u_lightPosition", &UniformLocations::lightPosition},
        {"u_lightDirection", &UniformLocations::lightDirection},
        {"u_lightCone", &UniformLocations::lightCone},
        {"u_lightAttenuation", &UniformLocations::lightAttenuation},
        {"u_textureFactor", &UniformLocations::textureFactor},
        {"u_alphaRef", &UniformLocations::alphaRef},
        {"u_halfSize", &UniformLocations::halfSize},
        {"u_lastPixelFrom", &UniformLocations::lastPixelFrom},
        {"u_cullMode", &UniformLocations::cullMode},
    };
    for (const auto& named : kNamed) at->*named.location = find(named.name);
    static const char* const kMaterial[4] = {"u_materialDiffuse", "u_materialAmbient", "u_materialSpecular",
                                             "u_materialEmissive"};
    for (int k = 0; k < 4; ++k) at->material[k] = find(kMaterial[k]);
    for (int s = 0; s < 8; ++s) {
        at->texMatrix[s] = findIndexed("u_texMatrix", s);
        at->constant[s] = findIndexed("u_constant", s);
        at->textureSize[s] = findIndexed("u_textureSize", s);
        // Stage s samples texture unit s.
        int sampler = findIndexed("u_texture", s);
        if (sampler >= 0) glUniform1i(sampler, s);
    }
}

// The slot of a key: its entry's index, or -1 with *free the empty slot it would take.
int32_t FindSlot(const GlProgramCache* cache, const GlFixedFunctionKey& key, size_t hash, size_t* free) {
    size_t mask = cache->slots.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        int32_t e = cache->slots[i];
        if (e < 0) {
            *free = i;
            return -1;
        }
        if (cache->entries[e].hash == hash && cache->entries[e].key == key) return e;
    }
}

// Keeps the table at most half full; false when out of memory.
bool GrowSlots(GlProgramCache* cache) {
    if (cache->slots.size() >= 2 * (cache->entries.size() + 1)) return true;
    size_t size = cache->slots.size() ? cache->slots.size() * 2 : 64;
    if (!cache->slots.Assign(size, -1)) return false;
    for (size_t e = 0; e < cache->entries.size(); ++e) {
        size_t free = 0;
        FindSlot(cache, cache->entries[e].key, cache->entries[e].hash, &free);
        cache->slots[free] = static_cast<int32_t>(e);
    }
    return true;
}

}  // namespace

GlProgramCache* CreateGlProgramCache() { return new (std::nothrow) GlProgramCache; }

void DestroyGlProgramCache(GlProgramCache* cache) {
    if (!cache) return;
    for (const ProgramEntry& e : cache->entries)
        if (e.program) glDeleteProgram(e.program);
    delete cache;
}

void SetGlPerPixelLevelOfDetail(GlProgramCache* cache, bool on) { cache->perPixelLod = on; }

uint32_t UseGlFixedFunctionProgram(GlProgramCache* cache, const GlFixedFunctionKey& wanted) {
    GlFixedFunctionKey key = wanted;
    // Left to the sampler, the level of detail of a volume would count the
    // third axis too: volumes keep the software device's.
    if (!cache->perPixelLod)
        for (GlStageKey& st : key.stage)
            if (st.texture != kGlTextureVolume) st.lod = 0;
    // Most draws repeat the program of the draw before.
    int32_t e = cache->current;
    if (e < 0 || !(cache->entries[e].key == key)) {
        size_t hash = HashGlFixedFunctionKey(key);
        size_t free = 0;
        // Out of memory for the cache: no program, and no uniforms go anywhere.
        auto outOfMemory = [cache]() {
            KeepError(cache, "out of memory for the program cache", "");
            cache->current = -1;
            return 0u;
        };
        if (!GrowSlots(cache)) return outOfMemory();
        e = FindSlot(cache, key, hash, &free);
        if (e < 0) {
            ProgramEntry entry;
            std::memset(&entry, 0, sizeof entry);
            entry.key = key;
            entry.hash = hash;
            if (!cache->entries.Push(entry)) return outOfMemory();
            e = static_cast<int32_t>(cache->entries.size() - 1);
            cache->slots[free] = e;
            ProgramEntry& made = cache->entries[e];
            made.program = BuildProgram(cache, key);
            if (made.program) {
                glUseProgram(made.program);
                FindLocations(made.program, &made.at);
            }
        }
        cache->current = e;
    }
    const ProgramEntry& entry = cache->entries[e];
    if (entry.program) glUseProgram(entry.program);
    return entry.program;
}

void UploadGlLastPixelFrom(GlProgramCache* cache, int32_t firstLine) {
    if (cache->current < 0) return;
    ProgramEntry& e = cache->entries[cache->current];
    if (!e.program || e.key.raster != kGlLines || e.last.lastPixelFrom == firstLine) return;  // a new program has 0
    e.last.lastPixelFrom = firstLine;
    glUniform1i(e.at.lastPixelFrom, firstLine);
}

const char* GlProgramCacheError(const GlProgramCache* cache) { return cache->error.size() ? cache->error.data() : ""; }

int GlProgramCacheSize(const GlProgramCache* cache) { return static_cast<int>(cache->entries.size()); }

// ---------------------------------------------------------------- uniforms
namespace {

struct Row3 {
    float x, y, z;
};
Row3 Cross(Row3 a, Row3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
float Dot(Row3 a, Row3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// a * b for D3D's row-major matrices.
void Multiply(const float* a, const float* b, float* out) {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            out[4 * i + j] =
                a[4 * i] * b[j] + a[4 * i + 1] * b[4 + j] + a[4 * i + 2] * b[8 + j] + a[4 * i + 3] * b[12 + j];
}

// The inverse transpose of the upper 3x3 of m (zero when it is singular):
// its rows are the cross products of m's rows over the determinant.
void NormalMatrixOf(const float* m, float* out) {
    Row3 r0{m[0], m[1], m[2]}, r1{m[4], m[5], m[6]}, r2{m[8], m[9], m[10]};
    Row3 c[3] = {Cross(r1, r2), Cross(r2, r0), Cross(r0, r1)};
    float det = Dot(r0, c[0]);
    float inv = det != 0.0f ? 1.0f / det : 0.0f;
    std::memset(out, 0, 16 * sizeof(float));
    for (int i = 0; i < 3; ++i) {
        out[4 * i] = c[i].x * inv;
        out[4 * i + 1] = c[i].y * inv;
        out[4 * i + 2] = c[i].z * inv;
    }
    out[15] = 1.0f;
}

// A D3DCOLOR as r, g, b, a in levels / 255.
void ColourLevels(uint32_t argb, float out[4]) {
    out[0] = static_cast<float>((argb >> 16) & 0xFF) / 255.0f;
    out[1] = static_cast<float>((argb >> 8) & 0xFF) / 255.0f;
    out[2] = static_cast<float>(argb & 0xFF) / 255.0f;
    out[3] = static_cast<float>(argb >> 24) / 255.0f;
}

void Copy4(const K_D3DCOLORVALUE& c, float out[4]) {
    out[0] = c.r;
    out[1] = c.g;
    out[2] = c.b;
    out[3] = c.a;
}

// The lights of the key, in eye space (the view matrix applied as the
// software device applies it).
void LightValues(const DeviceImpl& device, const float* view, UniformValues* v) {
    int n = 0;
    for (size_t i = 0; i < device.lights.size() && n < kGlMaxLights; ++i) {
        if (!device.lightSet[i] || !device.lights[i].enabled) continue;
        const K_D3DLIGHT9& l = device.lights[i].light;
        const K_D3DCOLORVALUE* colours[3] = {&l.Diffuse, &l.Specular, &l.Ambient};
        float(*targets[3])[3] = {v->lightDiffuse, v->lightSpecular, v->lightAmbient};
        for (int k = 0; k < 3; ++k) {
            targets[k][n][0] = colours[k]->r;
            targets[k][n][1] = colours[k]->g;
            targets[k][n][2] = colours[k]->b;
        }
        const K_D3DVECTOR& p = l.Position;
        const K_D3DVECTOR& d = l.Direction;
        for (int j = 0; j < 3; ++j) {
            v->lightPosition[n][j] = p.x * view[j] + p.y * view[4 + j] + p.z * view[8 + j] + view[12 + j];
            v->lightDirection[n][j] = d.x * view[j] + d.y * view[4 + j] + d.z * view[8 + j];
        }
        float* dir = v->lightDirection[n];
        float length = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
        if (length > 0.0f)
            for (int j = 0; j < 3; ++j) dir[j] /= length;
        v->lightCone[n][0] = std::cos(l.Theta * 0.5f);
        v->lightCone[n][1] = std::cos(l.Phi * 0.5f);
        v->lightCone[n][2] = l.Falloff;
        v->lightAttenuation[n][0] = l.Range;
        v->lightAttenuation[n][1] = l.Attenuation0;
        v->lightAttenuation[n][2] = l.Attenuation1;
        v->lightAttenuation[n][3] = l.Attenuation2;
        ++n;
    }
}

void LevelZeroSize(K_IDirect3DBaseTexture9* texture, float out[2]) {
    uint32_t width = 1, height = 1;
    if (texture->GetType() == K_D3DRTYPE_TEXTURE) {
        K_D3DSURFACE_DESC desc{};
        if (static_cast<K_IDirect3DTexture9*>(texture)->GetLevelDesc(0, &desc) == K_D3D_OK) {
            width = desc.Width;
            height = desc.Height;
        }
    } else {
        K_D3DVOLUME_DESC desc{};
        if (static_cast<K_IDirect3DVolumeTexture9*>(texture)->GetLevelDesc(0, &desc) == K_D3D_OK) {
            width = desc.Width;
            height = desc.Height;
        }
    }
    out[0] = static_cast<float>(width);
    out[1] = static_cast<float>(height);
}

void CollectUniforms(const DeviceImpl& device, const GlFixedFunctionKey& key, bool depthZeroToOne, UniformValues* v) {
    std::memset(v, 0, sizeof *v);
    const K_D3DVIEWPORT9& vp = device.viewport;
    v->viewport[0] = static_cast<float>(vp.X);
    v->viewport[1] = static_cast<float>(vp.Y);
    v->viewport[2] = 2.0f / static_cast<float>(vp.Width ? vp.Width : 1);
    v->viewport[3] = 2.0f / static_cast<float>(vp.Height ? vp.Height : 1);
    v->zMap[0] = depthZeroToOne ? 1.0f : 2.0f;
    v->zMap[1] = depthZeroToOne ? 0.0f : -1.0f;
    v->depthRange[0] = vp.MinZ;
    v->depthRange[1] = vp.MaxZ != vp.MinZ ? 1.0f / (vp.MaxZ - vp.MinZ) : 1.0f;
    v->halfSize[0] = static_cast<float>(vp.Width) * 0.5f;
    v->halfSize[1] = static_cast<float>(vp.Height) * 0.5f;
    v->cullMode = key.raster == kGlWireframe ? static_cast<int32_t>(device.rs[K_D3DRS_CULLMODE]) : 0;
    const float* view = &device.view.m[0][0];
    if (!key.pretransformed) {
        Multiply(&device.world.m[0][0], view, v->worldView);
        Multiply(v->worldView, &device.projection.m[0][0], v->worldViewProjection);
        NormalMatrixOf(v->worldView, v->normalMatrix);
    }
    if (key.lighting) {
        const K_D3DMATERIAL9& m = device.material;
        Copy4(m.Diffuse, v->material[0]);
        Copy4(m.Ambient, v->material[1]);
        Copy4(m.Specular, v->material[2]);
        Copy4(m.Emissive, v->material[3]);
        v->power = m.Power;
        float ambient[4];
        ColourLevels(device.rs[K_D3DRS_AMBIENT], ambient);
        std::memcpy(v->ambient, ambient, sizeof v->ambient);
        LightValues(device, view, v);
    }
    for (int s = 0; s < key.stageCount; ++s) {
        if (key.stage[s].transformCount) std::memcpy(v->texMatrix[s], &device.textureMatrix[s].m[0][0], 64);
        ColourLevels(device.tss[s][K_D3DTSS_CONSTANT], v->constant[s]);
        if (key.stage[s].lod) LevelZeroSize(device.textures[s], v->textureSize[s]);
    }
    ColourLevels(device.rs[K_D3DRS_TEXTUREFACTOR], v->textureFactor);
    v->alphaRef = static_cast<float>(device.rs[K_D3DRS_ALPHAREF] & 0xFF);
}

// True (and `last` updated) when the values differ from those last sent.
template <class T>
bool Changed(const T& now, T& last, bool force) {
    if (!force && std::memcmp(&now, &last, sizeof now) == 0) return false;
    std::memcpy(&last, &now, sizeof now);
    return true;
}

}  // namespace

void UploadGlFixedFunctionUniforms(GlProgramCache* cache, const DeviceImpl& device, bool depthZeroToOne) {
    if (cache->current < 0) return;
    ProgramEntry& e = cache->entries[cache->current];
    if (!e.program) return;
    UniformValues v;
    CollectUniforms(device, e.key, depthZeroToOne, &v);
    UniformValues& last = e.last;
    const UniformLocations& at = e.at;
    bool all = !e.uploaded;
    e.uploaded = true;
    if (Changed(v.viewport, last.viewport, all)) glUniform4fv(at.viewport, 1, v.viewport);
    if (Changed(v.zMap, last.zMap, all)) glUniform2f(at.zMap, v.zMap[0], v.zMap[1]);
    if (Changed(v.depthRange, last.depthRange, all)) glUniform2f(at.depthRange, v.depthRange[0], v.depthRange[1]);
    if (Changed(v.halfSize, last.halfSize, all)) glUniform2f(at.halfSize, v.halfSize[0], v.halfSize[1]);
    if (Changed(v.cullMode, last.cullMode, all)) glUniform1i(at.cullMode, v.cullMode);
    if (Changed(v.worldViewProjection, last.worldViewProjection, all))
        glUniformMatrix4fv(at.worldViewProjection, 1, GL_FALSE, v.worldViewProjection);
    if (Changed(v.worldView, last.worldView, all)) glUniformMatrix4fv(at.worldView, 1, GL_FALSE, v.worldView);
    if (Changed(v.normalMatrix, last.normalMatrix, all))
        glUniformMatrix4fv(at.normalMatrix, 1, GL_FALSE, v.normalMatrix);
    if (e.key.lighting) {
        for (int k = 0; k < 4; ++k)
            if (Changed(v.material[k], last.material[k], all)) glUniform4fv(at.material[k], 1, v.material[k]);
        if (Changed(v.power, last.power, all)) glUniform1f(at.power, v.power);
        if (Changed(v.ambient, last.ambient, all)) glUniform3fv(at.ambient, 1, v.ambient);
        int n = e.key.lightCount;
        auto lightColumn = [&](int location, const float(&now)[kGlMaxLights][3], float(&was)[kGlMaxLights][3]) {
            if (Changed(now, was, all)) glUniform3fv(location, n, &now[0][0]);
        };
        lightColumn(at.lightDiffuse, v.lightDiffuse, last.lightDiffuse);
        lightColumn(at.lightSpecular, v.lightSpecular, last.lightSpecular);
        lightColumn(at.lightAmbient, v.lightAmbient, last.lightAmbient);
        lightColumn(at.lightPosition, v.lightPosition, last.lightPosition);
        lightColumn(at.lightDirection, v.lightDirection, last.lightDirection);
        lightColumn(at.lightCone, v.lightCone, last.lightCone);
        if (Changed(v.lightAttenuation, last.lightAttenuation, all))
            glUniform4fv(at.lightAttenuation, n, &v.lightAttenuation[0][0]);
    }
    for (int s = 0; s < e.key.stageCount; ++s) {
        if (Changed(v.texMatrix[s], last.texMatrix[s], all))
            glUniformMatrix4fv(at.texMatrix[s], 1, GL_FALSE, v.texMatrix[s]);
        if (Changed(v.constant[s], last.constant[s], all)) glUniform4fv(at.constant[s], 1, v.constant[s]);
        if (Changed(v.textureSize[s], last.textureSize[s], all))
            glUniform2f(at.textureSize[s], v.textureSize[s][0], v.textureSize[s][1]);
    }
    if (Changed(v.textureFactor, last.textureFactor, all)) glUniform4fv(at.textureFactor, 1, v.textureFactor);
    if (Changed(v.alphaRef, last.alphaRef, all)) glUniform1f(at.alphaRef, v.alphaRef);
}

}  // namespace kd3d

// make_test_data OUT_DIR
// Writes the project's own files of tests/data into OUT_DIR (the same folder
// layout): a skinned text X file with an animation set, a mirrored MQO
// document with its texture, a PMD figure with bones, morphs, toon materials
// and a texture, and a VMD motion for it. The files are committed; the test
// data.GeneratedFilesAreUpToDate checks that they are what this program
// writes. Rewrite them with: make_test_data tests/data
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/model/pmd_fixture.h"
#include "tests/support/test_support.h"

namespace {

// ---------------------------------------------------------------- BMP
// A 24-bit bottom-up BMP of 0xRRGGBB pixels given top row first.
std::string Bmp24(int w, int h, const std::vector<std::uint32_t>& rgb) {
    const int stride = (w * 3 + 3) & ~3;
    pmdtest::Writer b;
    b.b = "BM";
    b.U32(static_cast<std::uint32_t>(54 + stride * h));
    b.U32(0);
    b.U32(54);
    b.U32(40);
    b.U32(static_cast<std::uint32_t>(w));
    b.U32(static_cast<std::uint32_t>(h));
    b.U16(1);
    b.U16(24);
    for (int i = 0; i < 6; ++i) b.U32(0);
    for (int y = h - 1; y >= 0; --y) {
        for (int x = 0; x < w; ++x) {
            std::uint32_t v = rgb[static_cast<size_t>(y) * w + x];
            b.U8(static_cast<int>(v));
            b.U8(static_cast<int>(v >> 8));
            b.U8(static_cast<int>(v >> 16));
        }
        for (int p = w * 3; p < stride; ++p) b.U8(0);
    }
    return b.b;
}

// Four coloured quarters with a white cross: which way up and which side
// out a texture lands shows in a picture.
std::string QuarterTexture(int size, std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    std::vector<std::uint32_t> px(static_cast<size_t>(size) * size);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            bool right = x >= size / 2, bottom = y >= size / 2;
            std::uint32_t v = bottom ? (right ? d : c) : (right ? b : a);
            if (x == size / 2 || y == size / 2) v = 0xFFFFFF;
            px[static_cast<size_t>(y) * size + x] = v;
        }
    return Bmp24(size, size, px);
}

// A toon ramp: 1 pixel wide, light at the top, darker towards the bottom.
std::string ToonRamp(int index) {
    const int h = 8;
    std::vector<std::uint32_t> px(h);
    for (int y = 0; y < h; ++y) {
        int v = 255 - y * (8 + index * 4);
        if (v < 40) v = 40;
        px[y] = static_cast<std::uint32_t>(v << 16 | v << 8 | v);
    }
    return Bmp24(1, h, px);
}

std::string Fixed(double v) {
    char s[32];
    std::snprintf(s, sizeof s, "%.6f", std::fabs(v) < 5e-7 ? 0.0 : v);
    return s;
}

// ---------------------------------------------------------------- skinned X
// A square column of 7 rings, 6 units tall, on a chain of three bones at
// heights 0, 2 and 4. Every ring is shared by at most two bones with
// unequal weights; the animation set bends the upper bones forwards and
// back and lifts the top one.
std::string SkinnedX() {
    const int rings = 7;
    const double half = 0.5;
    const double corner[4][2] = {{-half, -half}, {half, -half}, {half, half}, {-half, half}};
    std::string x = "xof 0303txt 0032\n\n";
    x += "Material Skin {\n 0.800000;0.600000;0.400000;1.000000;;\n 20.000000;\n 0.300000;0.300000;0.300000;;\n"
         " 0.000000;0.000000;0.000000;;\n}\n\n";
    auto frameMatrix = [](double ty) {
        return "  FrameTransformMatrix {\n   1.000000,0.000000,0.000000,0.000000,0.000000,1.000000,0.000000,0.000000,"
               "0.000000,0.000000,1.000000,0.000000,0.000000," +
               Fixed(ty) + ",0.000000,1.000000;;\n  }\n";
    };
    x += "Frame Root {\n" + frameMatrix(0);
    x += " Frame Bone0 {\n" + frameMatrix(0);
    x += " Frame Bone1 {\n" + frameMatrix(2);
    x += " Frame Bone2 {\n" + frameMatrix(2);
    x += " }\n }\n }\n";

    // Mesh: 28 positions, 4 side quads per ring gap, two caps.
    x += " Frame Body {\n" + frameMatrix(0) + "  Mesh BodyMesh {\n   " + std::to_string(rings * 4) + ";\n";
    for (int r = 0; r < rings; ++r)
        for (int c = 0; c < 4; ++c)
            x += "   " + Fixed(corner[c][0]) + ";" + Fixed(r) + ";" + Fixed(corner[c][1]) +
                 (r == rings - 1 && c == 3 ? ";;\n" : ";,\n");
    std::vector<std::vector<int>> faces;
    for (int r = 0; r + 1 < rings; ++r)
        for (int c = 0; c < 4; ++c) {
            int a = r * 4 + c, b = r * 4 + (c + 1) % 4;
            faces.push_back({a, a + 4, b + 4, b});
        }
    faces.push_back({3, 2, 1, 0});
    int top = (rings - 1) * 4;
    faces.push_back({top, top + 1, top + 2, top + 3});
    x += "   " + std::to_string(faces.size()) + ";\n";
    for (size_t f = 0; f < faces.size(); ++f) {
        x += "   4;";
        for (int i = 0; i < 4; ++i) x += std::to_string(faces[f][i]) + (i < 3 ? "," : "");
        x += f + 1 == faces.size() ? ";;\n" : ";,\n";
    }
    x += "   MeshMaterialList {\n    1;\n    " + std::to_string(faces.size()) + ";\n";
    for (size_t f = 0; f < faces.size(); ++f) x += f + 1 == faces.size() ? "    0;;\n" : "    0,\n";
    x += "    {Skin}\n   }\n";
    x += "   XSkinMeshHeader {\n    2;\n    4;\n    3;\n   }\n";

    // Weights by ring: bone 0 holds rings 0-1, bones 0/1 share ring 2,
    // bone 1 holds ring 3, bones 1/2 share ring 4, bone 2 holds rings 5-6.
    const double weights[3][7] = {
        {1.0, 1.0, 0.7, 0.0, 0.0, 0.0, 0.0},
        {0.0, 0.0, 0.3, 1.0, 0.75, 0.0, 0.0},
        {0.0, 0.0, 0.0, 0.0, 0.25, 1.0, 1.0},
    };
    const double boneHeight[3] = {0, 2, 4};
    for (int bone = 0; bone < 3; ++bone) {
        std::vector<int> indices;
        std::vector<double> w;
        for (int r = 0; r < rings; ++r)
            if (weights[bone][r] > 0)
                for (int c = 0; c < 4; ++c) {
                    indices.push_back(r * 4 + c);
                    w.push_back(weights[bone][r]);
                }
        x += "   SkinWeights {\n    \"Bone" + std::to_string(bone) + "\";\n    " + std::to_string(indices.size()) +
             ";\n";
        for (size_t i = 0; i < indices.size(); ++i)
            x += "    " + std::to_string(indices[i]) + (i + 1 == indices.size() ? ";\n" : ",\n");
        for (size_t i = 0; i < w.size(); ++i) x += "    " + Fixed(w[i]) + (i + 1 == w.size() ? ";\n" : ",\n");
        // The offset matrix takes the mesh into the bone's space.
        x += "    1.000000,0.000000,0.000000,0.000000,0.000000,1.000000,0.000000,0.000000,0.000000,0.000000,"
             "1.000000,0.000000,0.000000," +
             Fixed(-boneHeight[bone]) + ",0.000000,1.000000;;\n   }\n";
    }
    x += "  }\n }\n}\n\n";

    // Rotation keys (w, x, y, z) about the X axis, and position keys.
    auto rotation = [](int tick, double degrees) {
        double a = degrees * 3.14159265358979 / 360.0;
        return "    " + std::to_string(tick) + ";4;" + Fixed(std::cos(a)) + "," + Fixed(std::sin(a)) +
               ",0.000000,0.000000;;";
    };
    x += "AnimationSet Bend {\n";
    x += " Animation {\n  {Bone1}\n  AnimationKey {\n   0;\n   3;\n" + rotation(0, 0) + ",\n" + rotation(2400, 40) +
         ",\n" + rotation(4800, 0) + ";\n  }\n }\n";
    x += " Animation {\n  {Bone2}\n  AnimationKey {\n   0;\n   3;\n" + rotation(0, 0) + ",\n" + rotation(2400, -30) +
         ",\n" + rotation(4800, 0) + ";\n  }\n";
    x += "  AnimationKey {\n   2;\n   2;\n    0;3;0.000000,2.000000,0.000000;;,\n"
         "    4800;3;0.000000,2.500000,0.000000;;;\n  }\n }\n}\n";
    return x;
}

// ---------------------------------------------------------------- mirrored MQO
// Half a textured box, mirrored across X (mirror 1, axis 1), CR LF lines.
std::string MirroredMqo() {
    std::string m =
        "Metasequoia Document\n"
        "Format Text Ver 1.0\n"
        "\n"
        "Scene {\n"
        "\tpos 0.0000 0.0000 1500.0000\n"
        "\tlookat 0.0000 0.0000 0.0000\n"
        "\thead -0.5236\n"
        "\tpich 0.3491\n"
        "\tortho 0\n"
        "\tzoom2 5.0000\n"
        "\tamb 0.250 0.250 0.250\n"
        "}\n"
        "Material 2 {\n"
        "\t\"box\" col(1.000 1.000 1.000 1.000) dif(0.800) amb(0.600) emi(0.000) spc(0.200) power(5.00) "
        "tex(\"quarters.bmp\")\n"
        "\t\"edge\" col(0.200 0.400 0.900 1.000) dif(0.800) amb(0.600) emi(0.000) spc(0.000) power(5.00)\n"
        "}\n"
        "Object \"half\" {\n"
        "\tdepth 0\n"
        "\tfolding 0\n"
        "\tscale 1.000000 1.000000 1.000000\n"
        "\trotation 0.000000 0.000000 0.000000\n"
        "\ttranslation 0.000000 0.000000 0.000000\n"
        "\tvisible 15\n"
        "\tlocking 0\n"
        "\tshading 1\n"
        "\tfacet 59.5\n"
        "\tcolor 0.898 0.498 0.698\n"
        "\tcolor_type 0\n"
        "\tmirror 1\n"
        "\tmirror_axis 1\n"
        "\tvertex 8 {\n"
        "\t\t0.0000 0.0000 -50.0000\n"
        "\t\t50.0000 0.0000 -50.0000\n"
        "\t\t50.0000 100.0000 -50.0000\n"
        "\t\t0.0000 100.0000 -50.0000\n"
        "\t\t0.0000 0.0000 50.0000\n"
        "\t\t50.0000 0.0000 50.0000\n"
        "\t\t50.0000 100.0000 50.0000\n"
        "\t\t0.0000 100.0000 50.0000\n"
        "\t}\n"
        "\tface 6 {\n"
        "\t\t4 V(1 2 3 0) M(0) UV(1.00000 1.00000 1.00000 0.00000 0.50000 0.00000 0.50000 1.00000)\n"
        "\t\t4 V(5 6 2 1) M(0) UV(1.00000 1.00000 1.00000 0.00000 0.00000 0.00000 0.00000 1.00000)\n"
        "\t\t4 V(4 7 6 5) M(0) UV(0.00000 1.00000 0.00000 0.00000 0.50000 0.00000 0.50000 1.00000)\n"
        "\t\t4 V(2 6 7 3) M(1)\n"
        "\t\t3 V(5 1 0) M(1)\n"
        "\t\t3 V(4 5 0) M(1)\n"
        "\t}\n"
        "}\n"
        "Eof\n";
    std::string crlf;
    for (char c : m) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    return crlf;
}

// ---------------------------------------------------------------- PMD figure
struct BoneSpec {
    const char* name;
    int parent;
    Vec3 head;  // where the bone starts
    Vec3 tail;  // where its box ends
    float width;
};

// A figure of boxes: centre, lower body, upper body, neck, head, two arms
// with elbows, two legs with knees.
const BoneSpec kFigure[] = {
    {"センター", 0xFFFF, {0, 8, 0}, {0, 8, 0}, 0},
    {"下半身", 0, {0, 8, 0}, {0, 7, 0}, 2.4f},
    {"上半身", 0, {0, 8, 0}, {0, 13, 0}, 2.6f},
    {"首", 2, {0, 13, 0}, {0, 14, 0}, 0.8f},
    {"頭", 3, {0, 14, 0}, {0, 16.5f, 0}, 2.2f},
    {"左腕", 2, {1.5f, 12.5f, 0}, {4.5f, 12.5f, 0}, 0.8f},
    {"左ひじ", 5, {4.5f, 12.5f, 0}, {7.0f, 12.5f, 0}, 0.7f},
    {"右腕", 2, {-1.5f, 12.5f, 0}, {-4.5f, 12.5f, 0}, 0.8f},
    {"右ひじ", 7, {-4.5f, 12.5f, 0}, {-7.0f, 12.5f, 0}, 0.7f},
    {"左足", 1, {0.7f, 7, 0}, {0.7f, 4, 0}, 1.0f},
    {"左ひざ", 9, {0.7f, 4, 0}, {0.7f, 0, 0}, 0.9f},
    {"右足", 1, {-0.7f, 7, 0}, {-0.7f, 4, 0}, 1.0f},
    {"右ひざ", 11, {-0.7f, 4, 0}, {-0.7f, 0, 0}, 0.9f},
};
constexpr int kHeadBone = 4;

// One box along a bone, as 6 faces of 4 vertices each (flat normals, UVs
// over the whole texture). The far end's vertices lean on the child bone
// (70 / 30) when there is one, so the joints bend smoothly.
void AddBox(pmdtest::Pmd& m, int bone, int child) {
    const BoneSpec& s = kFigure[bone];
    Vec3 d{s.tail.x - s.head.x, s.tail.y - s.head.y, s.tail.z - s.head.z};
    bool alongY = std::fabs(d.y) >= std::fabs(d.x);
    float h = s.width / 2;
    // Two axes across the bone.
    Vec3 u = alongY ? Vec3{h, 0, 0} : Vec3{0, h, 0};
    Vec3 v{0, 0, h};
    auto at = [&](int end, float su, float sv) {
        const Vec3& base = end == 0 ? s.head : s.tail;
        return Vec3{base.x + su * u.x + sv * v.x, base.y + su * u.y + sv * v.y, base.z + su * u.z + sv * v.z};
    };
    // Corners: end (0 head, 1 tail), signs across.
    struct Corner {
        int end;
        float su, sv;
    };
    const Corner faces[6][4] = {
        {{0, -1, -1}, {1, -1, -1}, {1, 1, -1}, {0, 1, -1}},  // front (-Z)
        {{0, 1, 1}, {1, 1, 1}, {1, -1, 1}, {0, -1, 1}},      // back
        {{0, -1, 1}, {1, -1, 1}, {1, -1, -1}, {0, -1, -1}},  // one side
        {{0, 1, -1}, {1, 1, -1}, {1, 1, 1}, {0, 1, 1}},      // other side
        {{0, -1, 1}, {0, -1, -1}, {0, 1, -1}, {0, 1, 1}},    // head end
        {{1, -1, -1}, {1, -1, 1}, {1, 1, 1}, {1, 1, -1}},    // tail end
    };
    const float uvs[4][2] = {{0, 1}, {0, 0}, {1, 0}, {1, 1}};
    for (const auto& face : faces) {
        Vec3 p[4];
        for (int i = 0; i < 4; ++i) p[i] = at(face[i].end, face[i].su, face[i].sv);
        Vec3 e1{p[1].x - p[0].x, p[1].y - p[0].y, p[1].z - p[0].z};
        Vec3 e2{p[2].x - p[0].x, p[2].y - p[0].y, p[2].z - p[0].z};
        Vec3 n{e1.y * e2.z - e1.z * e2.y, e1.z * e2.x - e1.x * e2.z, e1.x * e2.y - e1.y * e2.x};
        float len = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
        if (len > 0) n = {n.x / len, n.y / len, n.z / len};
        int first = static_cast<int>(m.vertices.size());
        for (int i = 0; i < 4; ++i) {
            pmdtest::Vertex vx;
            vx.pos = p[i];
            vx.normal = n;
            vx.u = uvs[i][0];
            vx.v = uvs[i][1];
            vx.bone0 = bone;
            vx.bone1 = face[i].end == 1 && child >= 0 ? child : bone;
            vx.weight = vx.bone1 != bone ? 70 : 100;
            m.vertices.push_back(vx);
        }
        // Both windings would do for a box seen from outside; this one is
        // clockwise seen from outside, the front faces of the library.
        for (int i : {0, 1, 2, 0, 2, 3}) m.indices.push_back(first + i);
    }
}

pmdtest::Pmd Figure() {
    pmdtest::Pmd m;
    const int boneCount = static_cast<int>(sizeof kFigure / sizeof kFigure[0]);
    for (int b = 0; b < boneCount; ++b) m.bones.push_back({kFigure[b].name, kFigure[b].parent, kFigure[b].head, 0});
    // The body's boxes first (material 0, textured), the head's last
    // (material 1, plain): the materials take consecutive index runs.
    for (int b = 1; b < boneCount; ++b) {
        if (b == kHeadBone) continue;
        int child = -1;
        for (int c = 1; c < boneCount; ++c)
            if (kFigure[c].parent == b && c != kHeadBone) child = c;
        AddBox(m, b, child);
    }
    const std::uint32_t bodyIndices = static_cast<std::uint32_t>(m.indices.size());
    const int headFirst = static_cast<int>(m.vertices.size());
    AddBox(m, kHeadBone, -1);
    pmdtest::Material body;
    body.diffuse = {0.9f, 0.9f, 0.9f, 1};
    body.toon = 0;
    body.edge = 1;
    body.indexCount = bodyIndices;
    body.texture = "quarters.bmp";
    pmdtest::Material head;
    head.diffuse = {1.0f, 0.8f, 0.6f, 1};
    head.toon = 1;
    head.edge = 1;
    head.indexCount = static_cast<std::uint32_t>(m.indices.size()) - bodyIndices;
    m.materials = {body, head};

    // Morphs over the head's front face (its first 4 vertices): the base
    // lists them where they are; "あ" pushes the lower two forwards, "まばたき"
    // pulls the upper two down.
    pmdtest::Morph base{"base", {}};
    for (int i = 0; i < 4; ++i)
        base.entries.push_back({static_cast<std::uint32_t>(headFirst + i), m.vertices[headFirst + i].pos});
    m.morphs.push_back(base);
    m.morphs.push_back({"あ", {{0, {0, 0, -0.8f}}, {1, {0, 0, -0.8f}}}});
    m.morphs.push_back({"まばたき", {{2, {0, -0.6f, 0}}, {3, {0, -0.6f, 0}}}});
    for (int i = 1; i <= 10; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "toon%02d.bmp", i);
        m.toons.push_back(name);
    }
    return m;
}

// A wave: the arms rise and fall, the head turns, the upper body leans,
// the mouth opens, over 60 frames.
std::string FigureMotion() {
    auto rotZ = [](float degrees) {
        float a = degrees * 3.14159265f / 360.0f;
        return Vec4{0, 0, std::sin(a), std::cos(a)};
    };
    auto rotY = [](float degrees) {
        float a = degrees * 3.14159265f / 360.0f;
        return Vec4{0, std::sin(a), 0, std::cos(a)};
    };
    std::vector<pmdtest::BoneKey> keys;
    for (std::uint32_t f : {0u, 30u, 60u}) {
        float t = f == 30 ? 1.0f : 0.0f;
        keys.push_back({"センター", f, {0, -0.5f * t, 0}});
        keys.push_back({"上半身", f, {}, rotY(20 * t)});
        keys.push_back({"頭", f, {}, rotY(-35 * t)});
        keys.push_back({"左腕", f, {}, rotZ(60 * t)});
        keys.push_back({"左ひじ", f, {}, rotZ(40 * t)});
        keys.push_back({"右腕", f, {}, rotZ(-50 * t)});
        keys.push_back({"右ひじ", f, {}, rotZ(-30 * t)});
        keys.push_back({"左足", f, {}, rotZ(10 * t)});
        keys.push_back({"右足", f, {}, rotZ(-10 * t)});
    }
    std::vector<pmdtest::MorphKey> morphs = {{"あ", 0, 0}, {"あ", 30, 1}, {"あ", 60, 0}};
    return pmdtest::BuildVmd(keys, morphs);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_test_data OUT_DIR\n");
        return 2;
    }
    const std::string out = argv[1];
    const std::string quarters = QuarterTexture(16, 0xD03030, 0x30A030, 0x3050D0, 0xE0C020);
    std::vector<std::pair<std::string, std::string>> files = {
        {"x/bend/bend.x", SkinnedX()},         {"mqo/mirror/mirror.mqo", MirroredMqo()},
        {"mqo/mirror/quarters.bmp", quarters}, {"pmd/figure/figure.pmd", pmdtest::BuildPmd(Figure())},
        {"pmd/figure/quarters.bmp", quarters}, {"vmd/figure/wave.vmd", FigureMotion()},
    };
    for (int i = 1; i <= 10; ++i) {
        char name[40];
        std::snprintf(name, sizeof name, "pmd/figure/toon%02d.bmp", i);
        files.push_back({name, ToonRamp(i)});
    }
    for (const auto& [path, bytes] : files) {
        krtest::WriteFileBytes(out + "/" + path, bytes);
        if (krtest::ReadFileBytes(out + "/" + path) != bytes) {
            std::fprintf(stderr, "make_test_data: cannot write %s/%s\n", out.c_str(), path.c_str());
            return 1;
        }
    }
    return 0;
}

// Writers of small PMD and VMD images for the reader tests. Names are given
// in UTF-8 and stored in Shift-JIS, as the files hold them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "model/model.h"
#include "model/read_model.h"
#include "tests/support/test_support.h"

namespace pmdtest {

// Builds PMD and VMD files in memory and hands them to a reader. One string collects the bytes,
// low byte first, and BuildPmd and BuildVmd append section by section, with a count before each
// list of records, so the order of the calls is the file layout. The record structs are plain
// values, written without checking, which lets a test store indexes and counts that do not agree.
// Image copies the finished bytes and points a ReadModelFileInfo at them; after the load, the Find
// helpers look records up in the ReadModel by UTF-8 name.
struct Writer {
    std::string b;
    void U8(int v) { b.push_back(static_cast<char>(v & 0xFF)); }
    // Bits above the sixteenth are dropped: 0xFFFF writes FF FF, while 65536 writes 00 00.
    void U16(int v) {
        U8(v);
        U8(v >> 8);
    }
    void U32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) U8(static_cast<int>(v >> (8 * i)));
    }
    void F(float f) {
        std::uint32_t u;
        // Copies the bit pattern, not the value: 1.0f goes out as 00 00 80 3F.
        std::memcpy(&u, &f, 4);
        U32(u);
    }
    void V(Vec3 v) {
        F(v.x);
        F(v.y);
        F(v.z);
    }
    // A fixed-size field: the name in Shift-JIS, zero-padded (cut to size).
    void Name(const std::string& utf8, int size) {
        std::string s = krtest::Utf8ToCp932(utf8);
        // The size counts Shift-JIS bytes, so the cut can fall inside a two-byte character, and a
        // name that fills the field has no terminating zero.
        s.resize(static_cast<size_t>(size), '\0');
        b += s;
    }
};

// ---------------------------------------------------------------- PMD
struct Vertex {
    Vec3 pos{};
    Vec3 normal{0, 0, -1};
    float u = 0, v = 0;
    int bone0 = 0, bone1 = 0;
    int weight = 100;
    int edge = 0;
};
struct Material {
    ColorF diffuse{1, 1, 1, 1};
    float power = 5;
    Vec3 specular{0.5f, 0.5f, 0.5f};
    Vec3 ambient{0.25f, 0.25f, 0.25f};
    int toon = 255;
    int edge = 0;
    // Written as it stands, not derived from Pmd::indices; a test sets it so that the materials
    // together cover the index list.
    std::uint32_t indexCount = 0;
    std::string texture;
};
struct Bone {
    std::string name;
    // 0xFFFF is the PMD mark for a bone without a parent; 0 would name the first bone.
    int parent = 0xFFFF;
    Vec3 pos{};
    int kind = 0;
};
struct Ik {
    int ik = 0, effector = 0;
    // The length goes out as a single byte, so a chain can hold at most 255 entries.
    std::vector<int> chain;
    int iterations = 10;
    float limit = 0.5f;
};
struct Morph {
    std::string name;
    std::vector<std::pair<std::uint32_t, Vec3>> entries;
};
struct Pmd {
    float version = 1.0f;
    std::vector<Vertex> vertices;
    std::vector<int> indices;
    std::vector<Material> materials;
    std::vector<Bone> bones;
    std::vector<Ik> iks;
    std::vector<Morph> morphs;
    bool tail = true;                // display lists and the English flag
    std::vector<std::string> toons;  // empty: no toon table
};

inline std::string BuildPmd(const Pmd& m) {
    Writer w;
    // Three bytes without a terminating zero. With the version and the two names, the header takes
    // 3 + 4 + 20 + 256 = 283 bytes.
    w.b = "Pmd";
    w.F(m.version);
    w.Name("model", 20);
    w.Name("comment", 256);
    w.U32(static_cast<std::uint32_t>(m.vertices.size()));
    for (const Vertex& v : m.vertices) {
        w.V(v.pos);
        w.V(v.normal);
        w.F(v.u);
        w.F(v.v);
        w.U16(v.bone0);
        w.U16(v.bone1);
        w.U8(v.weight);
        w.U8(v.edge);
    }
    w.U32(static_cast<std::uint32_t>(m.indices.size()));
    for (int i : m.indices) w.U16(i);
    w.U32(static_cast<std::uint32_t>(m.materials.size()));
    for (const Material& mat : m.materials) {
        w.F(mat.diffuse.r);
        w.F(mat.diffuse.g);
        w.F(mat.diffuse.b);
        w.F(mat.diffuse.a);
        w.F(mat.power);
        w.V(mat.specular);
        w.V(mat.ambient);
        w.U8(mat.toon);
        w.U8(mat.edge);
        w.U32(mat.indexCount);
        w.Name(mat.texture, 20);
    }
    w.U16(static_cast<int>(m.bones.size()));
    for (const Bone& bone : m.bones) {
        w.Name(bone.name, 20);
        w.U16(bone.parent);
        // This word and the one after the kind have no member in Bone and stay zero, but they must
        // be there: the record is 20 + 2 + 2 + 1 + 2 + 12 = 39 bytes.
        w.U16(0);
        w.U8(bone.kind);
        w.U16(0);
        w.V(bone.pos);
    }
    w.U16(static_cast<int>(m.iks.size()));
    for (const Ik& ik : m.iks) {
        w.U16(ik.ik);
        w.U16(ik.effector);
        w.U8(static_cast<int>(ik.chain.size()));
        w.U16(ik.iterations);
        w.F(ik.limit);
        for (int c : ik.chain) w.U16(c);
    }
    w.U16(static_cast<int>(m.morphs.size()));
    for (size_t i = 0; i < m.morphs.size(); ++i) {
        w.Name(m.morphs[i].name, 20);
        w.U32(static_cast<std::uint32_t>(m.morphs[i].entries.size()));
        // Kind 0 marks the base morph in PMD, so a test has to list its base first; the later ones
        // all get kind 1.
        w.U8(i == 0 ? 0 : 1);
        for (const auto& e : m.morphs[i].entries) {
            w.U32(e.first);
            w.V(e.second);
        }
    }
    if (m.tail) {
        w.U8(0);   // morph display list
        w.U8(0);   // bone display names
        w.U32(0);  // bone display list
        w.U8(0);   // no English names
    }
    for (const std::string& t : m.toons) w.Name(t, 100);
    return w.b;
}

// ---------------------------------------------------------------- VMD
struct Curve {
    std::uint8_t x1 = 20, y1 = 20, x2 = 107, y2 = 107;  // linear
};
struct BoneKey {
    BoneKey(std::string n, std::uint32_t f, Vec3 p = {}, Vec4 r = {0, 0, 0, 1})
        : name(std::move(n)), frame(f), pos(p), rot(r) {}
    std::string name;
    std::uint32_t frame = 0;
    Vec3 pos{};
    Vec4 rot{0, 0, 0, 1};
    Curve curves[4];
};
struct MorphKey {
    std::string name;
    std::uint32_t frame = 0;
    float weight = 0;
};
struct CameraKey {
    std::uint32_t frame = 0;
    float distance = -45;
    Vec3 pos{};
    Vec3 rot{};
    Curve curves[6];
    std::uint32_t viewAngle = 30;
    int projection = 0;
};

inline std::string BuildVmd(const std::vector<BoneKey>& bones, const std::vector<MorphKey>& morphs = {},
                            const std::vector<CameraKey>& cameras = {}) {
    Writer w;
    // The explicit length takes exactly the 25 characters of the text; the resize then fills the
    // signature field to 30 bytes.
    w.b = std::string("Vocaloid Motion Data 0002", 25);
    w.b.resize(30, '\0');
    w.Name("model", 20);
    w.U32(static_cast<std::uint32_t>(bones.size()));
    for (const BoneKey& k : bones) {
        w.Name(k.name, 15);
        w.U32(k.frame);
        w.V(k.pos);
        w.F(k.rot.x);
        w.F(k.rot.y);
        w.F(k.rot.z);
        w.F(k.rot.w);
        // Each curve owns 16 bytes and uses every fourth one, the rest staying zero: for c = 1, x1
        // is at 16, y1 at 20, x2 at 24 and y2 at 28.
        std::uint8_t block[64] = {};
        for (int c = 0; c < 4; ++c) {
            block[16 * c + 0] = k.curves[c].x1;
            block[16 * c + 4] = k.curves[c].y1;
            block[16 * c + 8] = k.curves[c].x2;
            block[16 * c + 12] = k.curves[c].y2;
        }
        w.b.append(reinterpret_cast<const char*>(block), 64);
    }
    w.U32(static_cast<std::uint32_t>(morphs.size()));
    for (const MorphKey& k : morphs) {
        w.Name(k.name, 15);
        w.U32(k.frame);
        w.F(k.weight);
    }
    w.U32(static_cast<std::uint32_t>(cameras.size()));
    for (const CameraKey& k : cameras) {
        w.U32(k.frame);
        w.F(k.distance);
        w.V(k.pos);
        w.V(k.rot);
        // Camera curves are packed, 6 * 4 = 24 bytes, and go x1, x2, y1, y2, whereas the bone
        // block goes x1, y1, x2, y2.
        for (const Curve& c : k.curves) {
            w.U8(c.x1);
            w.U8(c.x2);
            w.U8(c.y1);
            w.U8(c.y2);
        }
        w.U32(k.viewAngle);
        w.U8(k.projection);
    }
    w.U32(0);  // lights
    return w.b;
}

// The image as a reader gets it, in a buffer exactly as long as the file
// plus the trailing zero.
struct Image {
    // The info points into data and keeps path and name as bare pointers, so use the Image where
    // it was made and pass strings that outlive it, such as literals.
    explicit Image(const std::string& bytes, const char* path = "model.pmd", const char* name = "model")
        : data(bytes.begin(), bytes.end()) {
        // Must come before data.data() is taken, because growing the vector can move its buffer.
        // The size below leaves this zero out.
        data.push_back(0);
        info.data = data.data();
        info.size = static_cast<std::int32_t>(bytes.size());
        info.filePath = path;
        info.name = name;
        info.directory = "";
        info.fileFunctions = nullptr;
    }
    std::vector<std::uint8_t> data;
    ReadModelFileInfo info{};
};

// Compares Shift-JIS bytes and returns the first match in list order, or null. The frame still
// belongs to the model.
inline ReadModelFrame* FindFrame(const ReadModel& m, const std::string& utf8) {
    std::string name = krtest::Utf8ToCp932(utf8);
    for (ReadModelFrame* f = m.firstFrame; f != nullptr; f = f->next) {
        if (name == f->name) return f;
    }
    return nullptr;
}

// Matches the name of the frame the animation drives; with several animations for one frame, the
// first in the list wins.
inline ReadModelAnim* FindAnim(const ReadModel& m, const std::string& utf8) {
    std::string name = krtest::Utf8ToCp932(utf8);
    for (ReadModelAnim* a = m.firstAnim; a != nullptr; a = a->next) {
        if (name == a->targetFrameName) return a;
    }
    return nullptr;
}

}  // namespace pmdtest

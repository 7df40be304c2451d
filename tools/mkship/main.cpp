// mkship: writes the test program's ship model, p1ship.x (text X file), and
// its hull texture p1ship_hull.png into a folder.
//
//   mkship OUTPUT_FOLDER
//
// Model space: the nose points along -Z, the top of the ship is +Y, the
// wings span X. The test program scales by 50, turns by (pi/2, pi, 0) and
// places the ship at (320, 240, 600): +Y then faces the camera and -Z points
// up the screen. The ship is 7.8 units long, about 160 pixels on a 640 x 480
// screen. Faces are wound clockwise seen from outside (cross(b - a, c - a)
// points outwards), the front-face rule of the device.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/tool_support.h"

namespace {

// ---------------------------------------------------------------- geometry
struct V3 {
    double x, y, z;
};
V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 operator*(V3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
double Dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
V3 Cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
V3 Normalise(V3 v) {
    double l = std::sqrt(Dot(v, v));
    return l > 0 ? v * (1.0 / l) : v;
}

struct Mesh {
    std::vector<V3> positions;
    std::vector<double> u, v;  // texture coordinates (textured meshes only)
    std::vector<V3> normals;   // one per position (meshes with a MeshNormals block)
    std::vector<std::vector<int>> faces;
    std::vector<int> faceMaterial;
    std::vector<std::string> materials;  // names of the materials the faces use
    bool textured = false;
    bool withNormals = false;

    int Add(V3 p, double tu = 0, double tv = 0) {
        positions.push_back(p);
        u.push_back(tu);
        v.push_back(tv);
        return static_cast<int>(positions.size()) - 1;
    }
    // Newell normal of a polygon: for a triangle it is cross(b - a, c - a).
    V3 FaceNormal(const std::vector<int>& f) const {
        V3 n{0, 0, 0};
        for (size_t i = 0; i < f.size(); ++i) {
            V3 a = positions[f[i]], b = positions[f[(i + 1) % f.size()]];
            n.x += (a.y - b.y) * (a.z + b.z);
            n.y += (a.z - b.z) * (a.x + b.x);
            n.z += (a.x - b.x) * (a.y + b.y);
        }
        return n;
    }
    // Adds a polygon, turned so that its normal points along outward.
    void Face(std::vector<int> f, V3 outward, int material) {
        if (Dot(FaceNormal(f), outward) < 0) {
            std::vector<int> r(f.rbegin(), f.rend());
            f = r;
        }
        // The library cuts polygons into (P0, P1, Pn-1), (Pn-1, P1, P2), ...;
        // a non-planar quad must still face outwards in both halves.
        if (f.size() == 4) {
            const int tri[2][3] = {{f[0], f[1], f[3]}, {f[3], f[1], f[2]}};
            for (const auto& t : tri) {
                V3 n = Cross(positions[t[1]] - positions[t[0]], positions[t[2]] - positions[t[0]]);
                if (Dot(n, outward) <= 0) std::fprintf(stderr, "mkship: a quad folds inwards\n");
            }
        }
        faces.push_back(f);
        faceMaterial.push_back(material);
    }
};

// ---------------------------------------------------------------- text output
std::string F(double v) {
    char buf[32];
    if (std::fabs(v) < 0.0000005) v = 0.0;
    std::snprintf(buf, sizeof buf, "%.6f", v);
    return buf;
}

struct Material {
    const char* name;
    double r, g, b, a, power;
    double sr, sg, sb;
    double er, eg, eb;
    const char* texture;  // null: plain colour
};

void WriteMaterial(std::string& out, const Material& m) {
    out += "Material " + std::string(m.name) + " {\n";
    out += "  " + F(m.r) + ";" + F(m.g) + ";" + F(m.b) + ";" + F(m.a) + ";;\n";
    out += "  " + F(m.power) + ";\n";
    out += "  " + F(m.sr) + ";" + F(m.sg) + ";" + F(m.sb) + ";;\n";
    out += "  " + F(m.er) + ";" + F(m.eg) + ";" + F(m.eb) + ";;\n";
    if (m.texture != nullptr) out += "  TextureFilename {\n    \"" + std::string(m.texture) + "\";\n  }\n";
    out += "}\n\n";
}

void WriteFaceList(std::string& out, const std::vector<std::vector<int>>& faces, const std::string& indent) {
    out += indent + std::to_string(faces.size()) + ";\n";
    for (size_t i = 0; i < faces.size(); ++i) {
        out += indent + std::to_string(faces[i].size()) + ";";
        for (size_t k = 0; k < faces[i].size(); ++k) out += (k ? "," : "") + std::to_string(faces[i][k]);
        out += i + 1 < faces.size() ? ";,\n" : ";;\n";
    }
}

void WriteVectors(std::string& out, const std::vector<V3>& vs, const std::string& indent) {
    out += indent + std::to_string(vs.size()) + ";\n";
    for (size_t i = 0; i < vs.size(); ++i)
        out += indent + F(vs[i].x) + ";" + F(vs[i].y) + ";" + F(vs[i].z) + (i + 1 < vs.size() ? ";,\n" : ";;\n");
}

void WriteMesh(std::string& out, const Mesh& m, const std::string& indent) {
    const std::string in2 = indent + "  ", in3 = indent + "    ";
    out += indent + "Mesh {\n";
    WriteVectors(out, m.positions, in2);
    WriteFaceList(out, m.faces, in2);
    if (m.withNormals) {
        out += in2 + "MeshNormals {\n";
        std::vector<V3> ns;
        for (V3 n : m.normals) ns.push_back(Normalise(n));
        WriteVectors(out, ns, in3);
        WriteFaceList(out, m.faces, in3);  // normal i belongs to position i
        out += in2 + "}\n";
    }
    if (m.textured) {
        out += in2 + "MeshTextureCoords {\n" + in3 + std::to_string(m.positions.size()) + ";\n";
        for (size_t i = 0; i < m.positions.size(); ++i)
            out += in3 + F(m.u[i]) + ";" + F(m.v[i]) + (i + 1 < m.positions.size() ? ";,\n" : ";;\n");
        out += in2 + "}\n";
    }
    out += in2 + "MeshMaterialList {\n";
    out += in3 + std::to_string(m.materials.size()) + ";\n" + in3 + std::to_string(m.faces.size()) + ";\n";
    for (size_t i = 0; i < m.faceMaterial.size(); ++i)
        out += in3 + std::to_string(m.faceMaterial[i]) + (i + 1 < m.faceMaterial.size() ? ",\n" : ";;\n");
    for (const std::string& name : m.materials) out += in3 + "{" + name + "}\n";
    out += in2 + "}\n";
    out += indent + "}\n";
}

std::string MatrixText(const double m[16], const std::string& indent) {
    std::string s = indent + "FrameTransformMatrix {\n";
    for (int r = 0; r < 4; ++r) {
        s += indent + "  ";
        for (int c = 0; c < 4; ++c) {
            s += F(m[r * 4 + c]);
            s += (r == 3 && c == 3) ? ";;\n" : ",";
        }
    }
    return s + indent + "}\n";
}

// Row-vector matrix: rotation about Z by angle, then translation.
void RotZTranslate(double m[16], double angle, V3 t) {
    double c = std::cos(angle), s = std::sin(angle);
    const double r[16] = {c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, t.x, t.y, t.z, 1};
    std::memcpy(m, r, sizeof r);
}

// ---------------------------------------------------------------- the parts
// Fuselage: a flattened octagonal tube from the nose (-3.9) to the tail
// (+2.9), textured around (u) and along (v); the nose cone has its own
// material. Its normals are left to the library.
Mesh MakeHull() {
    Mesh m;
    m.textured = true;
    m.materials = {"HullPanel", "NoseCone"};
    struct Station {
        double z, w, top, bottom;
    };
    const Station st[] = {{-3.0, 0.30, 0.22, 0.16}, {-2.0, 0.55, 0.40, 0.26}, {-0.8, 0.80, 0.55, 0.32},
                          {0.6, 0.92, 0.60, 0.34},  {2.0, 0.86, 0.55, 0.32},  {2.9, 0.72, 0.46, 0.28}};
    const int ns = sizeof st / sizeof st[0];
    const double noseZ = -3.9, tailZ = 2.9;
    const int sides = 8;
    std::vector<std::vector<int>> ring(ns);
    for (int i = 0; i < ns; ++i) {
        for (int k = 0; k <= sides; ++k) {  // the seam vertex is doubled for u = 0 and u = 1
            double a = k * 2 * M_PI / sides;
            double s = std::sin(a);
            V3 p{st[i].w * std::cos(a), s >= 0 ? st[i].top * s : st[i].bottom * s, st[i].z};
            ring[i].push_back(m.Add(p, static_cast<double>(k) / sides, (st[i].z - noseZ) / (tailZ - noseZ)));
        }
    }
    // Nose cone: one tip vertex per side so that each gets its own u.
    for (int k = 0; k < sides; ++k) {
        int tip = m.Add({0, 0.02, noseZ}, (k + 0.5) / sides, 0.0);
        double a = (k + 0.5) * 2 * M_PI / sides;
        m.Face({tip, ring[0][k], ring[0][k + 1]}, {std::cos(a), std::sin(a), -0.5}, 1);
    }
    for (int i = 0; i + 1 < ns; ++i) {
        for (int k = 0; k < sides; ++k) {
            double a = (k + 0.5) * 2 * M_PI / sides;
            m.Face({ring[i][k], ring[i][k + 1], ring[i + 1][k + 1], ring[i + 1][k]}, {std::cos(a), std::sin(a), 0}, 0);
        }
    }
    // Tail plate (an octagon) behind the engines.
    std::vector<int> cap;
    for (int k = 0; k < sides; ++k) cap.push_back(ring[ns - 1][k]);
    m.Face(cap, {0, 0, 1}, 0);
    return m;
}

// One swept wing reaching out along +X from its root at x = 0: a thin
// diamond section (sharp leading and trailing edges, a ridge at 40 % of the
// chord), a darker stripe near the tip and a red tip pod. Symmetric in y, so
// the right wing is the same mesh turned 180 degrees about Z.
Mesh MakeWing() {
    Mesh m;
    m.materials = {"WingBlue", "WingStripe", "TipRed"};
    struct Section {
        double x, lead, trail, t;
    };
    // Spanwise stations: the leading edge sweeps back from -0.6 to 1.25.
    const Section sec[] = {
        {0.0, -0.60, 2.30, 0.16}, {1.70, 0.62, 2.32, 0.09}, {2.00, 0.84, 2.33, 0.08}, {2.45, 1.15, 2.35, 0.06}};
    const int n = sizeof sec / sizeof sec[0];
    std::vector<int> le(n), top(n), bot(n), te(n);
    for (int i = 0; i < n; ++i) {
        double ridge = sec[i].lead + 0.4 * (sec[i].trail - sec[i].lead);
        le[i] = m.Add({sec[i].x, 0, sec[i].lead});
        top[i] = m.Add({sec[i].x, sec[i].t, ridge});
        bot[i] = m.Add({sec[i].x, -sec[i].t, ridge});
        te[i] = m.Add({sec[i].x, 0, sec[i].trail});
    }
    for (int i = 0; i + 1 < n; ++i) {
        int mat = i == 1 ? 1 : 0;
        m.Face({le[i], top[i], top[i + 1], le[i + 1]}, {0, 1, -0.3}, mat);
        m.Face({top[i], te[i], te[i + 1], top[i + 1]}, {0, 1, 0.3}, mat);
        m.Face({le[i], bot[i], bot[i + 1], le[i + 1]}, {0, -1, -0.3}, mat);
        m.Face({bot[i], te[i], te[i + 1], bot[i + 1]}, {0, -1, 0.3}, mat);
    }
    m.Face({le[0], top[0], te[0], bot[0]}, {-1, 0, 0}, 0);
    // Tip pod: a slim hexagonal prism with pointed ends along z at the tip.
    const double px = 2.55, r = 0.13, z0 = 0.75, z1 = 2.55;
    std::vector<int> front, back;
    for (int k = 0; k < 6; ++k) {
        double a = k * M_PI / 3;
        front.push_back(m.Add({px + r * std::cos(a), r * std::sin(a), z0}));
        back.push_back(m.Add({px + r * std::cos(a), r * std::sin(a), z1}));
    }
    int nose = m.Add({px, 0, z0 - 0.55}), tail = m.Add({px, 0, z1 + 0.15});
    for (int k = 0; k < 6; ++k) {
        int k1 = (k + 1) % 6;
        double a = (k + 0.5) * M_PI / 3;
        V3 out{std::cos(a), std::sin(a), 0};
        m.Face({front[k], front[k1], back[k1], back[k]}, out, 2);
        m.Face({nose, front[k], front[k1]}, out + V3{0, 0, -1}, 2);
        m.Face({tail, back[k], back[k1]}, out + V3{0, 0, 1}, 2);
    }
    return m;
}

// Canopy: half an ellipsoid on the hull's back, with smooth normals of its
// own (a MeshNormals block).
Mesh MakeCanopy() {
    Mesh m;
    m.withNormals = true;
    m.materials = {"Canopy", "CanopyFrame"};
    const double cz = 0.0, len = 0.95, wid = 0.36, hgt = 0.36;  // centred on the frame origin
    const int rings = 5, sides = 10;
    std::vector<std::vector<int>> grid(rings + 1);
    for (int i = 0; i <= rings; ++i) {
        double t = -M_PI / 2 + M_PI * i / rings;  // along z
        for (int k = 0; k <= sides; ++k) {
            double a = M_PI * k / sides;  // over the top, x from +wid to -wid
            V3 d{std::cos(t) * std::cos(a), std::cos(t) * std::sin(a), std::sin(t)};
            V3 p{wid * d.x, hgt * d.y, cz + len * d.z};
            int idx = m.Add(p);
            // The ellipsoid normal: the gradient of (x/w)^2 + (y/h)^2 + (z/l)^2.
            m.normals.push_back({d.x / wid, d.y / hgt, d.z / len});
            grid[i].push_back(idx);
        }
    }
    for (int i = 0; i < rings; ++i) {
        for (int k = 0; k < sides; ++k) {
            V3 c = (m.positions[grid[i][k]] + m.positions[grid[i + 1][k + 1]]) * 0.5;
            V3 out{c.x / (wid * wid), c.y / (hgt * hgt), (c.z - cz) / (len * len)};
            // The two rings at the rear are the frame of the canopy.
            int mat = i == rings - 1 ? 1 : 0;
            std::vector<int> f = {grid[i][k], grid[i][k + 1], grid[i + 1][k + 1], grid[i + 1][k]};
            if (i == 0) f = {grid[0][k], grid[1][k + 1], grid[1][k]};  // ring 0 is one point
            if (i == rings - 1) f = {grid[i][k], grid[i][k + 1], grid[i + 1][k]};
            m.Face(f, out, mat);
        }
    }
    return m;
}

// Engines: two octagonal nacelles with a glowing exhaust cone each, set
// on both sides of the tail. Normals left to the library.
Mesh MakeEngines() {
    Mesh m;
    m.materials = {"EngineMetal", "Exhaust"};
    const int sides = 8;
    for (int side = -1; side <= 1; side += 2) {
        const double cx = 0.52 * side, cy = 0.12, r = 0.30, z0 = -0.9, z1 = 0.55, nz = 0.70, flame = 0.95;
        std::vector<int> a, b, c;
        for (int k = 0; k < sides; ++k) {
            double t = (k + 0.5) * 2 * M_PI / sides;
            a.push_back(m.Add({cx + 0.6 * r * std::cos(t), cy + 0.6 * r * std::sin(t), z0 - 0.25}));
            b.push_back(m.Add({cx + r * std::cos(t), cy + r * std::sin(t), z0 + 0.3}));
            c.push_back(m.Add({cx + r * std::cos(t), cy + r * std::sin(t), z1}));
        }
        std::vector<int> nozzle, disc;
        for (int k = 0; k < sides; ++k) {
            double t = (k + 0.5) * 2 * M_PI / sides;
            nozzle.push_back(m.Add({cx + 0.85 * r * std::cos(t), cy + 0.85 * r * std::sin(t), nz}));
        }
        for (int k = 0; k < sides; ++k) {
            double t = (k + 0.5) * 2 * M_PI / sides;
            disc.push_back(m.Add({cx + 0.7 * r * std::cos(t), cy + 0.7 * r * std::sin(t), nz}));
        }
        for (int k = 0; k < sides; ++k) {
            int k1 = (k + 1) % sides;
            double t = (k + 1) * 2 * M_PI / sides;
            V3 out{std::cos(t), std::sin(t), 0};
            m.Face({a[k], a[k1], b[k1], b[k]}, out + V3{0, 0, -0.6}, 0);
            m.Face({b[k], b[k1], c[k1], c[k]}, out, 0);
            m.Face({c[k], c[k1], nozzle[k1], nozzle[k]}, out + V3{0, 0, 0.4}, 0);
            m.Face({nozzle[k], nozzle[k1], disc[k1], disc[k]}, {0, 0, 1}, 0);
        }
        m.Face(a, {0, 0, -1}, 0);
        // The exhaust: a short glowing cone out of the nozzle.
        int tip = m.Add({cx, cy, flame});
        for (int k = 0; k < sides; ++k) {
            int k1 = (k + 1) % sides;
            double t = (k + 1) * 2 * M_PI / sides;
            m.Face({disc[k], disc[k1], tip}, V3{std::cos(t), std::sin(t), 0} + V3{0, 0, 0.5}, 1);
        }
    }
    return m;
}

// ---------------------------------------------------------------- hull texture
// 256 x 128 panels: light grey plates with dark seams and rivets, a slight
// tint per plate, a red stripe along the spine (u = 0.25 is the top) and
// soot towards the tail (v = 1).
std::vector<std::uint8_t> MakeHullTexture(int w, int h) {
    std::vector<std::uint8_t> px(static_cast<size_t>(w) * h * 3);
    auto hash = [](int a, int b) {
        std::uint32_t x = static_cast<std::uint32_t>(a) * 73856093u ^ static_cast<std::uint32_t>(b) * 19349663u;
        x ^= x >> 13;
        x *= 0x5bd1e995u;
        return x ^ (x >> 15);
    };
    const int rowH = 16;
    for (int y = 0; y < h; ++y) {
        int row = y / rowH, yin = y % rowH;
        int colW = 32 >> (row & 1);  // rows alternate wide and narrow plates
        int offset = (row * 11) % colW;
        for (int x = 0; x < w; ++x) {
            int xs = x + offset;
            int col = xs / colW, xin = xs % colW;
            std::uint32_t hv = hash(row, col);
            int tint = static_cast<int>(hv % 17) - 8;
            double r = 208 + tint, g = 212 + tint, b = 222 + tint;
            bool seam = yin == 0 || xin == 0;
            bool rivet = (yin == 2 || yin == rowH - 3) && (xin == 2 || xin == colW - 3);
            if (seam) r = 92, g = 98, b = 112;
            else if (rivet) r = 150, g = 155, b = 168;
            else if (yin == 1 || xin == 1) r += 18, g += 18, b += 16;  // bevel light
            double u = (x + 0.5) / w, v = (y + 0.5) / h;
            double du = std::fabs(u - 0.25);
            if (du < 0.035 && !seam) r = 196, g = 38, b = 44;         // spine stripe
            else if (du < 0.045 && !seam) r = 246, g = 246, b = 250;  // its white edging
            if (v > 0.8) {                                            // soot towards the engines
                double k = 1.0 - 0.45 * (v - 0.8) / 0.2;
                r *= k, g *= k, b *= k;
            }
            auto clamp = [](double c) { return static_cast<std::uint8_t>(c < 0 ? 0 : c > 255 ? 255 : c); };
            std::uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 3];
            p[0] = clamp(r);
            p[1] = clamp(g);
            p[2] = clamp(b);
        }
    }
    return px;
}

// ---------------------------------------------------------------- PNG writer
// RGB, 8 bits, no filter, the zlib stream in stored blocks: small enough for
// a texture and free of any library.
std::uint32_t Crc32(const std::uint8_t* data, size_t n, std::uint32_t crc = 0) {
    static std::uint32_t table[256];
    static bool made = false;
    if (!made) {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        made = true;
    }
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

void Chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
    Put32(out, static_cast<std::uint32_t>(data.size()));
    std::vector<std::uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    Put32(out, Crc32(body.data(), body.size()));
}

std::vector<std::uint8_t> EncodePng(const std::vector<std::uint8_t>& rgb, int w, int h) {
    std::vector<std::uint8_t> raw;
    for (int y = 0; y < h; ++y) {
        raw.push_back(0);  // filter: none
        raw.insert(raw.end(), rgb.begin() + static_cast<long>(y) * w * 3,
                   rgb.begin() + static_cast<long>(y + 1) * w * 3);
    }
    std::vector<std::uint8_t> z = {0x78, 0x01};
    std::uint32_t a = 1, b = 0;
    for (std::uint8_t c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    for (size_t pos = 0; pos < raw.size() || pos == 0;) {
        size_t n = raw.size() - pos < 65535 ? raw.size() - pos : 65535;
        z.push_back(pos + n == raw.size() ? 1 : 0);
        z.push_back(static_cast<std::uint8_t>(n));
        z.push_back(static_cast<std::uint8_t>(n >> 8));
        z.push_back(static_cast<std::uint8_t>(~n));
        z.push_back(static_cast<std::uint8_t>(~n >> 8));
        z.insert(z.end(), raw.begin() + static_cast<long>(pos), raw.begin() + static_cast<long>(pos + n));
        pos += n;
        if (n == 0) break;
    }
    Put32(z, (b << 16) | a);
    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<std::uint8_t> ihdr;
    Put32(ihdr, static_cast<std::uint32_t>(w));
    Put32(ihdr, static_cast<std::uint32_t>(h));
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    Chunk(png, "IHDR", ihdr);
    Chunk(png, "IDAT", z);
    Chunk(png, "IEND", {});
    return png;
}

bool WriteFile(const std::string& path, const void* data, size_t n) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(data, 1, n, f) == n;
    return std::fclose(f) == 0 && ok;
}

const char kUsage[] =
    "usage: mkship OUTPUT_FOLDER\n"
    "writes the test program's ship, p1ship.x, and its texture p1ship_hull.png into OUTPUT_FOLDER\n";

// The output folder named on the command line, checked to be a folder.
bool ParseOutputFolder(int argc, char** argv, std::string* dir) {
    tool::Arguments args(argc, argv);
    while (!args.Done()) {
        const std::string a = args.Next();
        if (tool::IsHelp(a)) return false;
        if (tool::IsOption(a)) throw tool::UsageError(a + ": unknown option");
        if (!dir->empty()) throw tool::UsageError(a + ": one output folder only (" + *dir + " was given first)");
        *dir = a;
    }
    if (dir->empty()) throw tool::UsageError("no output folder given");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir;
    if (int code = tool::ReadCommandLine("mkship", kUsage, [&] { return ParseOutputFolder(argc, argv, &dir); });
        code >= 0)
        return code;
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
        std::fprintf(stderr, "mkship: %s: not a folder\n", dir.c_str());
        return 1;
    }
    if (dir.back() != '/') dir += '/';

    // No specular colours: with lighting off the device adds a vertex's
    // specular colour as it is, which would wash the colours out.
    const Material materials[] = {
        {"HullPanel", 1.0, 1.0, 1.0, 1.0, 24.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, "p1ship_hull.png"},
        {"NoseCone", 0.86, 0.16, 0.12, 1.0, 30.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, nullptr},
        {"WingBlue", 0.16, 0.38, 0.82, 1.0, 16.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, nullptr},
        {"WingStripe", 0.96, 0.78, 0.16, 1.0, 16.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, nullptr},
        {"TipRed", 0.88, 0.20, 0.14, 1.0, 30.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, nullptr},
        {"Canopy", 0.30, 0.86, 1.00, 1.0, 60.0, 0.0, 0.0, 0.0, 0.04, 0.12, 0.16, nullptr},
        {"CanopyFrame", 0.26, 0.28, 0.34, 1.0, 20.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, nullptr},
        {"EngineMetal", 0.42, 0.44, 0.50, 1.0, 40.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, nullptr},
        {"Exhaust", 1.00, 0.58, 0.12, 1.0, 8.0, 0.0, 0.0, 0.0, 1.00, 0.45, 0.05, nullptr},
    };

    std::string x = "xof 0302txt 0032\n";
    x += "// p1ship: the test program's ship. Nose along -Z, top +Y, 7.8 units long.\n";
    x += "// Made by tools/mkship.\n\n";
    for (const Material& m : materials) WriteMaterial(x, m);

    const double identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    double hullM[16], wingL[16], wingR[16], cockpitM[16], engineM[16];
    std::memcpy(hullM, identity, sizeof hullM);
    hullM[13] = 0.05;  // the hull sits a little above the root's origin
    const double dihedral = 4.0 * M_PI / 180.0;
    RotZTranslate(wingL, dihedral, {0.70, -0.10, 0.0});
    RotZTranslate(wingR, M_PI - dihedral, {-0.70, -0.10, 0.0});
    std::memcpy(cockpitM, identity, sizeof cockpitM);
    cockpitM[12] = 0.0, cockpitM[13] = 0.42, cockpitM[14] = -1.35;
    std::memcpy(engineM, identity, sizeof engineM);
    engineM[14] = 2.95;

    x += "Frame P1Ship {\n" + MatrixText(identity, "  ");
    x += "  Frame Hull {\n" + MatrixText(hullM, "    ");
    WriteMesh(x, MakeHull(), "    ");
    x += "    Frame WingL {\n" + MatrixText(wingL, "      ");
    WriteMesh(x, MakeWing(), "      ");
    x += "    }\n";
    x += "    Frame WingR {\n" + MatrixText(wingR, "      ");
    WriteMesh(x, MakeWing(), "      ");
    x += "    }\n";
    x += "    Frame Cockpit {\n" + MatrixText(cockpitM, "      ");
    WriteMesh(x, MakeCanopy(), "      ");
    x += "    }\n";
    x += "    Frame Engine {\n" + MatrixText(engineM, "      ");
    WriteMesh(x, MakeEngines(), "      ");
    x += "    }\n";
    x += "  }\n}\n";

    const int tw = 256, th = 128;
    std::vector<std::uint8_t> png = EncodePng(MakeHullTexture(tw, th), tw, th);
    if (!WriteFile(dir + "p1ship.x", x.data(), x.size()) ||
        !WriteFile(dir + "p1ship_hull.png", png.data(), png.size())) {
        std::fprintf(stderr, "mkship: cannot write into %s\n", dir.c_str());
        return 1;
    }
    std::printf("mkship: wrote %sp1ship.x (%zu bytes) and %sp1ship_hull.png (%zu bytes)\n", dir.c_str(), x.size(),
                dir.c_str(), png.size());
    return 0;
}

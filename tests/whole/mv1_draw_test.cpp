// A model converted to MV1 draws exactly as the file it came from: every
// real model that loads (tests/data, and the corpus when present) is
// written as MV1 into the scratch folder (its
// texture paths rewritten relative to the new file), loaded back, placed
// the same way under the default camera and drawn; the two back screens
// must match pixel for pixel. The krmv1 tool is checked the same way on the
// real PMD files with textures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/core.h"
#include "graphics/graphics.h"
#include "krlib/KrLib.h"
#include "model/model.h"
#include "platform/d3d9/d3d9.h"
#include "tests/whole/whole_fixture.h"

namespace {

using wholetest::LibraryTest;

// The back buffer's rows as they stand (format and pitch kept out).
struct Screen {
    int width = 0, height = 0, pixelBytes = 0;
    std::vector<std::uint8_t> bytes;
    std::uint32_t at(int x, int y) const {
        std::uint32_t v = 0;
        std::memcpy(&v, bytes.data() + (static_cast<size_t>(y) * width + x) * pixelBytes, pixelBytes);
        return v;
    }
};

class Mv1DrawWhole : public LibraryTest {
protected:
    void TearDown() override {
        if (g_Library.initialised) EndLibrary();
    }

    static Screen ReadBack() {
        Screen s;
        FlushDrawBatch();
        K_IDirect3DSurface9* bb = g_GraphicsDevice.backBuffer;
        K_D3DSURFACE_DESC desc{};
        K_D3DLOCKED_RECT lr{};
        if (bb == nullptr || K_FAILED(bb->GetDesc(&desc)) || K_FAILED(bb->LockRect(&lr, nullptr, K_D3DLOCK_READONLY))) {
            ADD_FAILURE() << "back buffer not readable";
            return s;
        }
        s.width = static_cast<int>(desc.Width);
        s.height = static_cast<int>(desc.Height);
        s.pixelBytes = desc.Format == K_D3DFMT_R5G6B5 || desc.Format == K_D3DFMT_X1R5G5B5 ? 2 : 4;
        const size_t row = static_cast<size_t>(s.width) * s.pixelBytes;
        s.bytes.resize(row * s.height);
        for (int y = 0; y < s.height; ++y)
            std::memcpy(s.bytes.data() + row * y,
                        static_cast<const std::uint8_t*>(lr.pBits) + static_cast<size_t>(y) * lr.Pitch, row);
        bb->UnlockRect();
        return s;
    }

    // The model scaled so that its box's longest side is 600 units, its
    // centre at (320, 240, 600), drawn alone into the cleared back screen.
    static Screen Draw(int model) {
        Vec3 lo{}, hi{};
        EXPECT_EQ(MV1GetBoundingBox(model, &lo, &hi), 0);
        float extent = std::max({hi.x - lo.x, hi.y - lo.y, hi.z - lo.z});
        float scale = std::isfinite(extent) && extent > 1e-6f ? 600.0f / extent : 1.0f;
        Vec3 centre{(lo.x + hi.x) * 0.5f, (lo.y + hi.y) * 0.5f, (lo.z + hi.z) * 0.5f};
        if (!std::isfinite(centre.x) || !std::isfinite(centre.y) || !std::isfinite(centre.z)) centre = Vec3{0, 0, 0};
        MV1SetScale(model, Vec3{scale, scale, scale});
        MV1SetPosition(model, Vec3{320.0f - centre.x * scale, 240.0f - centre.y * scale, 600.0f - centre.z * scale});
        EXPECT_EQ(SelectTargetScreen(SCREEN_BACK), 0);
        SetBackgroundColour(0, 0, 64);
        ClearTargetScreen(nullptr);
        EXPECT_EQ(MV1DrawModel(model), 0);
        return ReadBack();
    }

    // The library up; the background is read from a cleared screen.
    void Start() {
        ChangeWindowMode(1);
        ASSERT_EQ(InitLibrary(), 0);
        ASSERT_EQ(g_GraphicsDevice.direct3dUsable, 1);
        ASSERT_EQ(SelectTargetScreen(SCREEN_BACK), 0);
        SetBackgroundColour(0, 0, 64);
        ClearTargetScreen(nullptr);
        const Screen empty = ReadBack();
        ASSERT_GT(empty.width, 0);
        background_ = empty.at(0, 0);
    }

    // The copy's textures hold the same file images as the original's (so
    // they were found from the MV1 file's folder, not replaced by the white
    // stand-in of an unreadable file). True when one of them is a real file.
    static bool SameTextures(int original, int copy) {
        const MV1ModelBase* a = MV1GetModel(original)->base;
        const MV1ModelBase* b = MV1GetModel(copy)->base;
        EXPECT_EQ(a->textureCount, b->textureCount);
        if (a->textureCount != b->textureCount) return false;
        bool real = false;
        for (int t = 0; t < a->textureCount; ++t) {
            const MV1TextureBase& x = a->textures[t];
            const MV1TextureBase& y = b->textures[t];
            EXPECT_EQ(x.colorImageSize, y.colorImageSize) << "texture " << t;
            EXPECT_EQ(x.alphaImageSize, y.alphaImageSize) << "texture " << t;
            if (x.colorImageSize != y.colorImageSize || x.alphaImageSize != y.alphaImageSize) continue;
            if (x.colorImageSize > 0) {
                EXPECT_EQ(std::memcmp(x.colorImage, y.colorImage, static_cast<size_t>(x.colorImageSize)), 0)
                    << "texture " << t;
            }
            if (x.alphaImageSize > 0) {
                EXPECT_EQ(std::memcmp(x.alphaImage, y.alphaImage, static_cast<size_t>(x.alphaImageSize)), 0)
                    << "texture " << t;
            }
            bool white = x.colorImageSize == static_cast<int>(sizeof g_MV1WhiteTga) &&
                         std::memcmp(x.colorImage, g_MV1WhiteTga, sizeof g_MV1WhiteTga) == 0;
            if (x.colorImageSize > 0 && !white) real = true;
        }
        return real;
    }

    // Both models drawn alone; expects equal screens. Returns the pixels
    // the original covers.
    int SameDrawing(int original, int copy, const std::string& name) {
        const Screen a = Draw(original);
        const Screen b = Draw(copy);
        EXPECT_EQ(a.bytes.size(), b.bytes.size());
        if (a.bytes.size() != b.bytes.size()) return 0;
        int differ = 0, covered = 0, firstX = -1, firstY = -1;
        for (int y = 0; y < a.height; ++y) {
            for (int x = 0; x < a.width; ++x) {
                covered += a.at(x, y) != background_;
                if (a.at(x, y) == b.at(x, y)) continue;
                if (differ++ == 0) {
                    firstX = x;
                    firstY = y;
                }
            }
        }
        EXPECT_EQ(differ, 0) << "first at (" << firstX << ", " << firstY
                             << "): " << (differ != 0 ? a.at(firstX, firstY) : 0) << " against "
                             << (differ != 0 ? b.at(firstX, firstY) : 0);
        std::printf("%-50s %3d textures %7d pixels drawn, %d differ\n", name.c_str(), MV1GetTextureNum(original),
                    covered, differ);
        return covered;
    }

    // The library down with no block left (the MV1 reader's included).
    void ExpectCleanEnd() {
        ASSERT_EQ(EndLibrary(), 0);
        EXPECT_GE(wholetest::FindLine(LogLines(), "\tTotal size:0(0.000kb)  Alloc num:0"), 0);
    }

    std::uint32_t background_ = 0;
};

// Every real model file (X, MQO, PMD, VMD) under root.
std::vector<std::string> RealModels(const std::string& root) {
    std::vector<std::string> out;
    for (const char* folder : {"x", "mqo", "pmd", "vmd"})
        for (const std::string& path : krtest::FilesUnder(root, folder, {".x", ".mqo", ".pmd", ".vmd"}))
            out.push_back(path);
    return out;
}

TEST_F(Mv1DrawWhole, RealModelsDrawTheSamePixelsAfterConversion) {
    Start();
    if (HasFatalFailure()) return;

    int n = 0;
    for (const krtest::RealFileFolder& folder : krtest::RealFileFolders()) {
        int loaded = 0, drawn = 0, textured = 0;
        for (const std::string& file : RealModels(folder.root)) {
            SCOPED_TRACE(file);
            const std::string path = krtest::Utf8ToCp932(file);
            int original = MV1LoadModel(path.c_str());
            if (original < 0) continue;
            ++loaded;
            const std::string out = this->path() + "/model" + std::to_string(++n) + ".mv1";
            ASSERT_EQ(MV1SaveMV1File(MV1GetModel(original)->baseHandle, out.c_str()), 0)
                << krtest::ReadLogUtf8(this->path());
            int copy = MV1LoadModel(out.c_str());
            ASSERT_GE(copy, 0) << krtest::ReadLogUtf8(this->path());
            if (SameTextures(original, copy)) ++textured;
            if (SameDrawing(original, copy, file.substr(folder.root.size() + 1)) > 0) ++drawn;
            EXPECT_EQ(MV1DeleteModel(copy), 0);
            EXPECT_EQ(MV1DeleteModel(original), 0);
        }
        // Enough models load, draw and carry textures for the comparison to
        // mean something. tests/data: every model but the compressed X file
        // loads, all but the lone motion draw, three have texture files.
        EXPECT_GE(loaded, folder.corpus ? 10 : 7) << folder.root;
        EXPECT_GE(drawn, folder.corpus ? 10 : 6) << folder.root;
        EXPECT_GE(textured, 3) << folder.root;
    }
    ExpectCleanEnd();
}

// The folder the test program started in (the build directory under CTest),
// taken before any fixture moves into its scratch folder.
const std::string g_startDirectory = std::filesystem::current_path().string();

std::string Quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The command-line converter on the corpus PMD files with textures: it runs
// without a graphics device, writes into another folder than the model's,
// and the library draws its file exactly as the PMD.
TEST_F(Mv1DrawWhole, KrMv1ToolConvertsPmdWithTextures) {
    const char* env = std::getenv("KRLIB_KRMV1");
    const std::string tool = env != nullptr ? env : g_startDirectory + "/tools/krmv1";
    if (!std::filesystem::is_regular_file(tool)) GTEST_SKIP() << "no krmv1 at " << tool;
    Start();
    if (HasFatalFailure()) return;

    std::filesystem::create_directories(path() + "/converted/pmd");
    int converted = 0, textured = 0;
    std::vector<std::string> files;
    for (const krtest::RealFileFolder& folder : krtest::RealFileFolders())
        for (const std::string& file : krtest::FilesUnder(folder.root, "pmd", {".pmd"})) files.push_back(file);
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const std::string out = path() + "/converted/pmd/model" + std::to_string(++converted) + ".mv1";
        const std::string log = path() + "/krmv1.txt";
        ASSERT_EQ(
            std::system((Quoted(tool) + " " + Quoted(file) + " " + Quoted(out) + " >" + Quoted(log) + " 2>&1").c_str()),
            0)
            << krtest::ReadFileBytes(log);
        EXPECT_NE(krtest::ReadFileBytes(log).find(" textures, "), std::string::npos) << krtest::ReadFileBytes(log);
        ASSERT_EQ(std::system((Quoted(tool) + " --info " + Quoted(out) + " >" + Quoted(log) + " 2>&1").c_str()), 0)
            << krtest::ReadFileBytes(log);
        EXPECT_NE(krtest::ReadFileBytes(log).find("MV1 image version 1"), std::string::npos)
            << krtest::ReadFileBytes(log);

        int original = MV1LoadModel(krtest::Utf8ToCp932(file).c_str());
        ASSERT_GE(original, 0) << krtest::ReadLogUtf8(path());
        int copy = MV1LoadModel(out.c_str());
        ASSERT_GE(copy, 0) << krtest::ReadLogUtf8(path());
        if (SameTextures(original, copy)) ++textured;
        EXPECT_GT(SameDrawing(original, copy, "krmv1 " + std::filesystem::path(file).filename().string()), 0);
        EXPECT_EQ(MV1DeleteModel(copy), 0);
        EXPECT_EQ(MV1DeleteModel(original), 0);
    }
    EXPECT_GE(converted, 1);
    EXPECT_GE(textured, 1) << "no PMD with texture files was converted";
    ExpectCleanEnd();
}

}  // namespace

// krmv1: converts any model the library reads into an MV1 binary file, and
// lists the counts of an MV1 file.
//
//   krmv1 IN_MODEL OUT.mv1     load IN_MODEL (X, MQO, PMD, ... or MV1) and
//                              write it as OUT.mv1; texture paths are made
//                              relative to the folder of OUT.mv1
//   krmv1 --info FILE.mv1      print the version and the table counts
//
// A model that cannot be converted prints the log lines of the failure;
// --log FILE keeps the library's log.
//
// The model system is started on its own, without a window or a graphics
// device: models are read and converted exactly as MV1LoadModel does, and
// their textures are not turned into graphics (the MV1 file names them and
// the reader loads them when the file is used).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/core.h"
#include "model/model.h"
#include "platform/kernel/kernel.h"
#include "tools/tool_support.h"

namespace {

// A command-line path (UTF-8) in the library's code page.
std::string LibraryPath(const char* utf8) {
    std::vector<char16_t> wide(std::strlen(utf8) + 1);
    int n = K_MultiByteToWideChar(K_CP_UTF8, 0, utf8, -1, wide.data(), static_cast<int>(wide.size()));
    if (n <= 0) return utf8;
    std::vector<char> out(wide.size() * 2 + 1);
    int m =
        K_WideCharToMultiByte(K_CP_ACP, 0, wide.data(), -1, out.data(), static_cast<int>(out.size()), nullptr, nullptr);
    return m > 0 ? std::string(out.data()) : std::string(utf8);
}

const char kUsage[] =
    "usage: krmv1 [--log FILE] IN_MODEL OUT.mv1   convert a model (X, MQO, PMD, VMD or MV1) to MV1\n"
    "       krmv1 --info FILE.mv1                 print an MV1 file's version and table counts\n";

int Info(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "krmv1: cannot read %s\n", path);
        return 1;
    }
    MV1ImageInfo info;
    if (bytes.size() > 0x7FFFFFF0u || MV1ReadMV1Info(bytes.data(), static_cast<int>(bytes.size()), &info) < 0) {
        std::fprintf(stderr, "krmv1: %s is not a readable MV1 file\n", path);
        return 1;
    }
    std::printf("%s: MV1 image version %u, %d bytes (%d decoded)%s\n", path, info.version, info.fileBytes,
                info.decodedBytes, (info.flags & 1u) ? ", has shapes" : "");
    for (int s = 0; s < MV1SEC_COUNT; ++s) {
        const bool bytesOnly = s == MV1SEC_STRINGS || s == MV1SEC_KEY_DATA || s == MV1SEC_VERTEX_DATA;
        std::printf("  %-16s %10d%s\n", MV1ImageSectionName(s), info.counts[s], bytesOnly ? " bytes" : "");
    }
    return 0;
}

int Convert(const char* inPath, const char* outPath, const tool::ToolLog& log) {
    // No graphics system: the model system runs without a device, and the
    // textures stay file paths.
    MV1SetNoGraphics(1);
    OpenLogFile();
    StartModelSystem();
    const std::string in = LibraryPath(inPath);
    const std::string out = LibraryPath(outPath);
    int result = 1;
    long long before = log.Size();
    int base = MV1LoadModelBaseFromFile(in.c_str());
    if (base < 0) {
        log.PrintSince(before, "krmv1");
        std::fprintf(stderr, "krmv1: %s could not be loaded as a model\n", inPath);
    } else if (before = log.Size(), MV1SaveMV1File(base, out.c_str()) < 0) {
        log.PrintSince(before, "krmv1");
        std::fprintf(stderr, "krmv1: %s could not be written\n", outPath);
    } else {
        const MV1ModelBase* b = MV1GetModelBase(base);
        std::printf("%s -> %s: %d frames, %d meshes, %d materials, %d textures, %d triangles\n", inPath, outPath,
                    b->frameCount, b->meshCount, b->materialCount, b->textureCount, b->triangleCount);
        result = 0;
    }
    if (base >= 0) MV1DeleteModelBase(base);
    EndModelSystem();
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    std::string info, logFile;
    std::vector<std::string> files;
    auto parse = [&] {
        tool::Arguments args(argc, argv);
        if (args.Empty()) throw tool::UsageError("no model file given");
        while (!args.Done()) {
            const std::string a = args.Next();
            if (tool::IsHelp(a)) return false;
            if (a == "--info") info = args.Value(a);
            else if (a == "--log") logFile = args.Value(a);
            else if (tool::IsOption(a)) throw tool::UsageError(a + ": unknown option");
            else files.push_back(a);
        }
        if (!info.empty() && !files.empty()) throw tool::UsageError("--info takes one file and no others");
        if (info.empty() && files.size() != 2)
            throw tool::UsageError(files.size() < 2 ? "expected IN_MODEL OUT.mv1"
                                                    : files[2] + ": one conversion at a time");
        return true;
    };
    if (int code = tool::ReadCommandLine("krmv1", kUsage, parse); code >= 0) return code;
    const std::string& input = info.empty() ? files[0] : info;
    if (std::string why = tool::InputProblem(input); !why.empty()) {
        std::fprintf(stderr, "krmv1: %s\n", why.c_str());
        return 1;
    }
    if (!info.empty()) return Info(info.c_str());
    tool::ToolLog log;
    if (!logFile.empty()) log.KeepAs(logFile);
    return Convert(files[0].c_str(), files[1].c_str(), log);
}

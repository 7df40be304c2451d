// krload: starts the library headless, loads each file as its kind says and
// prints one line per file: whether it loaded, or the first log line of its
// failure. Used to check the loading paths under faults of the environment
// (scripts/fault-check runs it under small address-space limits).
//
//   krload [--log FILE] FILE...
//
// By the file's extension:
//   .x .mqo .pmd .pmx .vmd .mv1        MV1LoadModel
//   .bmp .png .jpg .jpeg .tga .dds     LoadGraphic (.bgra: the raw BGRA image
//   .bgra                              the readers also take)
//   .wav .ogg .flac .mp3               LoadSound
//   .txt                               a font of 32 pixels draws the file's
//                                      text (UTF-8) onto the back screen
// A file inside a KRA archive is named by its path in the folder the archive
// stands for ("data/p1ship.x" with data.KRA beside it). Exit status 0 when
// every file loaded, 1 when some did not (or the library did not start), 2
// for a bad command line. --log FILE keeps the library's log (it ends with
// the allocation dump).
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "krlib/KrLib.h"
#include "tools/tool_support.h"

namespace {

const char kUsage[] =
    "usage: krload [--log FILE] FILE...\n"
    "Loads models (.x .mqo .pmd .pmx .vmd .mv1), graphics (.bmp .png .jpg .jpeg .tga .dds .bgra),\n"
    "sounds (.wav .ogg .flac .mp3) and texts (.txt, drawn with a font) headless, one line each.\n";

std::string Extension(const std::string& path) {
    size_t dot = path.find_last_of('.');
    size_t slash = path.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = path.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

bool OneOf(const std::string& ext, std::initializer_list<const char*> list) {
    for (const char* e : list)
        if (ext == e) return true;
    return false;
}

// Draws a text file with a font of its own; 0, or -1 when the file cannot be
// read, the font cannot be made or the text not drawn.
int DrawTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return -1;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int font = CreateFontToHandle(nullptr, 32, 4, -1);
    if (font < 0) return -1;
    int drawn = DrawFontString(0, 0, text.c_str(), 0xFFFFFF, font);
    DeleteFontHandle(font);
    return drawn < 0 ? -1 : 0;
}

// Loads one file; the handle or 0 for a drawn text, -1 when it failed, -2
// when its kind is unknown.
int Load(const std::string& path) {
    const std::string ext = Extension(path);
    if (OneOf(ext, {".x", ".mqo", ".pmd", ".pmx", ".vmd", ".mv1"})) return MV1LoadModel(path.c_str());
    if (OneOf(ext, {".bmp", ".png", ".jpg", ".jpeg", ".tga", ".dds", ".bgra"})) return LoadGraphic(path.c_str());
    if (OneOf(ext, {".wav", ".ogg", ".flac", ".mp3"})) return LoadSound(path.c_str());
    if (ext == ".txt") return DrawTextFile(path);
    return -2;
}

// The first line of a failure logged since offset, past the blocks an
// allocation failure lists. This runs with the memory run out too: without
// the memory for the log's lines it says so instead.
std::string FailureLine(const tool::ToolLog& log, long long offset) {
    try {
        for (const std::string& line : log.LinesSince(offset))
            if (line.rfind("size:", 0) != 0 && line.rfind("Total size:", 0) != 0 && line != "Alloc memory dump")
                return line;
        return "(no log line)";
    } catch (const std::bad_alloc&) {
        return "(no memory left to read the log)";
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string logFile;
    std::vector<std::string> files;
    auto parse = [&] {
        tool::Arguments args(argc, argv);
        if (args.Empty()) throw tool::UsageError("no file given");
        while (!args.Done()) {
            const std::string a = args.Next();
            if (tool::IsHelp(a)) return false;
            if (a == "--log") logFile = args.Value(a);
            else if (tool::IsOption(a)) throw tool::UsageError(a + ": unknown option");
            else files.push_back(a);
        }
        if (files.empty()) throw tool::UsageError("no file given");
        return true;
    };
    if (int code = tool::ReadCommandLine("krload", kUsage, parse); code >= 0) return code;

    tool::RunHeadless("krload");
    tool::ToolLog log;
    if (!logFile.empty()) log.KeepAs(logFile);
    SetTextEncoding(KRLIB_TEXT_UTF8);
    ChangeWindowMode(1);
    SetVSyncWait(0);
    if (InitLibrary() == -1) {
        log.PrintSince(0, "krload");
        std::fprintf(stderr, "krload: the library did not start\n");
        return 1;
    }
    SelectTargetScreen(SCREEN_BACK);
    int failed = 0;
    for (const std::string& path : files) {
        const long long before = log.Size();
        const int result = Load(path);
        if (result >= 0) {
            std::printf("%s: loaded\n", path.c_str());
            continue;
        }
        ++failed;
        if (result == -2) {
            std::printf("%s: refused: not a kind of file krload knows\n", path.c_str());
            continue;
        }
        std::printf("%s: refused: %s\n", path.c_str(), FailureLine(log, before).c_str());
    }
    EndLibrary();
    return failed == 0 ? 0 : 1;
}

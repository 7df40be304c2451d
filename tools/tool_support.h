// What the command-line tools share: reading their arguments with messages
// that name the bad one, and the library's log kept out of the user's
// folder unless --log FILE asks for it.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "krlib/KrLib.h"
#include "platform/kernel/kernel.h"

namespace tool {

// A bad command line; the tool prints "TOOL: message" and exits with 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Walks argv; options take their value from the next argument.
class Arguments {
public:
    Arguments(int argc, char** argv) : args_(argv + 1, argv + argc) {}
    bool Done() const { return at_ >= args_.size(); }
    const std::string& Next() { return args_[at_++]; }
    bool Empty() const { return args_.empty(); }
    // The value after option; a UsageError when there is none.
    const std::string& Value(const std::string& option) {
        if (Done()) throw UsageError(option + ": expected a value");
        return Next();
    }

private:
    std::vector<std::string> args_;
    size_t at_ = 0;
};

// Runs parse, which reads the command line, throws a UsageError for a bad
// one and returns false for --help. -1 to go on; otherwise the exit code:
// 0 after the usage went to standard output, 2 after the bad argument was
// named on standard error.
template <typename Parse>
int ReadCommandLine(const char* tool, const char* usage, Parse&& parse) {
    try {
        if (parse()) return -1;
        std::fputs(usage, stdout);
        return 0;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", tool, e.what(), tool);
        return 2;
    }
}

inline bool IsOption(const std::string& a) { return a.size() > 1 && a[0] == '-'; }
inline bool IsHelp(const std::string& a) { return a == "--help" || a == "-h"; }

[[noreturn]] inline void Expected(const std::string& option, const char* what, const std::string& got) {
    throw UsageError(option + ": expected " + what + ", got '" + got + "'");
}

// An integer in [low, high], the whole text.
inline int IntValue(const std::string& option, const std::string& text, int low, int high) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < low || v > high)
        Expected(option, ("an integer from " + std::to_string(low) + " to " + std::to_string(high)).c_str(), text);
    return static_cast<int>(v);
}

// A finite number, the whole text.
inline float FloatValue(const std::string& option, const std::string& text, const char* what = "a number") {
    char* end = nullptr;
    float v = std::strtof(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(v)) Expected(option, what, text);
    return v;
}

// The library's log in a private folder for the tool's run: the tool reads
// the lines of a failure from it, and the folder is removed at the end
// after its Log.txt was copied to keepAs (--log FILE) when one is given.
class ToolLog {
public:
    ToolLog() {
        std::string pattern = (std::filesystem::temp_directory_path() / "krlib-tool-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) folder_ = pattern;
        SetLogFolder(folder_.empty() ? nullptr : folder_.c_str());
        if (folder_.empty()) SetLogOutput(0);
    }
    ~ToolLog() {
        if (folder_.empty()) return;
        std::error_code ec;
        if (!keepAs_.empty())
            std::filesystem::copy_file(File(), keepAs_, std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) std::fprintf(stderr, "cannot write the log to %s: %s\n", keepAs_.c_str(), ec.message().c_str());
        SetLogFolder(nullptr);
        std::filesystem::remove_all(folder_, ec);
    }
    ToolLog(const ToolLog&) = delete;
    ToolLog& operator=(const ToolLog&) = delete;

    void KeepAs(const std::string& path) { keepAs_ = path; }
    long long Size() const {
        std::ifstream in(File(), std::ios::binary | std::ios::ate);
        return in ? static_cast<long long>(in.tellg()) : 0;
    }
    // The lines written since offset, in UTF-8, without time stamps and indents.
    std::vector<std::string> LinesSince(long long offset) const {
        std::ifstream in(File(), std::ios::binary | std::ios::ate);
        if (!in || offset > static_cast<long long>(in.tellg())) offset = 0;
        in.seekg(offset);
        std::vector<std::string> lines;
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(at, end - at);
            at = end + 1;
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
            size_t colon = line.find(':');
            if (colon != std::string::npos && colon > 0 && line.find_first_not_of("0123456789") == colon)
                line.erase(0, colon + 1);
            line.erase(0, line.find_first_not_of('\t'));
            if (!line.empty()) lines.push_back(FromCp932(line));
        }
        return lines;
    }
    // Prints the lines since offset as "TOOL: line" on standard error; how many.
    size_t PrintSince(long long offset, const char* tool) const {
        std::vector<std::string> lines = LinesSince(offset);
        for (const std::string& l : lines) std::fprintf(stderr, "%s: %s\n", tool, l.c_str());
        return lines.size();
    }

private:
    std::string File() const { return folder_ + "/Log.txt"; }
    static std::string FromCp932(const std::string& text) {
        K_Buffer<char> out;
        const char* utf8 = K_ConvertText(932, K_CP_UTF8, text.c_str(), -1, &out);
        return *utf8 || text.empty() ? std::string(utf8) : text;
    }

    std::string folder_;
    std::string keepAs_;
};

// No display and no sound device: SDL's dummy drivers, and an instance scope
// of the tool's own so that a running KrLib program does not stop it.
inline void RunHeadless(const char* tool) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    if (!std::getenv("KRLIB_INSTANCE_SCOPE"))
        setenv("KRLIB_INSTANCE_SCOPE", (std::string(tool) + "-" + std::to_string(getpid())).c_str(), 1);
}

// Why path cannot be read as an input file ("" when it can).
inline std::string InputProblem(const std::string& path) {
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(status)) return path + ": no such file";
    if (std::filesystem::is_directory(status)) return path + ": is a directory, not a file";
    if (!std::filesystem::is_regular_file(status)) return path + ": not a regular file";
    return "";
}

}  // namespace tool

// A fresh log in a scratch folder for the duration of a test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/core.h"
#include "platform/kernel/kernel.h"
#include "tests/support/test_support.h"

namespace coretest {

class LogScope {
public:
    LogScope() {
        char folder[260] = {};
        K_GetCurrentDirectoryA(sizeof folder, folder);
        libraryFolder_ = folder;
        SetLogFolder(folder);
        OpenLogFile();
    }
    ~LogScope() { SetLogFolder(""); }
    LogScope(const LogScope&) = delete;
    LogScope& operator=(const LogScope&) = delete;

    // The log file's bytes as written (CP932, CR LF).
    std::string Raw() const { return krtest::ReadFileBytes(dir_.path() + "/Log.txt"); }
    std::string Utf8() const { return krtest::ReadLogUtf8(dir_.path()); }
    const std::string& path() const { return dir_.path(); }
    const std::string& libraryFolder() const { return libraryFolder_; }

private:
    krtest::ScratchDir dir_;  // constructed first: the current directory
    std::string libraryFolder_;
};

// Removes every "<ms>:" prefix at the start of a line of raw log text.
inline std::string StripTimes(const std::string& raw) {
    std::string out;
    bool lineStart = true;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (lineStart) {
            size_t j = i;
            while (j < raw.size() && raw[j] >= '0' && raw[j] <= '9') ++j;
            if (j > i && j < raw.size() && raw[j] == ':') i = j + 1;
            lineStart = false;
            if (i >= raw.size()) break;
        }
        out += raw[i];
        if (raw[i] == '\n') lineStart = true;
    }
    return out;
}

}  // namespace coretest

// Log.txt in the current (scratch) directory for as long as the object
// lives; the log is silent again afterwards.
#pragma once

#include "core/core.h"
#include "file/file.h"

namespace filetest {

struct LogHere {
    LogHere() {
        char cwd[260];
        WinFileGetDir(cwd);
        SetLogFolder(cwd);
        OpenLogFile();
    }
    ~LogHere() { SetLogFolder(""); }
    LogHere(const LogHere&) = delete;
    LogHere& operator=(const LogHere&) = delete;
};

}  // namespace filetest

// The generator runs on the build host before the library exists: the
// file-layer sources it compiles take their memory from the C heap and log
// to the error output here, instead of the library's allocator and log.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/core.h"

void* MemAlloc(int size, const char*, int) { return size < 0 ? nullptr : std::malloc(size > 0 ? size : 1); }
void* MemAllocZero(int size, const char*, int) { return size < 0 ? nullptr : std::calloc(size > 0 ? size : 1, 1); }
void* MemRealloc(void* block, int size, const char*, int) {
    return size < 0 ? nullptr : std::realloc(block, size > 0 ? size : 1);
}
void MemFree(void* block) { std::free(block); }

// Log lines of the file layer go to the build's error output.
int LogWrite(const char* text) {
    std::fputs(text, stderr);
    return -1;
}

int LogPrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    return -1;
}

// The packer's command line can keep a log; the generator never asks it to.
int OpenLogFile() { return 0; }
int SetLogFolder(const char*) { return 0; }
int SetLogOutput(int) { return 0; }

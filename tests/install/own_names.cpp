// A game whose own functions carry names the library uses inside. It links
// only when the installed archive exports nothing but the calls of KrLib.h,
// and the library must keep calling its own functions, not these.
#include <krlib/KrLib.h>

#include <cstddef>
#include <cstdio>

static int g_ownCalls = 0;

int StopMusic() { return ++g_ownCalls; }
int Convert(int value) { return ++g_ownCalls + value; }
int StrLen(const char* text) {
    ++g_ownCalls;
    int n = 0;
    while (text[n] != '\0') ++n;
    return n;
}
int DecodeLz(const void*, size_t, void*) { return ++g_ownCalls; }
int LogWrite(const char* text) {
    ++g_ownCalls;
    return std::fputs(text, stdout);
}

int main() {
    if (InitLibrary() != 0) return 1;
    // Start-up writes the log and shut-down stops the music: through the
    // library's own LogWrite and StopMusic.
    if (EndLibrary() != 0) return 2;
    if (g_ownCalls != 0) {
        std::printf("the library called the program's functions %d times\n", g_ownCalls);
        return 3;
    }
    if (StrLen("ship") != 4 || Convert(1) != 3 || StopMusic() != 3 || DecodeLz(nullptr, 0, nullptr) != 4) return 4;
    LogWrite("own names kept apart from the library's\n");
    return 0;
}

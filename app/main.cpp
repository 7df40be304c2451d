// The test program: start the library, draw the ship once, wait for a key.
#include "krlib/KrLib.h"

int main() {
    ChangeWindowMode(1);
    if (InitLibrary() == -1) return -1;
    EnableLighting(0);
    WaitAnyKey();
    EndLibrary();
    return 0;
}

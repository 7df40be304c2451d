// The test program (app/main.cpp) as a program of its own, built against an
// installed KrLib: start the library, draw the ship once, wait for a key.
#include "krlib/KrLib.h"

int main() {
    ChangeWindowMode(1);
    if (InitLibrary() == -1) return -1;
    EnableLighting(0);
    int model = MV1LoadModel("p1ship.x");
    MV1SetScale(model, Vec3{50.0f, 50.0f, 50.0f});
    MV1SetRotationXYZ(model, Vec3{1.5707964f, 3.1415927f, 0.0f});
    MV1SetPosition(model, Vec3{320.0f, 240.0f, 600.0f});
    // No presentation is asked for: the draw target is the front screen,
    // which the library shows periodically.
    MV1DrawModel(model);
    WaitAnyKey();
    EndLibrary();
    return 0;
}

// Registration of every stand-in's built-in modules and classes.
#include "platform/com/com.h"
#include "platform/d3d9/d3d9.h"
#include "platform/dinput/dinput.h"
#include "platform/dsound/dsound.h"

#include <atomic>

void K_RegisterPlatformObjects() {
    static std::atomic<bool> done{false};
    if (done.exchange(true)) return;
    K_RegisterD3D9Objects();
    K_RegisterDInputObjects();
    K_RegisterDSoundObjects();
}

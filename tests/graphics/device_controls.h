// The test controls of the device the graphics module draws with (the one
// KRLIB_DEVICE names), so that the same tests run against every device. A
// test that needs a control the device does not offer skips.
#pragma once

#include <gtest/gtest.h>

#include "graphics/graphics.h"
#include "platform/d3d9gl/gl_device.h"

namespace gfxtest {

inline const K_D3D9TestControls& DeviceControls() { return *ChosenGraphicsDevice()->testControls; }

// A run against the OpenGL device skips every test where no OpenGL 3.3
// context can be made, rather than testing the software device the library
// would fall back to.
class ChosenDeviceEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (ChosenGraphicsDevice() == &K_GlD3D9Device && !K_ProbeOpenGL().available)
            GTEST_SKIP() << "KRLIB_DEVICE=opengl, but no OpenGL 3.3 core context can be made here";
    }
};
inline ::testing::Environment* const kChosenDeviceEnvironment =
    ::testing::AddGlobalTestEnvironment(new ChosenDeviceEnvironment);

// The device's defaults back (where it can reset them).
inline void ResetDeviceControls() {
    if (DeviceControls().reset) DeviceControls().reset();
}

// Expects COUNT device objects alive, where the device counts them.
inline void ExpectLiveDeviceObjects(int count) {
    if (DeviceControls().liveObjectCount) {
        EXPECT_EQ(DeviceControls().liveObjectCount(), count);
    }
}

}  // namespace gfxtest

// Skips the test, from its body or its fixture's SetUp, when the device
// does not offer the control.
#define SKIP_WITHOUT_DEVICE_CONTROL(control)            \
    if (gfxtest::DeviceControls().control != nullptr) { \
    } else GTEST_SKIP() << "the device " << ChosenGraphicsDevice()->name << " has no " #control " control"

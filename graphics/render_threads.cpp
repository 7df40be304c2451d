// The number of threads the software device draws with.
#include "graphics/graphics.h"
#include "krlib/KrLib.h"

int SetRenderThreadCount(int threads) {
    ApiCallScope scope;
    if (threads < 0) return LogPrintf("描画スレッド数 %d は指定できません\n", threads);
    K_D3D9SetRenderThreadCount(threads);
    return 0;
}

// WaitAnyKey over the library's per-frame ProcessWindowMessages. Kept in a
// file of its own so that the rest of the input code links without it.
#include "core/core.h"
#include "input/input.h"
#include "krlib/KrLib.h"

// The wait holds the call lock only inside each round's calls, so other
// threads' calls run while it waits.
int WaitAnyKey() {
    {
        ApiCallScope scope;
        if (CheckLibraryThread("WaitAnyKey") != 0) return -1;
    }
    return WaitAnyKeyWith(ProcessWindowMessages);
}

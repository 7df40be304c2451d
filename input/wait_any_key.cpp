// WaitAnyKey over the library's per-frame ProcessWindowMessages. Kept in a
// file of its own so that the rest of the input code links without it.
#include "input/input.h"
#include "krlib/KrLib.h"

int WaitAnyKey() { return WaitAnyKeyWith(ProcessWindowMessages); }

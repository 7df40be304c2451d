// Shared between the font module's own sources (not an interface).
#pragma once

#include "font/font.h"

namespace fontimpl {

extern HandleTable g_FontTable;
extern int g_FontTableReady;
void EnsureFontTable();
// The graphics system draws nothing now.
bool DrawOff();
bool TextureModeUsable();
// The edge size in effect (0 for fonts without the edge flag).
int EffectiveEdge(const FontRecord* f);

}  // namespace fontimpl

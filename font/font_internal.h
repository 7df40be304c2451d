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
// The character at s[*i] (of length bytes) in the font's character set:
// its lead and trail bytes (trail 0 for one byte), *i moved past it.
inline void NextCharacter(const FontRecord* f, const uint8_t* s, int length, int* i, uint8_t* lead, uint8_t* trail) {
    *lead = s[*i];
    *trail = 0;
    if (*i + 1 < length && s[*i + 1] != 0 && IsLeadByte(s + *i, f->charSet)) {
        *trail = s[*i + 1];
        *i += 2;
    } else {
        *i += 1;
    }
}

}  // namespace fontimpl

// The public side of the typed-text buffer. In UTF-8 mode a typed CP932
// character is converted whole and handed out one byte per call.
#include "window/window.h"

namespace {

struct TypedBytes {
    char bytes[8];  // the rest of a converted character
    int count, next;
};
TypedBytes g_Typed;

}  // namespace

void ResetTypedBytes() { g_Typed = TypedBytes{}; }

int GetInputChar() {
    ApiCallScope scope;
    TypedBytes& t = g_Typed;
    if (t.next < t.count) return static_cast<unsigned char>(t.bytes[t.next++]);
    const int first = GetInputChar(1);
    if (first < 0x80 || GetTextEncoding() != KRLIB_TEXT_UTF8) return first;
    char character[3] = {static_cast<char>(first), 0, 0};
    if (IsLeadByte(character, g_CharSet)) character[1] = static_cast<char>(GetInputChar(1));
    const char* utf8 = CallerText(character);
    t.count = StrLen(utf8) < 8 ? StrLen(utf8) : 0;
    MemCopy(t.bytes, utf8, static_cast<size_t>(t.count));
    t.next = 0;
    return t.count > 0 ? static_cast<unsigned char>(t.bytes[t.next++]) : 0;
}

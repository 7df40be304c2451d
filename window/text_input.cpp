// The public side of the typed-text buffer.
#include "window/window.h"

int GetInputChar() {
    ApiCallScope scope;
    return GetInputChar(1);
}

// A low module that reaches up to the module above it.
#include "high/high.h"
#include "low/low.h"

int Low() { return High() - 1; }

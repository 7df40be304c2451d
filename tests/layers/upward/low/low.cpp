// A low module that reaches up to the module above it.
#include "low/low.h"
#include "high/high.h"

int Low() { return High() - 1; }

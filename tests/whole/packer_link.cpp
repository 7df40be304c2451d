// The archive packer, built into the test program so that the tests make
// their archives with exactly what krarc writes.
#include "tools/krarc/kra_pack.cpp"

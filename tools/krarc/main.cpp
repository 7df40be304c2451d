/*
 * Passes the command line to RunKrarc, whose result becomes the exit status.
 */
#include "tools/krarc/kra_pack.h"

int main(int argc, char** argv) { return krarc::RunKrarc(argc, argv); }

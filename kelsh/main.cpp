// main.cpp - the kelsh program: everything happens in KelshMain, so that the
// tests can link the shell without its entry point.
#include "kelsh_state.h"

int main(int argc, char** argv) { return KelshMain(argc, argv); }

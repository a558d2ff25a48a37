// main.cpp - sprockd, the hardware daemon of the appliance.
#include "daemon.h"

int main(int argc, char** argv) { return SprockdMain(argc, argv); }

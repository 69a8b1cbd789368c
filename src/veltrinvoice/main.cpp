/*
 * Hands the process to the launcher, whose result becomes the exit code.
 */
#include "veltrinvoice/launcher.h"

int main(int argc, char** argv) { return vv::launcher::launcher_main(argc, argv); }

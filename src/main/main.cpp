/*
 * Process entry point: RunMain gets the arguments and gives the exit status.
 */
#include "main/entry.h"

int main(int argc, char** argv) { return bt::mainpkg::RunMain(argc, argv); }

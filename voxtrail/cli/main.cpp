#include "voxtrail/cli/cli.h"

int main(int argc, char** argv) { return voxtrail::runVoxtrail(argc, argv); }

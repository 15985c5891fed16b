#include "voxtrail/front/entry.h"

int main(int argc, char** argv) { return voxtrail::runVoxtrail(argc, argv); }

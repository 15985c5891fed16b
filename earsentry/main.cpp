// earsentry reads no arguments apart from --help and --version: it reports on
// standard output until its parent exits or its piped standard input ends.
#include "earsentry/monitor/monitor.h"

int main(int argc, char** argv) { return earsentry::runEarsentry(argc, argv); }

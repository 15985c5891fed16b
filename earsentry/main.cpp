// earsentry reads no arguments: it reports on standard output until its parent
// exits or its piped standard input ends.
#include "earsentry/monitor/monitor.h"

int main() { return earsentry::runEarsentry(); }

// Placeholder until the fake audio system lands.
#include "earsentry/platform.h"

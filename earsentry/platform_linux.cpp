// Placeholder until the PulseAudio backend lands.
#include "earsentry/platform.h"

// The accessibility switch and where the accessibility bus is found
// (trust_linux.cpp), as the start of the connection needs them.
#pragma once

namespace voxtrail {
namespace atspi {

// Whether the environment names a session bus or an accessibility bus; the
// session bus alone.
bool environmentHasBus();
bool sessionBusConfigured();
// Puts the launcher's answer for the accessibility bus's address where the
// client looks for it.
void adoptLauncherAddress();

}  // namespace atspi
}  // namespace voxtrail

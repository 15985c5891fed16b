// Each element's memo: what is remembered of it between reads, made when
// first needed and dropped with the element's record (memo_linux.cpp). It is
// made of parts, each defined beside the code that fills and reads it:
// ReadMemo (read_linux.h), QuietMemo (quiet_linux.h), ChildrenMemo
// (children_linux.h), CheckMemo (checks_linux.h) and StampMemo
// (stamps_linux.h). A file sees only the parts whose headers it includes.
#pragma once

#include "voxtrail/accessibility/atspi/client_linux.h"

namespace voxtrail {
namespace atspi {

struct ReadMemo;
struct QuietMemo;
struct ChildrenMemo;
struct CheckMemo;
struct StampMemo;

// The part of the element's memo; the memo is made when the element has
// none yet.
ReadMemo& readMemo(Accessible* accessible);
QuietMemo& quietMemo(Accessible* accessible);
ChildrenMemo& childrenMemo(Accessible* accessible);
CheckMemo& checkMemo(Accessible* accessible);
StampMemo& stampMemo(Accessible* accessible);
// The part when the element has a memo, else null; nothing is made.
ReadMemo* existingReadMemo(Accessible* accessible);
QuietMemo* existingQuietMemo(Accessible* accessible);
ChildrenMemo* existingChildrenMemo(Accessible* accessible);
CheckMemo* existingCheckMemo(Accessible* accessible);
StampMemo* existingStampMemo(Accessible* accessible);

// Whether the application answered that the element does not exist: nothing
// more is asked of it, however long its record is kept.
bool vanished(Accessible* accessible);
void markVanished(Accessible* accessible);

}  // namespace atspi
}  // namespace voxtrail

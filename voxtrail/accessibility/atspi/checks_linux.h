// The child count checks (checks_linux.cpp): some changes come without any
// event, so every element of a window that can hold children has its child
// count checked in rounds, within a budget of checks per second, and the
// elements that announced new bounds first.
#pragma once

#include <glib.h>

#include <cstddef>
#include <vector>

#include "voxtrail/accessibility/atspi/client_linux.h"

namespace voxtrail {
namespace atspi {

// For a window, its memo's part (see memo_linux.h): when its child counts
// were last checked, the elements that can hold children as listed at the
// start of this round of checks, where the next check starts, how many
// rounds began, and whether this round changed a list. For any element, the
// child count question to it, made once and copied for every check (a copy
// costs a fraction of making one anew).
struct CheckMemo {
    gint64 windowCheckedAt = 0;
    std::vector<HeldAccessible> containers;
    size_t checkCursor = 0;
    unsigned checkRound = 0;
    bool listsChanged = false;
    HeldMessage countQuestion;
};

// The child count checks of the elements that announced new bounds, and
// the round through the window.
void checkMoved(Accessible* window, CheckMemo& windowMemo);
void checkChildCounts(Accessible* window, CheckMemo& memo);
// Lets go of the checks that announced bounds were granted beyond the
// budget, which the round would otherwise wait to pay back: once voxtrail
// stops listening for bounds, the round alone finds a child packed without
// an event, and a label packed then showed a second later than the round
// allows.
void forgiveOwedChecks();

}  // namespace atspi
}  // namespace voxtrail

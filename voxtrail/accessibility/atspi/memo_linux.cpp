// The element's memo as one record of its parts, in one allocation made on
// first need and kept with the element's record (Accessible::memo) until the
// record is freed.
#include "voxtrail/accessibility/atspi/memo_linux.h"

#include "voxtrail/accessibility/atspi/checks_linux.h"
#include "voxtrail/accessibility/atspi/children_linux.h"
#include "voxtrail/accessibility/atspi/quiet_linux.h"
#include "voxtrail/accessibility/atspi/read_linux.h"
#include "voxtrail/accessibility/atspi/stamps_linux.h"

namespace voxtrail {
namespace atspi {

struct Memo {
    bool vanished = false;
    ReadMemo read;
    QuietMemo quiet;
    ChildrenMemo children;
    CheckMemo checks;
    StampMemo stamps;
};

namespace {

Memo& memoOf(Accessible* accessible) {
    if (!accessible->memo) accessible->memo = new Memo();
    return *accessible->memo;
}

Memo* existing(Accessible* accessible) { return accessible ? accessible->memo : nullptr; }

}  // namespace

void destroyMemo(Memo* memo) {
    forgetRows(memo->children);
    delete memo;
}

ReadMemo& readMemo(Accessible* accessible) { return memoOf(accessible).read; }
QuietMemo& quietMemo(Accessible* accessible) { return memoOf(accessible).quiet; }
ChildrenMemo& childrenMemo(Accessible* accessible) { return memoOf(accessible).children; }
CheckMemo& checkMemo(Accessible* accessible) { return memoOf(accessible).checks; }
StampMemo& stampMemo(Accessible* accessible) { return memoOf(accessible).stamps; }

ReadMemo* existingReadMemo(Accessible* accessible) {
    Memo* memo = existing(accessible);
    return memo ? &memo->read : nullptr;
}
QuietMemo* existingQuietMemo(Accessible* accessible) {
    Memo* memo = existing(accessible);
    return memo ? &memo->quiet : nullptr;
}
ChildrenMemo* existingChildrenMemo(Accessible* accessible) {
    Memo* memo = existing(accessible);
    return memo ? &memo->children : nullptr;
}
CheckMemo* existingCheckMemo(Accessible* accessible) {
    Memo* memo = existing(accessible);
    return memo ? &memo->checks : nullptr;
}
StampMemo* existingStampMemo(Accessible* accessible) {
    Memo* memo = existing(accessible);
    return memo ? &memo->stamps : nullptr;
}

bool vanished(Accessible* accessible) {
    Memo* memo = existing(accessible);
    return memo && memo->vanished;
}

void markVanished(Accessible* accessible) { memoOf(accessible).vanished = true; }

}  // namespace atspi
}  // namespace voxtrail

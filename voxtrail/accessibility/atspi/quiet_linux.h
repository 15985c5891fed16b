// Whether a request may cross the bus to an element now, and what a request
// that timed out says (quiet_linux.cpp). A request to an application that
// timed out makes every further request to it that would cross the bus give
// up at once for a while, so that a tick against an application whose main
// loop is blocked costs one timeout, not one per element; each further
// timeout doubles the while, up to a limit. When the application still
// answers at once, only the element is left alone, or only the one question
// that timed out, or only the element's lists of children.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

#include "voxtrail/accessibility/atspi/client_linux.h"

namespace voxtrail {
namespace atspi {

// The element's own part of what is left alone (its memo's part, see
// memo_linux.h).
struct QuietMemo {
    // A request to the element timed out while its application still
    // answered others: nothing crosses the bus to the element until then,
    // and each further timeout doubles the span.
    gint64 until = 0;
    gint64 spanUs = 0;
    // The same for single questions (a method, or a property by its name)
    // that timed out while the element answered others: a bridge may answer
    // its description or role name late, or never, and its name at once,
    // which is then still read.
    struct Question {
        std::string question;
        gint64 until = 0;
        gint64 spanUs = 0;
    };
    std::vector<Question> questions;
    // The same for the element's list of children alone (its children, their
    // count, a child by index): a bridge may never answer that one question
    // while it answers every other of the element, which is then still read.
    gint64 listsUntil = 0;
    gint64 listsSpanUs = 0;
};

// Whether a request that crosses the bus may be made to this element's
// application now.
bool mayCall(Accessible* accessible);
// Whether the element's whole application timed out a request and is left
// alone for now, as an application whose main loop is stuck.
bool applicationQuiet(Accessible* accessible);
// Whether a request for the element's list of children, its child count or
// one child may cross the bus now: as mayCall(), and the element's lists are
// not being left alone after a timeout of their own.
bool mayList(Accessible* accessible);
// Whether the element's lists were left alone after a timeout at least once
// since they last answered.
bool listsEverQuiet(Accessible* accessible);
// Notes that the element answered with its list of children, or one child:
// its lists are no longer left alone. A count alone does not count, as a
// bridge can answer the count and never the list.
void noteListAnswered(Accessible* accessible);
// A property that the cache keeps: read from the cache, else over the bus
// when the application is not known to be stuck.
bool mayRead(Accessible* accessible, Cache flag);
// Whether this question to the element is being left alone after a timeout
// of its own, or after timeouts of two of its application's elements.
bool questionQuiet(Accessible* accessible, const char* question);
// Notes the outcome of one request that crossed the bus, made at `startUs`
// with this timeout. A request that took the whole timeout, or whose
// application left the bus meanwhile, is given an error here; a timeout also
// quiets the application, or only the element (or, for a request of its list
// of children, `list`, only its lists; for a `question`, only that question)
// when the application still answers at once.
void noteRequest(Accessible* accessible, GError*& error, gint64 startUs, int timeoutMs,
                 bool list = false, const char* question = nullptr);

}  // namespace atspi
}  // namespace voxtrail

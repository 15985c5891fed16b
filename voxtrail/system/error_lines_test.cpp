#include "voxtrail/system/error_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace voxtrail {
namespace {

// Standard error as a script: each write takes the next count of bytes from
// `takes` (all of them once the script runs out), and what it took is kept.
struct ScriptedError {
    std::vector<size_t> takes;
    size_t next = 0;
    std::string written;

    WriteNow writer() {
        return [this](std::string_view bytes) {
            size_t n = next < takes.size() ? takes[next++] : bytes.size();
            n = std::min(n, bytes.size());
            written.append(bytes.substr(0, n));
            return n;
        };
    }
};

TEST(ErrorLines, ALineThatCannotBeTakenAtOnceIsDroppedAndCounted) {
    struct Case {
        const char* what;
        std::vector<size_t> takes;
        std::vector<std::string> lines;
        std::string expected;
    };
    const Case cases[] = {
        {"every line taken", {}, {"a\n", "b\n"}, "a\nb\n"},
        {"standard error full for two lines",
         {0, 0},
         {"a\n", "b\n", "c\n"},
         "[voxtrail] 2 log lines dropped\nc\n"},
        // The rest of a line goes out before anything else; a line that
        // comes while the rest cannot go is dropped, never interleaved.
        {"a line taken in part, then full",
         {2, 0, 3},
         {"abcd\n", "e\n", "f\n"},
         "abcd\n[voxtrail] 1 log lines dropped\nf\n"},
        // The count and its line are one write: once any of it is out, the
        // count is on its way.
        {"the count taken in part",
         {0, 5},
         {"a\n", "b\n", "c\n"},
         "[voxtrail] 1 log lines dropped\nb\nc\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedError error{c.takes, 0, {}};
        ErrorLines lines;
        for (const std::string& line : c.lines) passLine(lines, line, error.writer());
        finishLine(lines, error.writer());
        EXPECT_EQ(error.written, c.expected);
        EXPECT_TRUE(lines.unfinished.empty());
    }
}

}  // namespace
}  // namespace voxtrail

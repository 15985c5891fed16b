#include "voxtrail/system/error_lines.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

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

TEST(ErrorLines, AFullPipeOrSocketTakesWhatFitsWithoutWaiting) {
    for (const bool isSocket : {false, true}) {
        SCOPED_TRACE(isSocket ? "socket" : "pipe");
        int ends[2];
        ASSERT_EQ(isSocket ? socketpair(AF_UNIX, SOCK_STREAM, 0, ends) : pipe(ends), 0);
        // Filled through a descriptor of its own that does not block; the one
        // written to stays blocking, as a host's is.
        const int filler = dup(ends[1]);
        ASSERT_EQ(fcntl(filler, F_SETFL, O_NONBLOCK), 0);
        const std::string block(4096, 'x');
        while (write(filler, block.data(), block.size()) > 0) {
        }
        EXPECT_EQ(writeWithoutWaiting(ends[1], "a line\n"), 0u);

        // Room again: the whole line goes.
        std::string drained(1 << 20, '\0');
        const int reader = dup(ends[0]);
        ASSERT_EQ(fcntl(reader, F_SETFL, O_NONBLOCK), 0);
        while (read(reader, drained.data(), drained.size()) > 0) {
        }
        EXPECT_EQ(writeWithoutWaiting(ends[1], "a line\n"), 7u);

        // The reader gone: nothing taken, and no signal.
        close(reader);
        close(ends[0]);
        EXPECT_EQ(writeWithoutWaiting(ends[1], "a line\n"), 0u);
        close(filler);
        close(ends[1]);
    }
}

}  // namespace
}  // namespace voxtrail

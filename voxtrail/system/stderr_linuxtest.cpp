// The routing of libraries' standard error output on the real GLib backend,
// in a child process of its own: GLib's writer can be set once per process.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "voxtrail/system/output.h"
#include "voxtrail/system/stderr_linux.h"

namespace voxtrail {
namespace {

TEST(ForeignOutputDeathTest, LinesOfLibrariesGetThePrefixUnlessQuieted) {
    EXPECT_EXIT(
        {
            routeForeignOutput();
            quietForeignLines("AT-SPI: quiet");
            g_warning("AT-SPI: quiet, through GLib");
            g_warning("a warning");
            std::fprintf(stderr, "AT-SPI: quiet, written straight\nwritten straight\n");
            std::fflush(stderr);
            log("end");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "^\\[voxtrail\\] a warning\n\\[voxtrail\\] written straight\n\\[voxtrail\\] end\n$");
}

// A host's standard error stays blocking, so writeWithoutWaiting fills it
// itself: a write that waited would hang the test.
TEST(WriteWithoutWaiting, AFullPipeOrSocketTakesNothingAndItsFlagsStayAlone) {
    for (const bool isSocket : {false, true}) {
        SCOPED_TRACE(isSocket ? "socket" : "pipe");
        int ends[2];
        ASSERT_EQ(isSocket ? socketpair(AF_UNIX, SOCK_STREAM, 0, ends) : pipe(ends), 0);
        const std::string block(1000, 'x');
        size_t total = 0;
        for (size_t n; (n = writeWithoutWaiting(ends[1], block)) > 0;) total += n;
        EXPECT_GT(total, 0u);
        EXPECT_EQ(writeWithoutWaiting(ends[1], "a line\n"), 0u);
        EXPECT_EQ(fcntl(ends[1], F_GETFL) & O_NONBLOCK, 0);

        // Room again: the whole line goes.
        std::string drained(total, '\0');
        size_t read_ = 0;
        while (read_ < total) {
            const ssize_t n = read(ends[0], drained.data(), total - read_);
            ASSERT_GT(n, 0);
            read_ += static_cast<size_t>(n);
        }
        EXPECT_EQ(writeWithoutWaiting(ends[1], "a line\n"), 7u);

        // The reader gone: nothing taken, and no signal.
        close(ends[0]);
        EXPECT_EQ(writeWithoutWaiting(ends[1], "a line\n"), 0u);
        close(ends[1]);
    }
}

// Another writer of the same pipe cannot fill it between the check for room
// and the write: the descriptor written to does not block.
TEST(WriteWithoutWaiting, APipeGetsADescriptionOfItsOwnThatDoesNotBlock) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const int own = descriptorForWriting(ends[1]);
    ASSERT_GE(own, 0);
    EXPECT_NE(fcntl(own, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(fcntl(ends[1], F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(writeWithoutWaiting(own, "a line\n"), 7u);
    char line[8] = {};
    EXPECT_EQ(read(ends[0], line, sizeof line), 7);
    close(own);
    close(ends[0]);
    close(ends[1]);
}

}  // namespace
}  // namespace voxtrail

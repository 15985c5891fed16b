/*
 * Checks which descriptors and parent ids get a watch, and that a watch which fires ends the
 * process with status 0 and no output. The watch functions run against the fake system, which
 * records the sources they create; the tests inspect those records and call a source's handler by
 * hand in place of a real event. The descriptors themselves are real pipes, sockets, terminals and
 * files, because the choice rests on what the kernel reports about them. Handlers that end the
 * process run inside EXPECT_EXIT, so the test process itself survives.
 */
#include "voxtrail/system/parent_watch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "voxtrail/system/capture_testsupport.h"
#include "voxtrail/system/process.h"
#include "voxtrail/system/system_fake.h"

namespace voxtrail {
namespace {

using testsupport::exactly;

// The list `retained` outlives a single test, so it is emptied before and after each one; the
// tests count its entries from zero.
class ParentWatch : public ::testing::Test {
protected:
    void SetUp() override {
        fake::resetSystem();
        retained.clear();
        queue = queueCreate("voxtrail");
    }
    void TearDown() override { retained.clear(); }
    Queue queue;
};

// A descriptor of some kind, and how to get rid of it.
struct Descriptor {
    // Stays -1 when the descriptor could not be made. `release` may then be empty, and calling an
    // empty std::function throws, so check `fd` first.
    int fd = -1;
    std::function<void()> release;
};

// The write end stays open until release, so the pipe has not reached its end while a test uses
// it.
Descriptor pipeReadEnd() {
    int ends[2];
    if (pipe(ends) != 0) return {};
    return {ends[0], [ends] { close(ends[0]), close(ends[1]); }};
}

Descriptor opened(const char* path, int flags) {
    int fd = open(path, flags);
    return {fd, [fd] { close(fd); }};
}

// Both ends of a socketpair are connected whatever the type, so a datagram or sequenced-packet end
// does have a peer and can be turned down only for its type.
Descriptor socketEnd(int type) {
    int ends[2];
    if (socketpair(AF_UNIX, type, 0, ends) != 0) return {};
    return {ends[0], [ends] { close(ends[0]), close(ends[1]); }};
}

// A stream socket that listens (at a path in a folder of its own), and one
// that was never connected: neither has a peer whose end could be read.
Descriptor unconnectedSocket(bool listening) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return {};
    if (!listening) return {fd, [fd] { close(fd); }};
    // An array rather than a pointer to a literal, because mkdtemp writes the chosen name over the
    // X's in place.
    char folder[] = "/tmp/voxtrail-listen-XXXXXX";
    if (mkdtemp(folder) == nullptr) return {};
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const std::string path = std::string(folder) + "/socket";
    // Copies at most one byte less than the field holds; the zeroed address supplies the
    // terminator.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    listen(fd, 1) == 0;
    const std::string dir = folder;
    // Captures strings by value, since the local array is gone when this runs. The socket's path
    // is unlinked first because rmdir removes only an empty folder.
    auto release = [fd, path, dir] {
        close(fd);
        unlink(path.c_str());
        rmdir(dir.c_str());
    };
    if (!ok) {
        release();
        return {};
    }
    return {fd, release};
}

// The other side can be opened only after grantpt and unlockpt. O_NOCTTY keeps the terminal from
// becoming the controlling one of the test process.
Descriptor terminal() {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return {};
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    return {slave, [master, slave] { close(slave), close(master); }};
}

Descriptor regularFile() {
    FILE* file = std::tmpfile();
    // The descriptor belongs to the FILE, so it is released with fclose, which also deletes the
    // temporary file.
    return {fileno(file), [file] { std::fclose(file); }};
}

TEST_F(ParentWatch, OnlyAPipeOrAConnectedStreamGetsAnInputWatch) {
    struct Case {
        const char* kind;
        std::function<Descriptor()> make;
        bool watched;
    };
    const Case cases[] = {
        {"pipe", pipeReadEnd, true},
        {"terminal", terminal, false},
        {"regular file", regularFile, false},
        {"null device", [] { return opened("/dev/null", O_RDONLY); }, false},
        {"connected stream socket", [] { return socketEnd(SOCK_STREAM); }, true},
        {"datagram socket", [] { return socketEnd(SOCK_DGRAM); }, false},
        {"sequenced-packet socket", [] { return socketEnd(SOCK_SEQPACKET); }, false},
        {"listening socket", [] { return unconnectedSocket(true); }, false},
        {"unconnected stream socket", [] { return unconnectedSocket(false); }, false},
        {"directory", [] { return opened("/", O_RDONLY); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // Sources and retained entries of the previous case would otherwise add to the counts
        // below.
        fake::resetSystem();
        retained.clear();
        Descriptor d = c.make();
        // Leaves the test before `release` is called on a descriptor that was not made.
        ASSERT_GE(d.fd, 0);
        watchInput(queue, d.fd);
        if (c.watched) {
            ASSERT_EQ(fake::sources().size(), 1u);
            const Source& source = fake::sources()[0];
            EXPECT_EQ(source->kind, SourceImpl::Kind::read);
            EXPECT_EQ(source->fd, d.fd);
            EXPECT_TRUE(source->resumed);
            ASSERT_EQ(retained.size(), 1u);
            EXPECT_EQ(retained[0], source);
        } else {
            EXPECT_TRUE(fake::sources().empty());
            EXPECT_TRUE(retained.empty());
        }
        d.release();
    }
}

// Nothing is opened between the release and the call, so the number is still unused: fstat fails,
// and that counts as no watch.
TEST_F(ParentWatch, AClosedDescriptorGetsNoWatch) {
    Descriptor d = pipeReadEnd();
    d.release();
    watchInput(queue, d.fd);
    EXPECT_TRUE(fake::sources().empty());
    EXPECT_TRUE(retained.empty());
}

TEST_F(ParentWatch, ParentIdsZeroAndOneGetNoWatch) {
    watchParent(queue, 0);
    watchParent(queue, 1);
    EXPECT_TRUE(fake::sources().empty());
    EXPECT_TRUE(retained.empty());

    // The first id that passes the check for 0 and 1; the single source found below can come only
    // from this call.
    watchParent(queue, 4242);
    ASSERT_EQ(fake::sources().size(), 1u);
    EXPECT_EQ(fake::sources()[0]->kind, SourceImpl::Kind::processExit);
    EXPECT_EQ(fake::sources()[0]->pid, 4242);
    EXPECT_TRUE(fake::sources()[0]->resumed);
    EXPECT_EQ(retained.size(), 1u);
}

// The end runs no exit handlers, so not even the marker of joinOutputAtExit
// is written after it.
TEST_F(ParentWatch, ParentExitEndsWithStatus0AndWritesNothing) {
    watchParent(queue, 4242);
    EXPECT_EXIT(
        {
            testsupport::joinOutputAtExit();
            fake::sources()[0]->handler();
        },
        ::testing::ExitedWithCode(0), exactly(""));
}

// A failed query leaves -1, which matches neither of the counts the tests expect.
int pendingBytes(int fd) {
    int count = -1;
    ioctl(fd, FIONREAD, &count);
    return count;
}

TEST_F(ParentWatch, BytesAreConsumedOneAtATimeAndIgnored) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    watchInput(queue, ends[0]);
    ASSERT_EQ(write(ends[1], "ab", 2), 2);
    const Source& source = fake::sources().at(0);
    // Each call reads one byte: of the two written, one is left after the first call and none
    // after the second, and the process goes on.
    source->handler();
    EXPECT_EQ(pendingBytes(ends[0]), 1);
    source->handler();
    EXPECT_EQ(pendingBytes(ends[0]), 0);
    EXPECT_EQ(fake::capturedStandardError(), "");

    // Once the host closes its end, the next event ends the process.
    close(ends[1]);
    // The writer had to be closed beforehand: with a write end still open, a read of the empty
    // pipe would block instead of returning 0.
    EXPECT_EXIT(
        {
            testsupport::joinOutputAtExit();
            source->handler();
        },
        ::testing::ExitedWithCode(0), exactly(""));
    close(ends[0]);
}

// A Node or libuv host hands its child a connected socket for a piped
// standard input and ends it by shutting down its writing side (stdin.end())
// or by closing the socket (stdin.destroy()).
TEST_F(ParentWatch, TheEndOfAConnectedSocketEndsLikeThatOfAPipe) {
    for (const bool shutDown : {true, false}) {
        SCOPED_TRACE(shutDown ? "shut down for writing" : "closed");
        fake::resetSystem();
        retained.clear();
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        watchInput(queue, ends[0]);
        // Consumed by the first handler call, so that the next read meets the end of the stream
        // and not data.
        ASSERT_EQ(write(ends[1], "a", 1), 1);
        const Source& source = fake::sources().at(0);
        source->handler();
        EXPECT_EQ(pendingBytes(ends[0]), 0);
        if (shutDown)
            ASSERT_EQ(shutdown(ends[1], SHUT_WR), 0);
        else
            close(ends[1]);
        EXPECT_EXIT(
            {
                testsupport::joinOutputAtExit();
                source->handler();
            },
            ::testing::ExitedWithCode(0), exactly(""));
        close(ends[0]);
        // After a shutdown the descriptor is still open; in the other case it was closed above.
        if (shutDown) close(ends[1]);
    }
}

TEST_F(ParentWatch, AReadErrorEndsLikeTheEndOfInput) {
    // An empty pipe that does not block answers a read with an error.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // With the writer open and no data, a blocking read would wait; here it returns -1, which the
    // handler treats like the 0 of an end.
    ASSERT_EQ(fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK), 0);
    watchInput(queue, ends[0]);
    EXPECT_EXIT(
        {
            testsupport::joinOutputAtExit();
            fake::sources().at(0)->handler();
        },
        ::testing::ExitedWithCode(0), exactly(""));
    close(ends[0]);
    close(ends[1]);
}

// Runs exitWithParent with `fd` in place of standard input.
void exitWithParentReading(const Queue& queue, int fd) {
    // The watch is chosen by looking at descriptor 0 during the call, so the replacement must be
    // in place before it and can be undone right after.
    int saved = dup(STDIN_FILENO);
    dup2(fd, STDIN_FILENO);
    exitWithParent(queue);
    dup2(saved, STDIN_FILENO);
    close(saved);
}

TEST_F(ParentWatch, WatchesTheParentAndAPipedStandardInput) {
    Descriptor input = pipeReadEnd();
    exitWithParentReading(queue, input.fd);
    input.release();
    // The parent watch is created before the input watch, which fixes the indexes below. Both
    // exist only if the test's own parent id is above 1.
    ASSERT_EQ(fake::sources().size(), 2u);
    EXPECT_EQ(fake::sources()[0]->kind, SourceImpl::Kind::processExit);
    EXPECT_EQ(fake::sources()[0]->pid, getppid());
    EXPECT_EQ(fake::sources()[1]->kind, SourceImpl::Kind::read);
    EXPECT_EQ(fake::sources()[1]->fd, STDIN_FILENO);
    EXPECT_EQ(retained.size(), 2u);
    EXPECT_EQ(fake::capturedStandardError(), "");
}

TEST_F(ParentWatch, NullDeviceAsStandardInputLeavesTheParentWatchAlone) {
    Descriptor input = opened("/dev/null", O_RDONLY);
    exitWithParentReading(queue, input.fd);
    input.release();
    // The null device is a character device, so only the parent watch remains of the two.
    ASSERT_EQ(fake::sources().size(), 1u);
    EXPECT_EQ(fake::sources()[0]->kind, SourceImpl::Kind::processExit);
    EXPECT_EQ(retained.size(), 1u);
}

}  // namespace
}  // namespace voxtrail

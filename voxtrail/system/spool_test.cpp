#include "voxtrail/system/spool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

namespace voxtrail {
namespace {

// Bytes that show where each came from: a misplaced or doubled piece does
// not read back the same.
std::string patterned(size_t size, size_t seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7) % 251);
    return bytes;
}

// Pieces below, at and above the chunk, so that what waits in memory is
// moved to the file at every kind of boundary, and large pieces go to it
// whole.
const std::vector<size_t> PIECES = {0,
                                    1,
                                    SPOOL_CHUNK - 2,
                                    1,
                                    1,
                                    SPOOL_CHUNK,
                                    3 * SPOOL_CHUNK + 5,
                                    17,
                                    SPOOL_CHUNK - 1,
                                    0,
                                    2 * SPOOL_CHUNK};

std::string readAll(const Spool& spool) {
    std::string all;
    std::string part;
    uint64_t offset = 0;
    while (offset < spoolSize(spool)) {
        if (!spoolRead(spool, offset, part) || part.empty() || part.size() > SPOOL_CHUNK)
            return "(a read failed)";
        all += part;
    }
    return all;
}

// Appends every piece and answers whether the spool gives back the same
// bytes; `inMemory` is the most that waited in memory after an append.
bool roundTrip(Spool& spool, size_t& inMemory) {
    std::string expected;
    inMemory = 0;
    for (size_t i = 0; i < PIECES.size(); ++i) {
        const std::string piece = patterned(PIECES[i], i);
        spoolAppend(spool, piece);
        expected += piece;
        inMemory = std::max(inMemory, spool.pending.size());
    }
    return spoolSize(spool) == expected.size() && readAll(spool) == expected;
}

TEST(Spool, GivesBackWhatWasPutAsideHoldingOneChunkAtMost) {
    Spool inFile = spoolInFile();
    ASSERT_TRUE(inFile.file);
    size_t inMemory = 0;
    EXPECT_TRUE(roundTrip(inFile, inMemory));
    EXPECT_LT(inMemory, SPOOL_CHUNK);
    EXPECT_FALSE(inFile.fileFull);

    Spool inMemoryOnly = spoolInMemory();
    EXPECT_TRUE(roundTrip(inMemoryOnly, inMemory));
}

// Where no temporary file can be made (no descriptor left), or the file
// stops taking bytes (the limit on file sizes stands in for a full disk),
// the bytes stay in memory, and come back the same.
TEST(SpoolDeathTest, KeepsInMemoryWhatNoFileTakes) {
    EXPECT_EXIT(
        {
            const int lowest = dup(0);
            if (lowest < 0) std::_Exit(10);
            close(lowest);
            rlimit descriptors = {};
            getrlimit(RLIMIT_NOFILE, &descriptors);
            descriptors.rlim_cur = rlim_t(lowest);
            if (setrlimit(RLIMIT_NOFILE, &descriptors) != 0) std::_Exit(11);
            Spool spool = spoolInFile();
            size_t inMemory = 0;
            std::_Exit(!spool.file && roundTrip(spool, inMemory) ? 0 : 12);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            std::signal(SIGXFSZ, SIG_IGN);
            constexpr rlim_t LIMIT = 3 * SPOOL_CHUNK + 100;
            rlimit size = {};
            getrlimit(RLIMIT_FSIZE, &size);
            size.rlim_cur = LIMIT;
            if (setrlimit(RLIMIT_FSIZE, &size) != 0) std::_Exit(11);
            Spool spool = spoolInFile();
            size_t inMemory = 0;
            const bool same = roundTrip(spool, inMemory);
            std::_Exit(same && spool.fileFull && spool.filed == LIMIT ? 0 : 12);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace voxtrail

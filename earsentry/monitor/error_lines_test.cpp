#include "earsentry/monitor/error_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace earsentry {
namespace {

TEST(ErrorLines, ALineThatCannotBeTakenAtOnceIsDroppedAndCounted) {
    // Standard error takes, write by write: nothing twice (two lines
    // dropped), then part of the count and its line, then nothing while the
    // rest is waiting (one more dropped), then all.
    const std::vector<size_t> takes = {0, 0, 4, 0};
    size_t next = 0;
    std::string written;
    const WriteNow writeNow = [&](std::string_view bytes) {
        const size_t n = std::min(next < takes.size() ? takes[next++] : bytes.size(), bytes.size());
        written.append(bytes.substr(0, n));
        return n;
    };
    ErrorLines lines;
    for (const char* line : {"a\n", "b\n", "c\n", "d\n", "e\n"}) passLine(lines, line, writeNow);
    EXPECT_EQ(written, "[earsentry] 2 log lines dropped\nc\n[earsentry] 1 log lines dropped\ne\n");
    EXPECT_TRUE(lines.unfinished.empty());
}

}  // namespace
}  // namespace earsentry

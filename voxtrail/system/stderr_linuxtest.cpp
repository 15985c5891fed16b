// The routing of libraries' standard error output on the real GLib backend,
// in a child process of its own: GLib's writer can be set once per process.
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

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

}  // namespace
}  // namespace voxtrail

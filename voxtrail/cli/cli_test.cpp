#include "voxtrail/cli/cli.h"

#include <gtest/gtest.h>

#include "voxtrail/accessibility/fake/ax_fake.h"
#include "voxtrail/system/capture_testsupport.h"
#include "voxtrail/system/process.h"
#include "voxtrail/system/system_fake.h"

namespace voxtrail {
namespace {

using testsupport::capturedStdout;
using testsupport::exactly;

int run(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    return runVoxtrail(static_cast<int>(arguments.size()), argv.data());
}

void reset(bool trusted) {
    fake::reset();
    fake::resetSystem();
    fake::setTrusted(trusted);
}

TEST(Entry, TrustAnswersWithThePermissionAndReturnsZero) {
    for (const bool trusted : {false, true}) {
        reset(trusted);
        int status = -1;
        const std::string out = capturedStdout([&] {
            status = run({"voxtrail", "trust", "extra", "dump"});
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out, trusted ? "{\"trusted\":true}\n" : "{\"trusted\":false}\n");
        // A refusal says why on standard error; standard output stays the answer.
        EXPECT_EQ(fake::capturedStandardError(),
                  trusted ? "" : "[voxtrail] not trusted: the permission is withheld\n");
        EXPECT_FALSE(fake::promptRequested());
        EXPECT_EQ(args, (std::vector<std::string>{"voxtrail", "trust", "extra", "dump"}));
        EXPECT_TRUE(retained.empty());
    }
}

TEST(Entry, HelpAndVersionAnswerOnStandardOutput) {
    const struct {
        std::string option;
        std::string out;
    } cases[] = {
        {"--version", std::string("voxtrail ") + VOXTRAIL_VERSION + "\n"},
        // The words on <bundleId> are the platform's, here the fake's.
        {"--help", std::string(HELP) + "<bundleId>: the application to read.\n" + HELP_STATUSES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        reset(false);
        int status = -1;
        const std::string out = capturedStdout([&] { status = run({"voxtrail", c.option, "x"}); });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(fake::capturedStandardError(), "");
    }
}

TEST(Entry, PromptAsksForThePermissionAndReturnsZero) {
    for (const bool trusted : {false, true}) {
        reset(trusted);
        int status = -1;
        const std::string out = capturedStdout([&] { status = run({"voxtrail", "prompt", "x"}); });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out, trusted ? "{\"trusted\":true}\n" : "{\"trusted\":false}\n");
        EXPECT_TRUE(fake::promptRequested());
        // A refusal found before the request says why, as for trust.
        EXPECT_EQ(fake::capturedStandardError(),
                  trusted ? "" : "[voxtrail] not trusted: the permission is withheld\n");
    }
}

TEST(EntryDeathTest, EndingPaths) {
    const std::string usageLine = std::string("[voxtrail] ") + USAGE + "\n";
    const std::string untrusted = "[voxtrail] not trusted: the permission is withheld\n";
    const struct {
        std::vector<std::string> arguments;
        bool trusted;
        int status;
        std::string stdoutBytes;
        std::string logBytes;
    } cases[] = {
        {{"voxtrail"}, true, 64, "", usageLine},
        {{"voxtrail", "Trust"}, true, 64, "", "[voxtrail] unknown mode Trust\n"},
        {{"voxtrail", ""}, true, 64, "", "[voxtrail] unknown mode \n"},
        {{"voxtrail", "trust "}, true, 64, "", "[voxtrail] unknown mode trust \n"},
        {{"voxtrail", "DUMP", "x"}, true, 64, "", "[voxtrail] unknown mode DUMP\n"},
        {{"voxtrail", "dump"}, false, 64, "{\"error\":\"missing-bundle-id\"}\n", ""},
        {{"voxtrail", "dump"}, true, 64, "{\"error\":\"missing-bundle-id\"}\n", ""},
        {{"voxtrail", "watch"}, false, 64, "{\"error\":\"missing-bundle-id\"}\n", ""},
        {{"voxtrail", "watch"}, true, 64, "{\"error\":\"missing-bundle-id\"}\n", ""},
        {{"voxtrail", "dump", "x"}, false, 2, "{\"error\":\"not-trusted\"}\n", untrusted},
        {{"voxtrail", "dump", ""}, false, 2, "{\"error\":\"not-trusted\"}\n", untrusted},
        {{"voxtrail", "watch", "x", "100"}, false, 2, "{\"error\":\"not-trusted\"}\n", untrusted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        reset(c.trusted);
        EXPECT_EXIT(
            {
                testsupport::joinOutputAtExit();
                run(c.arguments);
            },
            ::testing::ExitedWithCode(c.status), exactly(c.stdoutBytes + "|" + c.logBytes));
    }
}

}  // namespace
}  // namespace voxtrail

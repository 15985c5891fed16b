#include "voxtrail/system/output.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <limits>
#include <random>
#include <thread>

#include "voxtrail/system/capture_testsupport.h"
#include "voxtrail/system/system_fake.h"

namespace voxtrail {
namespace {

using testsupport::capturedStdout;
using testsupport::exactly;

constexpr double NAN_VALUE = std::numeric_limits<double>::quiet_NaN();
constexpr double INFINITE = std::numeric_limits<double>::infinity();

struct JsonCase {
    const char* name;
    JsonValue value;
    // Absent when nothing may be written.
    std::optional<std::string> text;
};

// The rows without a text cover refusals at the top level and refusals deep inside, where part of
// the text has already been built and must be dropped.
std::vector<JsonCase> jsonCases() {
    const std::string controls("a\x01\x1f\x7f", 4);
    // The length is given because a text built from a plain C string would stop at the NUL and
    // lose the "b".
    const std::string withNul("a\0b", 3);
    return {
        {"trust answer", {{"trusted", true}}, R"({"trusted":true})"},
        {"empty object", JsonValue::object(), "{}"},
        {"empty list", JsonValue::array(), "[]"},
        {"list at the top", JsonValue::array({1, "x", false}), R"([1,"x",false])"},
        {"members sorted by key",
         {{"windows", JsonValue::array()}, {"bundleId", "b"}, {"truncated", false}},
         R"({"bundleId":"b","truncated":false,"windows":[]})"},
        {"sorted at every depth and inside lists",
         {{"z", {{"y", 1}, {"x", {{"d", 1}, {"c", 2}}}}},
          {"a", JsonValue::array({{{"role", "r"}, {"frame", {0, 25, 800.0, 600.0}}}, 2})}},
         R"({"a":[{"frame":[0,25,800,600],"role":"r"},2],"z":{"x":{"c":2,"d":1},"y":1}})"},
        {"uppercase keys sort before lowercase",
         {{"b", 1}, {"B", 2}, {"a", 3}},
         R"({"B":2,"a":3,"b":1})"},
        {"solidus in texts and keys", {{"a/b", "http://x/"}}, R"({"a\/b":"http:\/\/x\/"})"},
        {"quotation mark and reverse solidus",
         {{"t", "say \"hi\" \\o/"}},
         R"({"t":"say \"hi\" \\o\/"})"},
        {"named control escapes", {{"t", "\b\f\n\r\t"}}, R"({"t":"\b\f\n\r\t"})"},
        {"other control characters in hex", {{"t", controls}}, "{\"t\":\"a\\u0001\\u001f\x7f\"}"},
        {"NUL inside a text", {{"t", withNul}}, R"({"t":"a\u0000b"})"},
        {"non-ASCII as plain UTF-8", {{"t", "Zoë 😀 \u2028 日本"}}, "{\"t\":\"Zoë 😀 \u2028 日本\"}"},
        {"integers",
         JsonValue::array({0, -1, 42, std::numeric_limits<int64_t>::min(),
                           std::numeric_limits<int64_t>::max(),
                           std::numeric_limits<uint64_t>::max()}),
         "[0,-1,42,-9223372036854775808,9223372036854775807,18446744073709551615]"},
        {"doubles", JsonValue::array({0.5, -2.25, 0.1, 1e300, 3.0}), "[0.5,-2.25,0.1,1e+300,3]"},
        {"null", {{"n", nullptr}}, R"({"n":null})"},
        {"text at the top", "x", std::nullopt},
        {"number at the top", 1, std::nullopt},
        {"null at the top", nullptr, std::nullopt},
        {"NaN deep inside",
         {{"a", {{"b", JsonValue::array({1, {{"c", NAN_VALUE}}})}}}},
         std::nullopt},
        {"infinity in a list", JsonValue::array({1, INFINITE}), std::nullopt},
        {"negative infinity after good members", {{"a", "ok"}, {"z", -INFINITE}}, std::nullopt},
        {"lone continuation byte", {{"t", "a\x80"}}, std::nullopt},
        {"overlong NUL", {{"t", "\xC0\x80"}}, std::nullopt},
        {"overlong three-byte form", {{"t", "\xE0\x80\xAF"}}, std::nullopt},
        {"surrogate", {{"t", "\xED\xA0\x80"}}, std::nullopt},
        {"above U+10FFFF", {{"t", "\xF4\x90\x80\x80"}}, std::nullopt},
        {"truncated sequence at the end", {{"t", "ok\xE2\x82"}}, std::nullopt},
        {"invalid UTF-8 deep in a list",
         {{"a", JsonValue::array({"fine", {{"n", "\xFF"}}})}},
         std::nullopt},
        {"invalid UTF-8 in a key", {{"k\xFE", 1}}, std::nullopt},
    };
}

TEST(JsonText, Cases) {
    for (const JsonCase& c : jsonCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(jsonText(c.value), c.text);
    }
}

TEST(JsonText, WrittenTextsParseBackToTheValue) {
    for (const JsonCase& c : jsonCases()) {
        if (!c.text) continue;
        SCOPED_TRACE(c.name);
        // Numbers compare by value and not by JSON type: 3.0 is written as 3 and parses as an
        // integer, which still equals the double.
        EXPECT_EQ(JsonValue::parse(*c.text), c.value);
    }
}

TEST(JsonText, DoublesReadBackToTheSameValue) {
    std::vector<double> values = {0.1,
                                  1.0 / 3,
                                  -2.5e-8,
                                  123456789012345678.0,
                                  9007199254740993.0,
                                  std::numeric_limits<double>::min(),
                                  std::numeric_limits<double>::denorm_min(),
                                  std::numeric_limits<double>::max(),
                                  -std::numeric_limits<double>::max()};
    // The fixed seed gives the same values on every run. Patterns that decode to NaN or infinity
    // are dropped, because jsonText refuses them; the loop goes on until fixed and random values
    // together make 2000.
    std::mt19937_64 bits(7);
    while (values.size() < 2000) {
        const uint64_t pattern = bits();
        double value = 0;
        std::memcpy(&value, &pattern, sizeof value);
        if (std::isfinite(value)) values.push_back(value);
    }
    for (const double value : values) {
        const std::optional<std::string> text = jsonText(JsonValue::array({value}));
        ASSERT_TRUE(text.has_value()) << value;
        // Asking for a double converts a number parsed as an integer: 123456789012345678.0 is
        // written as 123456789012345680 and still reads back as the same double.
        EXPECT_EQ(JsonValue::parse(*text)[0].get<double>(), value) << *text;
    }
}

TEST(Emit, WritesOneFlushedLineAndNoLog) {
    fake::resetSystem();
    EXPECT_EQ(capturedStdout([] { emit({{"trusted", true}}); }), "{\"trusted\":true}\n");
    // The line feed inside the text comes out as an escape, so the only real one ends the line.
    EXPECT_EQ(capturedStdout([] { emit({{"t", "two\nlines"}}); }), "{\"t\":\"two\\nlines\"}\n");
    EXPECT_EQ(fake::capturedStandardError(), "");
}

TEST(Emit, WritesNothingForAValueItCannotWrite) {
    fake::resetSystem();
    // A number that is not finite, a lead byte without its continuation and a text at the top
    // level must leave no bytes, not even a line feed. The fourth value shows that output still
    // works after them.
    const std::string out = capturedStdout([] {
        emit({{"a", {{"b", NAN_VALUE}}}});
        emit({{"t", "\xC3"}});
        emit("top-level text");
        emit({{"after", 1}});
    });
    EXPECT_EQ(out, "{\"after\":1}\n");
    EXPECT_EQ(fake::capturedStandardError(), "");
}

// The message passes through unescaped: one that holds a line feed gives two lines, and only the
// first has the prefix.
TEST(Log, PrefixesTheMessageAndEndsTheLine) {
    const struct {
        std::string message;
        std::string line;
    } cases[] = {
        {"unknown mode x", "[voxtrail] unknown mode x\n"},
        {"", "[voxtrail] \n"},
        {"a\nb", "[voxtrail] a\nb\n"},
        {"\"/\\ é", "[voxtrail] \"/\\ é\n"},
    };
    for (const auto& c : cases) {
        fake::resetSystem();
        const std::string out = capturedStdout([&] { log(c.message); });
        EXPECT_EQ(fake::capturedStandardError(), c.line);
        EXPECT_EQ(out, "");
    }
}

TEST(FailDeathTest, EmitsTheErrorAndExitsWithTheStatus) {
    fake::resetSystem();
    // A death test matches only the child's standard error, so joinOutputAtExit sends the JSON
    // line there. Nothing after the bar means that fail logged nothing.
    EXPECT_EXIT(
        {
            testsupport::joinOutputAtExit();
            fail("not-trusted", 2);
        },
        ::testing::ExitedWithCode(2), exactly("{\"error\":\"not-trusted\"}\n|"));
    // An error code that cannot be written still ends the process.
    EXPECT_EXIT(
        {
            testsupport::joinOutputAtExit();
            fail("\xFF", 3);
        },
        ::testing::ExitedWithCode(3), exactly("|"));
}

// How many bytes a new pipe takes before a write blocks, found by filling one
// that does not block.
int pipeCapacity() {
    int probe[2];
    if (pipe(probe) != 0) return -1;
    fcntl(probe[1], F_SETFL, fcntl(probe[1], F_GETFL) | O_NONBLOCK);
    const std::string chunk(4096, 'p');
    int total = 0;
    // Without O_NONBLOCK this would hang on the full pipe; with it the write fails and ends the
    // loop. In a pipe of 65536 bytes, sixteen chunks of 4096 fit and the seventeenth write fails.
    for (ssize_t n; (n = write(probe[1], chunk.data(), chunk.size())) > 0;)
        total += static_cast<int>(n);
    close(probe[0]);
    close(probe[1]);
    return total;
}

// A host that stops reading leaves a line blocked in a full pipe: the end
// comes anyway, with status 0, and nothing more is written.
TEST(EndProcessDeathTest, ALineStuckInAFullPipeDoesNotHoldTheEnd) {
    // The child keeps the read end open but never reads the data, so the writer blocks instead of
    // failing on a broken pipe. Status 3 or 4 means that the setup failed.
    EXPECT_EXIT(
        {
            int ends[2];
            const int capacity = pipeCapacity();
            if (pipe(ends) != 0 || capacity <= 0) std::_Exit(3);
            dup2(ends[1], STDOUT_FILENO);
            std::thread writer([capacity] {
                // Twice the capacity cannot fit, so the thread stays inside writeOutput and holds
                // its lock.
                emit(JsonValue{{"x", std::string(2 * static_cast<size_t>(capacity), 'n')}});
            });
            writer.detach();
            for (int queued = 0; queued < capacity;) {
                // Only a full pipe shows that the writer has the lock. If endProcess ran earlier,
                // it could take the lock at once and the test would miss the timeout.
                if (ioctl(ends[0], FIONREAD, &queued) != 0) std::_Exit(4);
                std::this_thread::yield();
            }
            endProcess();
        },
        ::testing::ExitedWithCode(0), exactly(""));
}

// A line in parts, as a source gives them: `parts` in order, then `last`.
std::function<LinePart(std::string&)> partsThen(std::vector<std::string> parts, LinePart last) {
    return [parts = std::move(parts), last, next = size_t{0}](std::string& part) mutable {
        if (next == parts.size()) return last;
        part = parts[next++];
        return LinePart::MORE;
    };
}

TEST(EmitPartsDeathTest, WritesTheLineOrLeavesItUnfinishedForGood) {
    struct Case {
        const char* name;
        LinePart last;
        std::string out;
    };
    const Case cases[] = {
        {"complete", LinePart::END, "{\"a\":1,\"b\":[]}\n{\"after\":1}\n{\"error\":\"x\"}\n|"},
        // Whatever came after an unfinished line would be glued to it; the
        // refusal still ends the process with its status.
        {"abandoned", LinePart::ABANDON, "{\"a\":1,|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::resetSystem();
        const bool complete = c.last == LinePart::END;
        EXPECT_EXIT(
            {
                testsupport::joinOutputAtExit();
                emitParts(partsThen(complete
                                        ? std::vector<std::string>{"{\"a\":1,", "", "\"b\":[]}"}
                                        : std::vector<std::string>{"{\"a\":1,"},
                                    c.last));
                emit({{"after", 1}});
                fail("x", 3);
            },
            ::testing::ExitedWithCode(3), exactly(c.out));
    }
}

// A host that closed standard output makes the line stop at the first part
// it does not take: the rest is not even asked for. (The program ignores
// SIGPIPE, as here.)
TEST(EmitPartsDeathTest, StopsAskingOnceStandardOutputIsGone) {
    EXPECT_EXIT(
        {
            std::signal(SIGPIPE, SIG_IGN);
            int ends[2];
            if (pipe(ends) != 0) std::_Exit(100);
            close(ends[0]);
            dup2(ends[1], STDOUT_FILENO);
            int asked = 0;
            emitParts([&](std::string& part) {
                part.assign(size_t{64} << 10, 'x');
                return ++asked < 50 ? LinePart::MORE : LinePart::END;
            });
            std::_Exit(asked);
        },
        ::testing::ExitedWithCode(1), "");
}

// Whether every thread of the process but this one is asleep (waiting for a
// lock), as /proc says; true where there is no /proc to ask, so that a wait
// for it ends there at once.
bool othersAsleep() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return true;
    bool asleep = true;
    const std::string self = std::to_string(getpid());
    while (dirent* task = readdir(tasks)) {
        const std::string id = task->d_name;
        if (id == "." || id == ".." || id == self) continue;
        std::ifstream stat("/proc/self/task/" + id + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t end = text.rfind(')');
        if (end == std::string::npos || end + 2 >= text.size() || text[end + 2] != 'S')
            asleep = false;
    }
    closedir(tasks);
    return asleep;
}

// An end of the process from another thread while a line in parts is being
// written. A refusal, or the end after the output, waits for the line and
// comes after it whole; the end from the parent watch gives a line that does
// not go on END_WAIT_MS, then ends the process with what was written of it
// and no line feed. The other thread is started between two parts, and the
// line goes on once it waits for standard output.
TEST(EmitPartsDeathTest, AnEndFromAnotherThreadNeverCutsALine) {
    struct Case {
        const char* name;
        void (*end)();
        bool lineGoesOn;
        int status;
        std::string out;
    };
    const Case cases[] = {
        {"refusal", [] { fail("not-trusted", 2); }, true, 2,
         "part0part1part2\n{\"error\":\"not-trusted\"}\n|"},
        {"end after the output", [] { exitAfterOutput(5); }, true, 5, "part0part1part2\n|"},
        {"end from the parent watch", [] { endProcess(); }, false, 0, "part0part1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::resetSystem();
        EXPECT_EXIT(
            {
                testsupport::joinOutputAtExit();
                std::thread ender;
                int given = 0;
                emitParts([&](std::string& part) {
                    if (given == 2) {
                        ender = std::thread(c.end);
                        if (!c.lineGoesOn) std::promise<void>().get_future().wait();
                        const auto deadline =
                            std::chrono::steady_clock::now() + std::chrono::seconds(60);
                        while (!othersAsleep() && std::chrono::steady_clock::now() < deadline)
                            std::this_thread::yield();
                    }
                    if (given == 3) return LinePart::END;
                    part = "part" + std::to_string(given++);
                    return LinePart::MORE;
                });
                // The other thread ends the process.
                ender.join();
            },
            ::testing::ExitedWithCode(c.status), exactly(c.out));
    }
}

}  // namespace
}  // namespace voxtrail

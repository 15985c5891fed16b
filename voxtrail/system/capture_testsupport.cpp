/*
 * Lets a test see what code writes: by capturing standard output in the same process or, in a
 * death test, by joining it to standard error and matching that against an escaped pattern.
 */
#include "voxtrail/system/capture_testsupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "voxtrail/system/system_fake.h"

namespace voxtrail::testsupport {
namespace {

void writeLogAfterMarker() {
    const std::string tail = "|" + fake::capturedStandardError();
    // The death test only reads the bytes, so a short write just fails it.
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, tail.data(), tail.size());
}

}  // namespace

std::string capturedStdout(const std::function<void()>& action) {
    // Bytes buffered earlier must not end up in the capture.
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    action();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

void joinOutputAtExit() {
    std::fflush(stdout);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    std::atexit(writeLogAfterMarker);
}

std::string exactly(const std::string& text) {
    std::string pattern = "^";
    for (const char c : text) {
        // strchr also finds the NUL that ends its list, so NUL is ruled out first; "a.b" becomes
        // "^a\.b$".
        if (c != '\0' && std::strchr("\\^$.|?*+()[]{}", c) != nullptr) pattern += '\\';
        pattern += c;
    }
    pattern += '$';
    return pattern;
}

}  // namespace voxtrail::testsupport

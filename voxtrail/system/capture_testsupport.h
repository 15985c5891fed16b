// Helpers for tests of code that writes to standard output or ends the process.
#pragma once

#include <functional>
#include <string>

namespace voxtrail::testsupport {

// What `action` writes to standard output.
std::string capturedStdout(const std::function<void()>& action);

// For use inside EXPECT_EXIT: joins standard output to standard error and,
// when the process exits, writes "|" and everything logged through the fake
// system after it. A death test then sees "<standard output>|<log lines>".
void joinOutputAtExit();

// A regular expression that matches exactly `text` and nothing more.
std::string exactly(const std::string& text);

}  // namespace voxtrail::testsupport

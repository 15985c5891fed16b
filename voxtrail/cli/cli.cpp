#include "voxtrail/cli/cli.h"

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "voxtrail/accessibility/ax.h"
#include "voxtrail/accessibility/dump.h"
#include "voxtrail/accessibility/target.h"
#include "voxtrail/detection/watch.h"
#include "voxtrail/system/output.h"
#include "voxtrail/system/process.h"
#include "voxtrail/system/system.h"

namespace voxtrail {

std::vector<std::string> args;

namespace {

constexpr int STATUS_USAGE = 64;

}  // namespace

int runVoxtrail(int argc, char** argv) {
    // A host that closed standard output or error makes a write fail, as
    // any failed write: the process goes on, or ends as it would have.
    std::signal(SIGPIPE, SIG_IGN);
    // The same for a file that would grow past the limit on file sizes (the
    // dump's temporary file): the write fails, and the dump keeps the rest
    // in memory.
    std::signal(SIGXFSZ, SIG_IGN);
    retained.clear();
    args.assign(argv, argv + argc);

    if (args.size() < 2) {
        log(USAGE);
        std::exit(STATUS_USAGE);
    }
    const std::string& mode = args[1];
    // For a person at a terminal; a host never passes either.
    if (mode == "--version") {
        printText(std::string("voxtrail ") + VOXTRAIL_VERSION + "\n");
        return 0;
    }
    if (mode == "--help") {
        printText(std::string(HELP) + std::string(targetArgumentHelp()) + HELP_STATUSES);
        return 0;
    }
    if (mode == "trust") {
        const bool trusted = axIsProcessTrusted();
        if (!trusted) logUntrusted();
        emit(JsonValue{{"trusted", trusted}});
        return 0;
    }
    if (mode == "prompt") {
        // The answer is the state before the request; when that was a
        // refusal, the log says why, as for trust, and so names what the
        // request cannot mend (no session to ask, as from ssh or a service).
        if (!axIsProcessTrusted()) logUntrusted();
        emit(JsonValue{{"trusted", axIsProcessTrustedWithPrompt()}});
        return 0;
    }
    if (mode == "list") {
        requireTrust();
        listCommand();
    }
    if (mode == "dump" || mode == "watch") {
        std::vector<std::string> given = args;
        const bool everyPoll = mode == "watch" && takeEveryPoll(given);
        // The bundle identifier is checked first so that a caller learns of
        // its own mistake even on a machine without the permission.
        if (given.size() < 3) fail("missing-bundle-id", STATUS_USAGE);
        requireTrust();
        if (mode == "dump") dumpCommand(given);
        watchCommand(given, everyPoll);
    }
    log("unknown mode " + mode);
    std::exit(STATUS_USAGE);
}

}  // namespace voxtrail

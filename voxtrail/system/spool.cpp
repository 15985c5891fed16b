#include "voxtrail/system/spool.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace voxtrail {
namespace {

// Writes bytes at the end of the file and answers how many it took; once it
// takes fewer (a full disk, the process's limit on file sizes), it is given
// no more.
size_t toFile(Spool& spool, std::string_view bytes) {
    const int fd = fileno(spool.file.get());
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            spool.fileFull = true;
            break;
        }
        done += size_t(n);
    }
    spool.filed += done;
    return done;
}

}  // namespace

Spool spoolInFile() {
    Spool spool;
    // The file has no name, or loses it at once: nothing is left of it after
    // the process, and no other process can open it by name.
    spool.file.reset(std::tmpfile());
    return spool;
}

Spool spoolInMemory() { return Spool{}; }

void spoolAppend(Spool& spool, std::string_view bytes) {
    if (!spool.file || spool.fileFull || spool.pending.size() + bytes.size() < SPOOL_CHUNK) {
        spool.pending.append(bytes);
        return;
    }
    spool.pending.erase(0, toFile(spool, spool.pending));
    // Large bytes go to the file as they are, without a copy in memory.
    if (spool.pending.empty()) bytes.remove_prefix(toFile(spool, bytes));
    spool.pending.append(bytes);
}

uint64_t spoolSize(const Spool& spool) { return spool.filed + spool.pending.size(); }

bool spoolRead(const Spool& spool, uint64_t& offset, std::string& part) {
    part.clear();
    if (offset < spool.filed) {
        part.resize(size_t(std::min<uint64_t>(SPOOL_CHUNK, spool.filed - offset)));
        const int fd = fileno(spool.file.get());
        ssize_t n = 0;
        do {
            n = ::pread(fd, part.data(), part.size(), off_t(offset));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        part.resize(size_t(n));
    } else {
        const uint64_t at = offset - spool.filed;
        if (at < spool.pending.size())
            part.assign(spool.pending, size_t(at),
                        std::min(SPOOL_CHUNK, size_t(spool.pending.size() - at)));
    }
    offset += part.size();
    return true;
}

}  // namespace voxtrail

// Bytes put aside until they can be written: the text of a line that must
// be complete before its first bytes go out, and that may be too large to
// hold in memory. They go to an unnamed temporary file, so that memory holds
// only the last SPOOL_CHUNK of them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace voxtrail {

// How many bytes wait in memory before they go to the file, and how many a
// read gives at once.
inline constexpr size_t SPOOL_CHUNK = size_t{64} << 10;

struct Spool {
    // The temporary file, and how many of the bytes are in it; the rest
    // follow in `pending`. Without a file (none could be made), or once the
    // file stops taking bytes (a full disk), they all stay in `pending`.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file{nullptr, std::fclose};
    uint64_t filed = 0;
    bool fileFull = false;
    std::string pending;
};

// A spool with its temporary file (removed by the system when the file is
// closed or the process ends, however it ends), or in memory alone when no
// temporary file can be made.
Spool spoolInFile();
// A spool in memory alone.
Spool spoolInMemory();
void spoolAppend(Spool& spool, std::string_view bytes);
// All bytes put aside.
uint64_t spoolSize(const Spool& spool);
// The bytes from `offset` on, at most SPOOL_CHUNK of them, in `part`, with
// `offset` moved past them; false when the file could not be read.
bool spoolRead(const Spool& spool, uint64_t& offset, std::string& part);

}  // namespace voxtrail

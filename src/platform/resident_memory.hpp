#pragma once

#include <string>
#include <string_view>

namespace tillpod {

// Gives back what start-up left resident and no later step needs: the free
// memory inside the heap (glibc keeps it until asked) and the pages of program
// and library files that start-up read (code that ran once, the libraries'
// relocation and symbol tables). A page given back that is needed again is
// read back from the page cache on first use. Cheap enough to run after each
// start-up step; never on the request path.
void releaseStartUpMemory();

// Whether a mapping of /proc/PID/smaps may be dropped and read back from its
// file: a file's read-only (or code) pages that hold nothing of their own
// (no anonymous, copied-on-write page).
bool isDroppableMapping(std::string_view permissions, std::string_view name, long anonymousKiB);

}  // namespace tillpod

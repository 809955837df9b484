#include "platform/resident_memory.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tillpod {

bool isDroppableMapping(std::string_view permissions, std::string_view name, long anonymousKiB) {
    // Special mappings ([vdso], [heap], [stack], ...) and anonymous ones have
    // no file to read the pages back from.
    if (name.empty() || name.front() != '/') return false;
    // " (deleted)": the file may be gone from the page cache for good.
    if (name.ends_with(" (deleted)")) return false;
    // Writable or shared mappings hold data of their own; a read-only mapping
    // with a page copied on write (relocated data made read-only afterwards)
    // would lose it.
    if (permissions != "r--p" && permissions != "r-xp") return false;
    return anonymousKiB == 0;
}

namespace {

struct Mapping {
    unsigned long start = 0;
    unsigned long end = 0;
    char permissions[8] = {};
    char name[256] = {};
    long anonymousKiB = -1;  // unknown until its "Anonymous:" line
    long residentKiB = 0;

    void releaseIfDroppable() const {
        // Nothing resident, nothing to give back. An emulator that makes up
        // this file (qemu's user mode) writes 0 for every figure, the
        // anonymous pages included, which must then not be believed.
        if (anonymousKiB < 0 || residentKiB <= 0 || end <= start) return;
        if (!isDroppableMapping(permissions, name, anonymousKiB)) return;
        (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
    }
};

void releaseFilePages() {
    std::FILE* smaps = std::fopen("/proc/self/smaps", "re");
    if (smaps == nullptr) return;
    Mapping mapping;
    char line[512];
    while (std::fgets(line, sizeof line, smaps) != nullptr) {
        Mapping next;
        int nameAt = 0;
        // "start-end perms offset dev inode   name"
        if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &next.start, &next.end, next.permissions, &nameAt) >= 3 &&
            nameAt > 0) {
            mapping.releaseIfDroppable();
            std::string_view name(line + nameAt);
            while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.remove_suffix(1);
            if (name.size() < sizeof next.name) std::memcpy(next.name, name.data(), name.size());
            mapping = next;
        } else if (std::strncmp(line, "Rss:", 4) == 0) {
            mapping.residentKiB = std::strtol(line + 4, nullptr, 10);
        } else if (std::strncmp(line, "Anonymous:", 10) == 0) {
            mapping.anonymousKiB = std::strtol(line + 10, nullptr, 10);
        }
    }
    mapping.releaseIfDroppable();
    std::fclose(smaps);
}

}  // namespace

void releaseStartUpMemory() {
    // One at a time: several start-up steps may end together.
    static std::mutex running;
    const std::lock_guard lock(running);
    (void)::malloc_trim(0);
    releaseFilePages();
}

}  // namespace tillpod

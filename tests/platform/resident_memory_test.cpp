// What start-up gives back must come back unchanged: only file pages that can
// be read again are dropped, never data the process made.
#include "platform/resident_memory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace tillpod {
namespace {

struct MappingCase {
    const char* permissions;
    const char* name;
    long anonymousKiB;
    bool droppable;
};

TEST(ResidentMemory, OnlyUntouchedReadOnlyFileMappingsAreDropped) {
    const MappingCase cases[] = {
        {"r-xp", "/usr/lib/x86_64-linux-gnu/libc.so.6", 0, true},
        {"r--p", "/usr/lib/x86_64-linux-gnu/libcrypto.so.3", 0, true},
        // Relocated, then made read-only: its copied pages hold the relocations.
        {"r--p", "/usr/lib/x86_64-linux-gnu/libcrypto.so.3", 392, false},
        {"r-xp", "/usr/bin/tillpod", 4, false},  // a breakpoint or a text relocation
        {"rw-p", "/usr/lib/x86_64-linux-gnu/libc.so.6", 0, false},
        {"r--s", "/dev/shm/shared", 0, false},
        {"rw-p", "[heap]", 0, false},
        {"r-xp", "[vdso]", 0, false},
        {"r--p", "[vvar]", 0, false},
        {"rw-p", "", 0, false},
        {"r-xp", "/usr/lib/old.so (deleted)", 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isDroppableMapping(c.permissions, c.name, c.anonymousKiB), c.droppable)
            << c.permissions << " " << c.name << " anonymous " << c.anonymousKiB;
    }
}

// Pointers in read-only data are written by the loader at start (relocated,
// copied on write) before their pages are made read-only: dropping those pages
// would read back the file's unrelocated bytes.
const char* const kRelocatedTable[] = {"first", "second", "third"};

std::string residentKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0) return line;
    }
    return {};
}

TEST(ResidentMemory, ReleasingKeepsRelocatedDataCodeAndTheHeap) {
#ifdef TILLPOD_TESTS_EMULATED
    // qemu's user mode does not show the program's own mappings as a kernel
    // does; the emulated board (a real kernel) runs this path instead.
    GTEST_SKIP() << "mappings under user-mode emulation are not the program's";
#endif
    std::vector<std::string> kept;
    for (int i = 0; i < 1000; ++i) kept.push_back(std::string(100, static_cast<char>('a' + i % 26)));
    {
        // Freed between blocks still in use: the part malloc_trim gives back.
        std::vector<std::string> freed(2000, std::string(500, 'x'));
    }
    const std::string before = residentKiB("RssFile:");
    releaseStartUpMemory();
    releaseStartUpMemory();  // twice in a row is harmless

    EXPECT_STREQ(kRelocatedTable[0], "first");
    EXPECT_STREQ(kRelocatedTable[2], "third");
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(kept[static_cast<std::size_t>(i)][99], static_cast<char>('a' + i % 26));
    // Library code and the program's own still run (they come back from the page cache).
    EXPECT_EQ(std::strlen("resident"), 8u);
    EXPECT_EQ(std::to_string(42), "42");
    RecordProperty("rss_file_before", before);
    RecordProperty("rss_file_after", residentKiB("RssFile:"));
}

}  // namespace
}  // namespace tillpod

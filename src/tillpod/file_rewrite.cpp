#include "tillpod/file_rewrite.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "common/logger.hpp"
#include "common/unique_fd.hpp"

namespace tillpod {

namespace {

// As many links as the kernel follows in one lookup before it gives up (ELOOP).
constexpr int kMaxLinkHops = 40;

// A new file is named after its target: "<target>.tmp-" and mkostemp's six
// letters and digits.
constexpr std::string_view kNewFileInfix = ".tmp-";
constexpr std::size_t kUniqueLength = 6;

std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file that `path` finally names. A link to a file that does not exist
// resolves to that missing file, so that creating it creates the link's target.
Result<std::string> followLinks(const std::string& path) {
    std::string current = path;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) {
            if (errno == ENOENT) return current;
            return failErrno(errno, "stat " + current);
        }
        if (!S_ISLNK(st.st_mode)) return current;
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(current, ec).string();
        if (ec) return fail(Error::fromErrno(ec.value(), "read link " + current));
        current = (!target.empty() && target.front() == '/') ? target : directoryOf(current) + "/" + target;
    }
    return failErrno(ELOOP, "follow links of " + path);
}

Status writeAllAt(int fd, std::string_view data, off_t offset, const std::string& path) {
    while (!data.empty()) {
        const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failErrno(errno, "write " + path);
        }
        if (n == 0) return failErrno(ENOSPC, "write " + path);
        data.remove_prefix(static_cast<std::size_t>(n));
        offset += n;
    }
    return {};
}

Result<std::string> readAll(int fd, const std::string& path) {
    std::string content;
    char buffer[4096];
    for (off_t offset = 0;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failErrno(errno, "read " + path);
        }
        if (n == 0) return content;
        content.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
}

// Makes `fd`'s whole content `content`: written from the start, then cut to length.
Status overwrite(int fd, const std::string& content, const std::string& path) {
    if (auto written = writeAllAt(fd, content, 0, path); !written) return written;
    if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0) return failErrno(errno, "truncate " + path);
    return {};
}

// A new owner-only file beside the target, removed unless it was renamed into place.
class TemporaryFile {
public:
    static Result<TemporaryFile> createBeside(const std::string& target) {
        std::string name = target + std::string(kNewFileInfix) + std::string(kUniqueLength, 'X');
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) return failErrno(errno, "create a new file beside " + target);
        TemporaryFile file(std::move(name), UniqueFd(fd));
        // mkostemp's 0600 is subject to no umask, but say so explicitly.
        if (::fchmod(file.fd_.get(), 0600) != 0) return failErrno(errno, "chmod " + file.name_);
        return file;
    }
    TemporaryFile(TemporaryFile&& other) noexcept
        : name_(std::exchange(other.name_, {})), fd_(std::move(other.fd_)) {}
    TemporaryFile& operator=(TemporaryFile&&) = delete;
    ~TemporaryFile() {
        if (!name_.empty()) ::unlink(name_.c_str());
    }

    // Writes, syncs and closes the file, then renames it over `target`.
    Status renameOver(const std::string& target, const std::string& content) {
        if (auto written = writeAllAt(fd_.get(), content, 0, name_); !written) return written;
        if (::fsync(fd_.get()) != 0) return failErrno(errno, "sync " + name_);
        if (::close(fd_.release()) != 0) return failErrno(errno, "close " + name_);
        if (::rename(name_.c_str(), target.c_str()) != 0) {
            return failErrno(errno, "rename " + name_ + " to " + target);
        }
        name_.clear();
        return {};
    }

private:
    TemporaryFile(std::string name, UniqueFd fd) : name_(std::move(name)), fd_(std::move(fd)) {}
    std::string name_;
    UniqueFd fd_;
};

// The rename has put the new content in place; it only has to reach the disk.
void syncDirectoryOf(const std::string& target) {
    const std::string dir = directoryOf(target);
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd && ::fsync(fd.get()) == 0) return;
    const int err = errno;
    const Error error = Error::fromErrno(err, "sync directory " + dir);
    logPrint(error.message() + " (" + target + " has its new content, but a power loss may undo that)");
}

bool directoryRefusesNewFiles(const Error& error) { return error.code() == EACCES || error.code() == EPERM; }

bool isNewFileOf(std::string_view name, std::string_view targetName) {
    if (name.size() != targetName.size() + kNewFileInfix.size() + kUniqueLength) return false;
    if (!name.starts_with(targetName) || name.substr(targetName.size(), kNewFileInfix.size()) != kNewFileInfix) {
        return false;
    }
    const auto isLetterOrDigit = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    };
    const std::string_view unique = name.substr(name.size() - kUniqueLength);
    return std::all_of(unique.begin(), unique.end(), isLetterOrDigit);
}

// Removes the new files of `target` that a rewrite killed before its rename left
// behind. Only regular files of this user with exactly such a name go; a
// failure to look is no reason to stop a rewrite, so it is only logged.
void removeLeftoverNewFiles(const std::string& target) {
    const std::string dir = directoryOf(target);
    const std::string targetName = baseNameOf(target);
    UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd) return;  // the rewrite itself reports a directory it cannot use
    const int listFd = ::fcntl(dirFd.get(), F_DUPFD_CLOEXEC, 0);
    if (listFd < 0) return;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listFd), &::closedir);
    if (!listing) {
        ::close(listFd);
        return;
    }
    std::vector<std::string> leftovers;
    errno = 0;
    while (const dirent* entry = ::readdir(listing.get())) {
        if (isNewFileOf(entry->d_name, targetName)) leftovers.emplace_back(entry->d_name);
        errno = 0;
    }
    if (errno != 0) {
        const int err = errno;
        logPrint(Error::fromErrno(err, "list " + dir).message() + " (looking for files left by unfinished rewrites)");
    }
    for (const std::string& name : leftovers) {
        struct stat st {};
        if (::fstatat(dirFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        const std::string path = dir + "/" + name;
        if (::unlinkat(dirFd.get(), name.c_str(), 0) == 0) {
            logPrint("removed " + path + ", left by a rewrite of " + target + " that did not finish");
        } else {
            const int err = errno;
            logPrint(Error::fromErrno(err, "remove " + path).message() + " (left by a rewrite of " + target +
                     " that did not finish)");
        }
    }
}

Status rewriteInPlace(const std::string& target, const std::string& content) {
    UniqueFd fd(::open(target.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) return failErrno(errno, "open " + target);
    auto old = readAll(fd.get(), target);
    if (!old) return fail(old.error());
    if (auto replaced = overwrite(fd.get(), content, target); !replaced) {
        if (auto restored = overwrite(fd.get(), *old, target); !restored) {
            logPrint("could not put the earlier content of " + target + " back: " + restored.error().message());
        }
        return replaced;
    }
    if (::fsync(fd.get()) != 0) {
        const int err = errno;
        const Error error = Error::fromErrno(err, "sync " + target);
        logPrint(error.message() + " (" + target + " has its new content, but a power loss may lose it)");
    }
    return {};
}

Status replaceThroughNewFile(const std::string& path, const std::string& content, bool inPlaceAllowed) {
    auto target = followLinks(path);
    if (!target) return fail(target.error());
    removeLeftoverNewFiles(*target);
    auto temp = TemporaryFile::createBeside(*target);
    if (!temp) {
        if (!inPlaceAllowed || !directoryRefusesNewFiles(temp.error())) return fail(temp.error());
        logPrint(temp.error().message() + ": rewriting " + *target +
                 " in place, which is not crash-safe (a power loss during the write can leave it incomplete)");
        return rewriteInPlace(*target, content);
    }
    if (auto renamed = temp->renameOver(*target, content); !renamed) return renamed;
    syncDirectoryOf(*target);
    return {};
}

}  // namespace

Status createFileWhole(const std::string& path, const std::string& content) {
    return replaceThroughNewFile(path, content, false);
}

Status rewriteExistingFile(const std::string& path, const std::string& content) {
    // The file is rewritten, never created here: it must exist and be writable.
    if (UniqueFd existing(::open(path.c_str(), O_WRONLY | O_CLOEXEC)); !existing) {
        return failErrno(errno, "open " + path);
    }
    return replaceThroughNewFile(path, content, true);
}

void removeUnfinishedRewrites(const std::string& path) {
    if (auto target = followLinks(path)) removeLeftoverNewFiles(*target);
}

}  // namespace tillpod

// Receipt printing: every piece of output is one job handed to the print
// spooler's raw queue "<vendor>-<product>" with `lpr`.

#include "peripheral/printer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <utility>

#include "common/environment.hpp"
#include "common/logger.hpp"
#include "common/strprintf.hpp"
#include "common/unique_fd.hpp"
#include "peripheral/peripheral.hpp"
#include "platform/process.hpp"

namespace tillpod {

namespace printing {

namespace {

constexpr const char* kDefaultTempDir = "/tmp";
constexpr const char* kJobFilePattern = "tillpod-print-XXXXXX";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The directory job files are made in: TMPDIR of the program's environment, or
// /tmp. A relative TMPDIR is anchored at the working directory, so that the path
// handed to lpr is a full path and can never be read as one of its options.
Result<std::string> tempDirectory(const EnvMap& env) {
    std::string dir = kDefaultTempDir;
    if (const auto it = env.find("TMPDIR"); it != env.end() && !it->second.empty()) dir = it->second;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir.front() == '/') return dir;
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return fail(Error::fromErrno(ec.value(), "getcwd"));
    return (cwd / dir).string();
}

// One job file: created new and exclusively with a unique name, readable and
// writable by its owner only; closed and removed when the object goes.
class JobFile {
public:
    static Result<JobFile> create(const std::string& dir) {
        std::string path = dir;
        path.push_back('/');
        path.append(kJobFilePattern);
        // mkostemp opens with O_CREAT|O_EXCL and mode 0600: an existing file or
        // link of the chosen name is never opened.
        const int fd = ::mkostemp(path.data(), O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return failErrno(errno, strprintf("open %s", path.c_str()));
        return JobFile(std::move(path), UniqueFd(fd));
    }

    JobFile(JobFile&& other) noexcept : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}
    JobFile& operator=(JobFile&&) = delete;
    JobFile(const JobFile&) = delete;
    JobFile& operator=(const JobFile&) = delete;

    ~JobFile() {
        if (path_.empty()) return;
        fd_.reset();
        removeFile(path_);
    }

    const std::string& path() const { return path_; }

    // Writes every byte straight to the file (no user-space buffer), so the
    // whole payload is in the file when this returns successfully.
    Status writeAll(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return failErrno(errno, strprintf("write %s", path_.c_str()));
            }
            if (n == 0) return failErrno(ENOSPC, strprintf("write %s", path_.c_str()));
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

private:
    JobFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

    std::string path_;
    UniqueFd fd_;
};

// Runs `lpr -P QUEUE FILE` without a shell and judges how it ended. -P takes the
// next argument as its value whatever it looks like, so a queue name that starts
// with "-" is still a queue name; the file path is always absolute.
ActionReply submit(const std::string& queue, const std::string& file, std::shared_ptr<const EnvMap> env) {
    ProcessSpec spec;
    spec.argv = {"lpr", "-P", queue, file};
    spec.env = std::move(env);
    spec.stdoutMode = StdoutMode::Discard;
    spec.timeout = std::chrono::seconds(kSubmitTimeoutSeconds);
    auto outcome = runProcess(spec);
    if (!outcome) return {"ERROR", outcome.error()};
    if (!outcome->succeeded()) return {"ERROR", Error(strprintf("lpr: %s", outcome->describe().c_str()))};
    return {"OK", std::nullopt};
}

Status jobStatus(const ActionReply& reply) {
    if (reply.error) return fail(*reply.error);
    return {};
}

// Sends one ESC/POS command, given as hexadecimal text, as a job of its own.
// Text that does not decode is not sent, and that is no failure.
Status printHex(const Peripheral& printer, std::string_view hex) {
    const auto bytes = decodeHex(hex);
    if (!bytes) return {};
    return jobStatus(printer.Print(*bytes));
}

// The first failure among jobs that were all submitted.
Status firstFailure(std::initializer_list<Status> jobs) {
    for (const Status& job : jobs) {
        if (!job) return job;
    }
    return {};
}

}  // namespace

std::optional<std::string> decodeHex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return bytes;
}

void removeFile(const std::string& fileName) {
    if (::unlink(fileName.c_str()) == 0) return;
    const Error error = Error::fromErrno(errno, strprintf("remove %s", fileName.c_str()));
    logPrint("unable to remove tmp print file");
    logPrint(error.message());
}

}  // namespace printing

void Peripheral::SetDeviceLP(tillpod::TillpodId tillpodId, const std::string& vendorId,
                             const std::string& productId, const std::string& name) {
    TillpodId = tillpodId;
    VendorId = vendorId;
    ProductId = productId;
    Name = name;
    TypeIndicator = "receipt_printer";
    IsCashDrawer = false;
    CanPrint = true;
}

ActionReply Peripheral::Print(const std::string& payload) const {
    if (!CanPrint) return {"", Error("unable to print to this peripheral")};
    const std::string queue = strprintf("%s-%s", VendorId.c_str(), ProductId.c_str());

    // One snapshot serves for the temporary directory and for lpr's environment.
    const std::shared_ptr<const EnvMap> env = processEnvironment().snapshot();
    auto dir = printing::tempDirectory(*env);
    if (!dir) return {"ERROR", dir.error()};
    auto job = printing::JobFile::create(*dir);
    if (!job) return {"ERROR", job.error()};

    // The job file is closed and removed when `job` goes out of scope, on every
    // path below, after lpr has ended.
    if (auto written = job->writeAll(payload); !written) return {"ERROR", written.error()};
    return printing::submit(queue, job->path(), env);
}

Status Peripheral::Println(const std::string& payload) const {
    // Both jobs are submitted, in this order, whatever the first one's outcome.
    const Status text = printing::jobStatus(Print(payload));
    const Status feed = Feed(1);
    return printing::firstFailure({text, feed});
}

Status Peripheral::InitPrint() const { return printing::printHex(*this, "1B40"); }

Status Peripheral::Feed(int n) const {
    // ESC d n takes one byte; other counts send nothing.
    if (n < 0 || n > 255) return {};
    return printing::printHex(*this, strprintf("1B64%02X", static_cast<unsigned>(n)));
}

Status Peripheral::SetFontSize(int size) const {
    std::string hex = "1D21";
    if (size == 2) {
        hex.append("20");
    } else if (size == 3) {
        hex.append("30");
    } else {
        hex.append("10");
    }
    return printing::printHex(*this, hex);
}

Status Peripheral::CutPaper() const { return printing::printHex(*this, "0A1B69"); }

Status Peripheral::PrintActivationCode(const std::string& code) const {
    // The elements of a braced list are evaluated in order: the jobs go out one
    // after the other, each whatever became of the ones before.
    return printing::firstFailure({
        InitPrint(),
        Feed(5),
        SetFontSize(1),
        Println("Aktiveringskode"),
        SetFontSize(3),
        Println(code),
        Feed(8),
        CutPaper(),
    });
}

}  // namespace tillpod

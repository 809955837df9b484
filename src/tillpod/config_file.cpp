#include "tillpod/config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/logger.hpp"
#include "common/strprintf.hpp"
#include "common/unique_fd.hpp"
#include "tillpod/dotenv.hpp"

namespace tillpod {

namespace {

std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string joinPeripherals(const std::vector<std::string>& peripherals) {
    std::string joined;
    for (std::size_t i = 0; i < peripherals.size(); ++i) {
        if (i > 0) joined.push_back(',');
        joined.append(peripherals[i]);
    }
    return joined;
}

Status writeAll(int fd, const std::string& content, const std::string& path) {
    std::string_view rest(content);
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return failErrno(errno, "write " + path);
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// A new file beside the target that is removed unless it was renamed into place.
class TemporaryFile {
public:
    static Result<TemporaryFile> createBeside(const std::string& target) {
        std::string name = target + ".tmp-XXXXXX";
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) return failErrno(errno, "open " + target);
        return TemporaryFile(std::move(name), UniqueFd(fd));
    }
    TemporaryFile(TemporaryFile&&) = default;
    TemporaryFile& operator=(TemporaryFile&&) = delete;
    ~TemporaryFile() {
        if (!name_.empty()) ::unlink(name_.c_str());
    }

    int fd() const { return fd_.get(); }
    const std::string& name() const { return name_; }
    Status closeFile() {
        if (::close(fd_.release()) != 0) return failErrno(errno, "close " + name_);
        return {};
    }
    void keep() { name_.clear(); }

private:
    TemporaryFile(std::string name, UniqueFd fd) : name_(std::move(name)), fd_(std::move(fd)) {}
    std::string name_;
    UniqueFd fd_;
};

// Writes `content` to a new owner-only file and renames it over `target`.
Status replaceFile(const std::string& target, const std::string& content) {
    auto temp = TemporaryFile::createBeside(target);
    if (!temp) return fail(temp.error());
    if (::fchmod(temp->fd(), 0600) != 0) return failErrno(errno, "chmod " + temp->name());
    if (auto written = writeAll(temp->fd(), content, target); !written) return written;
    if (::fsync(temp->fd()) != 0) return failErrno(errno, "sync " + target);
    if (auto closed = temp->closeFile(); !closed) return closed;
    if (::rename(temp->name().c_str(), target.c_str()) != 0) return failErrno(errno, "rename " + target);
    temp->keep();
    // The rename itself must reach the disk too.
    UniqueFd dir(::open(directoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::fsync(dir.get()) != 0) return failErrno(errno, "sync directory of " + target);
    return {};
}

std::string configContent(const std::string& deviceIdentifier, const std::string& activationCode,
                          const std::string& tillpodId, const std::string& connectionString,
                          const std::string& peripherals, const std::string& token) {
    std::string content;
    content += std::string(kKeyIdentifier) + "=" + deviceIdentifier + "\n";
    content += std::string(kKeyActivationCode) + "=" + activationCode + "\n";
    content += std::string(kKeyTillpodId) + "=" + tillpodId + "\n";
    content += std::string(kKeyConnectionString) + "=" + connectionString + "\n";
    content += std::string(kKeyPeripherals) + "=" + peripherals + "\n";
    content += std::string(kKeyToken) + "=" + token + "\n";
    return content;
}

}  // namespace

bool valueReadsBack(const std::string& key, const std::string& value) {
    if (value.find('\n') != std::string::npos) return false;
    auto parsed = parseDotenv(key + "=" + value + "\n");
    if (!parsed) return false;
    const auto it = parsed->find(key);
    return parsed->size() == 1 && it != parsed->end() && it->second == value;
}

Status CreateConfig(const ConfigPaths& paths) {
    const std::string content = configContent("", "", "0", "", "", "");
    if (auto created = replaceFile(paths.configFile, content); !created) {
        logPrint(created.error().message());
        return created;
    }
    return {};
}

Status WriteConfig(const std::string& deviceIdentifier, const std::string& activationCode,
                   const std::string& tillpodId, const std::string& connectionString,
                   const std::vector<std::string>& peripherals, const std::string& token,
                   const ConfigPaths& paths) {
    const std::string joined = joinPeripherals(peripherals);
    const std::pair<const char*, const std::string*> values[] = {
        {kKeyIdentifier, &deviceIdentifier}, {kKeyActivationCode, &activationCode},
        {kKeyTillpodId, &tillpodId},         {kKeyConnectionString, &connectionString},
        {kKeyPeripherals, &joined},          {kKeyToken, &token},
    };
    for (const auto& [key, value] : values) {
        if (!valueReadsBack(key, *value)) {
            Error error(strprintf("refusing to write %s: its value would not read back unchanged", key));
            logPrint(error.message());
            return fail(error);
        }
    }

    // The file is rewritten, never created here: it must exist and be writable.
    {
        UniqueFd existing(::open(paths.configFile.c_str(), O_WRONLY | O_CLOEXEC));
        if (!existing) {
            Error error = Error::fromErrno(errno, "open " + paths.configFile);
            logPrint(error.message());
            return fail(error);
        }
    }
    const std::string content =
        configContent(deviceIdentifier, activationCode, tillpodId, connectionString, joined, token);
    if (auto replaced = replaceFile(paths.configFile, content); !replaced) {
        logPrint(replaced.error().message());
        return replaced;
    }
    return {};
}

Result<Config> loadConfigFiles(Environment& environment, const ConfigPaths& paths) {
    for (const std::string* file : {&paths.envFile, &paths.configFile}) {
        auto pairs = readDotenvFile(*file);
        if (!pairs) break;
        environment.set(*pairs);
    }
    return bindConfig(*environment.snapshot());
}

}  // namespace tillpod

/*
 * Turns the arguments into an exit status or a running program. Help and usage errors return
 * before the log or the configuration file is touched. Otherwise the log destination is chosen
 * first, so that later steps log there, and the configuration file is ensured before it is loaded.
 */
#include "app/startup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "app/app_state.hpp"
#include "app/command_line.hpp"
#include "app/main_sequence.hpp"
#include "common/logger.hpp"
#include "common/process_exit.hpp"
#include "platform/service_notifier.hpp"
#include "platform/syslog_writer.hpp"
#include "tillpod/config_file.hpp"
#include "tillpod/file_rewrite.hpp"

namespace tillpod {

namespace {

constexpr int kSyslogPriority = 5;  // kernel facility, notice severity
constexpr const char* kSyslogTag = "tillpod";

void writeStderr(const std::string& text) { FdLogSink(STDERR_FILENO).write(text); }

// The system log when it can be reached (standard output instead with -v);
// otherwise the logger stays on standard error.
void chooseLogDestination(bool verbose) {
    // Tried even with -v: when the connection fails, a verbose run stays on standard error too.
    auto syslog = SyslogWriter::connect(defaultSyslogPaths(), kSyslogTag, kSyslogPriority);
    if (!syslog) return;
    if (verbose) {
        setLogSink(std::make_shared<FdLogSink>(STDOUT_FILENO));
    } else {
        setLogSink(std::shared_ptr<LogSink>(std::move(*syslog)));
    }
}

void ensureConfigFile() {
    const ConfigPaths paths;
    removeUnfinishedRewrites(paths.configFile);
    struct stat st {};
    // Only ENOENT leads to creation. After any other stat failure, such as EACCES, a file may well
    // exist, so nothing is created over it.
    if (::stat(paths.configFile.c_str(), &st) == 0 || errno != ENOENT) return;
    if (auto created = CreateConfig(paths); !created) {
        fatalf("Failed to create config file: %s\n", created.error().message().c_str());
    }
}

}  // namespace

int runTillpod(const std::vector<std::string>& argv) {
    const std::string program = argv.empty() ? "tillpod" : argv[0];
    // Skips the program name; an empty argv has none, and stepping past its end would be
    // undefined.
    const CommandLine commandLine = parseCommandLine({argv.begin() + (argv.empty() ? 0 : 1), argv.end()});
    switch (commandLine.outcome) {
        case CommandLine::Outcome::Help:
            writeStderr(usageText(program));
            return 0;
        case CommandLine::Outcome::Error:
            writeStderr(commandLine.error + "\n" + usageText(program));
            return 2;
        case CommandLine::Outcome::Run:
            break;
    }

    chooseLogDestination(commandLine.verbose);
    ensureConfigFile();
    loadEnvConfig();
    // Sent before the main sequence, so it does not wait for that to return.
    notifyReady("Checking the connection to the cloud");
    runMainSequence();
    return 0;
}

}  // namespace tillpod

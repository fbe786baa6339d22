#pragma once

// Fatal crashes: a signal handler writes a small record into the state folder, and the next
// start turns it into a crash event. The handler only makes system calls that are safe in a
// signal handler: the record's path is fixed when it is installed, and its text is formatted
// by hand into a stack buffer.

#include "common/error.hpp"
#include "common/json.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace ovra::reporting {

inline constexpr std::string_view kCrashRecordName = "crash-record";

// Catches SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT on an alternate stack (for the thread
// that installs it, the main thread) and records the first crash in `state_dir` before the
// process dies of the signal as it would have. Once per process; main thread, before other
// threads start.
Result<void> install_crash_handler(const std::filesystem::path& state_dir);

// The crash event of a record left by an earlier run, as our fatal-crash integration reports
// it; the record is removed first, so a crash while sending it is not sent again. Nothing when
// there is no record or it cannot be read.
std::optional<json::Json> take_crash_record(const std::filesystem::path& state_dir);

// The event of a record's text (exposed for tests).
std::optional<json::Json> crash_event_from_record(std::string_view record);

}  // namespace ovra::reporting

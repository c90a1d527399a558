#pragma once
// The installer's own account of what it did: one line per command call saying when, which
// command, how long it took and how it ended, with the error text of a failure. Arguments
// are never part of it: they may hold an API key. The dispatcher writes through CallLog;
// tests capture the records, the window appends them to the installer's log file.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/minisign.hpp"
#include "support/paths.hpp"
#include "support/result.hpp"

namespace velmar::bridge {

struct CallRecord {
  std::chrono::system_clock::time_point started;
  std::string_view command;
  std::chrono::steady_clock::duration duration{};
  const std::string* error = nullptr;  // the failed call's error reply; null for success
  // What the command noted about its work (call_notes), written after the outcome.
  const std::vector<std::string>* notes = nullptr;
};

class CallLog {
 public:
  virtual ~CallLog() = default;
  // Called from any thread. Never throws; a record that cannot be kept is lost, and the
  // call it describes is answered all the same.
  virtual void record(const CallRecord& call) noexcept = 0;
};

// "2025-03-01T09:15:02.123Z download_file 1532 ms ok", or "... error: <text>", each note
// following as "; <note>". One line:
// control characters and backslashes are escaped, and a very long name or text is cut.
std::string format_call(const CallRecord& call);

inline constexpr std::uint64_t kCallLogMaxBytes = 1 << 20;

// Appends records to a file, moving it to "<name>.1" (replacing the one before) rather than
// letting it grow past `max_bytes`. The file and its folder are never reached through a
// link, only a regular file is written, and it is created readable by its owner only.
class FileCallLog final : public CallLog {
 public:
  explicit FileCallLog(std::filesystem::path path, std::uint64_t max_bytes = kCallLogMaxBytes)
      : path_(std::move(path)), max_bytes_(max_bytes) {}
  void record(const CallRecord& call) noexcept override;
  // The same, with the reason a record was lost.
  Result<void> append(std::string_view line);

 private:
  std::mutex mutex_;
  const std::filesystem::path path_;
  const std::uint64_t max_bytes_;
};

// The line an unsigned build (one trusting no release key) writes at the start of every run.
inline constexpr std::string_view kUnsignedBuildNote =
    "unsigned build: release manifests are not signature-checked";

// The log at ~/.velmar/local/logs/installer.log; none without a home directory. A build that
// is not `signed_build` says so in it first, at every run.
std::shared_ptr<CallLog> installer_call_log(const paths::Env& env = paths::system_env(),
                                            bool signed_build = !minisign::release_keys().empty());

}  // namespace velmar::bridge

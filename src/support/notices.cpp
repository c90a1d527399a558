/*
 * Passes each notice to the current sink or, without one, writes it to standard error as a single
 * escaped line.
 */
#include "support/notices.hpp"

#include <cstdio>
#include <mutex>
#include <string>

#include "support/text.hpp"

namespace velmar::notices {

namespace {
std::mutex g_mutex;
Sink g_sink;  // guarded by g_mutex
}  // namespace

void set_sink(Sink sink) {
  std::lock_guard lock(g_mutex);
  g_sink = std::move(sink);
}

void tell(std::string_view text) {
  std::lock_guard lock(g_mutex);
  if (g_sink) {
    // Runs with the lock held, so a sink must not call tell or set_sink.
    g_sink(text);
    return;
  }
  const std::string line = "[installer] " + text::escape_controls(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace velmar::notices

#pragma once
// A benchmark probe, never active in normal runs: with VELMAR_BENCH_FIRST_PAINT set, the
// installer prints "first-paint-ms N" (time since the process started) once its page is on
// screen, then quits. bench/startup.sh reads it.
#include <webkit2/webkit2.h>

namespace velmar::shell {

inline constexpr const char* kFirstPaintSwitch = "VELMAR_BENCH_FIRST_PAINT";

bool first_paint_probe_requested();

// Watches `view`'s load; after the document has loaded, two animation frames later its
// first frame is on screen.
void attach_first_paint_probe(WebKitWebView* view);

}  // namespace velmar::shell

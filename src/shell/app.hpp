#pragma once

namespace velmar::shell {

// The installer's start-up: --invoke runs one command without a window; otherwise the
// window is created and the main loop runs until it closes.
int run(int argc, char** argv);

}  // namespace velmar::shell

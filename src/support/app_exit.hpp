#pragma once
// How a command ends the installer. The desktop shell registers how its event loop ends
// (after which it stops and joins all background work and returns the code); the --invoke
// CLI registers nothing, since it ends by itself once the call has settled.
#include <functional>

namespace velmar::app_exit {

using Handler = std::function<void(int code)>;

// Replaces the handler; an empty one removes it.
void set_handler(Handler handler);

// Asks the installer to end with `code`. False when no handler is registered.
bool request(int code);

}  // namespace velmar::app_exit

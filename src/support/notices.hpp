#pragma once
// What the installer did on its own account that the user should be able to find later
// (a download folder found open to others and emptied). The front ends send it to the
// installer's log; without one it goes to standard error.
#include <functional>
#include <string_view>

namespace velmar::notices {

using Sink = std::function<void(std::string_view text)>;

// Any thread. An empty sink puts standard error back.
void set_sink(Sink sink);
void tell(std::string_view text);

}  // namespace velmar::notices

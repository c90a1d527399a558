#pragma once
// Facts a command wants in the installer's log beside the record of its call (a version kept,
// a rollback done or refused). A command runs on one thread from start to end, so the notes
// are gathered per thread; whoever records the call takes them afterwards.
#include <string>
#include <vector>

namespace velmar::call_notes {

// Adds one sentence to the notes of the call running on this thread.
void add(std::string text);

// The notes gathered on this thread since the last take, oldest first; empties them.
std::vector<std::string> take();

}  // namespace velmar::call_notes

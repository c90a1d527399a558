#include "support/call_notes.hpp"

#include <utility>

namespace velmar::call_notes {

namespace {
thread_local std::vector<std::string> t_notes;
}  // namespace

void add(std::string text) {
  try {
    t_notes.push_back(std::move(text));
  } catch (...) {
    // Out of memory: the note is lost, the command goes on.
  }
}

std::vector<std::string> take() {
  return std::exchange(t_notes, {});
}

}  // namespace velmar::call_notes

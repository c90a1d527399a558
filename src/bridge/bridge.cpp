#include "bridge/bridge.hpp"

#include "support/call_notes.hpp"

#include <charconv>
#include <exception>
#include <stdexcept>

namespace velmar::bridge {

void Channel::send(const Json& record) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  Json msg{{"channel", id_}, {"seq", next_seq_++}, {"record", record}};
  transport_->post(json::dump(msg));
}

void Channel::close() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  transport_->post(json::dump(Json{{"channel", id_}, {"end", next_seq_}}));
}

bool Events::valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!word && c != '-' && c != '/' && c != ':' && c != '_') return false;
  }
  return true;
}

void Events::listen(const std::string& name) {
  std::lock_guard lock(mutex_);
  ++listeners_[name];
}

void Events::unlisten(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (auto it = listeners_.find(name); it != listeners_.end() && --it->second <= 0)
    listeners_.erase(it);
}

void Events::emit(std::string_view name, const Json& payload) {
  {
    std::lock_guard lock(mutex_);
    if (!deliver_all_ && !listeners_.contains(name)) return;
  }
  transport_->post(json::dump(Json{{"event", name}, {"payload", payload}}));
}

namespace {

// A body that reads a key its command does not declare is a fault of the table, reported
// as that call's error rather than read out of an empty lookup.
[[noreturn]] void undeclared(std::string_view key) {
  throw std::logic_error("reads argument \"" + std::string(key) +
                         "\", which the command does not declare");
}

}  // namespace

const Json& Args::value(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) undeclared(key);
  return it->second;
}

const std::string& Args::str(std::string_view key) const {
  return value(key).get_ref<const std::string&>();
}

std::optional<std::string> Args::opt_str(std::string_view key) const {
  const Json& v = value(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

std::vector<std::string> Args::str_list(std::string_view key) const {
  return value(key).get<std::vector<std::string>>();
}

const Json& Args::json(std::string_view key) const {
  return value(key);
}

std::shared_ptr<Channel> Args::channel(std::string_view key) const {
  auto it = channels_.find(key);
  if (it == channels_.end()) undeclared(key);
  return it->second;
}

std::optional<std::int64_t> recover_call_id(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  if (i == text.size() || text[i] != '{') return std::nullopt;
  std::optional<std::int64_t> found;
  int depth = 0;
  bool expect_key = false;
  std::string_view last_key;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // Skip the string without reading its escapes: they may be what broke the parse.
      const size_t start = i + 1;
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      if (i >= text.size()) break;
      if (depth == 1 && expect_key) {
        last_key = text.substr(start, i - start);
        expect_key = false;
      }
      continue;
    }
    if (c == '{' || c == '[') {
      if (++depth == 1) expect_key = true;
    } else if (c == '}' || c == ']') {
      if (--depth <= 0) break;
    } else if (c == ',' && depth == 1) {
      expect_key = true;
      last_key = {};
    } else if (c == ':' && depth == 1 && last_key == "id") {
      size_t p = i + 1;
      while (p < text.size() && is_space(text[p])) ++p;
      std::int64_t value = 0;
      auto [end, ec] = std::from_chars(text.data() + p, text.data() + text.size(), value);
      const size_t after = static_cast<size_t>(end - text.data());
      // Only a whole integer counts: not 1.5, 1e3 or a number cut short.
      if (ec == std::errc() && after < text.size() &&
          (is_space(text[after]) || text[after] == ',' || text[after] == '}')) {
        if (found && *found != value) return std::nullopt;
        found = value;
      }
      last_key = {};
    }
  }
  return found;
}

Dispatcher::Dispatcher(std::shared_ptr<Transport> transport, std::vector<Command> commands,
                       bool deliver_all_events, std::shared_ptr<CallLog> log)
    : transport_(std::move(transport)),
      commands_(std::move(commands)),
      log_(std::move(log)),
      events_(transport_, deliver_all_events) {}

Dispatcher::~Dispatcher() {
  stop_.request_stop();
  wait_idle();
}

void Dispatcher::receive(std::string_view message) noexcept {
  try {
    auto unreadable = [&](const std::string& why) {
      if (auto id = recover_call_id(message))
        settle(*id, fail("malformed call: " + why), Settled::rejected);
    };
    // Refused before a tree is built: copying and freeing one recurses once per level.
    if (!json::within_depth(message)) {
      unreadable("nesting deeper than " + std::to_string(json::kMaxDepth) + " levels");
      return;
    }
    // Read into key-ordered objects: inserting into an insertion-ordered one searches it,
    // which would make a call with a large object quadratic to read.
    json::Doc msg;
    try {
      msg = json::Doc::parse(message.begin(), message.end());
    } catch (const json::Doc::parse_error& e) {
      // Only the position: the text around it may be part of an API key.
      unreadable("not valid JSON (at byte " + std::to_string(e.byte) + ")");
      return;
    }
    if (!msg.is_object()) return;  // no id to answer
    auto id = msg.find("id");
    if (id == msg.end() || !id->is_number_integer()) return;
    const auto call_id = id->get<std::int64_t>();
    auto cmd = msg.find("cmd");
    if (cmd == msg.end() || !cmd->is_string()) {
      settle(call_id, fail("malformed call: `cmd` must be a command name"), Settled::rejected);
      return;
    }
    auto args = msg.find("args");
    if (args == msg.end() || args->is_null()) {
      call(call_id, cmd->get_ref<const std::string&>(), Json::object());
    } else if (!args->is_object()) {
      settle(call_id,
             fail("malformed call to " + cmd->get<std::string>() + ": `args` must be an object"),
             Settled::rejected);
    } else {
      // Copied member by member, in one pass: no search per member.
      call(call_id, cmd->get_ref<const std::string&>(), Json(*args));
    }
  } catch (...) {
    // Out of memory while reading the message: nothing sensible can be answered.
  }
}

Result<Args> Dispatcher::decode(const Command& command, const Json& args, std::stop_token stop) {
  Args out;
  out.stop_ = stop;
  out.events_ = &events_;
  const std::string name(command.name);
  auto invalid = [&](std::string_view key, std::string_view expected) {
    return fail("invalid args `" + std::string(key) + "` for command `" + name + "`: expected " +
                std::string(expected));
  };
  auto missing = [&](std::string_view key) {
    return fail("command " + name + " missing required key " + std::string(key));
  };
  // A NUL would cut a path or URL short on its way to the system.
  auto has_nul = [](const Json& s) {
    return s.get_ref<const std::string&>().find('\0') != std::string::npos;
  };
  constexpr std::string_view kNul = "a string without NUL characters";
  for (const Param& p : command.params) {
    auto it = args.find(std::string(p.key));
    const bool absent = it == args.end();
    switch (p.kind) {
      case Arg::string:
        if (absent) return missing(p.key);
        if (!it->is_string()) return invalid(p.key, "a string");
        if (has_nul(*it)) return invalid(p.key, kNul);
        out.values_.emplace(p.key, *it);
        break;
      case Arg::optional_string:
        if (absent || it->is_null()) {
          out.values_.emplace(p.key, nullptr);
        } else if (!it->is_string()) {
          return invalid(p.key, "a string or null");
        } else if (has_nul(*it)) {
          return invalid(p.key, kNul);
        } else {
          out.values_.emplace(p.key, *it);
        }
        break;
      case Arg::string_list:
        if (absent) return missing(p.key);
        if (!it->is_array()) return invalid(p.key, "an array of strings");
        for (const Json& item : *it) {
          if (!item.is_string()) return invalid(p.key, "an array of strings");
          if (has_nul(item)) return invalid(p.key, "strings without NUL characters");
        }
        out.values_.emplace(p.key, *it);
        break;
      case Arg::any:
        out.values_.emplace(p.key, absent ? Json(nullptr) : *it);
        break;
      case Arg::channel: {
        if (absent) return missing(p.key);
        auto ch = it->is_object() ? it->find("__channel") : it->end();
        if (!it->is_object() || ch == it->end() || !ch->is_number_integer())
          return invalid(p.key, "a channel");
        out.channels_.emplace(p.key,
                              std::make_shared<Channel>(transport_, ch->get<std::int64_t>()));
        break;
      }
    }
  }
  return out;
}

void Dispatcher::call(std::int64_t id, std::string_view name, const Json& args) noexcept {
  const Start start{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
  auto refuse = [&](const Outcome& outcome, Settled how) {
    note(name, start, outcome);
    settle(id, outcome, how);
  };
  try {
    const Command* command = nullptr;
    for (const Command& c : commands_)
      if (c.name == name) command = &c;
    if (command == nullptr) {
      refuse(fail("command " + std::string(name) + " not found"), Settled::rejected);
      return;
    }
    auto decoded = decode(*command, args, stop_.get_token());
    if (!decoded) {
      refuse(fail(decoded.error()), Settled::rejected);
      return;
    }
    if (command->runs == Runs::inline_) {
      run(*command, id, std::move(*decoded), start);
    } else {
      start_background(*command, id, std::move(*decoded), start);
    }
  } catch (...) {
    try {
      refuse(fail("command " + std::string(name) + " could not be run"), Settled::failed);
    } catch (...) {
    }
  }
}

void Dispatcher::start_background(const Command& command, std::int64_t id, Args args, Start start) {
  reap();
  std::unique_lock lock(workers_mutex_);
  auto worker = workers_.emplace(workers_.end());
  try {
    // The thread cannot mark itself done before this lock is released, so `worker` is
    // filled in first.
    worker->thread =
        std::thread([this, &command, id, worker, start, a = std::move(args)]() mutable {
          run(command, id, std::move(a), start);
          std::lock_guard done(workers_mutex_);
          worker->done = true;
          workers_cv_.notify_all();
        });
  } catch (const std::exception& e) {
    workers_.erase(worker);
    lock.unlock();
    const Outcome outcome =
        fail("command " + std::string(command.name) + " could not start: " + e.what());
    note(command.name, start, outcome);
    settle(id, outcome, Settled::failed);
  }
}

void Dispatcher::reap() {
  std::list<Worker> finished;
  {
    std::lock_guard lock(workers_mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), workers_, it);
      it = next;
    }
  }
  // Outside the lock: a finished thread may still be running its thread-exit work.
  for (Worker& w : finished) w.thread.join();
}

void Dispatcher::run(const Command& command, std::int64_t id, Args args, Start start) noexcept {
  Outcome outcome;
  (void)call_notes::take();  // a worker thread may have run a command before
  // A command must never take the host down, whatever it throws; its failure is the reply.
  try {
    outcome = command.body(args);
  } catch (const std::exception& e) {
    outcome = fail(std::string(command.name) + ": " + e.what());
  } catch (...) {
    outcome = fail(std::string(command.name) + ": unexpected failure");
  }
  // The sender is released when the command ends: its end notice precedes the reply.
  try {
    for (auto& [key, channel] : args.channels_) channel->close();
  } catch (...) {
  }
  // Recorded before the reply, so that whoever sees the reply finds the record in place.
  note(command.name, start, outcome);
  settle(id, outcome, outcome ? Settled::ok : Settled::failed);
}

void Dispatcher::note(std::string_view name, const Start& start, const Outcome& outcome) noexcept {
  const auto notes = call_notes::take();
  if (!log_) return;
  log_->record({.started = start.at,
                .command = name,
                .duration = std::chrono::steady_clock::now() - start.clock,
                .error = outcome ? nullptr : &outcome.error(),
                .notes = &notes});
}

void Dispatcher::settle(std::int64_t id, const Outcome& outcome, Settled how) noexcept {
  try {
    Json msg = outcome ? Json{{"reply", id}, {"ok", *outcome}}
                       : Json{{"reply", id}, {"err", outcome.error()}};
    transport_->post(json::dump(msg));
  } catch (...) {
    // The reply could not even be built (out of memory); say so in the smallest form.
    try {
      transport_->post(R"({"reply":)" + std::to_string(id) + R"(,"err":"reply lost"})");
    } catch (...) {
    }
  }
  if (on_settled) {
    try {
      on_settled(id, how);
    } catch (...) {
    }
  }
}

void Dispatcher::wait_idle() {
  for (;;) {
    {
      std::unique_lock lock(workers_mutex_);
      workers_cv_.wait(lock, [&] {
        for (const Worker& w : workers_)
          if (!w.done) return false;
        return true;
      });
      if (workers_.empty()) return;
    }
    reap();
  }
}

}  // namespace velmar::bridge

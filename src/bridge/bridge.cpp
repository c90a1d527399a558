#include "bridge/bridge.hpp"

#include <system_error>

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

const std::string& Args::str(std::string_view key) const {
  return values_.find(key)->second.get_ref<const std::string&>();
}

std::optional<std::string> Args::opt_str(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end() || it->second.is_null()) return std::nullopt;
  return it->second.get<std::string>();
}

std::shared_ptr<Channel> Args::channel(std::string_view key) const {
  return channels_.find(key)->second;
}

Dispatcher::Dispatcher(std::shared_ptr<Transport> transport, std::vector<Command> commands,
                       bool deliver_all_events)
    : transport_(std::move(transport)),
      commands_(std::move(commands)),
      events_(transport_, deliver_all_events) {}

Dispatcher::~Dispatcher() {
  stop_.request_stop();
  wait_idle();
}

void Dispatcher::receive(std::string_view message) {
  Json msg = Json::parse(message.begin(), message.end(), nullptr, /*allow_exceptions=*/false);
  if (!msg.is_object()) return;  // not a call we can answer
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
    call(call_id, cmd->get_ref<const std::string&>(), *args);
  }
}

Result<Args> Dispatcher::decode(const Command& command, const Json& args, std::stop_token stop) {
  Args out;
  out.stop_ = stop;
  out.events_ = &events_;
  out.deadline_ = &deadline_;
  auto invalid = [&](std::string_view key, std::string_view expected) {
    return fail("invalid args `" + std::string(key) + "` for command `" +
                std::string(command.name) + "`: expected " + std::string(expected));
  };
  for (const Param& p : command.params) {
    auto it = args.find(std::string(p.key));
    const bool absent = it == args.end();
    switch (p.kind) {
      case Arg::string:
        if (absent)
          return fail("command " + std::string(command.name) + " missing required key " +
                      std::string(p.key));
        if (!it->is_string()) return invalid(p.key, "a string");
        out.values_.emplace(p.key, *it);
        break;
      case Arg::optional_string:
        if (absent || it->is_null()) {
          out.values_.emplace(p.key, nullptr);
        } else if (it->is_string()) {
          out.values_.emplace(p.key, *it);
        } else {
          return invalid(p.key, "a string or null");
        }
        break;
      case Arg::channel: {
        if (absent)
          return fail("command " + std::string(command.name) + " missing required key " +
                      std::string(p.key));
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

void Dispatcher::call(std::int64_t id, std::string_view name, const Json& args) {
  const Command* command = nullptr;
  for (const Command& c : commands_)
    if (c.name == name) command = &c;
  if (command == nullptr) {
    settle(id, fail("command " + std::string(name) + " not found"), Settled::rejected);
    return;
  }
  auto decoded = decode(*command, args, stop_.get_token());
  if (!decoded) {
    settle(id, fail(decoded.error()), Settled::rejected);
    return;
  }
  if (command->runs == Runs::inline_) {
    run(*command, id, std::move(*decoded));
    return;
  }
  // A detached thread per call: finished calls leave nothing behind, and the destructor
  // waits for the running ones through the count.
  {
    std::lock_guard lock(workers_mutex_);
    ++running_;
  }
  try {
    std::thread([this, command, id, a = std::move(*decoded)]() mutable {
      run(*command, id, std::move(a));
      std::lock_guard done(workers_mutex_);
      --running_;
      workers_cv_.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(workers_mutex_);
      --running_;
    }
    settle(id, fail("command " + std::string(name) + " could not start: " + e.what()),
           Settled::failed);
  }
}

void Dispatcher::run(const Command& command, std::int64_t id, Args args) {
  Outcome outcome;
  try {
    outcome = command.body(args);
  } catch (const std::exception& e) {
    // A command must never take the host down; its failure becomes the reply.
    outcome = fail(std::string(command.name) + ": " + e.what());
  }
  // The sender is released when the command ends: its end notice precedes the reply.
  for (auto& [key, channel] : args.channels_) channel->close();
  settle(id, outcome, outcome ? Settled::ok : Settled::failed);
}

void Dispatcher::settle(std::int64_t id, const Outcome& outcome, Settled how) {
  Json msg = outcome ? Json{{"reply", id}, {"ok", *outcome}}
                     : Json{{"reply", id}, {"err", outcome.error()}};
  transport_->post(json::dump(msg));
  if (on_settled) on_settled(id, how);
}

void Dispatcher::wait_idle() {
  std::unique_lock lock(workers_mutex_);
  workers_cv_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace velmar::bridge

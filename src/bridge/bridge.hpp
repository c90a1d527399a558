#pragma once
// The command bridge: the page calls commands by name with a JSON object of camelCase
// arguments and gets one reply; long commands stream records on channels; the host can
// broadcast named events. Transport-agnostic: the GTK window and the --invoke CLI each
// provide a Transport.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "bridge/call_log.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace velmar::bridge {

// Delivers one host-to-page message. Must be callable from any thread.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual void post(std::string message) = 0;
};

// The sending end of a page channel. Records carry consecutive sequence numbers; close()
// posts the end notice with the number of records sent.
class Channel {
 public:
  Channel(std::shared_ptr<Transport> transport, std::int64_t id)
      : transport_(std::move(transport)), id_(id) {}
  void send(const Json& record);
  void close();
  std::int64_t id() const { return id_; }

 private:
  std::shared_ptr<Transport> transport_;
  std::int64_t id_;
  std::mutex mutex_;
  std::int64_t next_seq_ = 0;
  bool closed_ = false;
};

// Named broadcast events, delivered only for names the page listens to (or to everything,
// for the CLI, which has no page to register listeners).
class Events {
 public:
  Events(std::shared_ptr<Transport> transport, bool deliver_all)
      : transport_(std::move(transport)), deliver_all_(deliver_all) {}
  void listen(const std::string& name);
  void unlisten(const std::string& name);
  void emit(std::string_view name, const Json& payload);

  // Event names are short words of letters, digits and `-`, `/`, `:`, `_`.
  static bool valid_name(std::string_view name);

 private:
  std::shared_ptr<Transport> transport_;
  bool deliver_all_;
  std::mutex mutex_;
  std::map<std::string, int, std::less<>> listeners_;
};

enum class Runs { inline_, background };
enum class Arg {
  string,           // a JSON string without NUL characters
  optional_string,  // the same, or null, or left out
  string_list,      // an array of such strings
  any,              // any JSON value; left out means null
  channel,          // {"__channel": id}: bound to the page's channel
};

struct Param {
  std::string_view key;
  Arg kind;
  friend bool operator==(const Param&, const Param&) = default;
};

// Decoded arguments of one call. Only keys declared by the command are present, each
// already checked against its declared kind; reading any other key throws, which fails
// the call with an error naming the key.
class Args {
 public:
  const std::string& str(std::string_view key) const;
  std::optional<std::string> opt_str(std::string_view key) const;
  std::vector<std::string> str_list(std::string_view key) const;
  const Json& json(std::string_view key) const;
  std::shared_ptr<Channel> channel(std::string_view key) const;
  // The channel under `key` as a typed record sink for a command function.
  template <class Record>
  std::function<void(const Record&)> sink(std::string_view key) const {
    return [ch = channel(key)](const Record& record) { ch->send(Json(record)); };
  }
  std::stop_token stop_token() const { return stop_; }
  Events& events() const { return *events_; }

 private:
  friend class Dispatcher;
  const Json& value(std::string_view key) const;
  std::map<std::string, Json, std::less<>> values_;
  std::map<std::string, std::shared_ptr<Channel>, std::less<>> channels_;
  std::stop_token stop_;
  Events* events_ = nullptr;
};

using Outcome = Result<Json>;
using Body = std::function<Outcome(const Args&)>;

struct Command {
  std::string_view name;
  Runs runs;
  std::vector<Param> params;
  Body body;
};

// A channel argument as the typed record sink a command function takes.
template <class Record>
using Sink = std::function<void(const Record&)>;

// How a row's parameter type is declared and read.
template <class T>
struct ArgOf;
template <>
struct ArgOf<std::string> {
  static constexpr Arg kind = Arg::string;
  static const std::string& read(const Args& a, std::string_view key) { return a.str(key); }
};
template <>
struct ArgOf<std::optional<std::string>> {
  static constexpr Arg kind = Arg::optional_string;
  static std::optional<std::string> read(const Args& a, std::string_view key) {
    return a.opt_str(key);
  }
};
template <>
struct ArgOf<std::vector<std::string>> {
  static constexpr Arg kind = Arg::string_list;
  static std::vector<std::string> read(const Args& a, std::string_view key) {
    return a.str_list(key);
  }
};
template <>
struct ArgOf<Json> {
  static constexpr Arg kind = Arg::any;
  static const Json& read(const Args& a, std::string_view key) { return a.json(key); }
};
template <class Record>
struct ArgOf<Sink<Record>> {
  static constexpr Arg kind = Arg::channel;
  static Sink<Record> read(const Args& a, std::string_view key) { return a.sink<Record>(key); }
};

namespace detail {
template <class F>
struct RowSignature : RowSignature<decltype(&F::operator())> {};
template <class C, class R, class... P>
struct RowSignature<R (C::*)(const Args&, P...) const> {
  using params = std::tuple<std::remove_cvref_t<P>...>;
};
}  // namespace detail

// A command whose body takes, after the call's Args (stop token, events), one typed value
// per key, in order: each key is written once, and its kind follows from the parameter's
// type, so what a row declares and what its body reads cannot differ.
template <class F, class... Keys>
Command row(std::string_view name, Runs runs, F body, Keys... keys) {
  using Params = typename detail::RowSignature<F>::params;
  static_assert(std::tuple_size_v<Params> == sizeof...(Keys),
                "one key per typed parameter of the body");
  const std::array<std::string_view, sizeof...(Keys)> names{std::string_view(keys)...};
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return Command{name,
                   runs,
                   {Param{names[I], ArgOf<std::tuple_element_t<I, Params>>::kind}...},
                   [body = std::move(body), names](const Args& a) -> Outcome {
                     return body(a, ArgOf<std::tuple_element_t<I, Params>>::read(a, names[I])...);
                   }};
  }
  (std::make_index_sequence<sizeof...(Keys)>{});
}

// Adapts a command's typed result to the reply value.
template <class T>
Outcome reply(const T& value) {
  return Json(value);
}
inline Outcome reply(const Result<void>& r) {
  if (!r) return fail(r.error());
  return Json(nullptr);
}
template <class T>
Outcome reply(const Result<T>& r) {
  if (!r) return fail(r.error());
  return Json(*r);
}
template <class T>
Outcome reply(const Result<std::optional<T>>& r) {
  if (!r) return fail(r.error());
  return *r ? Json(**r) : Json(nullptr);
}

enum class Settled { ok, failed, rejected };

class Dispatcher {
 public:
  // Every call that names a command is recorded in `log`, when given, before it is answered.
  Dispatcher(std::shared_ptr<Transport> transport, std::vector<Command> commands,
             bool deliver_all_events = false, std::shared_ptr<CallLog> log = nullptr);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // One raw message from the page. A message that cannot be read is answered with an error
  // whenever its call id can be recovered from the text; it is never fatal.
  void receive(std::string_view message) noexcept;
  void call(std::int64_t id, std::string_view cmd, const Json& args) noexcept;

  // Blocks until every background call has finished and its thread has been joined.
  void wait_idle();

  // Asks every running and later call to stop, as closing the window does. Any thread.
  void request_stop() noexcept { stop_.request_stop(); }

  Events& events() { return events_; }

  // Observes how each call settled (the CLI's exit status).
  std::function<void(std::int64_t id, Settled)> on_settled;

 private:
  struct Worker {
    std::thread thread;
    bool done = false;  // guarded by workers_mutex_
  };
  struct Start {
    std::chrono::system_clock::time_point at;
    std::chrono::steady_clock::time_point clock;
  };

  void settle(std::int64_t id, const Outcome& outcome, Settled how) noexcept;
  void note(std::string_view name, const Start& start, const Outcome& outcome) noexcept;
  Result<Args> decode(const Command& command, const Json& args, std::stop_token stop);
  void run(const Command& command, std::int64_t id, Args args, Start start) noexcept;
  void start_background(const Command& command, std::int64_t id, Args args, Start start);
  // Joins the threads of finished background calls.
  void reap();

  std::shared_ptr<Transport> transport_;
  std::vector<Command> commands_;
  std::shared_ptr<CallLog> log_;
  Events events_;
  std::stop_source stop_;
  std::mutex workers_mutex_;
  std::condition_variable workers_cv_;
  std::list<Worker> workers_;
};

// The call id of a message that does not parse, when its top-level object names one as
// `"id": <integer>` (once, or always the same); string contents are skipped unread.
std::optional<std::int64_t> recover_call_id(std::string_view message);

}  // namespace velmar::bridge

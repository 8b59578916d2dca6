#include "portal/chooser.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <systemd/sd-bus.h>

#include "base/fs.h"
#include "base/text.h"

namespace velmorine::portal {
namespace {

constexpr const char* kService = "org.freedesktop.portal.Desktop";
constexpr const char* kObject = "/org/freedesktop/portal/desktop";
constexpr const char* kFileChooser = "org.freedesktop.portal.FileChooser";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
// A chooser being closed waits no longer than this for the portal: the
// window may be closing.
constexpr auto kCloseWait = std::chrono::seconds(5);

struct BusClose {
  void operator()(sd_bus* b) const { sd_bus_close_unref(b); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

Err unavailable(std::string_view why) { return Wrap(ErrUnavailable, fmt::format("{}: {}", Text(ErrUnavailable), why)); }
Err unavailable(std::string_view what, int r) { return unavailable(fmt::format("{}: {}", what, std::strerror(-r))); }

// Wakes the bus's wait when ctx ends: an eventfd written by a thread that
// waits for ctx, or for the waker's end.
class Waker {
 public:
  explicit Waker(const Context& ctx) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    auto [local, stop] = WithCancel(ctx);
    stop_ = std::move(stop);
    if (!fd_) return;
    thread_ = std::jthread([local = std::move(local), fd = fd_.get()] {
      local.Wait();
      const uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
  }
  ~Waker() { stop_(); }  // then the thread is joined, then the fd closed
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
  CancelFunc stop_;
  std::jthread thread_;
};

// An answer to one request.
struct Answer {
  uint32_t code = 2;
  std::vector<std::string> uris;
  Err err;  // unreadable
};

// One question to the portal, as the bus's callbacks see it.
struct Question {
  std::string handle;  // the Request's path: as foreseen, then as the portal named it
  bool replied = false;
  Err failed;  // the call was refused, or the portal left the bus
  std::optional<Answer> answer;
  // Answers on other requests' paths that came before the call's reply:
  // one of them is ours when the portal named the request its own way.
  std::map<std::string, Answer> early;
};

int onReply(sd_bus_message* m, void* data, sd_bus_error*) {
  auto* q = static_cast<Question*>(data);
  q->replied = true;
  if (sd_bus_message_is_method_error(m, nullptr)) {
    const sd_bus_error* e = sd_bus_message_get_error(m);
    q->failed = unavailable(fmt::format("{}: {}", e && e->name ? e->name : "error", e && e->message ? e->message : ""));
    return 0;
  }
  const char* path = nullptr;
  if (int r = sd_bus_message_read(m, "o", &path); r < 0) {
    q->failed = unavailable("reading the request's path", r);
    return 0;
  }
  q->handle = path;
  if (auto it = q->early.find(q->handle); it != q->early.end() && !q->answer) q->answer = std::move(it->second);
  q->early.clear();
  return 0;
}

// Response (ua{sv}): the code, and the chosen URIs under "uris".
Answer readResponse(sd_bus_message* m) {
  Answer a;
  int r = sd_bus_message_read(m, "u", &a.code);
  if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "{sv}");
  while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    r = sd_bus_message_read(m, "s", &key);
    if (r >= 0 && std::strcmp(key, "uris") == 0) {
      r = sd_bus_message_enter_container(m, 'v', "as");
      if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "s");
      const char* uri = nullptr;
      while (r >= 0 && (r = sd_bus_message_read(m, "s", &uri)) > 0) a.uris.emplace_back(uri);
      if (r >= 0) r = sd_bus_message_exit_container(m);
      if (r >= 0) r = sd_bus_message_exit_container(m);
    } else if (r >= 0) {
      r = sd_bus_message_skip(m, "v");
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);
  }
  if (r >= 0) r = sd_bus_message_exit_container(m);
  if (r < 0) a.err = unavailable("reading the answer", r);
  return a;
}

int onResponse(sd_bus_message* m, void* data, sd_bus_error*) {
  auto* q = static_cast<Question*>(data);
  const char* path = sd_bus_message_get_path(m);
  if (q->answer || path == nullptr) return 0;
  if (q->handle == path) {
    q->answer = readResponse(m);
  } else if (!q->replied && q->early.size() < 16) {
    q->early.emplace(path, readResponse(m));
  }
  return 0;
}

// NameOwnerChanged of the portal's name: a portal that leaves the bus
// never answers.
int onOwner(sd_bus_message* m, void* data, sd_bus_error*) {
  auto* q = static_cast<Question*>(data);
  const char *name = nullptr, *from = nullptr, *to = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &from, &to) < 0) return 0;
  if (std::strcmp(name, kService) == 0 && to[0] == '\0' && !q->answer) {
    q->failed = unavailable("the portal left the bus");
  }
  return 0;
}

enum class Woke { Done, Canceled, TimedOut };

// Runs the bus until done(), the wake descriptor (when >= 0) is readable,
// or until passes.
Result<Woke> run(sd_bus* bus, int wake, const std::function<bool()>& done, std::optional<Clock::time_point> until) {
  for (;;) {
    if (done()) return Woke::Done;
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) return Fail(unavailable("reading the bus", r));
    if (r > 0) continue;
    if (done()) return Woke::Done;
    int ms = -1;
    uint64_t at = UINT64_MAX;
    if (sd_bus_get_timeout(bus, &at) >= 0 && at != UINT64_MAX) {
      struct timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1'000'000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
      ms = at <= nowUs ? 0 : static_cast<int>(std::min<uint64_t>((at - nowUs + 999) / 1000, INT32_MAX));
    }
    if (until) {
      const int64_t left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
      if (left <= 0) return Woke::TimedOut;
      const int bound = static_cast<int>(std::min<int64_t>(left, INT32_MAX));
      ms = ms < 0 ? bound : std::min(ms, bound);
    }
    const int events = sd_bus_get_events(bus);
    if (events < 0) return Fail(unavailable("waiting on the bus", events));
    struct pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(events), 0}, {wake, POLLIN, 0}};
    if (::poll(fds, wake >= 0 ? 2 : 1, ms) < 0 && errno != EINTR) {
      return Fail(unavailable("waiting on the bus", -errno));
    }
    if (wake >= 0 && (fds[1].revents & POLLIN) != 0) return Woke::Canceled;
  }
}

Result<Bus> open(const std::string& address) {
  sd_bus* raw = nullptr;
  if (address.empty()) {
    if (int r = sd_bus_open_user(&raw); r < 0) return Fail(unavailable("no session bus", r));
    return Bus(raw);
  }
  if (int r = sd_bus_new(&raw); r < 0) return Fail(unavailable("no session bus", r));
  Bus bus(raw);
  int r = sd_bus_set_address(raw, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
  if (r >= 0) r = sd_bus_start(raw);
  if (r < 0) return Fail(unavailable("no session bus", r));
  return bus;
}

// OpenFile(parent, title, options) for one folder.
Result<Message> openFile(sd_bus* bus, const Ask& ask, const std::string& token) {
  sd_bus_message* raw = nullptr;
  if (int r = sd_bus_message_new_method_call(bus, &raw, kService, kObject, kFileChooser, "OpenFile"); r < 0) {
    return Fail(unavailable("making the question", r));
  }
  Message m(raw);
  int r = sd_bus_message_append(raw, "ss", ask.Parent.c_str(), ask.Title.c_str());
  if (r >= 0) r = sd_bus_message_open_container(raw, 'a', "{sv}");
  if (r >= 0) r = sd_bus_message_append(raw, "{sv}", "handle_token", "s", token.c_str());
  if (r >= 0) r = sd_bus_message_append(raw, "{sv}", "modal", "b", 1);
  if (r >= 0) r = sd_bus_message_append(raw, "{sv}", "directory", "b", 1);
  if (r >= 0 && !ask.Folder.empty()) {
    // A path of bytes, ended by a NUL as the portal expects.
    r = sd_bus_message_open_container(raw, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(raw, "s", "current_folder");
    if (r >= 0) r = sd_bus_message_open_container(raw, 'v', "ay");
    if (r >= 0) r = sd_bus_message_append_array(raw, 'y', ask.Folder.c_str(), ask.Folder.size() + 1);
    if (r >= 0) r = sd_bus_message_close_container(raw);
    if (r >= 0) r = sd_bus_message_close_container(raw);
  }
  if (r >= 0) r = sd_bus_message_close_container(raw);
  if (r < 0) return Fail(unavailable("making the question", r));
  return m;
}

uint64_t micros(std::chrono::nanoseconds d) {
  return static_cast<uint64_t>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(d).count()));
}

// Closes the chooser the question opened. The portal may not have made
// its request yet when the call is still unanswered: its answer first,
// then Close, each waited for a bounded time.
void closeQuestion(sd_bus* bus, Question& q, std::chrono::nanoseconds callTimeout) {
  const Clock::time_point by = Clock::now() + std::min<std::chrono::nanoseconds>(callTimeout, kCloseWait);
  auto settled = [&q] { return q.replied || q.answer || q.failed != nullptr; };
  auto w = run(bus, -1, settled, by);
  if (!w || !q.replied || q.answer || q.failed) return;
  bool closed = false;
  sd_bus_slot* raw = nullptr;
  if (sd_bus_call_method_async(
          bus, &raw, kService, q.handle.c_str(), kRequest, "Close",
          [](sd_bus_message*, void* data, sd_bus_error*) {
            *static_cast<bool*>(data) = true;
            return 0;
          },
          &closed, "") < 0) {
    return;
  }
  Slot slot(raw);
  (void)run(bus, -1, [&closed] { return closed; }, by);
}

std::string busPathPart(std::string_view uniqueName) {
  // ":1.42" is "1_42" in the request's path.
  std::string out(uniqueName.starts_with(':') ? uniqueName.substr(1) : uniqueName);
  for (char& c : out) {
    if (c == '.') c = '_';
  }
  return out;
}

}  // namespace

Result<std::string> PathOfURI(std::string_view uri) {
  auto notLocal = [uri] { return Fail(Wrap(ErrNotLocal, fmt::format("{}: {}", Text(ErrNotLocal), Quote(uri)))); };
  auto u = boost::urls::parse_uri(uri);
  if (!u || !boost::urls::grammar::ci_is_equal(u->scheme(), "file")) return notLocal();
  if (u->has_userinfo() || u->has_port() || u->has_query() || u->has_fragment()) return notLocal();
  if (const auto host = u->encoded_host(); !host.empty() && !boost::urls::grammar::ci_is_equal(host, "localhost")) {
    return notLocal();
  }
  const std::string path = u->path();
  // A NUL would end the name the system is given: another folder.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return notLocal();
  return CleanPath(path);
}

Result<std::optional<std::string>> Chooser::ChooseFolder(const Context& ctx, const Ask& ask) const {
  if (Err err = ctx.Error()) return Fail(err);
  ASSIGN_OR_RETURN(Bus bus, open(address_));
  Waker waker(ctx);
  if (waker.fd() < 0) return Fail(unavailable("eventfd", -errno));
  // The connection's own name is part of the request's path.
  ASSIGN_OR_RETURN(Woke ready, run(bus.get(), waker.fd(), [&bus] { return sd_bus_is_ready(bus.get()) > 0; },
                                   Clock::now() + CallTimeout));
  if (ready == Woke::Canceled) return Fail(ctx.Error());
  if (ready == Woke::TimedOut) return Fail(unavailable("the bus did not answer"));
  const char* unique = nullptr;
  if (int r = sd_bus_get_unique_name(bus.get(), &unique); r < 0) return Fail(unavailable("no name on the bus", r));
  const std::string token = fmt::format("velmorine{}", asked_.fetch_add(1) + 1);

  Question q;
  q.handle = fmt::format("{}/request/{}/{}", kObject, busPathPart(unique), token);
  // Subscribed before asking: the answer may come before the call's reply,
  // and on a path the portal chose itself (one that ignores the token).
  const std::string responseRule = fmt::format(
      "type='signal',interface='{}',member='Response',path_namespace='{}/request'", kRequest, kObject);
  sd_bus_slot* raw = nullptr;
  if (int r = sd_bus_add_match_async(bus.get(), &raw, responseRule.c_str(), onResponse, nullptr, &q); r < 0) {
    return Fail(unavailable("subscribing to the answer", r));
  }
  Slot response(raw);
  const std::string ownerRule = fmt::format(
      "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
      "member='NameOwnerChanged',arg0='{}'",
      kService);
  if (int r = sd_bus_add_match_async(bus.get(), &raw, ownerRule.c_str(), onOwner, nullptr, &q); r < 0) {
    return Fail(unavailable("watching the portal", r));
  }
  Slot owner(raw);
  ASSIGN_OR_RETURN(Message call, openFile(bus.get(), ask, token));
  if (int r = sd_bus_call_async(bus.get(), &raw, call.get(), onReply, &q, micros(CallTimeout)); r < 0) {
    return Fail(unavailable("asking the portal", r));
  }
  Slot pending(raw);

  ASSIGN_OR_RETURN(Woke w, run(bus.get(), waker.fd(), [&q] { return q.answer || q.failed != nullptr; }, std::nullopt));
  if (w == Woke::Canceled) {
    closeQuestion(bus.get(), q, CallTimeout);
    return Fail(ctx.Error());
  }
  if (!q.answer) return Fail(q.failed);
  if (q.answer->err) return Fail(q.answer->err);
  switch (q.answer->code) {
    case 0:
      if (q.answer->uris.empty()) return Fail(unavailable("the answer names no folder"));
      return PathOfURI(q.answer->uris.front());
    case 1:
      return std::nullopt;
    case 2:
      // "Ended some other way": the GTK chooser closed by Escape or by its
      // window's close button answers so. A desktop whose portal cannot
      // show a chooser exports no FileChooser (unavailable above), so this
      // is the player leaving it: nothing changes.
      return std::nullopt;
    default:
      return Fail(unavailable(fmt::format("the chooser failed (answer {})", q.answer->code)));
  }
}

}  // namespace velmorine::portal

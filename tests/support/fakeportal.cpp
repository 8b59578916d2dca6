/*
 * Gives tests a bus and a file-chooser portal of their own. PrivateBus writes a bus configuration
 * into a fresh temporary directory, spawns dbus-daemon on it, and reads the address the daemon
 * prints through a pipe; its destructor terminates the daemon and removes the directory.
 * FakePortal connects to that address, takes the portal's well-known name, and installs a filter
 * that sees every incoming message, with a thread running the bus loop until Leave writes to an
 * eventfd. The filter answers Request.Close and FileChooser.OpenFile as the PortalAnswer says and
 * records each call under a mutex. It also notifies the condition variable that WaitAsks and
 * WaitClosed sleep on. Impl is held by shared_ptr in both the object and the thread, so its state
 * outlives any call the loop is making.
 */
#include "tests/support/fakeportal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <systemd/sd-bus.h>

// Passed to posix_spawnp, so the daemon runs with the test's own environment.
extern char** environ;

namespace velmorine::testing {

PrivateBus::PrivateBus() {
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
  char tmpl[] = "/tmp/velmorine-bus-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    why_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  // Nothing to activate: a name nobody took is simply absent.
  std::ofstream(dir_ + "/bus.conf") << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                       "<busconfig><type>session</type><listen>unix:path="
                                    << dir_
                                    << "/bus</listen><auth>EXTERNAL</auth>"
                                       "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                       "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  // The daemon writes its address into this pipe, and the parent reads it.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    why_ = "pipe failed";
    return;
  }
  const std::string config = "--config-file=" + dir_ + "/bus.conf";
  const std::string print = "--print-address=" + std::to_string(out[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child drops the read end; end of file then depends only on the daemon's copy of the write
  // end.
  posix_spawn_file_actions_addclose(&fa, out[0]);
  // The write end stays open in the child: dup2 onto itself clears CLOEXEC.
  posix_spawn_file_actions_adddup2(&fa, out[1], out[1]);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Its notes (a file limit it may not raise) are not the test's.
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // With --nofork, pid_ stays the daemon itself, so kill and waitpid in the destructor reach it.
  const char* argv[] = {"dbus-daemon", config.c_str(), print.c_str(), "--nofork", "--nopidfile", nullptr};
  const int rc = posix_spawnp(&pid_, "dbus-daemon", &fa, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  // posix_spawnp returns the error number instead of setting errno, hence strerror(rc). The parent
  // closed its own write end first, so the read below sees end of file if the daemon exits without
  // printing.
  if (rc != 0) {
    pid_ = -1;
    ::close(out[0]);
    why_ = std::string("dbus-daemon cannot run: ") + std::strerror(rc);
    return;
  }
  // The address comes as one line once the bus listens; the end of the
  // pipe without it means the daemon did not start.
  std::string line;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
    if (line.find('\n') != std::string::npos) break;
  }
  ::close(out[0]);
  // Text with no newline before end of file counts as no address.
  if (const auto nl = line.find('\n'); nl != std::string::npos) {
    address_ = line.substr(0, nl);
  } else {
    why_ = "dbus-daemon printed no address";
  }
}

PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // waitpid reaps the terminated daemon and is retried when a signal interrupts it.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

namespace {

constexpr const char* kService = "org.freedesktop.portal.Desktop";
constexpr const char* kObject = "/org/freedesktop/portal/desktop";

// ":1.42" as the request's path has it.
std::string pathPart(std::string_view name) {
  // Drops a leading colon only when present, and turns every dot into an underscore.
  std::string out(name.starts_with(':') ? name.substr(1) : name);
  for (char& c : out) {
    if (c == '.') c = '_';
  }
  return out;
}

// The options of an OpenFile: booleans, strings and current_folder.
int readOptions(sd_bus_message* m, PortalAsk& ask) {
  // Walks the a{sv} dictionary entry by entry until entering the next entry returns 0 at the
  // array's end. Unknown keys and types are skipped, and the first negative sd-bus result is
  // returned.
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    r = sd_bus_message_read(m, "s", &key);
    const char* type = nullptr;
    if (r >= 0) r = sd_bus_message_peek_type(m, nullptr, &type);
    if (r < 0) break;
    if (std::strcmp(type, "b") == 0) {
      int b = 0;
      r = sd_bus_message_read(m, "v", "b", &b);
      ask.flags[key] = b != 0;
    } else if (std::strcmp(type, "s") == 0) {
      const char* s = nullptr;
      r = sd_bus_message_read(m, "v", "s", &s);
      if (r >= 0) ask.strings[key] = s;
    } else if (std::strcmp(type, "ay") == 0 && std::strcmp(key, "current_folder") == 0) {
      r = sd_bus_message_enter_container(m, 'v', "ay");
      const void* p = nullptr;
      size_t n = 0;
      if (r >= 0) r = sd_bus_message_read_array(m, 'y', &p, &n);
      if (r >= 0) ask.currentFolder = std::string(static_cast<const char*>(p), n);
      if (r >= 0) r = sd_bus_message_exit_container(m);
    } else {
      r = sd_bus_message_skip(m, "v");
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);
  }
  if (r >= 0) r = sd_bus_message_exit_container(m);
  return r;
}

int sendResponse(sd_bus* bus, const PortalAsk& ask, const PortalAnswer& a) {
  sd_bus_message* m = nullptr;
  // The signal's path is the request handle, so only a client matching that path sees it.
  int r = sd_bus_message_new_signal(bus, &m, ask.handle.c_str(), "org.freedesktop.portal.Request", "Response");
  if (r < 0) return r;
  // To the asker alone, as xdg-desktop-portal sends it.
  r = sd_bus_message_set_destination(m, ask.sender.c_str());
  if (r >= 0) r = sd_bus_message_append(m, "u", a.code);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r >= 0 && !a.uris.empty()) {
    r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", "uris");
    if (r >= 0) r = sd_bus_message_open_container(m, 'v', "as");
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
    for (const std::string& u : a.uris) {
      if (r >= 0) r = sd_bus_message_append(m, "s", u.c_str());
    }
    // Closes the a(s) array, the variant and the dictionary entry, innermost first.
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  // Adds a fixed current_filter: the name "Dossiers" with an empty list of patterns, where 0 is
  // the array's count.
  if (r >= 0) r = sd_bus_message_append(m, "{sv}", "current_filter", "(sa(us))", "Dossiers", 0);
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_send(bus, m, nullptr);
  sd_bus_message_unref(m);
  return r;
}

}  // namespace

struct FakePortal::Impl {
  PortalAnswer answer;
  sd_bus* bus = nullptr;
  int stop = -1;  // eventfd: leave the bus
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PortalAsk> asks;
  std::vector<std::string> closed;

  ~Impl() {
    if (bus != nullptr) sd_bus_flush_close_unref(bus);
    if (stop >= 0) ::close(stop);
  }

  // Returning 1 marks a message as handled here, and returning 0 leaves it to the bus connection's
  // other handling.
  static int onMessage(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<Impl*>(data);
    // Close is answered and recorded whatever the answer's kind, including NoChooser.
    if (sd_bus_message_is_method_call(m, "org.freedesktop.portal.Request", "Close")) {
      {
        std::lock_guard lock(self->mu);
        self->closed.emplace_back(sd_bus_message_get_path(m));
      }
      self->cv.notify_all();
      sd_bus_reply_method_return(m, "");
      return 1;
    }
    if (self->answer.kind == PortalAnswer::Kind::NoChooser) return 0;
    if (!sd_bus_message_is_method_call(m, "org.freedesktop.portal.FileChooser", "OpenFile") ||
        std::strcmp(sd_bus_message_get_path(m), kObject) != 0) {
      return 0;
    }
    PortalAsk ask;
    ask.sender = sd_bus_message_get_sender(m);
    const char *parent = nullptr, *title = nullptr;
    // A call whose arguments do not parse gets InvalidArgs and is not recorded.
    if (sd_bus_message_read(m, "ss", &parent, &title) < 0 || readOptions(m, ask) < 0) {
      sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.InvalidArgs", "unreadable question");
      return 1;
    }
    ask.parent = parent;
    ask.title = title;
    // Sender ":1.42" with handle_token "t7" gives ".../request/1_42/t7". Without a token,
    // operator[] adds an empty "handle_token" to the recorded strings, and the path ends in a
    // slash.
    ask.handle = self->answer.ownPath ? std::string(kObject) + "/request/elsewhere/r1"
                                      : std::string(kObject) + "/request/" + pathPart(ask.sender) + "/" +
                                            ask.strings["handle_token"];
    const bool respond = self->answer.kind == PortalAnswer::Kind::Respond;
    // An early answer goes out before the reply that tells the client the handle, so only a client
    // that subscribed beforehand receives it. With Never, only the reply is sent.
    if (respond && self->answer.early) sendResponse(self->bus, ask, self->answer);
    sd_bus_reply_method_return(m, "o", ask.handle.c_str());
    if (respond && !self->answer.early) sendResponse(self->bus, ask, self->answer);
    {
      std::lock_guard lock(self->mu);
      self->asks.push_back(std::move(ask));
    }
    self->cv.notify_all();
    return 1;
  }

  void loop() {
    for (;;) {
      // Drains everything pending before polling; polling with messages still buffered could block
      // while work waits.
      const int r = sd_bus_process(bus, nullptr);
      // On a bus error the loop returns with bus still set, and Impl's destructor releases it.
      if (r < 0) return;
      if (r > 0) continue;
      struct pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {stop, POLLIN, 0}};
      // The portal makes no calls of its own: nothing times out here.
      ::poll(fds, 2, -1);
      // Leave's write to the eventfd is the only way out of an otherwise endless wait.
      if ((fds[1].revents & POLLIN) != 0) break;
    }
    // Leaving: the name goes with the connection.
    sd_bus_flush_close_unref(bus);
    bus = nullptr;
  }
};

FakePortal::FakePortal(const std::string& address, PortalAnswer answer) : impl_(std::make_shared<Impl>()) {
  impl_->answer = std::move(answer);
  impl_->stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Each failed step returns with ready_ false and no thread, and Impl's destructor frees whatever
  // was set up.
  if (impl_->stop < 0 || sd_bus_new(&impl_->bus) < 0) return;
  sd_bus* bus = impl_->bus;
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) return;
  if (sd_bus_add_filter(bus, nullptr, &Impl::onMessage, impl_.get()) < 0) return;
  // Flags 0 means no queueing, so this fails if another connection already owns the name.
  if (sd_bus_request_name(bus, kService, 0) < 0) return;
  ready_ = true;
  thread_ = std::thread([impl = impl_] { impl->loop(); });
}

FakePortal::~FakePortal() { Leave(); }

void FakePortal::Leave() {
  // There is no thread if setup failed or Leave already ran.
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  (void)!::write(impl_->stop, &one, sizeof one);
  thread_.join();
}

bool FakePortal::WaitAsks(size_t n, std::chrono::seconds bound) {
  std::unique_lock lock(impl_->mu);
  // Counts every OpenFile since the portal started and returns false if bound passes first.
  return impl_->cv.wait_for(lock, bound, [&] { return impl_->asks.size() >= n; });
}

bool FakePortal::WaitClosed(std::chrono::seconds bound) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, bound, [&] { return !impl_->closed.empty(); });
}

std::vector<PortalAsk> FakePortal::Asks() {
  std::lock_guard lock(impl_->mu);
  // Returns a copy under the lock, since the loop thread may still be appending.
  return impl_->asks;
}

std::vector<std::string> FakePortal::Closed() {
  std::lock_guard lock(impl_->mu);
  return impl_->closed;
}

}  // namespace velmorine::testing

// The X11 CLIPBOARD selection (and reads of PRIMARY). A thread of its own, with its own connection and an
// unmapped window, owns the selection while we hold a text and answers other programs'
// requests for it (TARGETS, TIMESTAMP, UTF8_STRING, STRING, TEXT; INCR for texts larger
// than one request) for as long as we hold it. Callers hand each operation to that thread
// and wait for its answer; every wait for another program is bounded.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/text.h"
#include "platform/linux/backends.h"
#include "platform/linux/x11.h"
#include "platform/linux/x11_error_sink.h"

namespace nim::linux_backend {
namespace {

using Clock = std::chrono::steady_clock;

// How long another owner may take for one answer (the conversion, or one INCR chunk).
constexpr auto kAnswerWait = std::chrono::milliseconds(1500);
// A whole incoming INCR transfer, however steadily its chunks come.
constexpr auto kTransferLimit = std::chrono::seconds(10);
// An outgoing INCR transfer whose requestor stops taking chunks is dropped after this.
constexpr auto kTransferIdle = std::chrono::seconds(10);
// Our own round trips (server time); the server answers at once.
constexpr auto kServerWait = std::chrono::seconds(2);

std::string latin1_to_utf8(const unsigned char* data, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = data[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// STRING is Latin-1: code points beyond it become '?'.
std::string utf8_to_latin1(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (len == 1) {
      out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    } else if (len == 2 && i + 1 < s.size()) {
      char32_t cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
    } else {
      out.push_back('?');
    }
    i += len;
  }
  return out;
}

struct Converted {
  Atom type = None;
  std::string bytes;
};

class X11Clipboard final : public Clipboard {
 public:
  explicit X11Clipboard(std::stop_token ending) : ending_(std::move(ending)) {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The program ending cuts short a wait for another program (see wait_for).
    wake_on_end_.emplace(ending_, [this] { wake(); });
    std::future<void> started = started_.get_future();
    thread_ = std::thread([this] { run(); });
    started.wait();  // until the thread takes commands, or has failed to open the display
  }

  ~X11Clipboard() override {
    wake_on_end_.reset();
    stop_ = true;
    wake();
    thread_.join();
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  Result<std::string> read_text() override {
    return call<std::string>([this] { return read_now(clipboard_); }, std::string(clipboard_failure::kHeld));
  }
  Result<std::string> read_primary_text() override {
    return call<std::string>([this] { return read_now(XA_PRIMARY); }, std::string(clipboard_failure::kHeld));
  }
  Status write_text(const std::string& text) override {
    return call<void>([this, text] { return write_now(text); }, std::string(clipboard_failure::kNotPlaced));
  }
  Status clear() override {
    return call<void>([this] { return clear_now(); }, "the X display is not available");
  }

 private:
  // ---- the caller's side --------------------------------------------------------------

  template <typename T>
  Result<T> call(std::function<Result<T>()> op, std::string unavailable) {
    auto done = std::make_shared<std::promise<Result<T>>>();
    std::future<Result<T>> answer = done->get_future();
    {
      std::lock_guard lock(mutex_);
      if (!running_) return err(std::move(unavailable));
      commands_.push_back([op = std::move(op), done] {
        try {
          done->set_value(op());
        } catch (...) {  // reaches the caller, not the clipboard thread
          done->set_exception(std::current_exception());
        }
      });
    }
    wake();
    return answer.get();
  }

  void wake() {
    std::uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof one);
  }

  // ---- the clipboard thread -----------------------------------------------------------

  void run() {
    display_.reset(XOpenDisplay(nullptr));
    if (dpy() && wake_fd_ >= 0) {
      ignore_x_errors_of(dpy());
      setup();
      {
        std::lock_guard lock(mutex_);
        running_ = true;
      }
      started_.set_value();
      loop();
    } else {
      started_.set_value();
    }
    std::deque<std::function<void()>> left;
    {
      std::lock_guard lock(mutex_);
      running_ = false;
      left.swap(commands_);
    }
    for (auto& c : left) c();  // answered with the display gone: they fail
    if (dpy()) {
      XDestroyWindow(dpy(), win_);
      XSync(dpy(), False);  // the errors of our last requests are still ours to drop
      stop_ignoring_x_errors_of(dpy());
      display_.reset();
    }
  }

  void setup() {
    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    win_ = XCreateWindow(dpy(), DefaultRootWindow(dpy()), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                         CopyFromParent, CWEventMask, &attrs);
    auto atom = [this](const char* name) { return XInternAtom(dpy(), name, False); };
    clipboard_ = atom("CLIPBOARD");
    utf8_ = atom("UTF8_STRING");
    targets_ = atom("TARGETS");
    text_ = atom("TEXT");
    incr_ = atom("INCR");
    timestamp_ = atom("TIMESTAMP");
    mime_utf8_ = atom("text/plain;charset=utf-8");
    compound_text_ = atom("COMPOUND_TEXT");
    property_ = atom("NIMBREL_SELECTION");
    time_property_ = atom("NIMBREL_TIME");
    long max_units = XExtendedMaxRequestSize(dpy());
    if (max_units == 0) max_units = XMaxRequestSize(dpy());
    // One property change per request, with room for the request's own header; no more than
    // the plain request size, which every requestor's server takes.
    chunk_ = static_cast<std::size_t>(std::min<long>(XMaxRequestSize(dpy()), max_units)) * 4 - 256;
    XFlush(dpy());
  }

  void loop() {
    const int xfd = ConnectionNumber(dpy());
    while (!stop_) {
      while (XPending(dpy())) {
        XEvent ev;
        XNextEvent(dpy(), &ev);
        handle(ev);
      }
      std::deque<std::function<void()>> todo;
      {
        std::lock_guard lock(mutex_);
        todo.swap(commands_);
      }
      for (auto& c : todo) c();
      drop_idle_transfers();
      if (!todo.empty()) continue;
      XFlush(dpy());
      // Asleep until the server or a caller has something for us, or an outgoing
      // transfer is due to be dropped.
      sleep_until_woken(xfd, idle_wait_ms());
    }
  }

  // Until the server sends something, a wake-up comes or `timeout_ms` pass; a wake-up is
  // taken off the descriptor.
  void sleep_until_woken(int xfd, int timeout_ms) {
    pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) > 0 && (fds[1].revents & POLLIN)) {
      std::uint64_t n;
      (void)!read(wake_fd_, &n, sizeof n);
    }
  }

  // Handles events until one matches, or until the deadline or the program's end: that
  // event, or nothing.
  template <typename Match>
  std::optional<XEvent> wait_for(Match match, Clock::time_point deadline) {
    const int xfd = ConnectionNumber(dpy());
    for (;;) {
      while (XPending(dpy())) {
        XEvent ev;
        XNextEvent(dpy(), &ev);
        if (match(ev)) return ev;
        handle(ev);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || stop_ || ending_.stop_requested()) return std::nullopt;
      // A wake-up taken here is not lost: the loop looks for commands after every command.
      sleep_until_woken(xfd, static_cast<int>(std::min<long long>(left, INT_MAX)));
    }
  }

  // A server timestamp, from the notification of a zero-length append to our window.
  Time server_time() {
    XChangeProperty(dpy(), win_, time_property_, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(dpy());
    auto ev = wait_for(
        [this](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == win_ && e.xproperty.atom == time_property_;
        },
        Clock::now() + kServerWait);
    return ev ? ev->xproperty.time : CurrentTime;
  }

  bool we_own() { return owned_ && XGetSelectionOwner(dpy(), clipboard_) == win_; }

  Status write_now(const std::string& text) {
    Time t = server_time();
    XSetSelectionOwner(dpy(), clipboard_, win_, t);
    if (XGetSelectionOwner(dpy(), clipboard_) != win_) {
      owned_.reset();
      return err(std::string(clipboard_failure::kNotPlaced));
    }
    owned_ = std::make_shared<const std::string>(text);
    owned_since_ = t;
    return ok();
  }

  Status clear_now() {
    if (we_own()) XSetSelectionOwner(dpy(), clipboard_, None, server_time());
    owned_.reset();
    XFlush(dpy());
    return ok();
  }

  // The text of the CLIPBOARD or of another selection; we own only the CLIPBOARD.
  Result<std::string> read_now(Atom selection) {
    Window owner = XGetSelectionOwner(dpy(), selection);
    if (owner == None) return err(std::string(clipboard_failure::kNoText));
    if (selection != clipboard_) {
      if (owner == win_) return err(std::string(clipboard_failure::kNoText));
    } else if (owner == win_) {
      if (owned_) return *owned_;
      return err(std::string(clipboard_failure::kNoText));
    }
    if (selection == clipboard_) owned_.reset();  // someone else holds it now, whatever we missed
    for (Atom target : {utf8_, static_cast<Atom>(XA_STRING)}) {
      Result<std::optional<Converted>> got = convert(selection, target);
      if (!got) return std::move(got).take_error();
      if (!*got) continue;  // refused: try the next target
      const Converted& c = **got;
      if (c.type == XA_STRING) {
        return latin1_to_utf8(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size());
      }
      if (c.type == utf8_ || c.type == mime_utf8_ || c.type == text_) {
        if (is_valid_utf8(c.bytes)) return c.bytes;
        return err(std::string(clipboard_failure::kNotConvertible));
      }
      if (c.type == compound_text_) return err(std::string(clipboard_failure::kNotConvertible));
      // Some owners answer every target with what they hold (an image, say): that is no text.
    }
    return err(std::string(clipboard_failure::kNoText));
  }

  // Asks the owner for the selection as `target`: the data, nothing when the owner refused,
  // or a failure when it did not answer in time or sent something that is not text.
  Result<std::optional<Converted>> convert(Atom selection, Atom target) {
    XDeleteProperty(dpy(), win_, property_);
    Time t = server_time();
    XConvertSelection(dpy(), selection, target, property_, win_, t);
    XFlush(dpy());
    auto notify = wait_for(
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == win_ && e.xselection.selection == selection &&
                 e.xselection.target == target && (e.xselection.time == t || e.xselection.time == CurrentTime);
        },
        Clock::now() + kAnswerWait);
    if (!notify) return err(std::string(clipboard_failure::kHeld));
    if (notify->xselection.property == None) return std::optional<Converted>();

    Converted out;
    int format = 0;
    if (!take_property(out.type, format, out.bytes)) return err(std::string(clipboard_failure::kNotConvertible));
    if (out.type == incr_) {
      // Incremental: each deletion of the property asks for the next chunk; an empty chunk ends.
      out.bytes.clear();
      out.type = None;
      const auto limit = Clock::now() + kTransferLimit;
      for (;;) {
        auto chunk = wait_for(
            [this](const XEvent& e) {
              return e.type == PropertyNotify && e.xproperty.window == win_ && e.xproperty.atom == property_ &&
                     e.xproperty.state == PropertyNewValue;
            },
            std::min(Clock::now() + kAnswerWait, limit));
        if (!chunk) return err(std::string(clipboard_failure::kHeld));
        Atom type = None;
        std::string part;
        if (!take_property(type, format, part)) return err(std::string(clipboard_failure::kNotConvertible));
        if (part.empty()) break;
        if (format != 8) return err(std::string(clipboard_failure::kNotConvertible));
        out.type = type;
        out.bytes += part;
      }
      if (out.type == None) out.type = target;  // an empty text in one empty chunk
    } else if (format != 8) {
      return err(std::string(clipboard_failure::kNotConvertible));
    }
    return std::optional<Converted>(std::move(out));
  }

  // Reads and deletes our property whole.
  bool take_property(Atom& type, int& format, std::string& bytes) {
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    int rc = XGetWindowProperty(dpy(), win_, property_, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format,
                                &items, &after, &data);
    if (rc != Success) return false;
    std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
    const XPtr<unsigned char> owned(data);
    bytes.assign(reinterpret_cast<const char*>(data), data ? items * unit : 0);
    return true;
  }

  // ---- answering other programs -------------------------------------------------------

  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    std::shared_ptr<const std::string> data;
    std::size_t offset = 0;
    Clock::time_point last = Clock::now();
  };

  void handle(const XEvent& ev) {
    if (ev.type == SelectionRequest) {
      answer(ev.xselectionrequest);
    } else if (ev.type == SelectionClear) {
      if (ev.xselectionclear.selection == clipboard_ && ev.xselectionclear.window == win_) owned_.reset();
    } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete && ev.xproperty.window != win_) {
      next_chunk(ev.xproperty.window, ev.xproperty.atom);
    }
  }

  void answer(const XSelectionRequestEvent& req) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = dpy();
    reply.xselection.requestor = req.requestor;
    reply.xselection.selection = req.selection;
    reply.xselection.target = req.target;
    reply.xselection.property = None;
    reply.xselection.time = req.time;
    const bool valid = req.selection == clipboard_ && req.owner == win_ && owned_ &&
                       (req.time == CurrentTime || req.time >= owned_since_);
    if (valid) {
      const Atom property = req.property == None ? req.target : req.property;  // obsolete requestors
      if (req.target == targets_) {
        Atom list[] = {targets_, timestamp_, utf8_, mime_utf8_, XA_STRING, text_};
        XChangeProperty(dpy(), req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), sizeof list / sizeof list[0]);
        reply.xselection.property = property;
      } else if (req.target == timestamp_) {
        long t = static_cast<long>(owned_since_);
        XChangeProperty(dpy(), req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&t), 1);
        reply.xselection.property = property;
      } else if (req.target == utf8_ || req.target == text_ || req.target == mime_utf8_) {
        send(req.requestor, property, req.target == mime_utf8_ ? mime_utf8_ : utf8_, owned_);
        reply.xselection.property = property;
      } else if (req.target == XA_STRING) {
        send(req.requestor, property, XA_STRING, std::make_shared<const std::string>(utf8_to_latin1(*owned_)));
        reply.xselection.property = property;
      }
    }
    XSendEvent(dpy(), req.requestor, False, NoEventMask, &reply);
    XFlush(dpy());
  }

  void send(Window requestor, Atom property, Atom type, std::shared_ptr<const std::string> data) {
    if (data->size() <= chunk_) {
      XChangeProperty(dpy(), requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
      return;
    }
    // Too large for one request: announce the size, then a chunk each time the requestor
    // deletes the property.
    XSelectInput(dpy(), requestor, PropertyChangeMask);
    long size = static_cast<long>(data->size());
    XChangeProperty(dpy(), requestor, property, incr_, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size),
                    1);
    transfers_.push_back(Transfer{requestor, property, type, std::move(data)});
  }

  void next_chunk(Window requestor, Atom property) {
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
      if (it->requestor != requestor || it->property != property) continue;
      std::size_t n = std::min(chunk_, it->data->size() - it->offset);
      XChangeProperty(dpy(), requestor, property, it->type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(it->data->data() + it->offset), static_cast<int>(n));
      it->last = Clock::now();
      if (n == 0) {  // the empty chunk that ends the transfer has gone out
        transfers_.erase(it);
        stop_watching(requestor);
      } else {
        it->offset += n;
      }
      XFlush(dpy());
      return;
    }
  }

  void drop_idle_transfers() {
    auto now = Clock::now();
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      if (now - it->last > kTransferIdle) {
        Window w = it->requestor;
        it = transfers_.erase(it);
        stop_watching(w);
      } else {
        ++it;
      }
    }
  }

  // Milliseconds until the first outgoing transfer goes idle; -1 (no limit) without one.
  int idle_wait_ms() const {
    if (transfers_.empty()) return -1;
    auto due = transfers_.front().last;
    for (const Transfer& t : transfers_) due = std::min(due, t.last);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due + kTransferIdle - Clock::now()).count() + 1;
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
  }

  void stop_watching(Window requestor) {
    for (const Transfer& t : transfers_) {
      if (t.requestor == requestor) return;
    }
    XSelectInput(dpy(), requestor, NoEventMask);
  }

  // Caller side.
  std::mutex mutex_;
  std::deque<std::function<void()>> commands_;
  bool running_ = false;
  std::atomic<bool> stop_{false};
  std::stop_token ending_;
  int wake_fd_ = -1;
  std::optional<std::stop_callback<std::function<void()>>> wake_on_end_;
  std::promise<void> started_;
  std::thread thread_;

  // Clipboard thread only.
  Display* dpy() const { return display_.get(); }

  DisplayPtr display_;
  Window win_ = None;
  Atom clipboard_ = None, utf8_ = None, targets_ = None, text_ = None, incr_ = None, timestamp_ = None,
       mime_utf8_ = None, compound_text_ = None, property_ = None, time_property_ = None;
  std::size_t chunk_ = 0;
  std::shared_ptr<const std::string> owned_;  // the text we hold the selection with
  Time owned_since_ = CurrentTime;
  std::vector<Transfer> transfers_;
};

}  // namespace

std::unique_ptr<Clipboard> make_x11_clipboard(std::stop_token ending) {
  install_x_error_sink();
  return std::make_unique<X11Clipboard>(std::move(ending));
}

}  // namespace nim::linux_backend

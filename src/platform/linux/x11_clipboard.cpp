// The X11 CLIPBOARD selection, and reads of PRIMARY. A thread of its own, with its own
// connection and an unmapped window, owns the CLIPBOARD while we hold something and
// answers other programs' requests for it (TARGETS, TIMESTAMP, MULTIPLE and every form
// held; INCR for forms larger than one request) for as long as we hold it. It watches the
// selection's owner (XFixes) to see a copy arrive, and at its end hands what it holds to
// the clipboard manager. Callers hand each operation to that thread and wait for its
// answer; every wait for another program is bounded.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <cstdio>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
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
// Saving what another program holds: every form up to this size in all (past it, the
// text alone), read within this time.
constexpr std::size_t kSaveBound = 32u << 20;
constexpr auto kSaveLimit = std::chrono::seconds(3);
// The clipboard manager's taking of what we hold at our end.
constexpr auto kHandOverWait = std::chrono::milliseconds(1000);

// Targets that name no form of the content: the selection protocol's own.
bool is_meta_target(std::string_view name) {
  for (std::string_view meta : {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE", "INSERT_SELECTION",
                                "INSERT_PROPERTY", "LENGTH"}) {
    if (name == meta) return true;
  }
  return false;
}

bool is_text_target(std::string_view name) {
  return name == "UTF8_STRING" || name == "STRING" || name == "TEXT" || name == "COMPOUND_TEXT" ||
         name.starts_with("text/plain");
}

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
  int format = 8;
  std::string bytes;
};

// One form we offer: its target, the type and unit size it goes out with, its bytes (in
// Xlib's client form: a long per unit of 32 bits).
struct Form {
  Atom target = None;
  Atom type = None;
  int format = 8;
  std::shared_ptr<const std::string> data;
};

// What we hold the selection with. No forms: an owner that offers nothing. A passing text
// (on its way into the focused program) also carries the hint that clipboard histories
// honour to skip it.
struct Offer {
  std::vector<Form> forms;
  bool passing = false;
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
    // What we hold outlives us in the clipboard manager, when one runs.
    (void)call<void>([this] { return hand_over_now(); }, "");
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
    return call<void>([this, text] { return take(text_offer(text, true)); },
                      std::string(clipboard_failure::kNotPlaced));
  }
  Status clear() override {
    return call<void>([this] { return clear_now(); }, "the X display is not available");
  }
  SavedClipboard save() override {
    Result<SavedClipboard> saved = call<SavedClipboard>([this] { return save_now(); }, "");
    return saved ? std::move(saved).value() : SavedClipboard{};
  }
  Status restore(const SavedClipboard& saved, std::chrono::milliseconds undo_copies_for) override {
    return call<void>([this, &saved, undo_copies_for] { return restore_now(saved, undo_copies_for); },
                      std::string(clipboard_failure::kNotPlaced));
  }
  Status hold_empty() override {
    return call<void>([this] { return hold_empty_now(); }, std::string(clipboard_failure::kNotPlaced));
  }
  bool wait_for_copy(std::chrono::milliseconds bound) override {
    Result<bool> r = call<bool>([this, bound] { return wait_until([this] { return copied_; }, bound); }, "");
    return r && *r;
  }
  bool wait_for_paste(std::chrono::milliseconds bound) override {
    Result<bool> r = call<bool>([this, bound] { return wait_until([this] { return pasted_; }, bound); }, "");
    return r && *r;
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
    multiple_ = atom("MULTIPLE");
    atom_pair_ = atom("ATOM_PAIR");
    mime_utf8_ = atom("text/plain;charset=utf-8");
    compound_text_ = atom("COMPOUND_TEXT");
    manager_ = atom("CLIPBOARD_MANAGER");
    save_targets_ = atom("SAVE_TARGETS");
    hint_ = atom("x-kde-passwordManagerHint");
    property_ = atom("NIMBREL_SELECTION");
    time_property_ = atom("NIMBREL_TIME");
    int error_base = 0;
    if (XFixesQueryExtension(dpy(), &fixes_event_, &error_base)) {
      XFixesSelectSelectionInput(dpy(), win_, clipboard_, XFixesSetSelectionOwnerNotifyMask);
    } else {
      fixes_event_ = -1;  // a copy is then seen by our losing the selection alone
    }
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

  // Handles events until one matches, or until the deadline or (unless `past_end`) the
  // program's end: that event, or nothing.
  template <typename Match>
  std::optional<XEvent> wait_for(Match match, Clock::time_point deadline, bool past_end = false) {
    const int xfd = ConnectionNumber(dpy());
    for (;;) {
      while (XPending(dpy())) {
        XEvent ev;
        XNextEvent(dpy(), &ev);
        if (match(ev)) return ev;
        handle(ev);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || stop_ || (!past_end && ending_.stop_requested())) return std::nullopt;
      // A wake-up taken here is not lost: the loop looks for commands after every command.
      sleep_until_woken(xfd, static_cast<int>(std::min<long long>(left, INT_MAX)));
    }
  }

  // Handles events until `done` holds, for at most `bound` or until the program's end;
  // whether it holds. It may hold already: the copy or the paste usually comes during the
  // caller's fixed wait before this one, and no later event need come to end the wait.
  template <typename Done>
  bool wait_until(Done done, std::chrono::milliseconds bound) {
    if (done()) return true;
    XFlush(dpy());
    (void)wait_for([&](const XEvent& e) {
      handle(e);
      return done();
    }, Clock::now() + bound);
    return done();
  }

  // A server timestamp, from the notification of a zero-length append to our window.
  Time server_time(bool past_end = false) {
    XChangeProperty(dpy(), win_, time_property_, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(dpy());
    auto ev = wait_for(
        [this](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == win_ && e.xproperty.atom == time_property_;
        },
        Clock::now() + kServerWait, past_end);
    return ev ? ev->xproperty.time : CurrentTime;
  }

  bool we_own() { return offer_ && XGetSelectionOwner(dpy(), clipboard_) == win_; }

  // Whether `w` belongs to the program that has the keyboard focus (to the same X client).
  // With no focus window, or none that can be told, every program counts.
  bool of_focused_program(Window w) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(dpy(), &focus, &revert);
    // Xlib's public view of the display keeps the server's resource-id mask here.
    const XID mask = reinterpret_cast<_XPrivDisplay>(dpy())->private4;
    if (focus == None || focus == PointerRoot || mask == 0) return true;
    return (focus & ~mask) == (w & ~mask);
  }

  std::shared_ptr<const Offer> text_offer(const std::string& text, bool passing) {
    auto offer = std::make_shared<Offer>();
    auto utf8 = std::make_shared<const std::string>(text);
    offer->forms = {{utf8_, utf8_, 8, utf8},
                    {mime_utf8_, mime_utf8_, 8, utf8},
                    {text_, utf8_, 8, utf8},
                    {XA_STRING, XA_STRING, 8, std::make_shared<const std::string>(utf8_to_latin1(text))}};
    offer->passing = passing;
    return offer;
  }

  // Takes the selection with `offer`; no undo of a late copy is pending after it.
  Status take(std::shared_ptr<const Offer> offer) {
    guard_.reset();
    awaiting_copy_ = false;
    Time t = server_time();
    XSetSelectionOwner(dpy(), clipboard_, win_, t);
    if (XGetSelectionOwner(dpy(), clipboard_) != win_) {
      offer_.reset();
      return err(std::string(clipboard_failure::kNotPlaced));
    }
    offer_ = std::move(offer);
    owned_since_ = t;
    pasted_ = false;
    copied_ = false;
    return ok();
  }

  void let_go(Time t) {
    XSetSelectionOwner(dpy(), clipboard_, None, t);
    offer_.reset();
    XFlush(dpy());
  }

  Status clear_now() {
    guard_.reset();
    if (we_own()) let_go(server_time());
    offer_.reset();
    XFlush(dpy());
    return ok();
  }

  Status hold_empty_now() {
    Status held = take(std::make_shared<const Offer>());
    awaiting_copy_ = held.ok();
    return held;
  }

  std::shared_ptr<const Offer> offer_of(const SavedClipboard& saved) {
    auto offer = std::make_shared<Offer>();
    std::vector<char*> names;
    for (const ClipboardForm& f : saved.forms) {
      names.push_back(const_cast<char*>(f.target.c_str()));
      names.push_back(const_cast<char*>(f.type.c_str()));
    }
    std::vector<Atom> atoms(names.size());
    if (!names.empty()) XInternAtoms(dpy(), names.data(), static_cast<int>(names.size()), False, atoms.data());
    for (std::size_t i = 0; i < saved.forms.size(); ++i) {
      const ClipboardForm& f = saved.forms[i];
      offer->forms.push_back({atoms[2 * i], atoms[2 * i + 1], f.format, std::make_shared<const std::string>(f.data)});
    }
    return offer;
  }

  Status restore_now(const SavedClipboard& saved, std::chrono::milliseconds undo_copies_for) {
    std::shared_ptr<const Offer> offer = offer_of(saved);
    Status out = put_back(offer, CurrentTime);
    if (undo_copies_for.count() > 0) guard_ = Guard{std::move(offer), Clock::now() + undo_copies_for};
    return out;
  }

  // Holds the selection with `offer` again; with nothing in it, takes the selection from
  // whoever holds it and lets it go, so that nobody holds it. `when` is a server time that
  // an owner change may carry (the time of the change just seen), or CurrentTime.
  Status put_back(const std::shared_ptr<const Offer>& offer, Time when) {
    if (when != CurrentTime) {
      guard_.reset();
      awaiting_copy_ = false;
      XSetSelectionOwner(dpy(), clipboard_, win_, when);
      if (XGetSelectionOwner(dpy(), clipboard_) == win_) {
        offer_ = offer;
        owned_since_ = when;
        if (offer->forms.empty()) let_go(when);
        return ok();
      }
    }
    if (offer->forms.empty()) {
      guard_.reset();
      awaiting_copy_ = false;
      if (XGetSelectionOwner(dpy(), clipboard_) == None) {
        offer_.reset();
        return ok();
      }
      if (Status held = take(offer); !held) return held;
      let_go(owned_since_);
      return ok();
    }
    return take(offer);
  }

  // Every form of what the clipboard holds, as far as it can be read within the bounds.
  Result<SavedClipboard> save_now() {
    SavedClipboard out;
    const Window owner = XGetSelectionOwner(dpy(), clipboard_);
    if (owner == None) return out;
    if (owner == win_) {
      if (offer_) out = saved_of(*offer_);
      return out;
    }
    offer_.reset();  // someone else holds it now, whatever we missed

    std::vector<Atom> targets;
    if (Result<std::optional<Converted>> listed = convert(clipboard_, targets_);
        listed && *listed && (*listed)->type == XA_ATOM && (*listed)->format == 32) {
      const std::string& b = (*listed)->bytes;
      for (std::size_t i = 0; i + sizeof(long) <= b.size(); i += sizeof(long)) {
        long a = 0;
        std::memcpy(&a, b.data() + i, sizeof a);
        if (a != None && std::find(targets.begin(), targets.end(), static_cast<Atom>(a)) == targets.end())
          targets.push_back(static_cast<Atom>(a));
      }
    }
    if (targets.empty()) targets = {utf8_, XA_STRING};
    std::vector<std::string> names = atom_names(targets);
    // The text first: it is what must come back whatever else cannot.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < targets.size(); ++i)
      if (!is_meta_target(names[i]) && is_text_target(names[i])) order.push_back(i);
    for (std::size_t i = 0; i < targets.size(); ++i)
      if (!is_meta_target(names[i]) && !is_text_target(names[i])) order.push_back(i);

    const auto limit = Clock::now() + kSaveLimit;
    std::size_t total = 0;
    bool too_large = false;
    for (std::size_t i : order) {
      if (Clock::now() > limit || ending_.stop_requested()) break;
      const bool text = is_text_target(names[i]);
      if (too_large && !text) continue;
      Result<std::optional<Converted>> got = convert(clipboard_, targets[i]);
      if (!got) {
        if (got.error() == clipboard_failure::kHeld) break;  // the owner no longer answers
        continue;
      }
      if (!*got || (*got)->type == None || (*got)->type == incr_) continue;
      Converted& c = **got;
      if (!text && total + c.bytes.size() > kSaveBound) {
        too_large = true;
        continue;
      }
      total += c.bytes.size();
      out.forms.push_back({names[i], atom_name(c.type), c.format, std::move(c.bytes)});
    }
    if (too_large) {
      std::erase_if(out.forms, [](const ClipboardForm& f) { return !is_text_target(f.target); });
      std::fprintf(stderr, "nimbrel: the clipboard holds more than %zu MiB; only its text is put back after the flow\n",
                   kSaveBound >> 20);
    }
    return out;
  }

  SavedClipboard saved_of(const Offer& offer) {
    SavedClipboard out;
    for (const Form& f : offer.forms) out.forms.push_back({atom_name(f.target), atom_name(f.type), f.format, *f.data});
    return out;
  }

  std::string atom_name(Atom a) {
    XPtr<char> name(XGetAtomName(dpy(), a));
    return name ? std::string(name.get()) : std::string();
  }

  std::vector<std::string> atom_names(std::vector<Atom>& atoms) {
    std::vector<char*> raw(atoms.size(), nullptr);
    std::vector<std::string> out(atoms.size());
    if (atoms.empty()) return out;
    if (XGetAtomNames(dpy(), atoms.data(), static_cast<int>(atoms.size()), raw.data())) {
      for (std::size_t i = 0; i < atoms.size(); ++i) {
        if (raw[i]) out[i] = raw[i];
        XFree(raw[i]);
      }
      return out;
    }
    for (std::size_t i = 0; i < atoms.size(); ++i) out[i] = atom_name(atoms[i]);
    return out;
  }

  Result<std::string> read_now(Atom selection) {
    Window owner = XGetSelectionOwner(dpy(), selection);
    if (owner == None) return err(std::string(clipboard_failure::kNoText));
    if (owner == win_) {
      if (offer_) {
        for (const Form& f : offer_->forms)
          if (f.target == utf8_) return *f.data;
      }
      return err(std::string(clipboard_failure::kNoText));
    }
    if (selection == clipboard_) offer_.reset();  // someone else holds it now, whatever we missed
    for (Atom target : {utf8_, static_cast<Atom>(XA_STRING)}) {
      Result<std::optional<Converted>> got = convert(selection, target);
      if (!got) return std::move(got).take_error();
      if (!*got) continue;  // refused: try the next target
      const Converted& c = **got;
      if (c.format != 8) return err(std::string(clipboard_failure::kNotConvertible));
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

  // Asks the owner of `selection` for it as `target`: the data, nothing when the owner
  // refused, or a failure when it did not answer in time or sent something unreadable.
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
    if (!take_property(out.type, out.format, out.bytes)) return err(std::string(clipboard_failure::kNotConvertible));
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
        int format = 8;
        std::string part;
        if (!take_property(type, format, part)) return err(std::string(clipboard_failure::kNotConvertible));
        if (part.empty()) break;
        if (out.bytes.size() + part.size() > kSaveBound + (1u << 20))
          return err(std::string(clipboard_failure::kNotConvertible));
        out.type = type;
        out.format = format;
        out.bytes += part;
      }
      if (out.type == None) out.type = target;  // an empty text in one empty chunk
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

  // Gives the clipboard manager what we hold, when one runs: it takes every form while we
  // wait (bounded), and holds them once we are gone. A passing text is not handed over.
  Status hand_over_now() {
    if (!offer_ || offer_->forms.empty() || offer_->passing || !we_own()) return ok();
    if (XGetSelectionOwner(dpy(), manager_) == None) return ok();
    const Time t = server_time(true);
    XConvertSelection(dpy(), manager_, save_targets_, None, win_, t);
    XFlush(dpy());
    (void)wait_for(
        [this](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == win_ && e.xselection.selection == manager_;
        },
        Clock::now() + kHandOverWait, true);
    return ok();
  }

  // ---- answering other programs and watching the owner ----------------------------------

  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    std::shared_ptr<const std::string> data;
    std::size_t offset = 0;
    Clock::time_point last = Clock::now();
    // The passing text on its way into the focused program: done once the last chunk is out.
    std::shared_ptr<const Offer> pasting;
  };

  // A late copy to be undone: the first other owner before `until` gives way to `offer`.
  struct Guard {
    std::shared_ptr<const Offer> offer;
    Clock::time_point until;
  };

  void handle(const XEvent& ev) {
    if (ev.type == SelectionRequest) {
      answer(ev.xselectionrequest);
    } else if (ev.type == SelectionClear) {
      if (ev.xselectionclear.selection == clipboard_ && ev.xselectionclear.window == win_) {
        offer_.reset();
        if (fixes_event_ < 0) owner_changed(XGetSelectionOwner(dpy(), clipboard_), ev.xselectionclear.time);
      }
    } else if (fixes_event_ >= 0 && ev.type == fixes_event_ + XFixesSelectionNotify) {
      const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
      if (n.selection == clipboard_ && n.owner != win_) owner_changed(n.owner, n.timestamp);
    } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete && ev.xproperty.window != win_) {
      next_chunk(ev.xproperty.window, ev.xproperty.atom);
    }
  }

  // Another program (or nobody) holds the clipboard since `when`.
  void owner_changed(Window owner, Time when) {
    if (when != CurrentTime && owned_since_ != CurrentTime && when < owned_since_) return;  // an older change
    if (owner != None && awaiting_copy_ && of_focused_program(owner)) copied_ = true;
    if (owner != None && guard_) {
      Guard g = std::move(*guard_);
      guard_.reset();
      if (Clock::now() < g.until) (void)put_back(g.offer, when);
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
    // Answered whatever the request's time: a program acting late on Ctrl+V may carry an
    // older one, and what it gets is still what it asked for.
    if (req.selection == clipboard_ && req.owner == win_ && offer_) {
      const Atom property = req.property == None ? req.target : req.property;  // obsolete requestors
      if (req.target == multiple_ && req.property != None) {
        if (answer_multiple(req.requestor, property)) reply.xselection.property = property;
      } else if (answer_one(req.requestor, req.target, property)) {
        reply.xselection.property = property;
      }
    }
    XSendEvent(dpy(), req.requestor, False, NoEventMask, &reply);
    XFlush(dpy());
  }

  // MULTIPLE: the requestor's property lists (target, property) pairs; a pair we cannot
  // answer gets None as its property.
  bool answer_multiple(Window requestor, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy(), requestor, property, 0, LONG_MAX / 4, False, AnyPropertyType, &type, &format,
                           &items, &after, &data) != Success ||
        !data || format != 32) {
      if (data) XFree(data);
      return false;
    }
    std::vector<long> pairs(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + (items & ~1ul));
    XFree(data);
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
      if (!answer_one(requestor, static_cast<Atom>(pairs[i]), static_cast<Atom>(pairs[i + 1]))) pairs[i + 1] = None;
    }
    XChangeProperty(dpy(), requestor, property, type, 32, PropModeReplace, reinterpret_cast<unsigned char*>(pairs.data()),
                    static_cast<int>(pairs.size()));
    return true;
  }

  bool answer_one(Window requestor, Atom target, Atom property) {
    if (property == None || target == multiple_) return false;
    if (target == targets_) {
      std::vector<Atom> list = {targets_, timestamp_, multiple_};
      for (const Form& f : offer_->forms) list.push_back(f.target);
      if (offer_->passing) list.push_back(hint_);
      XChangeProperty(dpy(), requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
      return true;
    }
    if (target == timestamp_) {
      long t = static_cast<long>(owned_since_);
      XChangeProperty(dpy(), requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&t), 1);
      return true;
    }
    if (offer_->passing && target == hint_) {
      static constexpr char kSecret[] = "secret";
      XChangeProperty(dpy(), requestor, property, hint_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(kSecret), sizeof kSecret - 1);
      return true;
    }
    for (const Form& f : offer_->forms) {
      if (f.target != target) continue;
      // The passing text counts as pasted once the focused program has been given it.
      const bool pasting = offer_->passing && of_focused_program(requestor);
      if (send(requestor, property, f, pasting ? offer_ : nullptr) && pasting) pasted_ = true;
      return true;
    }
    return false;
  }

  // Whether the form went out whole at once; a large one goes by INCR, done later.
  bool send(Window requestor, Atom property, const Form& form, std::shared_ptr<const Offer> pasting) {
    const std::string& data = *form.data;
    const std::size_t unit = form.format == 32 ? sizeof(long) : form.format == 16 ? sizeof(short) : 1;
    if (data.size() <= chunk_ || form.format != 8) {
      XChangeProperty(dpy(), requestor, property, form.type, form.format, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size() / unit));
      return true;
    }
    // Too large for one request: announce the size, then a chunk each time the requestor
    // deletes the property.
    XSelectInput(dpy(), requestor, PropertyChangeMask);
    long size = static_cast<long>(data.size());
    XChangeProperty(dpy(), requestor, property, incr_, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size),
                    1);
    transfers_.push_back(Transfer{requestor, property, form.type, form.data, 0, Clock::now(), std::move(pasting)});
    return false;
  }

  void next_chunk(Window requestor, Atom property) {
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
      if (it->requestor != requestor || it->property != property) continue;
      std::size_t n = std::min(chunk_, it->data->size() - it->offset);
      XChangeProperty(dpy(), requestor, property, it->type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(it->data->data() + it->offset), static_cast<int>(n));
      it->last = Clock::now();
      if (n == 0) {  // the empty chunk that ends the transfer has gone out
        if (it->pasting && it->pasting == offer_) pasted_ = true;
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
       multiple_ = None, atom_pair_ = None, mime_utf8_ = None, compound_text_ = None, manager_ = None,
       save_targets_ = None, hint_ = None, property_ = None, time_property_ = None;
  int fixes_event_ = -1;
  std::size_t chunk_ = 0;
  std::shared_ptr<const Offer> offer_;  // what we hold the selection with; null when not ours
  Time owned_since_ = CurrentTime;
  bool awaiting_copy_ = false;  // held empty, for a copy to come
  bool copied_ = false;         // the focused program took the clipboard since it was held empty
  bool pasted_ = false;         // the focused program was given the passing text on offer
  std::optional<Guard> guard_;
  std::vector<Transfer> transfers_;
};

}  // namespace

std::unique_ptr<Clipboard> make_x11_clipboard(std::stop_token ending) {
  install_x_error_sink();
  return std::make_unique<X11Clipboard>(std::move(ending));
}

}  // namespace nim::linux_backend

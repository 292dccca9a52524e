#pragma once
// Recording keyboard simulator over a small model of the desktop: which modifiers are down
// and the focused program's text field, which answers Ctrl+A, Ctrl+C and Ctrl+V (only with
// Control alone held, as a real program would) through a FakeClipboard.
// Logs "create", "press <key>", "release <key>", "click <key>"; a simulator that is
// discarded logs the releases of the keys it still holds.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "shell/keyboard.h"
#include "support/event_log.h"
#include "support/fake_clipboard.h"

namespace nim::testing {

inline std::string key_name(Key k) {
  switch (k.kind) {
    case Key::Kind::Alt: return "Alt";
    case Key::Kind::Control: return "Control";
    case Key::Kind::Shift: return "Shift";
    case Key::Kind::Super: return "Super";
    case Key::Kind::Character: break;
  }
  if (k.character < 0x80) return std::string(1, static_cast<char>(k.character));
  return "U+" + std::to_string(static_cast<unsigned>(k.character));
}

inline const char* direction_name(KeyDirection d) {
  switch (d) {
    case KeyDirection::Press: return "press";
    case KeyDirection::Release: return "release";
    case KeyDirection::Click: return "click";
  }
  return "?";
}

// The focused program's text field.
struct FakeField {
  std::string text;
  std::optional<std::string> selection;  // the selected text; nothing when none
  bool copies_non_text = false;          // its copy puts something that is not text there
  bool copies_late = false;              // its copy comes only at late_copy(), after the flow
  bool pastes = true;                    // it asks for the clipboard's text on Ctrl+V
};

class FakeKeyboardFactory final : public KeyboardFactory {
 public:
  FakeKeyboardFactory(EventLog* log = nullptr, FakeClipboard* clipboard = nullptr)
      : log_(log), clipboard_(clipboard) {}

  FakeField field;
  std::set<Key::Kind> down;  // modifiers held, by the user or by a simulator

  void fail_create(std::string text) { create_failure_ = std::move(text); }
  // The nth (1-based) event of that key and direction fails with `text` and has no effect.
  void fail_event(Key k, KeyDirection d, int nth, std::string text) {
    event_failures_[{key_name(k), d, nth}] = std::move(text);
  }
  bool is_down(Key::Kind k) const { return down.count(k) > 0; }
  // The copy of a field with copies_late arrives now.
  void late_copy() {
    if (late_copy_ && clipboard_) clipboard_->set_by_other(*late_copy_);
    late_copy_.reset();
  }
  int live_simulators() const { return live_; }

  Result<std::unique_ptr<KeyboardSimulator>> create() override {
    log_to(log_, "create");
    if (create_failure_) return err(*create_failure_);
    return std::unique_ptr<KeyboardSimulator>(new Simulator(*this));
  }

 private:
  class Simulator final : public KeyboardSimulator {
   public:
    explicit Simulator(FakeKeyboardFactory& f) : f_(f) { ++f_.live_; }
    ~Simulator() override {
      for (Key::Kind k : std::set<Key::Kind>(pressed_)) {
        log_to(f_.log_, "release " + key_name(Key{k, 0}));
        f_.down.erase(k);
      }
      --f_.live_;
    }
    Status key(Key k, KeyDirection d) override {
      log_to(f_.log_, std::string(direction_name(d)) + " " + key_name(k));
      int n = ++f_.event_counts_[{key_name(k), d}];
      auto it = f_.event_failures_.find({key_name(k), d, n});
      if (it != f_.event_failures_.end()) return err(it->second);
      if (k.kind == Key::Kind::Character) {
        if (d != KeyDirection::Release) f_.typed(k.character);
        return ok();
      }
      if (d == KeyDirection::Press) {
        f_.down.insert(k.kind);
        pressed_.insert(k.kind);
      } else {
        f_.down.erase(k.kind);
        pressed_.erase(k.kind);
      }
      return ok();
    }

   private:
    FakeKeyboardFactory& f_;
    std::set<Key::Kind> pressed_;
  };

  void typed(char32_t c) {
    if (down != std::set<Key::Kind>{Key::Kind::Control}) return;  // not one of the three shortcuts
    if (c == U'a') {
      field.selection = field.text;
    } else if (c == U'c' && clipboard_) {
      if (field.copies_non_text) {
        clipboard_->set_non_text_by_other();
      } else if (field.selection && !field.selection->empty()) {
        if (field.copies_late) {
          late_copy_ = *field.selection;
        } else {
          clipboard_->set_by_other(*field.selection);
        }
      }
    } else if (c == U'v' && clipboard_) {
      if (!field.pastes) return;
      std::optional<std::string> t = clipboard_->paste();
      if (!t) return;
      field.text = (field.selection && *field.selection == field.text) ? *t : field.text + *t;
      field.selection.reset();
    }
  }

  EventLog* log_;
  FakeClipboard* clipboard_;
  std::optional<std::string> late_copy_;
  std::optional<std::string> create_failure_;
  std::map<std::tuple<std::string, KeyDirection, int>, std::string> event_failures_;
  std::map<std::pair<std::string, KeyDirection>, int> event_counts_;
  int live_ = 0;
};

}  // namespace nim::testing

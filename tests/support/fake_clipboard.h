#pragma once
// Recording clipboard over a small model of who holds the clipboard and with what. Logs
// "read", "write <text>", "clear", "save", "restore <what>" (with " undo <ms>" when a late
// copy is to be undone), "hold empty", "wait copy <ms>" and "wait paste <ms>". It knows who
// placed its content, so clear() takes off only what we placed, as the real service does.
// Any call can be made to fail.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/clipboard.h"
#include "support/event_log.h"

namespace nim::testing {

inline ClipboardForm text_form(const std::string& text) { return {"UTF8_STRING", "UTF8_STRING", 8, text}; }
inline SavedClipboard saved_text(const std::string& text) { return SavedClipboard{{text_form(text)}}; }
inline const ClipboardForm kImageForm{"image/png", "image/png", 8, "\x89PNG\r\n\x1a\n"};

// "<nothing>", the text of a text-only clipboard, or the list of its targets.
inline std::string describe(const std::vector<ClipboardForm>& forms) {
  if (forms.empty()) return "<nothing>";
  if (forms.size() == 1 && forms[0].target == "UTF8_STRING") return forms[0].data;
  std::string out = "[";
  for (const ClipboardForm& f : forms) out += (out.size() > 1 ? " " : "") + f.target;
  return out + "]";
}

class FakeClipboard final : public Clipboard {
 public:
  enum class Op { Read, Write, Clear, Restore, Hold };

  explicit FakeClipboard(EventLog* log = nullptr) : log_(log) {}

  // What another program puts on the clipboard (the focused one's copy, or any other's).
  void set_by_other(std::string text) { set_forms_by_other({text_form(text)}); }
  void set_non_text_by_other() { set_forms_by_other({kImageForm}); }
  void set_forms_by_other(std::vector<ClipboardForm> forms) {
    content_ = Content{std::move(forms), false, false};
    if (awaiting_copy_) copied_ = true;
    if (undo_armed_) {  // a late copy: undone once
      undo_armed_ = false;
      log_to(log_, "undo copy");
      put_back(undo_forms_);
    }
  }
  void empty() { content_.reset(); }
  // What another program has selected (PRIMARY); nothing: no owner.
  std::optional<std::string> primary;

  // The nth (1-based) call of `op` fails with `text` and changes nothing.
  void fail(Op op, int nth, std::string text) { failures_[{op, nth}] = std::move(text); }

  // The text on the clipboard; nothing when it has no owner or holds no text.
  std::optional<std::string> text() const {
    if (!content_) return std::nullopt;
    for (const ClipboardForm& f : content_->forms)
      if (f.target == "UTF8_STRING") return f.data;
    return std::nullopt;
  }
  std::optional<std::vector<ClipboardForm>> forms() const {
    if (!content_) return std::nullopt;
    return content_->forms;
  }
  bool owned_by_us() const { return content_ && content_->ours; }
  bool passing() const { return content_ && content_->passing; }
  // The focused program pastes: it asks for the text, and is given it.
  std::optional<std::string> paste() {
    std::optional<std::string> t = text();
    if (t && content_->ours && content_->passing) pasted_ = true;
    return t;
  }

  Result<std::string> read_text() override {
    log_to(log_, "read");
    if (auto f = injected(Op::Read)) return err(*f);
    if (std::optional<std::string> t = text()) return *t;
    return err(std::string(clipboard_failure::kNoText));
  }
  Result<std::string> read_primary_text() override {
    log_to(log_, "read primary");
    if (!primary) return err(std::string(clipboard_failure::kNoText));
    return *primary;
  }
  Status write_text(const std::string& text) override {
    log_to(log_, "write " + text);
    if (auto f = injected(Op::Write)) return err(*f);
    take(Content{{text_form(text)}, true, true});
    return ok();
  }
  Status clear() override {
    log_to(log_, "clear");
    if (auto f = injected(Op::Clear)) return err(*f);
    if (content_ && content_->ours) content_.reset();
    return ok();
  }
  SavedClipboard save() override {
    log_to(log_, "save");
    if (!content_) return {};
    return SavedClipboard{content_->forms};
  }
  Status restore(const SavedClipboard& saved, std::chrono::milliseconds undo_copies_for) override {
    log_to(log_, "restore " + describe(saved.forms) +
                     (undo_copies_for.count() ? " undo " + std::to_string(undo_copies_for.count()) : ""));
    if (auto f = injected(Op::Restore)) return err(*f);
    put_back(saved.forms);
    if (undo_copies_for.count()) {
      undo_armed_ = true;
      undo_forms_ = saved.forms;
    }
    return ok();
  }
  Status hold_empty() override {
    log_to(log_, "hold empty");
    if (auto f = injected(Op::Hold)) return err(*f);
    take(Content{{}, true, false});
    awaiting_copy_ = true;
    return ok();
  }
  bool wait_for_copy(std::chrono::milliseconds bound) override {
    log_to(log_, "wait copy " + std::to_string(bound.count()));
    return copied_;
  }
  bool wait_for_paste(std::chrono::milliseconds bound) override {
    log_to(log_, "wait paste " + std::to_string(bound.count()));
    return pasted_;
  }

 private:
  struct Content {
    std::vector<ClipboardForm> forms;
    bool ours;
    bool passing;
  };
  void take(Content c) {
    content_ = std::move(c);
    awaiting_copy_ = copied_ = pasted_ = undo_armed_ = false;
  }
  void put_back(const std::vector<ClipboardForm>& forms) {
    if (forms.empty()) {
      content_.reset();
      awaiting_copy_ = copied_ = pasted_ = undo_armed_ = false;
    } else {
      take(Content{forms, true, false});
    }
  }
  std::optional<std::string> injected(Op op) {
    int n = ++calls_[op];
    auto it = failures_.find({op, n});
    if (it == failures_.end()) return std::nullopt;
    return it->second;
  }

  EventLog* log_;
  std::optional<Content> content_;
  bool awaiting_copy_ = false, copied_ = false, pasted_ = false, undo_armed_ = false;
  std::vector<ClipboardForm> undo_forms_;
  std::map<std::pair<Op, int>, std::string> failures_;
  std::map<Op, int> calls_;
};

}  // namespace nim::testing

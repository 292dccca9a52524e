#pragma once
// Recording clipboard. Logs "read", "write <text>" (the sentinel as "write <sentinel>")
// and "clear". It knows who placed its content, so clear() takes off only what we placed,
// as the real service does. Any call can be made to fail.

#include <map>
#include <optional>
#include <string>

#include "shell/clipboard.h"
#include "support/event_log.h"

namespace nim::testing {

inline std::string show_clip_text(const std::string& text) {
  return text == "\x01nim-empty\x01" ? "<sentinel>" : text;
}

class FakeClipboard final : public Clipboard {
 public:
  enum class Op { Read, Write, Clear };

  explicit FakeClipboard(EventLog* log = nullptr) : log_(log) {}

  // What another program puts on the clipboard.
  void set_by_other(std::string text) { content_ = Content{std::move(text), false, false}; }
  void set_non_text_by_other() { content_ = Content{"", true, false}; }
  void empty() { content_.reset(); }
  // What another program has selected (PRIMARY); nothing: no owner.
  std::optional<std::string> primary;

  // The nth (1-based) call of `op` fails with `text` and changes nothing.
  void fail(Op op, int nth, std::string text) { failures_[{op, nth}] = std::move(text); }

  // The text on the clipboard; nothing when it is empty or holds no text.
  std::optional<std::string> text() const {
    if (!content_ || content_->non_text) return std::nullopt;
    return content_->text;
  }
  bool holds_non_text() const { return content_ && content_->non_text; }

  Result<std::string> read_text() override {
    log_to(log_, "read");
    if (auto f = injected(Op::Read)) return err(*f);
    if (!content_ || content_->non_text) return err(std::string(clipboard_failure::kNoText));
    return content_->text;
  }
  Result<std::string> read_primary_text() override {
    log_to(log_, "read primary");
    if (!primary) return err(std::string(clipboard_failure::kNoText));
    return *primary;
  }
  Status write_text(const std::string& text) override {
    log_to(log_, "write " + show_clip_text(text));
    if (auto f = injected(Op::Write)) return err(*f);
    content_ = Content{text, false, true};
    return ok();
  }
  Status clear() override {
    log_to(log_, "clear");
    if (auto f = injected(Op::Clear)) return err(*f);
    if (content_ && content_->ours) content_.reset();
    return ok();
  }

 private:
  struct Content {
    std::string text;
    bool non_text;
    bool ours;
  };
  std::optional<std::string> injected(Op op) {
    int n = ++calls_[op];
    auto it = failures_.find({op, n});
    if (it == failures_.end()) return std::nullopt;
    return it->second;
  }

  EventLog* log_;
  std::optional<Content> content_;
  std::map<std::pair<Op, int>, std::string> failures_;
  std::map<Op, int> calls_;
};

}  // namespace nim::testing

#pragma once
// Clipboard text access.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace nim {

// The failure texts a clipboard backend gives, by case.
namespace clipboard_failure {
// Nothing on the clipboard, or nothing that can be had as text.
inline constexpr std::string_view kNoText =
    "The clipboard contents were not available in the requested format or the clipboard is empty.";
// Another program holds the clipboard or does not answer in time.
inline constexpr std::string_view kHeld =
    "The native clipboard is not accessible due to being held by another party.";
// The text on the clipboard cannot be converted to Unicode text.
inline constexpr std::string_view kNotConvertible =
    "The image or the text that was about the be transferred to/from the clipboard could not be converted to the "
    "appropriate format.";
// A text could not be placed on the clipboard.
inline constexpr std::string_view kNotPlaced =
    "Unknown error while interacting with the clipboard: Could not place the specified text to the clipboard";
}  // namespace clipboard_failure

// One form of what the clipboard holds, as its owner gave it: the form's name (an X11
// target such as "UTF8_STRING", "text/html" or "image/png"), the type and unit size
// (8, 16 or 32 bits) it came with, and its bytes.
struct ClipboardForm {
  std::string target;
  std::string type;
  int format = 8;
  std::string data;
  bool operator==(const ClipboardForm&) const = default;
};

// What the clipboard held before a flow took it: every form, up to a bound on their size.
// No forms: the clipboard had no owner, or nothing of it could be read.
struct SavedClipboard {
  std::vector<ClipboardForm> forms;
  bool empty() const { return forms.empty(); }
  bool operator==(const SavedClipboard&) const = default;
};

// Every operation may be called from any thread; each one is complete when it returns and
// keeps nothing open between calls. Waits for another program are bounded, and cut short
// once the program is ending.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's Unicode text (UTF-8), or one of the clipboard_failure texts.
  virtual Result<std::string> read_text() = 0;
  // The PRIMARY selection's text (what is selected where terminals and editors select),
  // with the same failure texts. Nothing of ours is placed there.
  virtual Result<std::string> read_primary_text() = 0;
  // The clipboard is emptied and holds exactly this text (UTF-8) as Unicode text, offered as
  // a passing text that clipboard histories are asked to skip (it is on its way into the
  // focused program).
  virtual Status write_text(const std::string& text) = 0;
  // The clipboard holds nothing of ours any more; what another program put there stays.
  virtual Status clear() = 0;

  // Every form the clipboard holds now. Never fails: what cannot be read is left out.
  virtual SavedClipboard save() = 0;
  // Offers every saved form again. With no forms the clipboard is left without an owner,
  // whoever held it. For `undo_copies_for` afterwards, the first other program that takes
  // the clipboard (a copy that came too late) is undone once: the saved forms come back.
  virtual Status restore(const SavedClipboard& saved, std::chrono::milliseconds undo_copies_for) = 0;
  // The clipboard is held by an owner of ours that offers nothing, so that a copy is seen
  // as another program taking it.
  virtual Status hold_empty() = 0;
  // Whether the focused program has taken the clipboard since hold_empty(), waiting up to
  // `bound` for it.
  virtual bool wait_for_copy(std::chrono::milliseconds bound) = 0;
  // Whether the focused program has asked for the text of the last write_text() and been
  // given it, waiting up to `bound` for that.
  virtual bool wait_for_paste(std::chrono::milliseconds bound) = 0;
};

}  // namespace nim

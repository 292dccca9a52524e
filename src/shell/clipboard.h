#pragma once
// Clipboard text access.

#include <string>
#include <string_view>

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

// Every operation may be called from any thread; each one is complete when it returns and
// keeps nothing open between calls. Waits for another program are bounded.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's Unicode text (UTF-8), or one of the clipboard_failure texts.
  virtual Result<std::string> read_text() = 0;
  // The PRIMARY selection's text (what is selected where terminals and editors select),
  // with the same failure texts. Nothing of ours is placed there.
  virtual Result<std::string> read_primary_text() = 0;
  // The clipboard is emptied and holds exactly this text (UTF-8) as Unicode text.
  virtual Status write_text(const std::string& text) = 0;
  // The clipboard holds nothing of ours any more; what another program put there stays.
  virtual Status clear() = 0;
};

}  // namespace nim

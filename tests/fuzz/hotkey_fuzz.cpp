// The hotkey text parser: any text is either refused or names a shortcut whose canonical
// text reads back as the same shortcut and is its own canonical form.
#include "fuzz_support.h"
#include "hotkeys/hotkey_text.h"

using namespace nim;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Result<Shortcut> parsed = parse_hotkey(fuzz::as_text(data, size));
  if (!parsed) return 0;
  const std::string canonical = render_shortcut(*parsed);
  Result<Shortcut> again = parse_hotkey(canonical);
  NIM_FUZZ_CHECK(again.ok());
  NIM_FUZZ_CHECK(render_shortcut(*again) == canonical);
  return 0;
}

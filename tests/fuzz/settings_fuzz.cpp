// The settings file's reader and both written forms: whatever a file holds, reading it
// either fails or gives a record that both forms write and read back unchanged; a page's
// value, read by the other reader, agrees with the text reader on every object it accepts.
#include "fuzz_support.h"
#include "settings/settings.h"

using namespace nim;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  Result<AppSettings> read = settings_from_json(text);
  if (read) {
    const std::string pretty = settings_to_pretty_json(*read);
    Result<AppSettings> again = settings_from_json(pretty);
    NIM_FUZZ_CHECK(again.ok() && *again == *read);
    NIM_FUZZ_CHECK(settings_to_pretty_json(*again) == pretty);
    Result<AppSettings> compact = settings_from_json(settings_to_json(*read));
    NIM_FUZZ_CHECK(compact.ok() && *compact == *read);
  }
  // A parsed value keeps one member per key, so the readers agree only where no key repeats.
  const Json value = Json::parse(text, nullptr, false);
  if (!value.is_discarded()) {
    Result<AppSettings> from_value = settings_from_value(value);
    if (read) NIM_FUZZ_CHECK(from_value.ok() && *from_value == *read);
  }
  return 0;
}

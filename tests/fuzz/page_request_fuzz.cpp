// Serving the web views' requests under the program's own origin: any address gives an
// answer from the embedded set (a file, or index.html, which the set always holds).
#include "fuzz_support.h"
#include "shell/assets.h"

using namespace nim;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const AssetSet& set = embedded_assets();
  const PageResponse response = serve_page_request(set, text);
  NIM_FUZZ_CHECK(response.status == 200);
  NIM_FUZZ_CHECK(!response.content_type.empty());
  const std::string key = asset_key_for(percent_decode_lossy(text));
  NIM_FUZZ_CHECK(!key.empty() && key.front() == '/');
  (void)lookup_asset(set, key);
  return 0;
}

// The page permission check and the link opener's scope. Fields, one a line: operation
// name, window label, web-view label, origin, then the address for the opener. Only the
// program's own pages are let through, and a granted operation only from its two windows.
#include "fuzz_support.h"
#include "shell/assets.h"
#include "shell/permissions.h"

using namespace nim;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const PagePermissions permissions = build_page_permissions();
  const auto f = fuzz::fields(fuzz::as_text(data, size), 5);
  const Status allowed = check_page_call(permissions, f[0], f[1], f[2], f[3]);
  if (allowed && f[0] != kChannelFetch) {
    NIM_FUZZ_CHECK(f[3] == kPageOrigin);
    if (!is_app_command_name(f[0])) NIM_FUZZ_CHECK(f[1] == "main" || f[1] == "tooltip");
  }
  (void)url_in_scope(permissions, f[4]);
  (void)glob_match(f[0], f[4]);
  return 0;
}

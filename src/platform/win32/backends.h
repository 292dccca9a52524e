#pragma once
// Factories of the Win32 backends of the platform services.

#include <memory>

#include "app/run_key_autostart.h"
#include "shell/autostart.h"

namespace nim::win32_backend {

// The current user's registry and the process's own module path, forwarded one to one
// to the Win32 calls.
std::unique_ptr<Registry> make_win32_registry();

// Autostart through the Run value of the current user.
std::unique_ptr<Autostart> make_run_key_autostart();

}  // namespace nim::win32_backend

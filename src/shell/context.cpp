#include "shell/context.h"

namespace nim {

AppContext build_app_context() {
  AppContext context;
  context.config = &app_config();
  return context;
}

}  // namespace nim

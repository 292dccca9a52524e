#include "platform/linux/drawing_mode.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstdlib>
#include <sstream>
#include <string_view>

#include "platform/linux/page_bridge.h"

namespace nim::linux_backend {
namespace {

bool has_token(const std::string& list, std::string_view token) {
  std::istringstream words(list);
  std::string w;
  while (words >> w)
    if (w == token) return true;
  return false;
}

// Mesa reads these as booleans: set and not "0" or "false".
bool env_true(const char* v) {
  if (!v || !*v) return false;
  const std::string_view s(v);
  return s != "0" && s != "false";
}

}  // namespace

DrawingMode choose_drawing_mode(const std::vector<GlDevice>& devices, const char* always_software,
                                const char* disable_compositing, const char* forced) {
  if (forced && std::string_view(forced) == "composited") return DrawingMode::composited;
  if (forced && std::string_view(forced) == "flat") return DrawingMode::flat;
  if (env_true(always_software) || env_true(disable_compositing)) return DrawingMode::flat;
  for (const GlDevice& d : devices) {
    if (has_token(d.extensions, "EGL_MESA_device_software")) continue;
    if (has_token(d.extensions, "EGL_EXT_device_drm") && !d.render_node.empty()) return DrawingMode::composited;
  }
  return DrawingMode::flat;
}

std::vector<GlDevice> list_gl_devices() {
  std::vector<GlDevice> out;
  // Listing the devices loads no GL driver; creating a context to read its renderer would
  // load llvmpipe here, which takes longer than the whole start-up.
  auto query_devices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
  auto query_string = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
  if (!query_devices || !query_string) return out;
  EGLDeviceEXT devices[16];
  EGLint n = 0;
  if (!query_devices(16, devices, &n)) return out;
  for (EGLint i = 0; i < n; ++i) {
    GlDevice d;
    if (const char* e = query_string(devices[i], EGL_EXTENSIONS)) d.extensions = e;
    if (has_token(d.extensions, "EGL_EXT_device_drm_render_node"))
      if (const char* node = query_string(devices[i], EGL_DRM_RENDER_NODE_FILE_EXT)) d.render_node = node;
    out.push_back(std::move(d));
  }
  return out;
}

DrawingMode detect_drawing_mode() {
  return choose_drawing_mode(list_gl_devices(), std::getenv("LIBGL_ALWAYS_SOFTWARE"),
                             std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), std::getenv(kDrawingEnv));
}

void mark_documents_for(DrawingMode mode, WebKitUserContentManager* content) {
  if (mode != DrawingMode::flat) return;
  // Document-start scripts run once the document element exists.
  const std::string script = std::string("document.documentElement.classList.add('") + kFlatDocumentClass + "');";
  add_document_start_script(content, script);
}

std::string opaque_marking_script(bool opaque) {
  // Run at a load's commit, the new document may not have its root element yet.
  return std::string("(function mark() { const root = document.documentElement; if (root) root.classList.toggle('") +
         kOpaqueDocumentClass + "', " + (opaque ? "true" : "false") +
         "); else document.addEventListener('readystatechange', mark, { once: true }); })();";
}

void set_drawing_mode(DrawingMode mode) {
  if (mode != DrawingMode::flat) {
    // WebKit composites by default; a forced mode outweighs the variable.
    ::unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
    return;
  }
  // The same as the acceleration policy "never", which, set on our two related views, made
  // the web process crash at start (WebKitGTK 2.50); the web process inherits it.
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
}

}  // namespace nim::linux_backend

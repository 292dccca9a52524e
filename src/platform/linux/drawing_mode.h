#pragma once
// How the web views draw. Composited drawing runs every frame through GL; on a machine
// whose GL is only Mesa's software rasteriser (llvmpipe, softpipe) or that has none, that
// costs whole cores for an animated page, so the views draw without compositing there.
// Without compositing WebKit draws no backdrop filter: the page is told so by the class
// kFlatDocumentClass on its document element, and gives its glass surfaces opaque fills.

#include <string>
#include <vector>

#include <webkit2/webkit2.h>

namespace nim::linux_backend {

enum class DrawingMode { composited, flat };

inline constexpr const char* kFlatDocumentClass = "nim-flat";
// Marks the document of a window that the screen shows opaque: without a compositor the X
// server shows the transparent pixels of a window black, so the page then fills the window.
inline constexpr const char* kOpaqueDocumentClass = "nim-opaque";

// What EGL tells of one device: its extension string and its DRM render node, if any.
struct GlDevice {
  std::string extensions;
  std::string render_node;
};

// NIMBREL_DRAWING ("composited" or "flat") chooses the mode whatever the machine has: to
// look at both on one machine (composited drawing on software GL is slow, but right).
inline constexpr const char* kDrawingEnv = "NIMBREL_DRAWING";

// As `forced` (kDrawingEnv) says when it names a mode; else composited only when some
// device is a GPU (a DRM device with a render node, not Mesa's software device) and neither
// software GL nor non-composited drawing is forced through the environment
// (LIBGL_ALWAYS_SOFTWARE, WEBKIT_DISABLE_COMPOSITING_MODE; null when unset).
DrawingMode choose_drawing_mode(const std::vector<GlDevice>& devices, const char* always_software,
                                const char* disable_compositing, const char* forced = nullptr);

// The devices of the EGL device enumeration; none when EGL cannot list them.
std::vector<GlDevice> list_gl_devices();

// choose_drawing_mode for this machine and environment.
DrawingMode detect_drawing_mode();

// For flat drawing, adds the script that marks the document to `content`; call before a
// view takes `content` (WebKit's web process crashed when a script came later).
void mark_documents_for(DrawingMode mode, WebKitUserContentManager* content);
// The script that marks the document as shown opaque, or takes the mark away.
std::string opaque_marking_script(bool opaque);

// Makes every web view of the process, and its web process, draw as `mode` says. Call
// before the first view is created and before other threads may read the environment.
void set_drawing_mode(DrawingMode mode);

}  // namespace nim::linux_backend

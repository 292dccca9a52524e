// The choice of drawing mode from what EGL reports of the machine's devices.
#include <gtest/gtest.h>

#include "platform/linux/drawing_mode.h"

namespace nim::linux_backend {
namespace {

// Mesa's software device: it has the render-node extension but an empty render-node path, so by
// the table below it never counts as a GPU.
const GlDevice kMesaSoftware{"EGL_MESA_device_software EGL_EXT_device_drm_render_node", ""};
const GlDevice kGpu{"EGL_EXT_device_drm EGL_EXT_device_drm_render_node", "/dev/dri/renderD128"};

// The table shows composited only where a device has both the DRM extension and a render-node
// path. Software GL set to "1" or the compositing switch makes it flat, while "0" or an empty
// value does not. A forced "composited" or "flat" wins over all of these, and an unknown forced
// name is ignored.
TEST(DrawingMode, CompositesOnlyOnAGpuThatNothingOverrides) {
  struct Case {
    const char* what;
    std::vector<GlDevice> devices;
    const char* always_software;
    const char* disable_compositing;
    DrawingMode expected;
    // Last and defaulted to nullptr so that rows without a forced mode can leave it out.
    const char* forced = nullptr;
  };
  const std::vector<Case> cases = {
      {"no EGL device at all", {}, nullptr, nullptr, DrawingMode::flat},
      {"Mesa's software device only (llvmpipe)", {kMesaSoftware}, nullptr, nullptr, DrawingMode::flat},
      {"a GPU with its render node", {kGpu}, nullptr, nullptr, DrawingMode::composited},
      {"a GPU beside the software device", {kMesaSoftware, kGpu}, nullptr, nullptr, DrawingMode::composited},
      {"a DRM device without a render node (display only)",
       {{"EGL_EXT_device_drm EGL_EXT_device_drm_render_node", ""}}, nullptr, nullptr, DrawingMode::flat},
      {"a render node named by a device that is not a DRM device",
       {{"EGL_EXT_device_drm_render_node", "/dev/dri/renderD128"}}, nullptr, nullptr, DrawingMode::flat},
      {"software GL forced", {kGpu}, "1", nullptr, DrawingMode::flat},
      {"software GL explicitly not forced", {kGpu}, "0", nullptr, DrawingMode::composited},
      {"software GL variable empty", {kGpu}, "", nullptr, DrawingMode::composited},
      {"WebKit told not to composite", {kGpu}, nullptr, "1", DrawingMode::flat},
      {"composited forced on software GL", {kMesaSoftware}, "1", "1", DrawingMode::composited, "composited"},
      {"flat forced on a GPU", {kGpu}, nullptr, nullptr, DrawingMode::flat, "flat"},
      {"an unknown forced mode is no choice", {kGpu}, nullptr, nullptr, DrawingMode::composited, "fast"},
  };
  for (const Case& c : cases) {
    // Streaming c.what names the failing row, which a loop of EXPECT_EQ would not otherwise show.
    EXPECT_EQ(choose_drawing_mode(c.devices, c.always_software, c.disable_compositing, c.forced), c.expected)
        << c.what;
  }
}

}  // namespace
}  // namespace nim::linux_backend

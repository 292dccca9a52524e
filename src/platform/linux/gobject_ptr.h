#pragma once
// Owning handles of GLib, GObject and GIO values: each releases its value with the matching
// free or unref call when it goes. A value of another library's boxed type is held as
// GPtr<Type, its_unref>.

#include <gio/gio.h>
#include <glib-object.h>

#include <memory>
#include <string>
#include <string_view>

namespace nim::linux_backend {

template <auto Release>
struct GRelease {
  template <typename T>
  void operator()(T* p) const noexcept {
    Release(p);
  }
};
template <typename T, auto Release>
using GPtr = std::unique_ptr<T, GRelease<Release>>;

template <typename T>
using GObjectPtr = GPtr<T, g_object_unref>;

// Takes a new reference of `object` (sinking a floating one).
template <typename T>
GObjectPtr<T> ref_object(T* object) {
  return GObjectPtr<T>(static_cast<T*>(g_object_ref_sink(object)));
}

using GCharPtr = GPtr<gchar, g_free>;
using GErrorPtr = GPtr<GError, g_error_free>;
using GVariantPtr = GPtr<GVariant, g_variant_unref>;
using GVariantIterPtr = GPtr<GVariantIter, g_variant_iter_free>;
using GBytesPtr = GPtr<GBytes, g_bytes_unref>;
using GMainContextPtr = GPtr<GMainContext, g_main_context_unref>;
// An attached source: taken off its context (safe from inside its own callback) and let go.
struct GSourceEnd {
  void operator()(GSource* s) const noexcept {
    g_source_destroy(s);
    g_source_unref(s);
  }
};
using AttachedSourcePtr = std::unique_ptr<GSource, GSourceEnd>;
using GDBusNodeInfoPtr = GPtr<GDBusNodeInfo, g_dbus_node_info_unref>;

// The message of `error`, which it frees; `fallback` when there is none.
inline std::string take_error_message(GError* error, std::string_view fallback) {
  GErrorPtr owned(error);
  return owned && owned->message ? std::string(owned->message) : std::string(fallback);
}

// Takes a floating GVariant (or a new reference of a held one) and owns it.
inline GVariantPtr sink_variant(GVariant* v) { return GVariantPtr(v ? g_variant_ref_sink(v) : nullptr); }

}  // namespace nim::linux_backend

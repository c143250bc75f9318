/*
 * Binds the GIO, GLib and GObject entry points that GioApi lists by their exported names, and
 * keeps one lazily opened GIO library for the whole process.
 */
#include "platform/proxy/GioLibrary.h"

namespace kovrax {

bool GioApi::Bind(LibraryBinder& bind) {
  // The && chain stops at the first name that fails to bind and returns false, so true means every
  // listed name was bound.
  return bind(settings_schema_source_get_default, "g_settings_schema_source_get_default") &&
         bind(settings_schema_source_lookup, "g_settings_schema_source_lookup") &&
         bind(settings_schema_get_path, "g_settings_schema_get_path") &&
         bind(settings_schema_has_key, "g_settings_schema_has_key") &&
         bind(settings_schema_unref, "g_settings_schema_unref") && bind(settings_new_full, "g_settings_new_full") &&
         bind(settings_get_value, "g_settings_get_value") && bind(variant_is_of_type, "g_variant_is_of_type") &&
         bind(variant_get_string, "g_variant_get_string") && bind(variant_get_int32, "g_variant_get_int32") &&
         bind(variant_get_strv, "g_variant_get_strv") && bind(variant_unref, "g_variant_unref") &&
         bind(object_unref, "g_object_unref") && bind(free, "g_free");
}

GioLibrary& DefaultGio() {
  static GioLibrary gio("libgio-2.0.so.0", "for GNOME's proxy settings");
  return gio;
}

}  // namespace kovrax

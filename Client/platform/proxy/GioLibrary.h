// GIO's entry points for GNOME's proxy settings, from libgio-2.0.so.0 opened on first need.
#pragma once
#include <gio/gio.h>

#include "platform/LazyLibrary.h"

namespace kovrax {

struct GioApi {
  decltype(&::g_settings_schema_source_get_default) settings_schema_source_get_default;
  decltype(&::g_settings_schema_source_lookup) settings_schema_source_lookup;
  decltype(&::g_settings_schema_get_path) settings_schema_get_path;
  decltype(&::g_settings_schema_has_key) settings_schema_has_key;
  decltype(&::g_settings_schema_unref) settings_schema_unref;
  decltype(&::g_settings_new_full) settings_new_full;
  decltype(&::g_settings_get_value) settings_get_value;
  decltype(&::g_variant_is_of_type) variant_is_of_type;
  decltype(&::g_variant_get_string) variant_get_string;
  decltype(&::g_variant_get_int32) variant_get_int32;
  decltype(&::g_variant_get_strv) variant_get_strv;
  decltype(&::g_variant_unref) variant_unref;
  decltype(&::g_object_unref) object_unref;
  decltype(&::g_free) free;

  bool Bind(LibraryBinder& bind);
};

using GioLibrary = LazyLibrary<GioApi>;

// The process's GIO ("libgio-2.0.so.0"; GLib and GObject come with it).
GioLibrary& DefaultGio();

}  // namespace kovrax

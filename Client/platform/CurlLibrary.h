// libcurl's entry points for script downloads, from libcurl.so.4 opened on first need.
#pragma once
#include <curl/curl.h>

#include "platform/LazyLibrary.h"

namespace kovrax {

struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;

  bool Bind(LibraryBinder& bind);
};

using CurlLibrary = LazyLibrary<CurlApi>;

// The process's libcurl ("libcurl.so.4", initialised once before its first use).
CurlLibrary& DefaultCurl();

}  // namespace kovrax

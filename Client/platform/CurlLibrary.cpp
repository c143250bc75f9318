/*
 * Binds libcurl's entry points by name into CurlApi and keeps one process-wide instance of the
 * library, opened when first needed.
 */
#include "platform/CurlLibrary.h"

namespace kovrax {

bool CurlApi::Bind(LibraryBinder& bind) {
  // && stops at the first name that does not bind, so Bind is true only when all eight bind.
  return bind(global_init, "curl_global_init") && bind(easy_init, "curl_easy_init") &&
         bind(easy_cleanup, "curl_easy_cleanup") && bind(easy_setopt, "curl_easy_setopt") &&
         bind(easy_perform, "curl_easy_perform") && bind(easy_getinfo, "curl_easy_getinfo") &&
         bind(slist_append, "curl_slist_append") && bind(slist_free_all, "curl_slist_free_all");
}

CurlLibrary& DefaultCurl() {
  // Function-local static: built at the first call, once per process, even with concurrent
  // callers.
  static CurlLibrary curl("libcurl.so.4", "to download proxy configuration scripts");
  return curl;
}

}  // namespace kovrax

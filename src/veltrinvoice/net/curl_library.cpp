// libcurl, opened with the first HTTP request or URL parse instead of at start: with the TLS,
// Kerberos, LDAP, SSH and IDN libraries it pulls in, linking it cost every start about a
// quarter of the time before the window showed, for sessions that mostly never go online.
#if defined(VV_LAZY_SYSTEM_LIBRARIES)

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

#define CURL_DISABLE_TYPECHECK
#pragma GCC visibility push(hidden)
#include <curl/curl.h>
#pragma GCC visibility pop

#include "veltrinvoice/util/lazy_library.h"

namespace {
// Both the macro-made functions and the two written out below take their symbols from this one
// object.
vv::util::LazyLibrary curl_library(VV_CURL_LIBRARY, false);
}

extern "C" {

// These definitions carry libcurl's own names and C linkage, so callers include curl.h and call
// them as usual. The last argument is a result that callers already treat as failure: a null
// handle from curl_url, for example, makes parse_url return nothing. Functions returning void
// leave it empty.
VV_LAZY_FUNCTION(curl_library, CURLcode, curl_global_init, (long flags), (flags), CURLE_FAILED_INIT)
VV_LAZY_FUNCTION(curl_library, void, curl_free, (void* p), (p), )
VV_LAZY_FUNCTION(curl_library, const char*, curl_easy_strerror, (CURLcode code), (code),
                 "the HTTP library could not be loaded")
VV_LAZY_FUNCTION(curl_library, CURL*, curl_easy_init, (), (), nullptr)
VV_LAZY_FUNCTION(curl_library, void, curl_easy_cleanup, (CURL * curl), (curl), )
VV_LAZY_FUNCTION(curl_library, CURLM*, curl_multi_init, (), (), nullptr)
VV_LAZY_FUNCTION(curl_library, CURLMcode, curl_multi_add_handle, (CURLM * multi, CURL* easy), (multi, easy),
                 CURLM_BAD_HANDLE)
VV_LAZY_FUNCTION(curl_library, CURLMcode, curl_multi_remove_handle, (CURLM * multi, CURL* easy), (multi, easy),
                 CURLM_BAD_HANDLE)
VV_LAZY_FUNCTION(curl_library, CURLMcode, curl_multi_perform, (CURLM * multi, int* running), (multi, running),
                 CURLM_BAD_HANDLE)
VV_LAZY_FUNCTION(curl_library, CURLMcode, curl_multi_poll,
                 (CURLM * multi, struct curl_waitfd* extra, unsigned int n, int timeout_ms, int* numfds),
                 (multi, extra, n, timeout_ms, numfds), CURLM_BAD_HANDLE)
VV_LAZY_FUNCTION(curl_library, CURLMsg*, curl_multi_info_read, (CURLM * multi, int* left), (multi, left), nullptr)
VV_LAZY_FUNCTION(curl_library, CURLMcode, curl_multi_cleanup, (CURLM * multi), (multi), CURLM_BAD_HANDLE)
VV_LAZY_FUNCTION(curl_library, struct curl_slist*, curl_slist_append, (struct curl_slist * list, const char* text),
                 (list, text), nullptr)
VV_LAZY_FUNCTION(curl_library, void, curl_slist_free_all, (struct curl_slist * list), (list), )
VV_LAZY_FUNCTION(curl_library, CURLU*, curl_url, (), (), nullptr)
VV_LAZY_FUNCTION(curl_library, void, curl_url_cleanup, (CURLU * url), (url), )
VV_LAZY_FUNCTION(curl_library, CURLUcode, curl_url_get, (CURLU * url, CURLUPart part, char** out, unsigned flags),
                 (url, part, out, flags), CURLUE_BAD_HANDLE)
VV_LAZY_FUNCTION(curl_library, CURLUcode, curl_url_set,
                 (CURLU * url, CURLUPart part, const char* content, unsigned flags), (url, part, content, flags),
                 CURLUE_BAD_HANDLE)

// The option's number says the type of its one argument, as libcurl itself reads it.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  // A static local is set once, even when several threads arrive together, so the lookup runs on
  // the first call only and its result, null included, is kept for the life of the process.
  static const auto real = reinterpret_cast<decltype(&::curl_easy_setopt)>(curl_library.symbol("curl_easy_setopt"));
  if (real == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode rc;
  // Variadic arguments can't be passed on as they are, so the value is taken out with its exact
  // type and handed over again. The type ranges start at 0, 10000, 20000, 30000 and 40000, and the
  // tests must stay in rising order: CURLOPT_NOSIGNAL (99) is a long, CURLOPT_URL (10002) a
  // pointer.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = real(curl, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = real(curl, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    using AnyFunction = void (*)();
    rc = real(curl, option, va_arg(args, AnyFunction));
  } else if (option < CURLOPTTYPE_BLOB) {
    // curl_off_t has 64 bits even where long has 32, so this range can't share the long branch.
    // CURLOPT_POSTFIELDSIZE_LARGE (30120) comes here.
    rc = real(curl, option, va_arg(args, curl_off_t));
  } else {
    rc = real(curl, option, va_arg(args, void*));
  }
  va_end(args);
  return rc;
}

// Every piece of information comes back through one pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  static const auto real = reinterpret_cast<decltype(&::curl_easy_getinfo)>(curl_library.symbol("curl_easy_getinfo"));
  if (real == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  // The caller's pointer may lead to a long, a curl_off_t or a char*; the info number tells
  // libcurl which, so only the address matters here.
  void* out = va_arg(args, void*);
  va_end(args);
  return real(curl, info, out);
}

}  // extern "C"

#endif

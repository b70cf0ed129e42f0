/*
 * Opens the libcurl shared library at run time and fills a table of function pointers, which the
 * rest of the client calls through. A missing library or symbol throws before the table is handed
 * out, so callers never see a half-filled one.
 */
#include "net/curl_api.hpp"

#include <dlfcn.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace net {
namespace {

template <typename Function>
void bind_symbol(void* library, Function& slot, const char* name) {
  void* symbol = ::dlsym(library, name);
  if (symbol == nullptr) throw std::runtime_error(std::string("libcurl lacks ") + name);
  // The slot's own type, taken from curl's header, decides the cast, so name and slot must match.
  slot = reinterpret_cast<Function>(symbol);
}

CurlApi load() {
  void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    throw std::runtime_error(std::string("cannot load libcurl: ") + (reason ? reason : "unknown reason"));
  }
  CurlApi api{};
  bind_symbol(library, api.global_init, "curl_global_init");
  bind_symbol(library, api.easy_init, "curl_easy_init");
  bind_symbol(library, api.easy_cleanup, "curl_easy_cleanup");
  bind_symbol(library, api.easy_reset, "curl_easy_reset");
  bind_symbol(library, api.easy_setopt, "curl_easy_setopt");
  bind_symbol(library, api.easy_getinfo, "curl_easy_getinfo");
  bind_symbol(library, api.easy_perform, "curl_easy_perform");
  bind_symbol(library, api.easy_strerror, "curl_easy_strerror");
  bind_symbol(library, api.slist_append, "curl_slist_append");
  bind_symbol(library, api.slist_free_all, "curl_slist_free_all");
  bind_symbol(library, api.getdate, "curl_getdate");
  // Runs inside the static's initialisation, so no thread can get the table and create a handle
  // before it.
  api.global_init(CURL_GLOBAL_DEFAULT);
  return api;  // the library stays loaded for the life of the process
}

}  // namespace

const CurlApi& curl_api() {
  static const CurlApi api = load();  // thread-safe; a failed load is retried on the next call
  return api;
}

}  // namespace net

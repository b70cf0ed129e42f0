/*
 * Opens libcurl at run time and gives callers a table of its functions. The first curl_api call
 * loads the library, looks up each function by name and initialises libcurl; once that has
 * succeeded, later calls return the same table.
 */
#include "llm/curl_api.hpp"

#include <dlfcn.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace llm {
namespace {

template <typename Function>
void _bind(void* library, Function& slot, const char* name) {
  void* symbol = ::dlsym(library, name);
  if (symbol == nullptr) throw std::runtime_error(std::string("libcurl lacks ") + name);
  // dlsym returns an untyped pointer, so nothing checks that the slot's declared signature matches
  // the library's function.
  slot = reinterpret_cast<Function>(symbol);
}

CurlApi _load() {
  void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    throw std::runtime_error(std::string("cannot load libcurl: ") + (reason ? reason : "unknown reason"));
  }
  CurlApi api{};
  _bind(library, api.global_init, "curl_global_init");
  _bind(library, api.easy_init, "curl_easy_init");
  _bind(library, api.easy_cleanup, "curl_easy_cleanup");
  _bind(library, api.easy_reset, "curl_easy_reset");
  _bind(library, api.easy_setopt, "curl_easy_setopt");
  _bind(library, api.easy_getinfo, "curl_easy_getinfo");
  _bind(library, api.easy_perform, "curl_easy_perform");
  _bind(library, api.easy_strerror, "curl_easy_strerror");
  _bind(library, api.slist_append, "curl_slist_append");
  _bind(library, api.slist_free_all, "curl_slist_free_all");
  _bind(library, api.getdate, "curl_getdate");
  // Has to run before the first easy handle is made; inside the static's initialiser it cannot
  // overlap with another thread's load.
  api.global_init(CURL_GLOBAL_DEFAULT);
  return api;  // the library stays loaded for the life of the process
}

}  // namespace

const CurlApi& curl_api() {
  static const CurlApi api = _load();  // thread-safe; a failed load is retried on the next call
  return api;
}

}  // namespace llm

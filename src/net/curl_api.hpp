// libcurl, loaded on first use. Linking libcurl directly pulls in its whole
// dependency chain (TLS, LDAP, Kerberos, RTMP libraries) at process start and
// costs the service about 10 ms of start-up before any outside request is
// made; the service loads it when the first outside request needs it instead.
#pragma once

#include <curl/curl.h>

namespace net {

struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_getdate) getdate;
};

// Returns libcurl's functions, loading the library (and running its global
// initialisation) once per process; throws std::runtime_error when it cannot
// be loaded.
const CurlApi& curl_api();

}  // namespace net

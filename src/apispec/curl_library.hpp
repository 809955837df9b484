#pragma once

// libcurl, loaded only while a cloud call needs it.
//
// A serving tillpod makes no cloud calls, yet libcurl's library tree (TLS
// back ends, Kerberos, LDAP, IDN, SSH...) takes megabytes once mapped. So the
// program does not link libcurl: the first user loads it (dlopen) and when the
// last user lets go it is released again (curl_global_cleanup, dlclose), the
// way systemd treats its optional libraries. libcurl's headers still give the
// types; the functions come through this table.

#include <curl/curl.h>

#include <memory>

#include "common/error.hpp"

namespace tillpod::apispec {

struct CurlApi {
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_share_strerror) share_strerror = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
    decltype(&curl_url) url = nullptr;
    decltype(&curl_url_set) url_set = nullptr;
    decltype(&curl_url_get) url_get = nullptr;
    decltype(&curl_url_cleanup) url_cleanup = nullptr;
    decltype(&curl_url_strerror) url_strerror = nullptr;
    decltype(&curl_free) free = nullptr;

    // The one pool of connections, DNS results and TLS sessions that every
    // transfer shares while the library is loaded.
    CURLSH* share = nullptr;
};

// The loaded libcurl; it stays loaded while any handle lives. Thread-safe.
// Fails when the library cannot be loaded or initialised (libcurl4 missing).
Result<std::shared_ptr<const CurlApi>> loadCurl();

// Whether libcurl is mapped in this process now; for tests.
bool curlLoaded();

}  // namespace tillpod::apispec

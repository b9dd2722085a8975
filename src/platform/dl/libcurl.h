// The libcurl functions the HTTP client and the web tools use, bound on first use (see dl.h).
#pragma once

#include <curl/curl.h>

#include "platform/dl/dl.h"

namespace vantrel::platform::dl {
// One Library for the whole table, so any number of threads making first calls through it open
// libcurl once.
extern Library libcurl;
}  // namespace vantrel::platform::dl

namespace vantrel {

VANTREL_DL_FUNCTION(platform::dl::libcurl, curl_easy_cleanup);
VANTREL_DL_FUNCTION(platform::dl::libcurl, curl_easy_getinfo);
VANTREL_DL_FUNCTION(platform::dl::libcurl, curl_easy_init);
VANTREL_DL_FUNCTION(platform::dl::libcurl, curl_easy_reset);
// Variadic, so arguments arrive with the type they were written in: a numeric option needs a long,
// such as 1L, as in a direct call.
VANTREL_DL_FUNCTION(platform::dl::libcurl, curl_easy_setopt);
VANTREL_DL_FUNCTION(platform::dl::libcurl, curl_easy_strerror);
// Releases strings that libcurl allocated, such as those from curl_url_get.
VANTREL_DL_FUNCTION(platform::dl::libcurl, curl_free);
VANTREL_DL_FUNCTION(platform::dl::libcurl, curl_global_init);
VANTREL_DL_FUNCTION(platform::dl::libcurl, curl_multi_add_handle);
VANTREL_DL_FUNCTION(platform::dl::libcurl, curl_multi_cleanup);
VANTREL_DL_FUNCTION(platform::dl::libcurl, curl_multi_info_read);
VANTREL_DL_FUNCTION(platform::dl::libcurl, curl_multi_init);
VANTREL_DL_FUNCTION(platform::dl::libcurl, curl_multi_perform);
VANTREL_DL_FUNCTION(platform::dl::libcurl, curl_multi_poll);
// An easy handle has to leave its multi handle before curl_easy_cleanup.
VANTREL_DL_FUNCTION(platform::dl::libcurl, curl_multi_remove_handle);
VANTREL_DL_FUNCTION(platform::dl::libcurl, curl_multi_strerror);
// May be called from another thread to end a wait in curl_multi_poll early.
VANTREL_DL_FUNCTION(platform::dl::libcurl, curl_multi_wakeup);
VANTREL_DL_FUNCTION(platform::dl::libcurl, curl_share_cleanup);
VANTREL_DL_FUNCTION(platform::dl::libcurl, curl_share_init);
VANTREL_DL_FUNCTION(platform::dl::libcurl, curl_share_setopt);
// Returns null on failure and leaves the old list intact, so overwriting the only pointer to it
// would leak the list.
VANTREL_DL_FUNCTION(platform::dl::libcurl, curl_slist_append);
VANTREL_DL_FUNCTION(platform::dl::libcurl, curl_slist_free_all);
VANTREL_DL_FUNCTION(platform::dl::libcurl, curl_url);
VANTREL_DL_FUNCTION(platform::dl::libcurl, curl_url_cleanup);
VANTREL_DL_FUNCTION(platform::dl::libcurl, curl_url_get);
VANTREL_DL_FUNCTION(platform::dl::libcurl, curl_url_set);
VANTREL_DL_FUNCTION(platform::dl::libcurl, curl_url_strerror);
VANTREL_DL_FUNCTION(platform::dl::libcurl, curl_version_info);

}  // namespace vantrel

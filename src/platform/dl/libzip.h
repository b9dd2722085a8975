// The libzip functions the OOXML and zip code use, bound on first use (see dl.h).
#pragma once

#include <zip.h>

#include "platform/dl/dl.h"

namespace vantrel::platform::dl {
extern Library libzip;
}  // namespace vantrel::platform::dl

namespace vantrel {

// Writes the changes and frees the archive on success. On failure the archive stays allocated, and
// zip_discard is what releases it without writing.
VANTREL_DL_FUNCTION(platform::dl::libzip, zip_close);
VANTREL_DL_FUNCTION(platform::dl::libzip, zip_discard);
VANTREL_DL_FUNCTION(platform::dl::libzip, zip_error_fini);
VANTREL_DL_FUNCTION(platform::dl::libzip, zip_error_init);
VANTREL_DL_FUNCTION(platform::dl::libzip, zip_error_strerror);
VANTREL_DL_FUNCTION(platform::dl::libzip, zip_fclose);
// Takes over the source on success; on failure the source is still the caller's and needs
// zip_source_free.
VANTREL_DL_FUNCTION(platform::dl::libzip, zip_file_add);
VANTREL_DL_FUNCTION(platform::dl::libzip, zip_file_set_mtime);
VANTREL_DL_FUNCTION(platform::dl::libzip, zip_file_strerror);
VANTREL_DL_FUNCTION(platform::dl::libzip, zip_fopen_index);
VANTREL_DL_FUNCTION(platform::dl::libzip, zip_fread);
VANTREL_DL_FUNCTION(platform::dl::libzip, zip_get_name);
VANTREL_DL_FUNCTION(platform::dl::libzip, zip_get_num_entries);
// The archive takes over one reference to the source. A caller that wants to read the finished
// bytes after zip_close takes another with zip_source_keep first.
VANTREL_DL_FUNCTION(platform::dl::libzip, zip_open_from_source);
VANTREL_DL_FUNCTION(platform::dl::libzip, zip_set_file_compression);
VANTREL_DL_FUNCTION(platform::dl::libzip, zip_source_buffer);
VANTREL_DL_FUNCTION(platform::dl::libzip, zip_source_buffer_create);
VANTREL_DL_FUNCTION(platform::dl::libzip, zip_source_close);
VANTREL_DL_FUNCTION(platform::dl::libzip, zip_source_free);
VANTREL_DL_FUNCTION(platform::dl::libzip, zip_source_keep);
VANTREL_DL_FUNCTION(platform::dl::libzip, zip_source_open);
VANTREL_DL_FUNCTION(platform::dl::libzip, zip_source_read);
VANTREL_DL_FUNCTION(platform::dl::libzip, zip_source_zip);
VANTREL_DL_FUNCTION(platform::dl::libzip, zip_stat_index);
// Sets a zip_stat_t to its empty state; after zip_stat_index, the valid bits say which fields were
// filled.
VANTREL_DL_FUNCTION(platform::dl::libzip, zip_stat_init);
VANTREL_DL_FUNCTION(platform::dl::libzip, zip_strerror);

}  // namespace vantrel

// The libarchive functions the archive layer uses, bound on first use (see dl.h).
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "platform/dl/dl.h"

namespace vantrel::platform::dl {
// Just a declaration: the objects below keep a reference to this one Library, so they share a
// single handle and a single load outcome.
extern Library libarchive;
}  // namespace vantrel::platform::dl

namespace vantrel {

// Unqualified calls inside namespace vantrel find these objects before the global functions of the
// same name. A call written with a leading :: would go past them and need the library at link
// time.
VANTREL_DL_FUNCTION(platform::dl::libarchive, archive_entry_filetype);
// For entries made with archive_entry_new; the entry that archive_read_next_header hands out
// belongs to the reader.
VANTREL_DL_FUNCTION(platform::dl::libarchive, archive_entry_free);
// Gives null for an entry that is not a hard link.
VANTREL_DL_FUNCTION(platform::dl::libarchive, archive_entry_hardlink);
VANTREL_DL_FUNCTION(platform::dl::libarchive, archive_entry_new);
VANTREL_DL_FUNCTION(platform::dl::libarchive, archive_entry_pathname);
VANTREL_DL_FUNCTION(platform::dl::libarchive, archive_entry_perm);
VANTREL_DL_FUNCTION(platform::dl::libarchive, archive_entry_set_filetype);
VANTREL_DL_FUNCTION(platform::dl::libarchive, archive_entry_set_mtime);
VANTREL_DL_FUNCTION(platform::dl::libarchive, archive_entry_set_pathname_utf8);
VANTREL_DL_FUNCTION(platform::dl::libarchive, archive_entry_set_perm);
VANTREL_DL_FUNCTION(platform::dl::libarchive, archive_entry_set_size);
VANTREL_DL_FUNCTION(platform::dl::libarchive, archive_entry_symlink);
VANTREL_DL_FUNCTION(platform::dl::libarchive, archive_error_string);
VANTREL_DL_FUNCTION(platform::dl::libarchive, archive_read_data);
VANTREL_DL_FUNCTION(platform::dl::libarchive, archive_read_free);
VANTREL_DL_FUNCTION(platform::dl::libarchive, archive_read_new);
VANTREL_DL_FUNCTION(platform::dl::libarchive, archive_read_next_header);
// Filters and formats have to be enabled on the reader before this call.
VANTREL_DL_FUNCTION(platform::dl::libarchive, archive_read_open_filename);
VANTREL_DL_FUNCTION(platform::dl::libarchive, archive_read_support_filter_gzip);
VANTREL_DL_FUNCTION(platform::dl::libarchive, archive_read_support_format_tar);
VANTREL_DL_FUNCTION(platform::dl::libarchive, archive_read_support_format_zip);
// archive_write_free also closes an archive that is still open; a separate close lets the caller
// see a failure while the error string can still be read.
VANTREL_DL_FUNCTION(platform::dl::libarchive, archive_write_close);
VANTREL_DL_FUNCTION(platform::dl::libarchive, archive_write_data);
VANTREL_DL_FUNCTION(platform::dl::libarchive, archive_write_finish_entry);
VANTREL_DL_FUNCTION(platform::dl::libarchive, archive_write_free);
VANTREL_DL_FUNCTION(platform::dl::libarchive, archive_write_header);
VANTREL_DL_FUNCTION(platform::dl::libarchive, archive_write_new);
// Load() doesn't look up names, so a library without this function still loads, and the process
// stops at the first call to it.
VANTREL_DL_FUNCTION(platform::dl::libarchive, archive_write_open2);
VANTREL_DL_FUNCTION(platform::dl::libarchive, archive_write_set_bytes_in_last_block);
VANTREL_DL_FUNCTION(platform::dl::libarchive, archive_write_set_bytes_per_block);
VANTREL_DL_FUNCTION(platform::dl::libarchive, archive_write_set_format_zip);
// Options go to the format already chosen, so the format has to be set first.
VANTREL_DL_FUNCTION(platform::dl::libarchive, archive_write_set_options);
VANTREL_DL_FUNCTION(platform::dl::libarchive, archive_write_zip_set_compression_deflate);

}  // namespace vantrel

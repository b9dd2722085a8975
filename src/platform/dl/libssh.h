// The libssh functions the SSH tools use, bound on first use (see dl.h).
#pragma once

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include "platform/dl/dl.h"

namespace vantrel::platform::dl {
extern Library libssh;
}  // namespace vantrel::platform::dl

namespace vantrel {

// Frees the attributes that sftp_readdir and sftp_stat return; each result belongs to the caller.
VANTREL_DL_FUNCTION(platform::dl::libssh, sftp_attributes_free);
VANTREL_DL_FUNCTION(platform::dl::libssh, sftp_close);
VANTREL_DL_FUNCTION(platform::dl::libssh, sftp_closedir);
// sftp_readdir returns null both at the end of a directory and on an error, and this call tells
// the two apart.
VANTREL_DL_FUNCTION(platform::dl::libssh, sftp_dir_eof);
VANTREL_DL_FUNCTION(platform::dl::libssh, sftp_free);
VANTREL_DL_FUNCTION(platform::dl::libssh, sftp_get_error);
VANTREL_DL_FUNCTION(platform::dl::libssh, sftp_init);
// Only allocates the SFTP session on a connected SSH session; sftp_init has to follow before files
// can be opened. sftp_free comes before ssh_free, as the SFTP session works through the SSH one.
VANTREL_DL_FUNCTION(platform::dl::libssh, sftp_new);
VANTREL_DL_FUNCTION(platform::dl::libssh, sftp_open);
VANTREL_DL_FUNCTION(platform::dl::libssh, sftp_opendir);
VANTREL_DL_FUNCTION(platform::dl::libssh, sftp_read);
VANTREL_DL_FUNCTION(platform::dl::libssh, sftp_readdir);
VANTREL_DL_FUNCTION(platform::dl::libssh, sftp_stat);
VANTREL_DL_FUNCTION(platform::dl::libssh, sftp_write);
VANTREL_DL_FUNCTION(platform::dl::libssh, ssh_channel_close);
VANTREL_DL_FUNCTION(platform::dl::libssh, ssh_channel_free);
// Gives -1 while the remote side has sent no exit status.
VANTREL_DL_FUNCTION(platform::dl::libssh, ssh_channel_get_exit_status);
VANTREL_DL_FUNCTION(platform::dl::libssh, ssh_channel_is_eof);
VANTREL_DL_FUNCTION(platform::dl::libssh, ssh_channel_new);
VANTREL_DL_FUNCTION(platform::dl::libssh, ssh_channel_open_session);
// Returns 0 when no data is waiting, so a read loop also needs ssh_channel_is_eof to know when to
// end.
VANTREL_DL_FUNCTION(platform::dl::libssh, ssh_channel_read_nonblocking);
VANTREL_DL_FUNCTION(platform::dl::libssh, ssh_channel_request_exec);
VANTREL_DL_FUNCTION(platform::dl::libssh, ssh_connect);
VANTREL_DL_FUNCTION(platform::dl::libssh, ssh_disconnect);
VANTREL_DL_FUNCTION(platform::dl::libssh, ssh_free);
VANTREL_DL_FUNCTION(platform::dl::libssh, ssh_get_error);
VANTREL_DL_FUNCTION(platform::dl::libssh, ssh_get_fd);
VANTREL_DL_FUNCTION(platform::dl::libssh, ssh_init);
VANTREL_DL_FUNCTION(platform::dl::libssh, ssh_is_connected);
VANTREL_DL_FUNCTION(platform::dl::libssh, ssh_new);
VANTREL_DL_FUNCTION(platform::dl::libssh, ssh_options_set);
// Needs a connected session, and belongs before ssh_userauth_password so that the password goes
// only to a host whose key was checked.
VANTREL_DL_FUNCTION(platform::dl::libssh, ssh_session_is_known_server);
VANTREL_DL_FUNCTION(platform::dl::libssh, ssh_session_update_known_hosts);
VANTREL_DL_FUNCTION(platform::dl::libssh, ssh_userauth_password);

}  // namespace vantrel

// The libgit2 functions the git tools use, bound on first use (see dl.h).
#pragma once

#include <git2.h>

#include "platform/dl/dl.h"

namespace vantrel::platform::dl {
// Declared here and defined once in libraries.cpp, so every source file that includes this header
// shares the same object.
extern Library libgit2;
}  // namespace vantrel::platform::dl

namespace vantrel {

VANTREL_DL_FUNCTION(platform::dl::libgit2, git_branch_create);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_branch_delete);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_branch_iterator_free);
// An iterator from here goes back through git_branch_iterator_free, and each reference
// git_branch_next hands out is a separate object that needs git_reference_free.
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_branch_iterator_new);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_branch_next);
// A git_buf holds memory from libgit2's own allocator, so buffers filled by calls such as
// git_config_get_string_buf are released with this and not with free().
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_buf_dispose);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_checkout_head);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_checkout_index);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_checkout_tree);
// The signature belongs to the commit: it must not be freed and is gone once git_commit_free has
// run. git_commit_message and git_commit_id lend pointers in the same way.
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_commit_author);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_commit_create);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_commit_free);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_commit_id);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_commit_lookup);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_commit_message);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_commit_tree_id);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_config_delete_multivar);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_config_free);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_config_get_multivar_foreach);
// Copies the value out, which is why it works on a live configuration, where plain string pointers
// are lent only by a snapshot.
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_config_get_string_buf);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_config_iterator_free);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_config_iterator_glob_new);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_config_next);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_config_open_level);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_config_set_multivar);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_config_set_string);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_error_clear);
// The last error is kept per thread and a later libgit2 call can replace it, so the message has to
// be read or copied before cleanup calls run.
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_error_last);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_ignore_path_is_ignored);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_index_add_all);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_index_add_bypath);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_index_entrycount);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_index_find);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_index_find_prefix);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_index_free);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_index_get_byindex);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_index_remove_bypath);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_index_update_all);
// Adds and removals change the index in memory; without this call they don't reach the index file.
// git_index_write_tree stores a tree object from the same memory and does not replace this call.
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_index_write);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_index_write_tree);
// Has to succeed before other libgit2 calls. It returns the number of initialisations so far, so 1
// is the first success and only a negative value is a failure.
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_libgit2_init);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_object_free);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_object_peel);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_oid_equal);
// Writes into the caller's buffer and cuts the text to fit: a full SHA-1 id has 40 hex digits and
// needs 41 bytes with the terminating zero.
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_oid_tostr);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_reference_create);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_reference_free);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_reference_iterator_free);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_reference_iterator_glob_new);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_reference_lookup);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_reference_name);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_reference_next);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_reference_peel);
// A symbolic reference has no object id of its own and git_reference_target gives null for it;
// resolving yields a new direct reference, which is freed apart from the first.
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_reference_resolve);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_reference_shorthand);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_reference_target);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_remote_create);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_remote_delete);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_remote_free);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_remote_list);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_repository_commondir);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_repository_config);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_repository_config_snapshot);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_repository_free);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_repository_head);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_repository_head_unborn);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_repository_index);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_repository_init);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_repository_is_bare);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_repository_open_ext);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_repository_path);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_repository_set_head);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_repository_set_head_detached);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_repository_workdir);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_reset);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_reset_default);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_revparse_single);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_revwalk_free);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_revwalk_new);
// GIT_ITEROVER marks the end of the walk and is not a failure.
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_revwalk_next);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_revwalk_push_head);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_signature_free);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_signature_now);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_status_byindex);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_status_list_entrycount);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_status_list_free);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_status_list_new);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_strarray_dispose);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_tag_create);
// Makes only a reference to the target, while git_tag_create also stores a tag object with tagger
// and message for git_tag_lookup to find.
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_tag_create_lightweight);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_tag_delete);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_tag_free);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_tag_lookup);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_tag_message);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_tag_tagger);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_tree_free);
VANTREL_DL_FUNCTION(platform::dl::libgit2, git_tree_lookup);

}  // namespace vantrel

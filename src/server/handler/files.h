// The file manager's routes under /api/vantrel/files, and the start and reset
// of its store and the share links' (share.h).
#pragma once

#include <functional>
#include <string>

#include "common/error.h"
#include "server/engine/engine.h"

namespace vantrel::server::handler {

void RegisterFileRoutes(engine::Engine& e);

// Start-up, before the server runs: empty stores, chunks an earlier run left
// behind removed, the share links loaded from disk.
void InitFileStores();

// Shows a file or folder in the desktop's file manager; started detached,
// never waited for. The reveal route calls it through the hook below.
Status RevealInFileManager(const std::string& full_path, bool is_dir);
using RevealFunc = std::function<Status(const std::string& full_path, bool is_dir)>;
// Replaces the hook (tests); an empty function puts RevealInFileManager back.
void SetRevealInFileManagerFn(RevealFunc fn);

// Chunked uploads: the folder that holds their chunks, private to this user.
std::string ChunkUploadsDir();

// Tests: forget every chunked upload and share link held in memory.
void ResetFileStoresForTest();

}  // namespace vantrel::server::handler

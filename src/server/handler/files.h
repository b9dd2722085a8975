// The file manager's routes under /api/vantrel/files and the share links
// under /api/vantrel/preview, with the stores behind them.
#pragma once

#include <functional>
#include <string>

#include "common/error.h"
#include "server/engine/engine.h"

namespace vantrel::server::handler {

void RegisterFileRoutes(engine::Engine& e);
void RegisterShareRoutes(engine::Engine& e);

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
// Tests: reload the share links from disk, as a start would.
void LoadShareLinks();

}  // namespace vantrel::server::handler

// The walk over a wiki's pages folder and the path rules shared by the
// statistics pass and the Lark copy.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vantrel::wiki {

inline constexpr size_t kReadPiece = 1u << 20;

struct PageFile {
  std::string rel;             // below the pages folder, "/" between names
  std::filesystem::path path;  // the file itself
  bool link = false;           // a symbolic link (its target is not checked here)
};

// Markdown files below pages_dir (name ending ".md" in any case), each
// folder's entries in byte order of their names, a folder's contents right
// after it; links to folders are not followed. Stops at the first failure,
// with what was found so far in out; a missing path fails with kNotFound.
Status walkPages(const std::filesystem::path& pages_dir, std::vector<PageFile>& out);

// Reads path in pieces of buf's size, handing each to fn.
Status readPieces(const std::filesystem::path& path, std::string& buf,
                  const std::function<void(std::string_view)>& fn);

std::string cleanPath(const std::string& p);
// Whether inner lies in outer, compared by whole components.
bool within(const std::filesystem::path& inner, const std::filesystem::path& outer);
// The path with its links resolved as far as it exists.
std::filesystem::path resolved(const std::filesystem::path& p);
// Whether file, links resolved, lies in root.
bool resolvesInside(const std::filesystem::path& file, const std::filesystem::path& root);

}  // namespace vantrel::wiki

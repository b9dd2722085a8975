# Turns the files under ROOT (less SKIP) and EXTRA into byte arrays of one
# generated C++ file (OUT) defining Frontend().
include("${CMAKE_CURRENT_LIST_DIR}/../../../cmake/embed_files.cmake")
if(count EQUAL 0)
  set(table "const File* const kFiles = nullptr;\nconstexpr size_t kCount = 0;\n")
else()
  set(table "const File kFiles[] = {\n${entries}};\nconstexpr size_t kCount = ${count};\n")
endif()
file(WRITE "${OUT}.tmp"
"// Generated from frontend/ at build time; do not edit.
#include \"desktop/assets/frontend.h\"

namespace vantrel::desktop::assets {
namespace {
${arrays}
${table}}  // namespace

std::span<const File> Frontend() { return {kFiles, kCount}; }

}  // namespace vantrel::desktop::assets
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")

# Turns the files under ROOT (its test/ folder and dot files left out) into
# byte arrays of one generated C++ file (OUT) defining Frontend().
set(files "")
if(EXISTS "${ROOT}")
  file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/*")
endif()
list(SORT files)
set(arrays "")
set(entries "")
set(i 0)
foreach(f IN LISTS files)
  if(f MATCHES "^test/" OR f MATCHES "(^|/)\\." OR f MATCHES "(^|/)node_modules/")
    continue()
  endif()
  file(READ "${ROOT}/${f}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  if(hexlen EQUAL 0)
    set(bytes "0")
    set(size 0)
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    math(EXPR size "${hexlen} / 2")
  endif()
  string(APPEND arrays "alignas(8) const unsigned char kFile${i}[] = {${bytes}};\n")
  string(APPEND entries "    {\"${f}\", std::span<const unsigned char>(kFile${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
if(i EQUAL 0)
  set(table "const File* const kFiles = nullptr;\nconstexpr size_t kCount = 0;\n")
else()
  set(table "const File kFiles[] = {\n${entries}};\nconstexpr size_t kCount = ${i};\n")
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

# Builds the page with Vite into DIST, then writes OUT: a C++ source that
# implements internal/shell/assets.h over DIST's files. Run with cmake -P.
#
#   -DFRONTEND=<frontend folder> -DNPM=<npm> -DDIST=<dist folder> -DOUT=<file.cpp>
#   -DINPUTS=<file listing the page's sources, one a line> -DCACHE=<folder or empty>
#
# A build is kept in CACHE under the SHA-256 of every input, of the installed
# packages and of this script; another build configuration whose inputs hash
# the same copies it instead of running Vite again. CACHE holds one build at a
# time and is locked while in use; its key is written last, after the files,
# so a build cut short is never reused.
#
# The bytes are pulled in by the assembler (.incbin), so compiling the
# generated source costs the same for a megabyte of script as for a byte; the
# C++ side only holds the table of paths, types and sizes. Each file's
# SHA-256 is written beside it, so the source changes whenever a file's
# content does (a compiler cache keyed on the source sees every change).
cmake_minimum_required(VERSION 3.25)

if(NOT EXISTS "${FRONTEND}/node_modules/.package-lock.json")
  message(FATAL_ERROR "frontend: ${FRONTEND}/node_modules is missing: run scripts/deps (npm ci)")
endif()
if(NOT NPM)
  message(FATAL_ERROR "frontend: npm was not found: run scripts/deps")
endif()

set(key "")
if(NOT "${CACHE}" STREQUAL "")
  file(STRINGS "${INPUTS}" inputs)
  list(APPEND inputs "${FRONTEND}/node_modules/.package-lock.json" "${CMAKE_CURRENT_LIST_FILE}")
  foreach(input IN LISTS inputs)
    file(SHA256 "${input}" digest)
    file(RELATIVE_PATH rel "${FRONTEND}" "${input}")
    string(APPEND key "${digest} ${rel}\n")
  endforeach()
  string(SHA256 key "${key}")
  file(MAKE_DIRECTORY "${CACHE}")
  file(LOCK "${CACHE}/lock" GUARD PROCESS TIMEOUT 1200 RESULT_VARIABLE locked)
  if(NOT locked EQUAL 0)
    message(FATAL_ERROR "frontend: cannot lock ${CACHE}: ${locked}")
  endif()
endif()

set(cached "")
if(NOT key STREQUAL "" AND EXISTS "${CACHE}/key")
  file(READ "${CACHE}/key" cached)
endif()
if(NOT key STREQUAL "" AND cached STREQUAL key)
  file(REMOVE_RECURSE "${DIST}")
  file(COPY "${CACHE}/dist/" DESTINATION "${DIST}")
else()
  execute_process(
    COMMAND "${NPM}" run --silent build -- --outDir "${DIST}" --emptyOutDir --logLevel warn
    WORKING_DIRECTORY "${FRONTEND}"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "frontend: npm run build failed (${status})")
  endif()
  if(NOT key STREQUAL "")
    file(REMOVE_RECURSE "${CACHE}/key" "${CACHE}/dist")
    file(COPY "${DIST}/" DESTINATION "${CACHE}/dist")
    file(WRITE "${CACHE}/key" "${key}")
  endif()
endif()
if(NOT key STREQUAL "")
  file(LOCK "${CACHE}/lock" RELEASE)
endif()

file(GLOB_RECURSE files RELATIVE "${DIST}" "${DIST}/*")
list(SORT files)
if(NOT "index.html" IN_LIST files)
  message(FATAL_ERROR "frontend: the build wrote no index.html")
endif()

# The media type by extension. (Not a CMake list: the types hold semicolons.)
function(mime_for path out)
  string(REGEX MATCH "\\.[^./]+$" ext "${path}")
  string(TOLOWER "${ext}" ext)
  set(utf8 "; charset=utf-8")
  if(ext STREQUAL ".html")
    set(mime "text/html${utf8}")
  elseif(ext STREQUAL ".js" OR ext STREQUAL ".mjs")
    set(mime "text/javascript${utf8}")
  elseif(ext STREQUAL ".css")
    set(mime "text/css${utf8}")
  elseif(ext STREQUAL ".txt")
    set(mime "text/plain${utf8}")
  elseif(ext STREQUAL ".json" OR ext STREQUAL ".map")
    set(mime "application/json")
  elseif(ext STREQUAL ".svg")
    set(mime "image/svg+xml")
  elseif(ext STREQUAL ".png")
    set(mime "image/png")
  elseif(ext STREQUAL ".jpg" OR ext STREQUAL ".jpeg")
    set(mime "image/jpeg")
  elseif(ext STREQUAL ".gif")
    set(mime "image/gif")
  elseif(ext STREQUAL ".webp")
    set(mime "image/webp")
  elseif(ext STREQUAL ".avif")
    set(mime "image/avif")
  elseif(ext STREQUAL ".ico")
    set(mime "image/x-icon")
  elseif(ext STREQUAL ".woff2")
    set(mime "font/woff2")
  elseif(ext STREQUAL ".woff")
    set(mime "font/woff")
  elseif(ext STREQUAL ".ttf")
    set(mime "font/ttf")
  elseif(ext STREQUAL ".wasm")
    set(mime "application/wasm")
  else()
    set(mime "application/octet-stream")
  endif()
  set(${out} "${mime}" PARENT_SCOPE)
endfunction()

set(asm "")
set(decls "")
set(rows "")
set(i 0)
foreach(rel IN LISTS files)
  set(path "${DIST}/${rel}")
  # Paths the assembler would misread are refused rather than escaped.
  if(path MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "frontend: unsupported file name ${path}")
  endif()
  file(SHA256 "${path}" digest)
  mime_for("${rel}" mime)
  set(sym "varlo_frontend_asset_${i}")
  string(APPEND asm
    "// /${rel} sha256 ${digest}\n"
    "__asm__(\".section .rodata.varlo_frontend,\\\"a\\\"\\n\"\n"
    "        \".balign 16\\n\"\n"
    "        \".globl ${sym}, ${sym}_end\\n\"\n"
    "        \".hidden ${sym}, ${sym}_end\\n\"\n"
    "        \"${sym}:\\n\"\n"
    "        \".incbin \\\"${path}\\\"\\n\"\n"
    "        \"${sym}_end:\\n\"\n"
    "        \".byte 0\\n\"\n"
    "        \".previous\\n\");\n")
  string(APPEND decls "extern \"C\" const char ${sym}[];\nextern \"C\" const char ${sym}_end[];\n")
  string(APPEND rows "    {\"/${rel}\", \"${mime}\", {${sym}, static_cast<size_t>(${sym}_end - ${sym})}},\n")
  math(EXPR i "${i} + 1")
endforeach()

set(content "// Generated from the built front end by build_page.cmake. Do not edit.
#include <algorithm>
#include <cstddef>

#include \"internal/shell/assets.h\"

${asm}
${decls}
namespace varlo::shell {
namespace {

// Sorted by path (the build lists them so) for the lookup below.
const Asset kAssets[] = {
${rows}};

}  // namespace

std::span<const Asset> EmbeddedAssets() { return kAssets; }

const Asset* FindAsset(std::string_view path) {
  if (path == \"/\") path = \"/index.html\";
  const Asset* end = kAssets + std::size(kAssets);
  const Asset* it = std::lower_bound(kAssets, end, path,
                                     [](const Asset& a, std::string_view p) { return a.path < p; });
  return it != end && it->path == path ? it : nullptr;
}

}  // namespace varlo::shell
")

file(WRITE "${OUT}" "${content}")

# Writes OUT: a C++ source that holds every "*.sql" file of DIR, sorted by
# name, as the embedded migration set. Run with cmake -P at build time.
file(GLOB files "${DIR}/*.sql")
list(SORT files)
set(arrays "")
set(entries "")
set(i 0)
foreach(f IN LISTS files)
  get_filename_component(name "${f}" NAME)
  file(READ "${f}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char kScript${i}[] = {${bytes}};\n")
  string(APPEND entries "    {\"${name}\", {reinterpret_cast<const char*>(kScript${i}), sizeof(kScript${i})}},\n")
  math(EXPR i "${i} + 1")
endforeach()
if(i EQUAL 0)
  set(table "std::span<const Migration> All() { return {}; }\n")
else()
  set(table "const Migration kAll[] = {\n${entries}};\nstd::span<const Migration> All() { return kAll; }\n")
endif()
set(content "// Generated from the migration scripts at build time. Do not edit.
#include \"internal/db/migrate.h\"

namespace varlo::db {
namespace {
${arrays}${table}}  // namespace

std::span<const Migration> EmbeddedMigrations() { return All(); }

}  // namespace varlo::db
")
file(WRITE "${OUT}.tmp" "${content}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")

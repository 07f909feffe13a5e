# Writes OUT: a C++ source that holds every file below DIR, with its
# slash-separated path relative to DIR, as the embedded skill tree. Run with
# cmake -P at build time.
file(GLOB_RECURSE files RELATIVE "${DIR}" "${DIR}/*")
list(SORT files)
set(arrays "")
set(entries "")
set(i 0)
foreach(rel IN LISTS files)
  file(READ "${DIR}/${rel}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char kFile${i}[] = {${bytes}0};\n")
  string(APPEND entries "    {\"${rel}\", {reinterpret_cast<const char*>(kFile${i}), sizeof(kFile${i}) - 1}},\n")
  math(EXPR i "${i} + 1")
endforeach()
if(i EQUAL 0)
  message(FATAL_ERROR "the agent skill folder ${DIR} is empty")
endif()
file(WRITE "${OUT}.tmp" "// Generated from the agent skill folder at build time. Do not edit.
#include \"internal/agentskill/installer.h\"

namespace varlo::agentskill {
namespace {
${arrays}const SkillFile kAll[] = {
${entries}};
}  // namespace

std::span<const SkillFile> EmbeddedSkill() { return kAll; }

}  // namespace varlo::agentskill
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")

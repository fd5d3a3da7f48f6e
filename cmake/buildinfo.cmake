# Writes the build's version and git commit into a source file of its own; rewrites it only when
# it changes. Only that file is compiled again when the commit changes, never a file that reads it.
# Only the source tree's own checkout counts: a tree unpacked inside another repository (a
# vendored copy, a release archive in someone's project) must not carry that repository's commit.
execute_process(COMMAND git -C ${SRC} rev-parse --show-toplevel
  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc0 ERROR_QUIET)
get_filename_component(src_real "${SRC}" REALPATH)
if(rc0 EQUAL 0 AND NOT top STREQUAL "")
  get_filename_component(top_real "${top}" REALPATH)
else()
  set(top_real "")
endif()
set(commit "")
set(tree "unknown")
set(is_dirty false)
if(top_real STREQUAL src_real)
  execute_process(COMMAND git -C ${SRC} rev-parse HEAD
    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    set(commit "")
  endif()
  execute_process(COMMAND git -C ${SRC} rev-parse HEAD^{tree}
    OUTPUT_VARIABLE tree OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rct ERROR_QUIET)
  if(NOT rct EQUAL 0 OR tree STREQUAL "")
    set(tree "unknown")
  endif()
  execute_process(COMMAND git -C ${SRC} status --porcelain --untracked-files=no
    OUTPUT_VARIABLE dirty OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc2 ERROR_QUIET)
  if(rc2 EQUAL 0 AND NOT dirty STREQUAL "")
    set(is_dirty true)
  endif()
endif()
set(content "// Generated at build time.\n#include \"base/buildinfo.hpp\"\nnamespace tarn::buildinfo {\nconst char* const version = \"${VERSION}\";\nconst char* const commit = \"${commit}\";\nconst bool dirty = ${is_dirty};\nconst char* const connector_tree = \"${tree}\";\n}\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUT} "${content}")
endif()

# Writes OUT: a C++ source whose function NAMESPACE::NAME() (tarn::channel unless NAMESPACE is
# given) answers the bytes of SRC as a std::string_view. Run at build time by the custom command
# that depends on SRC, so an edit of the file rebuilds this one source only.
if(NOT DEFINED NAMESPACE)
  set(NAMESPACE tarn::channel)
endif()
file(READ "${SRC}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp" "#include <string_view>\nnamespace ${NAMESPACE} {\nstd::string_view ${NAME}() {\n    static const char bytes[${size} + 1] = {\n${bytes}0};\n    return {bytes, ${size}};\n}\n}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")

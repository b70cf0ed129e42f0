# Writes OUTPUT, a header defining QUAVIX_BUILD_ID, unless it would not change.
# The id is BUILD_ID when given, else `git describe` of SOURCE_DIR, else "unknown".
set(id "${BUILD_ID}")
if(id STREQUAL "")
  execute_process(COMMAND git -C "${SOURCE_DIR}" describe --always --dirty --abbrev=12
                  OUTPUT_VARIABLE id RESULT_VARIABLE status ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0 OR id STREQUAL "")
    set(id "unknown")
  endif()
endif()
string(REPLACE "\\" "\\\\" id "${id}")
string(REPLACE "\"" "\\\"" id "${id}")
file(WRITE "${OUTPUT}.new" "// Generated at build time.\n#define QUAVIX_BUILD_ID \"${id}\"\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")

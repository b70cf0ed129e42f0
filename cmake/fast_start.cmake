# Start-up of a short-lived program is mostly the dynamic loader's work:
# mapping and relocating shared libraries and the position-independent
# executable. quavix_link_for_fast_start(TARGET) links the C++ runtime
# statically, builds the formatting library into the program, takes SQLite
# and libcrypto from their static archives and drops PIE (bench/README.md has
# the figures). The archives are listed before the subsystems that use them,
# which only lld resolves (it remembers an archive's symbols); with another
# linker the shared libraries stay in use. Nothing changes when
# QUAVIX_STATIC_SERVICE is off or under the sanitizers.
function(quavix_link_for_fast_start target)
  if(NOT QUAVIX_STATIC_SERVICE OR QUAVIX_SANITIZE)
    return()
  endif()
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/app/quavix-backend/fmt_library.cpp)
  target_link_options(${target} PRIVATE -no-pie -static-libstdc++ -static-libgcc -Wl,--as-needed
                      -Wl,-z,keep-text-section-prefix -Wl,--exclude-libs,ALL)
  if(QUAVIX_USE_LLD AND QUAVIX_LLD)
    target_link_options(${target} PRIVATE -Wl,--gc-sections)
    find_library(QUAVIX_SQLITE_ARCHIVE libsqlite3.a)
    find_library(QUAVIX_CRYPTO_ARCHIVE libcrypto.a)
    foreach(archive QUAVIX_SQLITE_ARCHIVE QUAVIX_CRYPTO_ARCHIVE)
      if(${archive})
        target_link_libraries(${target} PRIVATE ${${archive}})
      endif()
    endforeach()
  endif()
endfunction()

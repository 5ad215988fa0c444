# tarnell_library(folder [DEPS ...]): a static library of every .cpp in src/<folder> (and
# src/<folder>/linux for the platform layer), except *_main.cpp which belong to programs.
set(TARNELL_LIBRARIES "" CACHE INTERNAL "")

function(tarnell_library folder)
  file(GLOB sources CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp
       ${PROJECT_SOURCE_DIR}/src/${folder}/linux/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_main\\.cpp$")
  set(target tarnell_${folder})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${target} PUBLIC tarnell_deps)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${target} INTERFACE tarnell_deps)
  endif()
  set(TARNELL_LIBRARIES ${TARNELL_LIBRARIES} ${target} CACHE INTERNAL "")
endfunction()

# The external libraries that the launcher's folders use.
add_library(tarnell_deps INTERFACE)
target_link_libraries(tarnell_deps INTERFACE
  asio OpenSSL::SSL OpenSSL::Crypto CURL::libcurl nlohmann_json::nlohmann_json ICU::uc ICU::i18n
  PkgConfig::ZSTD PkgConfig::BROTLI PkgConfig::LIBZIP PkgConfig::PCRE2
  PkgConfig::GTK PkgConfig::WEBKIT PkgConfig::APPINDICATOR PkgConfig::LIBNOTIFY Threads::Threads)
target_compile_definitions(tarnell_deps INTERFACE PCRE2_CODE_UNIT_WIDTH=8)

function(tarnell_link_all)
  add_library(tarnell_launcher INTERFACE)
  set(static_libs "")
  foreach(lib IN LISTS TARNELL_LIBRARIES)
    get_target_property(kind ${lib} TYPE)
    if(kind STREQUAL "STATIC_LIBRARY")
      list(APPEND static_libs ${lib})
    else()
      target_link_libraries(tarnell_launcher INTERFACE ${lib})
    endif()
  endforeach()
  if(static_libs)
    string(REPLACE ";" "," joined "${static_libs}")
    target_link_libraries(tarnell_launcher INTERFACE "$<LINK_GROUP:RESCAN,${joined}>")
    target_include_directories(tarnell_launcher INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(tarnell_launcher INTERFACE tarnell_deps)
  endif()
  add_library(tarnell::launcher ALIAS tarnell_launcher)
endfunction()

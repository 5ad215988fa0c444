# tarnell_library(folder [NAME name] [ONLY regex | EXCEPT regex] [PUBLIC deps...] [PRIVATE deps...]):
# the static library tarnell_<name> (tarnell_<folder> without NAME) of every .cpp in src/<folder>
# and src/<folder>/linux, except *_main.cpp, which belong to programs. ONLY and EXCEPT pick part of
# a folder by the file paths. A folder without sources gives an interface library.
#
# Each library declares what it uses: PUBLIC where one of its headers includes the dependency's
# headers, PRIVATE where only its sources do. Its include root holds nothing but its own folder
# (build/include/<folder>/<folder> links to src/<folder>), so a file compiles only when the folders
# it includes come from the libraries it declares, and a header's dependencies reach a user only
# when they are declared PUBLIC. The layer order itself is checked by scripts/check-layers.py.
set(TARNELL_LIBRARIES "" CACHE INTERNAL "")

function(tarnell_library folder)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "NAME;ONLY;EXCEPT" "PUBLIC;PRIVATE")
  set(name ${folder})
  if(arg_NAME)
    set(name ${arg_NAME})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp
       ${PROJECT_SOURCE_DIR}/src/${folder}/linux/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_main\\.cpp$")
  if(arg_ONLY)
    list(FILTER sources INCLUDE REGEX "${arg_ONLY}")
  endif()
  if(arg_EXCEPT)
    list(FILTER sources EXCLUDE REGEX "${arg_EXCEPT}")
  endif()

  set(root ${PROJECT_BINARY_DIR}/include/${folder})
  set(link ${root}/${folder})
  set(folder_path ${PROJECT_SOURCE_DIR}/src/${folder})
  if(IS_SYMLINK ${link})
    file(READ_SYMLINK ${link} linked)
    if(NOT linked STREQUAL folder_path)
      file(REMOVE ${link})
    endif()
  endif()
  if(NOT IS_SYMLINK ${link})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${folder_path} ${link} SYMBOLIC)
  endif()

  set(target tarnell_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${root})
    target_link_libraries(${target} PUBLIC ${arg_PUBLIC} PRIVATE ${arg_PRIVATE})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${root})
    target_link_libraries(${target} INTERFACE ${arg_PUBLIC})
  endif()
  set(TARNELL_LIBRARIES ${TARNELL_LIBRARIES} ${name} CACHE INTERNAL "")
endfunction()

# One program per static library that links the whole archive and, beside it, only what the
# library declares: it fails to link when a library uses something it does not declare. The
# layer check reads their link lines from build.ninja (scripts/check-layers.py --build).
function(tarnell_link_probes)
  foreach(name IN LISTS TARNELL_LIBRARIES)
    get_target_property(kind tarnell_${name} TYPE)
    if(NOT kind STREQUAL "STATIC_LIBRARY")
      continue()
    endif()
    add_executable(link_probe_${name} ${PROJECT_SOURCE_DIR}/cmake/link_probe.cpp)
    target_link_libraries(link_probe_${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,tarnell_${name}>")
  endforeach()
endfunction()

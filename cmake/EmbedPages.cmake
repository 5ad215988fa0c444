# The page folder ui/ is compressed with Brotli and compiled into the web interface host, together
# with the page security policy, the script digests and the default window icon.
add_executable(tarnell_embed_pages ${PROJECT_SOURCE_DIR}/cmake/embed_pages.cpp)
target_link_libraries(tarnell_embed_pages PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

function(tarnell_embed_pages target)
  set(out ${PROJECT_BINARY_DIR}/generated/webhost/embedded_pages.cpp)
  set(policy ${PROJECT_SOURCE_DIR}/src/webhost/content-security-policy.txt)
  set(icon_folder ${PROJECT_SOURCE_DIR}/src/webhost/icons)
  file(GLOB icons CONFIGURE_DEPENDS ${icon_folder}/*.png)
  file(GLOB_RECURSE page_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/ui/*)
  add_custom_command(
    OUTPUT ${out}
    COMMAND tarnell_embed_pages ${out} ${policy} ${icon_folder} ${PROJECT_SOURCE_DIR}/ui
    DEPENDS tarnell_embed_pages ${policy} ${icons} ${page_files}
    COMMENT "Embedding the page folder"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

# velmar_embed(TARGET FILE NAMESPACE FUNCTION): compiles FILE's bytes into TARGET, read back
# through `std::string_view NAMESPACE::FUNCTION()`. Re-generated when FILE changes.
function(velmar_embed target file namespace function)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(READ ${file} hex HEX)
  if(hex STREQUAL "")
    message(FATAL_ERROR "Cannot embed an empty or missing file: ${file}")
  endif()
  string(REGEX REPLACE "(..)" "0x\\1," hex "${hex}")
  get_filename_component(name ${file} NAME)
  set(out ${CMAKE_BINARY_DIR}/generated/${function}.cpp)
  file(CONFIGURE OUTPUT ${out} @ONLY CONTENT
"// Generated from @name@ at configure time.
#include <string_view>
namespace @namespace@ {
namespace { const unsigned char kBytes[] = {@hex@}; }
std::string_view @function@() { return {reinterpret_cast<const char*>(kBytes), sizeof kBytes}; }
}  // namespace @namespace@
")
  target_sources(${target} PRIVATE ${out})
endfunction()

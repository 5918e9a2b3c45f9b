# Compiles files into the program as constant data, generated into the build folder.
#   kova_embed_text(<output.cpp> <file> <namespace> <function>): std::string_view function()
#   kova_embed_binary(<output.cpp> <file> <namespace> <function>): std::span<const std::uint8_t> function()
# The output is remade when the file changes (the file is a configure dependency).

function(kova_embed_text output file namespace function)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(READ ${file} content)
  set(delimiter "fw_embed")
  string(FIND "${content}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file} contains the raw-string delimiter")
  endif()
  file(CONFIGURE OUTPUT ${output} CONTENT "// Generated from ${file}.
#include <string_view>
namespace ${namespace} {
std::string_view ${function}() {
  static constexpr std::string_view text = R\"${delimiter}(${content})${delimiter}\";
  return text;
}
}  // namespace ${namespace}
")
endfunction()

function(kova_embed_binary output file namespace function)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(READ ${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  file(CONFIGURE OUTPUT ${output} CONTENT "// Generated from ${file}.
#include <cstdint>
#include <span>
namespace ${namespace} {
namespace {
constexpr std::uint8_t data[] = {${bytes}};
}
std::span<const std::uint8_t> ${function}() { return data; }
}  // namespace ${namespace}
")
endfunction()

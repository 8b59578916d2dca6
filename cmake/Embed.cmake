# velmorine_embed(OUT FILE SYMBOL): a C++ source holding FILE's bytes as
# `const unsigned char SYMBOL[]` and `const unsigned long SYMBOL_size`.
function(velmorine_embed out file symbol)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" len)
  math(EXPR size "${len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  file(WRITE ${out}.tmp "// Generated from ${file}; do not edit.\nextern const unsigned char ${symbol}[] = {${bytes}};\nextern const unsigned long ${symbol}_size = ${size};\n")
  configure_file(${out}.tmp ${out} COPYONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
endfunction()

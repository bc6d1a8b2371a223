# Writes a 1 MiB JavaScript file of varied text, so Brotli has realistic work to do.
# Lines gather in a small string that joins the text every few hundred lines: appending each
# line to the whole text copied it every time, which took most of a minute.
set(text "")
set(chunk "")
foreach(i RANGE 0 15000)
  math(EXPR a "(${i} * 7919) % 1000003")
  math(EXPR b "(${i} * 104729) % 65521")
  string(APPEND chunk "export function f${i}(x){const v${a}=x*${b}+${i};return v${a}>${b}?'k${a}':[${i},${b}].join('-');}\n")
  math(EXPR r "${i} % 256")
  if(r EQUAL 255)
    string(APPEND text "${chunk}")
    set(chunk "")
  endif()
endforeach()
string(APPEND text "${chunk}")
string(SUBSTRING "${text}" 0 1048576 text)
file(WRITE ${OUT} "${text}")

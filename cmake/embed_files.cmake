# Writes OUTPUT: for each NAME=PATH in FILES (separated by '|'), a
# `static const unsigned char NAME[]` holding the file's bytes, with no
# terminating zero, so that `sizeof NAME` is the file's size.
#   cmake -DOUTPUT=... -DFILES="kA=/path/a|kB=/path/b" -P embed_files.cmake
string(REPLACE "|" ";" entries "${FILES}")
set(text "// Made by cmake/embed_files.cmake; do not edit.\n")
foreach(entry IN LISTS entries)
  string(FIND "${entry}" "=" at)
  string(SUBSTRING "${entry}" 0 ${at} name)
  math(EXPR from "${at} + 1")
  string(SUBSTRING "${entry}" ${from} -1 path)
  file(READ "${path}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  string(APPEND text "static const unsigned char ${name}[] = {\n${bytes}\n};\n")
endforeach()
file(WRITE "${OUTPUT}.tmp" "${text}")
configure_file("${OUTPUT}.tmp" "${OUTPUT}" COPYONLY)
file(REMOVE "${OUTPUT}.tmp")

# The functions that the public header declares, into `out`: declarations
# start a line with their return type; comments never do.
function(read_declared_functions header out)
  file(READ ${header} text)
  string(REGEX MATCHALL "\n[A-Za-z_][A-Za-z0-9_]*[ *]+OS[A-Za-z]+_[A-Za-z]+\\(" names "${text}")
  string(REGEX REPLACE "\n[A-Za-z_][A-Za-z0-9_]*[ *]+(OS[A-Za-z]+_[A-Za-z]+)\\(" "\\1" names "${names}")
  list(REMOVE_DUPLICATES names)
  if(NOT names)
    message(FATAL_ERROR "no declaration found in ${header}")
  endif()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

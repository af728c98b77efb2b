# Fails when a file of a library layer (or of the programs) includes a folder
# of src/ its rule does not let it see, or climbs out of its folder with "../"
# (which the include roots cannot stop). Run by the build before the layers
# compile:
#   cmake -DROOT=<source dir> -DRULES=<dir>:<seen>,<seen>;... -P check_layers.cmake
# with <dir> relative to ROOT and <seen> the folders of src/ it may include.
# The compiler refuses such an include in a source file already; this also
# covers headers that no source of their own layer includes.
cmake_minimum_required(VERSION 3.20)
set(faults "")
foreach(rule IN LISTS RULES)
  string(REPLACE ":" ";" parts "${rule}")
  list(GET parts 0 dir)
  set(seen "")
  list(LENGTH parts count)
  if(count GREATER 1)
    list(GET parts 1 seen)
    string(REPLACE "," ";" seen "${seen}")
  endif()
  file(GLOB files ${ROOT}/${dir}/*.h ${ROOT}/${dir}/*.cpp)
  foreach(file IN LISTS files)
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "include[ \t]*[\"<]([^\">]*)[\">]")
        continue()
      endif()
      set(target ${CMAKE_MATCH_1})
      file(RELATIVE_PATH shown ${ROOT} ${file})
      if(target MATCHES "(^|/)\\.\\.(/|$)")
        list(APPEND faults "${shown}: #include \"${target}\" climbs out of its folder")
      elseif(target MATCHES "^([a-z_]+)/")
        set(folder ${CMAKE_MATCH_1})
        if(IS_DIRECTORY ${ROOT}/src/${folder} AND NOT folder IN_LIST seen)
          list(APPEND faults "${shown}: #include \"${target}\": ${dir} does not see src/${folder}")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()
if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Includes against the layers:\n  ${text}")
endif()

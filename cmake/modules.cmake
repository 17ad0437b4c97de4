# The module manifest (MODULES at the root) for the CMake builds.
#
# mexdist_read_modules(FILE) sets MEXDIST_MODULES (the names, in order), for
# each module MEXDIST_<name>_GATEWAY, _SOURCES, _DEFINES, _PLATFORMS,
# _FPFLAGS and _THREADS, and MEXDIST_SOURCE_FOLDERS, every folder a module
# draws on; it stops on a line it cannot read and on a file that defines
# mexFunction without being a module's gateway. The other functions make the
# targets: one static library of core files per folder (<folder>_core) and
# each module on the embedded host (<name>_embedded).

set(MEXDIST_MODULE_KEYS gateway sources defines platforms fpflags threads)

function(mexdist_read_modules manifest)
  get_filename_component(root ${manifest} DIRECTORY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${manifest})
  file(STRINGS ${manifest} lines)
  set(modules "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
    list(LENGTH fields count)
    list(GET fields 0 module)
    if(count LESS 2)
      message(FATAL_ERROR "${manifest}: '${line}' names no field")
    endif()
    list(GET fields 1 key)
    if(NOT key IN_LIST MEXDIST_MODULE_KEYS)
      message(FATAL_ERROR "${manifest}: '${key}' is no field of a module (${MEXDIST_MODULE_KEYS})")
    endif()
    list(SUBLIST fields 2 -1 values)
    if(NOT module IN_LIST modules)
      list(APPEND modules ${module})
    endif()
    string(TOUPPER ${key} key)
    list(APPEND ${module}_${key} ${values})
  endforeach()

  set(gateways "")
  set(folders "")
  foreach(module IN LISTS modules)
    list(LENGTH ${module}_GATEWAY gatewayCount)
    if(NOT gatewayCount EQUAL 1 OR NOT ${module}_SOURCES OR NOT ${module}_PLATFORMS)
      message(FATAL_ERROR "${manifest}: ${module} needs one gateway, its sources and its platforms")
    endif()
    list(APPEND gateways ${${module}_GATEWAY})
    get_filename_component(gatewayFolder ${${module}_GATEWAY} DIRECTORY)
    list(APPEND folders ${gatewayFolder}/ ${${module}_SOURCES})
    foreach(key GATEWAY SOURCES DEFINES PLATFORMS FPFLAGS THREADS)
      set(MEXDIST_${module}_${key} ${${module}_${key}} PARENT_SCOPE)
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES folders)

  # A second gateway in a module's folder would be linked into that module.
  foreach(folder IN LISTS folders)
    file(GLOB files CONFIGURE_DEPENDS RELATIVE ${root} ${root}/${folder}*.cpp)
    foreach(file IN LISTS files)
      file(STRINGS ${root}/${file} defining REGEX "void[ \t]+mexFunction[ \t]*\\(")
      if(defining AND NOT file IN_LIST gateways)
        message(FATAL_ERROR "${file} defines mexFunction but is no module's gateway in "
                            "${manifest}: name it there (CONTRIBUTING.md) or move it out of ${folder}")
      endif()
    endforeach()
  endforeach()

  set(MEXDIST_ROOT_OF_MODULES ${root} PARENT_SCOPE)
  set(MEXDIST_GATEWAYS ${gateways} PARENT_SCOPE)
  set(MEXDIST_SOURCE_FOLDERS ${folders} PARENT_SCOPE)
  set(MEXDIST_MODULES ${modules} PARENT_SCOPE)
endfunction()

# The name of the library of a folder's core files: graph/ gives graph_core.
function(mexdist_core_name out folder)
  string(REGEX REPLACE "/$" "" name ${folder})
  string(REPLACE "/" "_" name ${name})
  set(${out} ${name}_core PARENT_SCOPE)
endfunction()

# The core libraries of a module, in the order of its sources.
function(mexdist_module_cores out module)
  set(cores "")
  foreach(folder IN LISTS MEXDIST_${module}_SOURCES)
    mexdist_core_name(core ${folder})
    list(APPEND cores ${core})
  endforeach()
  set(${out} ${cores} PARENT_SCOPE)
endfunction()

# One static library per folder of MEXDIST_SOURCE_FOLDERS, of its .cpp files
# that are no gateway (an interface library where there are none), compiled
# with the floating-point options and the folders of every module that draws
# on it; its folder is on the include path of its users.
function(mexdist_add_cores)
  set(root ${MEXDIST_ROOT_OF_MODULES})
  foreach(folder IN LISTS MEXDIST_SOURCE_FOLDERS)
    mexdist_core_name(core ${folder})
    file(GLOB files CONFIGURE_DEPENDS RELATIVE ${root} ${root}/${folder}*.cpp)
    list(REMOVE_ITEM files ${MEXDIST_GATEWAYS})
    list(TRANSFORM files PREPEND ${root}/)
    if(NOT files)
      add_library(${core} INTERFACE)
      target_include_directories(${core} INTERFACE ${root}/${folder})
      continue()
    endif()
    add_library(${core} STATIC ${files})
    target_include_directories(${core} PUBLIC ${root}/${folder})
    # The files beside a gateway may use the host's declarations.
    foreach(gateway IN LISTS MEXDIST_GATEWAYS)
      get_filename_component(gatewayFolder ${gateway} DIRECTORY)
      if(folder STREQUAL "${gatewayFolder}/")
        target_include_directories(${core} PRIVATE ${root}/host)
      endif()
    endforeach()
    foreach(module IN LISTS MEXDIST_MODULES)
      if(folder IN_LIST MEXDIST_${module}_SOURCES)
        target_compile_options(${core} PRIVATE ${MEXDIST_${module}_FPFLAGS})
        foreach(other IN LISTS MEXDIST_${module}_SOURCES)
          target_include_directories(${core} PRIVATE ${root}/${other})
        endforeach()
      endif()
    endforeach()
  endforeach()
endfunction()

# What a module's gateway is compiled and linked with, whatever the host.
function(mexdist_module_target target module)
  target_compile_definitions(${target} PRIVATE ${MEXDIST_${module}_DEFINES})
  target_compile_options(${target} PRIVATE ${MEXDIST_${module}_FPFLAGS})
  mexdist_module_cores(cores ${module})
  target_link_libraries(${target} PUBLIC ${cores})
  if(MEXDIST_${module}_THREADS STREQUAL yes)
    find_package(Threads REQUIRED)
    target_link_libraries(${target} PUBLIC Threads::Threads)
  endif()
endfunction()

# Every module on the embedded host, its entry renamed <name>_mexFunction so
# that several modules share one test program.
function(mexdist_add_embedded_modules)
  foreach(module IN LISTS MEXDIST_MODULES)
    add_library(${module}_embedded STATIC ${MEXDIST_ROOT_OF_MODULES}/${MEXDIST_${module}_GATEWAY})
    target_compile_definitions(${module}_embedded PRIVATE mexFunction=${module}_mexFunction)
    mexdist_module_target(${module}_embedded ${module})
    target_link_libraries(${module}_embedded PUBLIC embedded_host)
  endforeach()
endfunction()

# driver_library(NAME DIR [EXCLUDE file...]): a static library of every .cpp
# directly in DIR (none is made while the folder has no sources).
set(DRIVER_LIBRARIES "" CACHE INTERNAL "")
set(DRIVER_LIBRARY_UNITY_BATCH 0 CACHE STRING "Library files compiled together in one unity source (sanitizer build)")
function(driver_library name dir)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c)
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_SOURCE_DIR}/${dir}/${ex})
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  # The system libraries' headers only: how the programs link them is
  # chosen once, in driver_all.
  foreach(dep PkgConfig::HTSLIB PkgConfig::ISAL PkgConfig::LIBDEFLATE)
    target_include_directories(${name} SYSTEM PUBLIC $<TARGET_PROPERTY:${dep},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_options(${name} PUBLIC $<TARGET_PROPERTY:${dep},INTERFACE_COMPILE_OPTIONS>)
  endforeach()
  target_link_libraries(${name} PUBLIC Boost::headers)
  # The sanitizer build, which only runs the tests, compiles a folder's files
  # a few at a time (one unity source includes them): headers are parsed once
  # per batch. File-local names therefore stay distinct across a folder.
  # Release builds compile every file on its own.
  if(DRIVER_SANITIZE)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${DRIVER_LIBRARY_UNITY_BATCH})
  endif()
  set(DRIVER_LIBRARIES ${DRIVER_LIBRARIES} ${name} CACHE INTERNAL "")
endfunction()

# The system libraries' static archives, users before what they use, in
# `var`; empty unless the compiler finds every one of them.
function(driver_static_archives var)
  set(archives "")
  foreach(name hts htscodecs deflate crypto lapack blas gfortran quadmath z bz2 lzma)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${name}.a
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
      set(${var} "" PARENT_SCOPE)
      return()
    endif()
    list(APPEND archives "${path}")
  endforeach()
  set(${var} "${archives}" PARENT_SCOPE)
endfunction()

# driver_all: every library linked whole, plus the system libraries. Those
# come from their static archives when the system has them all (libisal has
# none): a run then starts without the dynamic loader mapping a dozen shared
# libraries and binding their symbols, which is a good part of a short run's
# start. Sanitizer builds keep the shared ones, whose allocation functions
# the sanitizer runtime replaces: DRIVER_SANITIZE's, and a sanitizer given by
# hand in CMAKE_CXX_FLAGS (ThreadSanitizer for a race hunt, say).
function(driver_finish_libraries)
  add_library(driver_all INTERFACE)
  target_include_directories(driver_all INTERFACE ${CMAKE_SOURCE_DIR}/src)
  set(archives "")
  if(NOT DRIVER_SANITIZE AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
    driver_static_archives(archives)
  endif()
  if(archives)
    set(system_libraries ${archives} PkgConfig::ISAL m ${CMAKE_DL_LIBS})
    target_link_options(driver_all INTERFACE -static-libstdc++ -static-libgcc)
  else()
    set(system_libraries PkgConfig::HTSLIB PkgConfig::ISAL PkgConfig::LIBDEFLATE
      ${HTSCODECS_LIBRARY} ZLIB::ZLIB BZip2::BZip2 LibLZMA::LibLZMA OpenSSL::Crypto ${LAPACK_LIBRARIES})
  endif()
  target_link_libraries(driver_all INTERFACE
    "$<LINK_LIBRARY:WHOLE_ARCHIVE,${DRIVER_LIBRARIES}>"
    ${system_libraries} Boost::headers Threads::Threads)
endfunction()

# driver_library(NAME DIR [EXCLUDE file...]): a static library of every .cpp
# directly in DIR (none is made while the folder has no sources).
set(DRIVER_LIBRARIES "" CACHE INTERNAL "")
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
  target_link_libraries(${name} PUBLIC PkgConfig::HTSLIB PkgConfig::ISAL PkgConfig::LIBDEFLATE Boost::headers)
  set(DRIVER_LIBRARIES ${DRIVER_LIBRARIES} ${name} CACHE INTERNAL "")
endfunction()

# driver_all: every library linked whole, plus the system libraries.
function(driver_finish_libraries)
  add_library(driver_all INTERFACE)
  target_include_directories(driver_all INTERFACE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(driver_all INTERFACE
    "$<LINK_LIBRARY:WHOLE_ARCHIVE,${DRIVER_LIBRARIES}>"
    PkgConfig::HTSLIB PkgConfig::ISAL PkgConfig::LIBDEFLATE
    ${HTSCODECS_LIBRARY} ZLIB::ZLIB BZip2::BZip2 LibLZMA::LibLZMA OpenSSL::Crypto ${LAPACK_LIBRARIES}
    Boost::headers Threads::Threads)
endfunction()

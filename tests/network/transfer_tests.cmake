# The transfer client and the development web host (libcurl against real servers on loopback).
brimvale_test(NAME network_devhost_test LABEL integration
  SOURCES devhost_test.cc
  LIBS brimvale_devhost brimvale_platform PkgConfig::CURL)
# Under wine the development web host is the Linux build's, in a process of its own.
if(WIN32)
  set(_devhost_lib)
else()
  set(_devhost_lib brimvale_devhost)
endif()
brimvale_test(NAME network_transfer_test LABEL integration WINDOWS
  SOURCES transfer_test.cc
  LIBS brimvale_network ${_devhost_lib})
brimvale_test(NAME network_remote_url_test LABEL integration WINDOWS
  SOURCES remote_url_test.cc
  LIBS brimvale_network)

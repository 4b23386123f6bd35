# The transfer client and the development web host (libcurl against real servers on loopback).
brimvale_test(NAME network_devhost_test LABEL integration
  SOURCES devhost_test.cc
  LIBS brimvale_devhost PkgConfig::CURL)
brimvale_test(NAME network_transfer_test LABEL integration
  SOURCES transfer_test.cc
  LIBS brimvale_network brimvale_devhost)
brimvale_test(NAME network_remote_url_test LABEL integration
  SOURCES remote_url_test.cc
  LIBS brimvale_network)

# The transfer client and the development web host (libcurl against real servers on loopback).
brimvale_test(NAME network_devhost_test LABEL integration
  SOURCES devhost_test.cc
  LIBS brimvale_devhost PkgConfig::CURL)

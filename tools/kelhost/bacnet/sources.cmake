# BACnet/IP: the tagged encoding and the datagram's headers, strict and fuzzed.
set(KELHOST_BACNET_SOURCES
  kelhost/bacnet/bacnet_frame.cpp
  kelhost/bacnet/bacnet_tags.cpp
)

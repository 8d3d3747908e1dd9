# BACnet/IP: the tagged encoding and the datagram's headers (strict and fuzzed), the site's
# objects, the services and the output's socket.
set(KELHOST_BACNET_SOURCES
  kelhost/bacnet/bacnet_application.cpp
  kelhost/bacnet/bacnet_cov_services.cpp
  kelhost/bacnet/bacnet_event_services.cpp
  kelhost/bacnet/bacnet_frame.cpp
  kelhost/bacnet/bacnet_objects.cpp
  kelhost/bacnet/bacnet_output.cpp
  kelhost/bacnet/bacnet_properties.cpp
  kelhost/bacnet/bacnet_read_services.cpp
  kelhost/bacnet/bacnet_subscriptions.cpp
  kelhost/bacnet/bacnet_tags.cpp
  kelhost/bacnet/bacnet_transactions.cpp
)

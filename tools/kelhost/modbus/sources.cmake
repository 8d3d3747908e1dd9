# The Modbus TCP server: the register map, the requests and the clients.
set(KELHOST_MODBUS_SOURCES
  kelhost/modbus/modbus_register_map.cpp
  kelhost/modbus/modbus_request.cpp
  kelhost/modbus/modbus_server.cpp
)

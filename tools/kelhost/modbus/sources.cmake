# The Modbus TCP server: where it listens, the register map, framing and checking requests,
# the clients, and which commands and how many writes they may send.
set(KELHOST_MODBUS_SOURCES
  kelhost/modbus/modbus_commands.cpp
  kelhost/modbus/modbus_endpoint.cpp
  kelhost/modbus/modbus_frame.cpp
  kelhost/modbus/modbus_register_map.cpp
  kelhost/modbus/modbus_request.cpp
  kelhost/modbus/modbus_serve_client.cpp
  kelhost/modbus/modbus_server.cpp
  kelhost/modbus/modbus_write_rate.cpp
)

# A site's file: the site, its Modbus address and journal, each panel with its line, and the
# MQTT broker it is published on, and the operators' page.
set(KELHOST_CONFIG_SOURCES
  kelhost/config/bacnet_table.cpp
  kelhost/config/mqtt_table.cpp
  kelhost/config/site_config.cpp
  kelhost/config/web_table.cpp
  kelhost/mqtt/mqtt_url.cpp
)

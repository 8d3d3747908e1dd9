# A site's file: the site, its Modbus address and journal, and each panel with its line.
set(KELHOST_CONFIG_SOURCES
  kelhost/config/site_config.cpp
)

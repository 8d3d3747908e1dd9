# A whole site in one serve: each panel of the site's file on its own channel, one Modbus server
# and one journal for them all, and the file read again on a hang-up.
set(KELHOST_SITE_SOURCES
  kelhost/site/serve_run.cpp
  kelhost/site/site_summary.cpp
  kelhost/site/site_gateway.cpp
  kelhost/site/site_panel.cpp
  kelhost/site/site_reload.cpp
  kelhost/site/start_state.cpp
)

# A site on an MQTT broker: retained state, events in order, availability and commands, through
# libmosquitto.
set(KELHOST_MQTT_SOURCES
  kelhost/mqtt/mqtt_event_queue.cpp
  kelhost/mqtt/mqtt_files.cpp
  kelhost/mqtt/mqtt_messages.cpp
  kelhost/mqtt/mqtt_publisher.cpp
  kelhost/mqtt/mqtt_requests.cpp
  kelhost/mqtt/mqtt_retained_sweep.cpp
  kelhost/mqtt/mqtt_state_outbox.cpp
)

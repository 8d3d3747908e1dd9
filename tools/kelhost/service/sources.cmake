# serve under a service manager: ready, reloading and stopping said, and the watchdog pinged,
# through libsystemd's sd_notify.
set(KELHOST_SERVICE_SOURCES
  kelhost/service/service_notifier.cpp
)

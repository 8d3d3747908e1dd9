# The operators' page: its users file (libsodium's Argon2id for the passwords).
set(KELHOST_WEB_USERS_SOURCES
  kelhost/web/web_users.cpp
)
# Its server (Boost.Beast, Boost.JSON), the site's picture it shows, and its output of serve.
set(KELHOST_WEB_SOURCES
  kelhost/web/alarm_board.cpp
  kelhost/web/page_files.cpp
  kelhost/web/web_output.cpp
  kelhost/web/web_server.cpp
  kelhost/web/web_sessions.cpp
)

# The operators' page: its users file (libsodium's Argon2id for the passwords).
set(KELHOST_WEB_SOURCES
  kelhost/web/web_users.cpp
)

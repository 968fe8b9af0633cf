# Built-in values of the service, chosen when the daemon is built.
#
# NETROSTER_DEFAULT_SHARED_KEY is the shared key used when the key file named
# by "shared_key_file" cannot be read or is empty. Deployments supply a key
# file; this value is a stand-in and is never logged.
set(NETROSTER_DEFAULT_SHARED_KEY "NetrosterDefault" CACHE STRING
    "shared key used when the key file gives none (16 letters and digits)")
# NETROSTER_DEFAULT_SENTRY_ENDPOINT is the error-reporting endpoint used when
# "sentry" is absent or empty.
set(NETROSTER_DEFAULT_SENTRY_ENDPOINT "https://errors.invalid/netroster" CACHE STRING
    "error-reporting endpoint used when \"sentry\" is empty")

string(LENGTH "${NETROSTER_DEFAULT_SHARED_KEY}" _netroster_key_len)
if(NOT _netroster_key_len EQUAL 16 OR NOT NETROSTER_DEFAULT_SHARED_KEY MATCHES "^[A-Za-z0-9]+$")
  message(FATAL_ERROR "NETROSTER_DEFAULT_SHARED_KEY must be 16 letters and digits")
endif()
if(NETROSTER_DEFAULT_SENTRY_ENDPOINT STREQUAL "" OR NETROSTER_DEFAULT_SENTRY_ENDPOINT MATCHES "[\"\\\\ \t\r\n]")
  message(FATAL_ERROR "NETROSTER_DEFAULT_SENTRY_ENDPOINT must be a URL without quotes, backslashes or white space")
endif()

target_compile_definitions(netroster_service_config PRIVATE
  "NETROSTER_DEFAULT_SHARED_KEY=\"${NETROSTER_DEFAULT_SHARED_KEY}\""
  "NETROSTER_DEFAULT_SENTRY_ENDPOINT=\"${NETROSTER_DEFAULT_SENTRY_ENDPOINT}\"")

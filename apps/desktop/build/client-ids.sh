# The OAuth clients and Fastmail's session URL as CMake arguments, from the
# environment (dev.sh lists the variables); sourced by dev.sh and release.sh.
client_id_args=(
  "-DVARLO_GOOGLE_CLIENT_ID=${VARLO_GOOGLE_CLIENT_ID:-}"
  "-DVARLO_GOOGLE_CLIENT_SECRET=${VARLO_GOOGLE_CLIENT_SECRET:-}"
  "-DVARLO_MICROSOFT_CLIENT_ID=${VARLO_MICROSOFT_CLIENT_ID:-}"
  "-DVARLO_FASTMAIL_SESSION=${VARLO_FASTMAIL_SESSION:-https://api.fastmail.com/jmap/session}"
)

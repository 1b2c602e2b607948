#!/bin/sh
# Runs tindrel with its arguments. When SPEAKER_API_KEYS_FILE names a file (a
# mounted secret), the bearer keys are read from it: separated by commas or
# line feeds, as many as it holds. It takes precedence over SPEAKER_API_KEYS.
set -eu
if [ -n "${SPEAKER_API_KEYS_FILE:-}" ]; then
  if ! keys=$(tr '\n' ',' <"$SPEAKER_API_KEYS_FILE"); then
    echo "tindrel: cannot read SPEAKER_API_KEYS_FILE \"$SPEAKER_API_KEYS_FILE\"" >&2
    exit 1
  fi
  SPEAKER_API_KEYS=$keys
  export SPEAKER_API_KEYS
fi
exec /usr/local/bin/tindrel "$@"

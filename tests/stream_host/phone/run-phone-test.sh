#!/usr/bin/env bash
# Runs the phone test (phone.test.mjs) in a network namespace of its own: loopback and a veth
# pair with two private addresses (neither the transport nor Chromium gathers candidates on a
# loopback interface), so nothing outside the namespace is reachable. Another test file of the
# phone may be named instead (the end-to-end run of tests/session/stream_phone).
#   ZEP_STREAM_HOST=<zep-stream-host> bash tests/stream_host/phone/run-phone-test.sh [TEST.mjs]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ ! -d "$here/../../../node_modules/playwright-core" ]; then
  echo "phone test skipped: no node_modules (run scripts/setup.sh)" >&2
  exit 77
fi
exec unshare -rn /bin/sh -c '
  ip link set lo up &&
  ip link add zep-host type veth peer name zep-phone &&
  ip addr add 10.77.0.1/24 dev zep-host && ip addr add 10.77.0.2/24 dev zep-phone &&
  ip link set zep-host up && ip link set zep-phone up &&
  exec node --test "$0"' "${1:-$here/phone.test.mjs}"

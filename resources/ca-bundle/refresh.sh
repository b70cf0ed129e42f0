#!/usr/bin/env bash
# Refreshes cacert.pem, the CA bundle that verifies every outside service
# (model providers, proxy server, transcription service), from the system's
# ca-certificates package. Run it after `apt-get install --only-upgrade
# ca-certificates` and commit the result; the service never reads the system
# store itself, because a packaged build cannot count on one.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source_bundle="${1:-/etc/ssl/certs/ca-certificates.crt}"
if [ ! -s "$source_bundle" ]; then
  echo "no CA bundle at $source_bundle (install the ca-certificates package)" >&2
  exit 1
fi
count=$(grep -c 'BEGIN CERTIFICATE' "$source_bundle")
{
  echo "# CA bundle shipped with the service: $count certificates."
  echo "# Source: the ca-certificates package ($(dpkg-query -W -f='${Version}' ca-certificates 2>/dev/null || echo unknown))."
  echo "# Regenerate with resources/ca-bundle/refresh.sh; do not edit by hand."
  cat "$source_bundle"
} > "$here/cacert.pem.new"
mv "$here/cacert.pem.new" "$here/cacert.pem"
echo "wrote $here/cacert.pem ($count certificates)"

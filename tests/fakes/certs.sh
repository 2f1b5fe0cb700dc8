#!/usr/bin/env bash
# Makes the test certificates of the fake appliance in the directory given (created if needed):
#   ca.crt ca.key                 the test CA every trusted certificate chains to
#   server.crt server.key         server certificate for 127.0.0.1 and localhost
#   wrong.crt wrong.key           server certificate for wrong.example only (name checks)
#   client.crt client.key         client certificate, CN pellix-client
#   client2.crt client2.key       second client certificate, CN pellix-client-2
#   other-ca.crt other-ca.key     a CA that nothing trusts
#   rogue.crt rogue.key           client certificate from other-ca, CN pellix-rogue
# Certificates are valid for one day; keys are P-256.
set -euo pipefail
dir=${1:?usage: certs.sh DIR}
mkdir -p "$dir"
cd "$dir"

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

ca() {  # name cn
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -subj "/CN=$2" -days 1 -sha256 \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out "$1.crt" 2>/dev/null
}

leaf() {  # name cn ca ext
  key "$1.key"
  openssl req -new -key "$1.key" -subj "/CN=$2" -out "$1.csr" 2>/dev/null
  printf '%s\n' "$4" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$3.crt" -CAkey "$3.key" -CAcreateserial -days 1 -sha256 \
    -extfile "$1.ext" -out "$1.crt" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

ca ca "Pellix Test CA"
ca other-ca "Pellix Other CA"
leaf server localhost ca "subjectAltName=DNS:localhost,IP:127.0.0.1
extendedKeyUsage=serverAuth"
leaf wrong wrong.example ca "subjectAltName=DNS:wrong.example
extendedKeyUsage=serverAuth"
leaf client pellix-client ca "extendedKeyUsage=clientAuth"
leaf client2 pellix-client-2 ca "extendedKeyUsage=clientAuth"
leaf rogue pellix-rogue other-ca "extendedKeyUsage=clientAuth"
rm -f ./*.srl

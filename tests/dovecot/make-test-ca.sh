#!/bin/bash
# Writes a throwaway test CA and a server certificate for localhost and
# 127.0.0.1 into DIR: ca.pem, ca.key, server.pem, server.key (valid 2 days).
set -euo pipefail
tls=${1:?usage: make-test-ca.sh DIR}
mkdir -p "$tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$tls/ca.key" -out "$tls/ca.pem" -days 2 -subj "/CN=Varlo Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$tls/server.key" -out "$tls/server.csr" -subj "/CN=localhost" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' >"$tls/ext.cnf"
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" \
  -CAcreateserial -out "$tls/server.pem" -days 2 -extfile "$tls/ext.cnf" 2>/dev/null
chmod 0644 "$tls/server.key"

#!/usr/bin/env bash
# Makes a local certificate authority and a server certificate for 127.0.0.1 and
# localhost signed by it, for development and tests only.
#
#   tools/dev-certs/make-certs.sh OUTDIR
#
# Writes OUTDIR/ca.pem, OUTDIR/ca.key, OUTDIR/server.pem, OUTDIR/server.key.
# Does nothing when all four files already exist. Private keys get mode 0600.
set -euo pipefail

if [ "$#" -ne 1 ] || [ -z "$1" ]; then
  echo "Uso: $0 DIRETORIO_DE_SAIDA" >&2
  exit 2
fi

out="$1"
mkdir -p "$out"
cd "$out"

if [ -s ca.pem ] && [ -s ca.key ] && [ -s server.pem ] && [ -s server.key ]; then
  exit 0
fi

command -v openssl >/dev/null 2>&1 || { echo "openssl não encontrado" >&2; exit 1; }

umask 077
work="$(mktemp -d ./.make-certs.XXXXXX)"
trap 'rm -rf "$work"' EXIT

cat > "$work/ca.cnf" <<'CNF'
[req]
distinguished_name = dn
prompt = no
x509_extensions = ca_ext
[dn]
CN = Orvane Dev Local CA
O = Orvane Desenvolvimento
[ca_ext]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
CNF

cat > "$work/server.cnf" <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = 127.0.0.1
O = Orvane Desenvolvimento
[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF

openssl req -x509 -new -newkey rsa:2048 -nodes -sha256 -days 3650 \
  -keyout "$work/ca.key" -out "$work/ca.pem" -config "$work/ca.cnf" 2>/dev/null
openssl req -new -newkey rsa:2048 -nodes -sha256 \
  -keyout "$work/server.key" -out "$work/server.csr" -config "$work/server.cnf" 2>/dev/null
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 825 -sha256 -extfile "$work/server.cnf" -extensions server_ext \
  -out "$work/server.pem" 2>/dev/null
openssl verify -CAfile "$work/ca.pem" "$work/server.pem" >/dev/null

chmod 0644 "$work/ca.pem" "$work/server.pem"
chmod 0600 "$work/ca.key" "$work/server.key"
# Move the finished set into place; ca.pem last so that a half-made set is never taken as done.
mv -f "$work/ca.key" ca.key
mv -f "$work/server.key" server.key
mv -f "$work/server.pem" server.pem
mv -f "$work/ca.pem" ca.pem

#!/usr/bin/env bash
# Makes what a test build signs and serves its updates with, in one folder of the build
# tree (never committed): a minisign key pair without password (key.pub, key.sec) and a
# certificate authority (ca.pem, ca.key) with a server certificate (server.pem,
# server.key) for the tests' update host updates.larkspire.test, localhost and 127.0.0.1.
# Files already there are kept, so a reconfigure does not change the build's key.
#   update_test_keys.sh <folder>
set -euo pipefail

dir=${1:?usage: update_test_keys.sh <folder>}
mkdir -p "$dir"
chmod 0700 "$dir"
cd "$dir"

if [[ ! -s key.pub || ! -s key.sec ]]; then
    rm -f key.pub key.sec
    minisign -G -W -p key.pub -s key.sec >/dev/null
fi

if [[ ! -s ca.pem || ! -s server.pem || ! -s server.key ]]; then
    printf '%s\n' 'subjectAltName=DNS:updates.larkspire.test,DNS:localhost,IP:127.0.0.1' \
        'basicConstraints=CA:FALSE' 'keyUsage=critical,digitalSignature,keyEncipherment' \
        'extendedKeyUsage=serverAuth' >server.ext
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 \
        -subj '/CN=Larkspire Update Test CA' -addext 'basicConstraints=critical,CA:TRUE' \
        -addext 'keyUsage=critical,keyCertSign,cRLSign' 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr \
        -subj '/CN=updates.larkspire.test' 2>/dev/null
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
        -out server.pem -days 3650 -extfile server.ext 2>/dev/null
    rm -f server.csr server.ext ca.srl
fi

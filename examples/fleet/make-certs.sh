#!/bin/sh
# make-certs.sh FOLDER BROKER-HOST [CLIENT...]
#
# Makes, in FOLDER, a certificate authority for the fleet (ca.key, ca.crt;
# kept when it is there already), the broker's certificate for BROKER-HOST
# (a host name or an IP address: the name the clients connect to, which
# they check), and one certificate and key for each CLIENT: "admin", or a
# device's id as "kestro fleet id" prints it on the device. Keys are
# P-256, readable by their owner only. Keep ca.key off the broker.
#
#   sh make-certs.sh /etc/mosquitto/kestro broker.example.com admin \
#     58cf4b48eca11e9927d392f783d12395
set -eu
if [ $# -lt 2 ]; then
  echo "usage: make-certs.sh FOLDER BROKER-HOST [CLIENT...]" >&2
  exit 2
fi
folder=$1
host=$2
shift 2
mkdir -p "$folder"
cd "$folder"
umask 077
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
if [ ! -f ca.key ] || [ ! -f ca.crt ]; then
  key ca.key
  openssl req -x509 -new -key ca.key -out ca.crt -days 3650 -subj "/CN=Kestro fleet CA" \
    -addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign,cRLSign
fi
# sign NAME EXTENSIONS: NAME.key and NAME.crt, signed by the CA.
sign() {
  key "$1.key"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$1"
  printf '%s\n' "$2" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -out "$1.crt" \
    -days 825 -extfile "$1.ext" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}
case $host in
  *[!0-9.]*) altname="DNS:$host" ;;
  *) altname="IP:$host" ;;
esac
case $host in *:*) altname="IP:$host" ;; esac
sign broker "subjectAltName=$altname
extendedKeyUsage=serverAuth
basicConstraints=CA:false"
for client in "$@"; do
  sign "$client" "extendedKeyUsage=clientAuth
basicConstraints=CA:false"
done
chmod 644 ca.crt broker.crt

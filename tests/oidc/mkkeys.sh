#!/bin/sh
# Makes the provider's signing keys with openssl: DIR/<n>/rsa.pem (2048 bits),
# ed25519.pem and ec.pem (P-256) for n = 0 .. COUNT-1. Set 0 signs first; the
# others are what /__lab/rotate-keys puts in front, one set per call.
# Usage: mkkeys.sh DIR [COUNT]
set -eu
dir=$1
count=${2:-3}
umask 077
n=0
while [ "$n" -lt "$count" ]; do
  mkdir -p "$dir/$n"
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$dir/$n/rsa.pem" 2>/dev/null
  openssl genpkey -algorithm ED25519 -out "$dir/$n/ed25519.pem"
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$dir/$n/ec.pem"
  n=$((n + 1))
done

#!/bin/bash
# Makes simulated USB keys for the key simulators in lib/ (the demo's, or a test's by hand).
#
#   make-key.sh epass --pin PIN [--retries N] [--cert FILE] [--key FILE] [--pulled]
#       an ePass1000 key: the certificate (PKCS#12 or PEM) becomes file 1, the PEM private key file 0
#   make-key.sh gea --reader NAME [--state HEX] [--date "YYYY-MM-DD HH:MM:SS"]
#       a GEA 23208 reader; state 20 (the default) holds a key, whose date is --date (default: now)
#   make-key.sh pull | insert
#       pulls the ePass1000 key out, or puts it back
#
# The keys live in $TESSALY_SIMULATED_KEYS, else $TESSALY_HOME/simulated-keys.
set -euo pipefail
umask 077

die() { echo "make-key.sh: $*" >&2; exit 2; }

if [[ -n "${TESSALY_SIMULATED_KEYS:-}" ]]; then
  keys="$TESSALY_SIMULATED_KEYS"
elif [[ -n "${TESSALY_HOME:-}" ]]; then
  keys="$TESSALY_HOME/simulated-keys"
else
  die "set TESSALY_SIMULATED_KEYS or TESSALY_HOME"
fi

# A 16-bit number, little-endian.
le16() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $(($1 >> 8 & 255)))"; }

kind="${1:-}"
[[ -n "$kind" ]] || die "which key? epass, gea, pull or insert"
shift

case "$kind" in
  epass)
    pin="" retries=15 cert="" key="" pulled=0
    while (($#)); do
      case "$1" in
        --pin) pin="${2?}"; shift 2 ;;
        --retries) retries="${2?}"; shift 2 ;;
        --cert) cert="${2?}"; shift 2 ;;
        --key) key="${2?}"; shift 2 ;;
        --pulled) pulled=1; shift ;;
        *) die "unknown option $1" ;;
      esac
    done
    [[ -n "$pin" ]] || die "--pin is needed"
    [[ "$retries" =~ ^[0-9]+$ ]] || die "--retries takes a number"
    dir="$keys/epass1000"
    mkdir -p "$dir/0100"
    printf '%s' "$pin" >"$dir/pin"
    echo "$retries" >"$dir/retries"
    [[ -z "$cert" ]] || cp -- "$cert" "$dir/0100/0001"
    [[ -z "$key" ]] || cp -- "$key" "$dir/0100/0000"
    if ((pulled)); then rm -f "$dir/present"; else : >"$dir/present"; fi
    ;;
  gea)
    reader="" state=20 when=""
    while (($#)); do
      case "$1" in
        --reader) reader="${2?}"; shift 2 ;;
        --state) state="${2?}"; shift 2 ;;
        --date) when="${2?}"; shift 2 ;;
        *) die "unknown option $1" ;;
      esac
    done
    [[ -n "$reader" && "$reader" != */* && "$reader" != . && "$reader" != .. ]] || die "--reader takes a plain name"
    [[ "$state" =~ ^[0-9a-fA-F]{1,8}$ ]] || die "--state takes a hex number"
    dir="$keys/gea23208/$reader"
    mkdir -p "$dir"
    echo "$state" >"$dir/state"
    fields=$(date -d "${when:-now}" '+%Y %-m %w %-d %-H %-M %-S') || die "unreadable date: $when"
    read -r year month weekday day hour minute second <<<"$fields"
    {
      for n in "$year" "$month" "$weekday" "$day" "$hour" "$minute" "$second" 0; do le16 "$n"; done
    } >"$dir/0021"
    ;;
  pull) rm -f "$keys/epass1000/present" ;;
  insert)
    [[ -d "$keys/epass1000" ]] || die "no ePass1000 key to insert; make one first"
    : >"$keys/epass1000/present"
    ;;
  *) die "unknown key kind $kind" ;;
esac

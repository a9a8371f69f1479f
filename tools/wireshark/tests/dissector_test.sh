#!/usr/bin/env bash
# Checks the Lua dissector with tshark on a capture of known frames.
#
# usage: dissector_test.sh TSHARK TEXT2PCAP MERGECAP DISSECTOR WORK_DIR
#
# The capture is made with text2pcap from the hex of each frame, one frame per
# run (each with its own addresses, ports and time), and joined in order with
# mergecap. Everything is written under WORK_DIR.
set -euo pipefail

if [ $# -ne 5 ]; then
    echo "usage: $0 TSHARK TEXT2PCAP MERGECAP DISSECTOR WORK_DIR" >&2
    exit 2
fi
tshark=$1 text2pcap=$2 mergecap=$3 dissector=$4 work=$5

rm -rf "$work"
mkdir -p "$work/frames" "$work/home"
# A personal Wireshark configuration (or a copy of the dissector installed as
# a plugin) must not change what this test sees.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"

port=5555       # the port given to the dissector's preference
client=127.0.0.1
device=127.0.0.2
other=127.0.0.3 # a second device, on the same port

# time  source  source-port  destination  destination-port  frame bytes
frames=(
  # 1-2: a three-item read and its reply, 2 + 6 + 0 value bytes
  "00.000000 $client $port $device $port f05a0022 8312 0500 01020304 0002 0000 a0b0c0d0 0006 0000 00000007 0000 0000 a50f"
  "00.000250 $device $port $client $port f05a0012 8352 0500 1234 010203040506 a50f"
  # 3-4: the timestamp, (1, 2)
  "00.001000 $client $port $device $port f05a000a 8305 0700 a50f"
  "00.001120 $device $port $client $port f05a0012 8345 0700 00000001 00000002 a50f"
  # 5-6: a write of five items, acknowledged with a payload nobody reads
  "00.002000 $client $port $device $port f05a0042 8311 0800 00000011 0003 abcdef 000000 00000022 0004 deadbeef 0000 00000055 0003 abcdef 000000 00000033 0005 0102030405 00 00000044 0000 0000 a50f"
  "00.002300 $device $port $client $port f05a000f 8351 0800 0102030405 a50f"
  # 7: a write without reply
  "00.003000 $client $port $device $port f05a0012 8311 0901 01020304 0002 1234 a50f"
  # 8-9: a two-item read whose reply (bit 7 set) holds 3 of the 4 bytes
  "00.004000 $client $port $device $port f05a001a 8312 0a00 00000010 0002 0000 00000020 0002 0000 a50f"
  "00.004200 $device $port $client $port f05a000d 83d2 0a00 123456 a50f"
  # 10-14: bad start marker, bad end marker, length field 11 in 10 bytes,
  # unknown command 0x0001, 9 bytes
  "00.005000 $client $port $device $port f05b000a 8305 0b00 a50f"
  "00.006000 $client $port $device $port f05a000a 8305 0c00 a50e"
  "00.007000 $client $port $device $port f05a000b 8305 0d00 a50f"
  "00.008000 $client $port $device $port f05a000a 0100 0e00 a50f"
  "00.009000 $client $port $device $port f05a0009 8305 0f00 a5"
  # 15: a reply with sequence 5 from another device: not the reply to frame 1
  "00.010000 $other $port $client $port f05a0012 8352 0500 1234 010203040506 a50f"
  # 16: a timestamp reply with a 7-byte payload and no request
  "00.011000 $device $port $client $port f05a0011 8345 1000 00000001 000000 a50f"
  # 17-18: a timestamp request answered with a write acknowledgement
  "00.012000 $client $port $device $port f05a000a 8305 1100 a50f"
  "00.012100 $device $port $client $port f05a000a 8351 1100 a50f"
  # 19-23 on other ports, for the heuristic: a timestamp exchange whose reply
  # has length field 0 (found), then not frames: text, a request whose
  # length field is wrong, a reply of an unknown command with a wrong length
  "00.020000 $client 40001 $device 6000 f05a000a 8305 2000 a50f"
  "00.020500 $device 6000 $client 40001 f05a0000 8345 2000 0000000a 0000000b a50f"
  "00.021000 $client 40001 $device 6000 48656c6c6f"
  "00.022000 $client 40001 $device 6000 f05a000b 8305 2100 a50f"
  "00.023000 $device 6000 $client 40001 f05a0000 0140 2200 a50f"
  # 24: bad start marker on the preference's default port
  "00.030000 $client 5020 $device 5020 0000000a 8305 0000 a50f"
  # 25-26: a timestamp exchange over IPv6 reusing sequence byte 7 of frame 3
  "00.040000 ::1 $port ::2 $port f05a000a 8305 0700 a50f"
  "00.040100 ::2 $port ::1 $port f05a0012 8345 0700 00000003 00000004 a50f"
)

parts=()
i=0
for f in "${frames[@]}"; do
    read -r time src sport dst dport hex <<<"$f"
    hex=${hex// /}
    i=$((i + 1))
    {
        echo "2024-05-01T10:00:$time"
        for ((o = 0; o < ${#hex}; o += 32)); do
            printf '%06x' $((o / 2))
            chunk=${hex:o:32}
            for ((b = 0; b < ${#chunk}; b += 2)); do printf ' %s' "${chunk:b:2}"; done
            echo
        done
    } >"$work/frames/$i.txt"
    family=-4
    [[ $src == *:* ]] && family=-6
    "$text2pcap" -q -t ISO -u "$sport,$dport" "$family" "$src,$dst" "$work/frames/$i.txt" "$work/frames/$i.pcapng" \
        >"$work/frames/$i.log" 2>&1 || { cat "$work/frames/$i.log" >&2; exit 1; }
    parts+=("$work/frames/$i.pcapng")
done
capture="$work/olvadi.pcapng"
"$mergecap" -a -w "$capture" "${parts[@]}"

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# -2 with a read filter: tshark skips dissection in its first pass unless
# something filters, and "response in" needs that pass.
run() {
    "$tshark" -n -X "lua_script:$dissector" "$@" 2>"$work/tshark.err"
    if grep -Eiq 'lua|error' "$work/tshark.err"; then
        cat "$work/tshark.err" >&2
        fail "tshark reported errors"
    fi
}
with_port=(-o "olvadi.port:$port" -r "$capture" -2 -R frame)

# frames FILTER...: the numbers of the frames that match, comma-separated.
frames_matching() {
    run "${with_port[@]}" -Y "$1" -T fields -e frame.number | paste -sd, -
}

expect_frames() {
    local filter=$1 expected=$2 got
    got=$(frames_matching "$filter")
    [ "$got" = "$expected" ] || fail "frames matching '$filter': expected '$expected', got '$got'"
}

# Which frames are taken for this protocol, and which expert info each gets.
expect_frames "olvadi" "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,25,26"
expect_frames "olvadi.start.bad" "10"
expect_frames "olvadi.end.bad" "11"
expect_frames "olvadi.length.bad" "12,20"
expect_frames "olvadi.command.unknown" "13"
expect_frames "olvadi.short" "14"
expect_frames "olvadi.values.short" "9"
expect_frames "olvadi.timestamp.size" "16"
expect_frames "olvadi.command.mismatch" "18"
expect_frames "olvadi.entry.truncated" ""
# No exception and no Lua error on any frame.
expect_frames "_ws.lua.error || _ws.malformed.expert || _ws.malformed.dissector_bug" ""

# Field values, frame by frame (tab-separated, repeated fields comma-separated).
fields=(frame.number olvadi.command olvadi.reply olvadi.bit7 olvadi.sequence olvadi.no_reply
        olvadi.item.id olvadi.item.length olvadi.item.value olvadi.item.padding
        olvadi.timestamp.first olvadi.timestamp.second olvadi.response_in olvadi.response_to)
field_args=()
for f in "${fields[@]}"; do field_args+=(-e "$f"); done
run "${with_port[@]}" -Y olvadi -T fields "${field_args[@]}" >"$work/fields.txt"

declare -A expected=(
  [1]="0x1283 0 0 5 0 0x01020304,0xa0b0c0d0,0x00000007 2,6,0 - - - - 2 -"
  [2]="0x1283 1 0 5 0 0x01020304,0xa0b0c0d0,0x00000007 2,6,0 1234,010203040506 - - - - 1"
  [3]="0x0583 0 0 7 0 - - - - - - 4 -"
  [4]="0x0583 1 0 7 0 - - - - 0x00000001 0x00000002 - 3"
  [5]="0x1183 0 0 8 0 0x00000011,0x00000022,0x00000055,0x00000033,0x00000044 3,4,3,5,0 abcdef,deadbeef,abcdef,0102030405 000000,0000,000000,00,0000 - - 6 -"
  [6]="0x1183 1 0 8 0 - - - - - - - 5"
  [7]="0x1183 0 0 9 1 0x01020304 2 1234 - - - - -"
  [8]="0x1283 0 0 10 0 0x00000010,0x00000020 2,2 - - - - 9 -"
  [9]="0x1283 1 1 10 0 0x00000010,0x00000020 2,2 1234 - - - - 8"
  [15]="0x1283 1 0 5 0 - - - - - - - -"
  [18]="0x1183 1 0 17 0 - - - - - - - 17"
  [19]="0x0583 0 0 32 0 - - - - - - 20 -"
  [20]="0x0583 1 0 32 0 - - - - 0x0000000a 0x0000000b - 19"
  [25]="0x0583 0 0 7 0 - - - - - - 26 -"
  [26]="0x0583 1 0 7 0 - - - - 0x00000003 0x00000004 - 25"
)
# Empty fields become "-", so that each line reads as words.
awk -F'\t' -v OFS=' ' '{ for (i = 1; i <= NF; i++) if ($i == "") $i = "-"; print }' \
    "$work/fields.txt" >"$work/fields.words"
while read -r number got; do
    [ -n "${expected[$number]+x}" ] || continue
    [ "$got" = "${expected[$number]}" ] || fail "frame $number fields
  expected: ${expected[$number]}
  got:      $got"
    unset "expected[$number]"
done <"$work/fields.words"
for number in "${!expected[@]}"; do fail "frame $number not decoded"; done

# The detail view of the read and its reply: names, per-item lines, the time.
run "${with_port[@]}" -Y "frame.number <= 2" -V >"$work/read.txt"
for line in \
    "Command: Values read (0x1283)" \
    "Reply: Request" \
    "Reply: Reply" \
    "Item 1: id 0x01020304, length 2" \
    "Item 2: id 0xa0b0c0d0, length 6" \
    "Item 3: id 0x00000007, length 0" \
    "Item 1: id 0x01020304, length 2, value 0x1234" \
    "Item 2: id 0xa0b0c0d0, length 6, value 010203040506" \
    "Item 3: id 0x00000007, length 0, no value" \
    "[Response in: 2]" \
    "[Response to: 1]" \
    "[Time since request: 0.000250000 seconds]"; do
    grep -qF -- "$line" "$work/read.txt" || fail "detail view lacks '$line'"
done

# In one pass a request cannot know its reply yet, but the reply still finds
# its request and is split by it.
got=$(run -o "olvadi.port:$port" -r "$capture" -Y "frame.number == 2" -T fields \
    -e olvadi.response_to -e olvadi.item.value)
[ "$got" = $'1\t1234,010203040506' ] || fail "one pass: frame 2: expected '1<tab>1234,010203040506', got '$got'"

# The default port, with no preference given: frame 24 is taken despite its
# start marker; on port 5555 only what the heuristic finds is left.
got=$(run -r "$capture" -Y olvadi.start.bad -T fields -e frame.number | paste -sd, -)
[ "$got" = "24" ] || fail "default port: frames with a bad start marker: expected '24', got '$got'"

# The first exchange as doc/dissector.md shows it: the protocol tree of the
# read request and its reply, compared with the recorded tree.
shown=$(dirname "$0")/first_exchange.out
run "${with_port[@]}" -Y "frame.number <= 2" -O olvadi >"$work/first_exchange.out"
if [ "${OLVADI_RECORD:-0}" = 1 ]; then
    cp "$work/first_exchange.out" "$shown"
else
    diff -u "$shown" "$work/first_exchange.out" >&2 || fail "frames 1 and 2 differ from $shown (- recorded, + this run)"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures checks failed; capture and outputs are in $work" >&2
    exit 1
fi
echo "all dissector checks passed"

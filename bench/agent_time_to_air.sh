#!/usr/bin/env bash
# Usage: bench/agent_time_to_air.sh <build-dir> [repetitions] [idle-seconds] [tracks]
# Time to air of the headless agent: from starting `orvek-streamer -cli` to the Icecast mount
# being live with every track already cached, against liquidsoap started by hand on the script
# the agent generated plus the agent's fixed 2-second wait, alternating on the same run. Then the
# agent's own CPU and memory (the engine left out) while it runs idle. With a large track count
# (e.g. 5000; the extra tracks are hard links to the first three) it shows what the size of the
# library adds to the time to air.
# Run it as an unprivileged user (liquidsoap refuses root), e.g.
#   runuser -u orvektest -- bench/agent_time_to_air.sh /var/lib/orvektest/build 5 60
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: agent_time_to_air.sh <build-dir> [repetitions] [idle-seconds]}" && pwd)
reps=${2:-3}
idle=${3:-60}
tracks=${4:-3}
cmake --build "$build" --target orvek-streamer -j2 >/dev/null
exe="$build/src/app/orvek-streamer"

work=$(mktemp -d "${TMPDIR:-/tmp}/orvek-airbench-XXXXXX")
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

free_port() { node -e "const s = require('net').createServer().listen(0, '127.0.0.1', () => { console.log(s.address().port); s.close(); })"; }
calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
now() { date +%s.%N; }
mount_live() { curl -s "http://127.0.0.1:$ice_port/status-json.xsl" | grep -q "\"listenurl\":\"http://127.0.0.1:$ice_port/bench\""; }
wait_mount() { # $1: live|free
  local deadline=$(( $(date +%s) + 120 ))
  while :; do
    if [ "$1" = live ] && mount_live; then return 0; fi
    if [ "$1" = free ] && ! mount_live; then return 0; fi
    [ "$(date +%s)" -lt "$deadline" ] || { echo "bench: mount did not become $1" >&2; exit 1; }
    sleep 0.02
  done
}

mkdir -p "$work/station/media" "$work/home" "$work/icecast-log"
for n in 1 2 3; do
  ffmpeg -hide_banner -loglevel error -f lavfi -i "sine=frequency=$((300 + n * 100)):duration=20" \
    -ac 2 -ar 44100 -b:a 128k -y "$work/station/media/track$n.mp3"
done
for n in $(seq 4 "$tracks"); do
  ln "$work/station/media/track$(( (n - 1) % 3 + 1 )).mp3" "$work/station/media/track$n.mp3"
done
ice_port=$(free_port)
harbor_port=$(free_port)
cat > "$work/icecast.xml" <<XML
<icecast><location>bench</location><admin>bench@localhost</admin><limits><sources>10</sources></limits>
<authentication><source-password>bench-source</source-password><admin-user>admin</admin-user><admin-password>bench-source</admin-password></authentication>
<hostname>127.0.0.1</hostname><listen-socket><port>$ice_port</port><bind-address>127.0.0.1</bind-address></listen-socket>
<fileserve>1</fileserve><paths><basedir>/usr/share/icecast2</basedir><logdir>$work/icecast-log</logdir>
<webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot></paths>
<logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>2</loglevel></logging>
<security><chroot>0</chroot></security></icecast>
XML
/usr/bin/icecast2 -c "$work/icecast.xml" >/dev/null 2>&1 & pids+=($!)
until curl -s -o /dev/null "http://127.0.0.1:$ice_port/status-json.xsl"; do sleep 0.02; done

cat > "$work/station/station.json" <<JSON
{"station_id": "bench", "api_key": "bench-key", "api_secret": "bench-secret",
 "icecast": {"host": "127.0.0.1", "port": $ice_port, "username": "source", "password": "bench-source", "mount": "/bench"},
 "harbor": {"port": $harbor_port}, "media_dir": "media"}
JSON
node "$root/devstation/server.js" --station "$work/station/station.json" --port 0 --quiet > "$work/devstation.out" 2>/dev/null & pids+=($!)
until grep -q listening "$work/devstation.out" 2>/dev/null; do sleep 0.02; done
api=$(grep -o 'http://[0-9.:]*' "$work/devstation.out")
data="$work/home/.orvek-streamer"
cat > "$work/config.json" <<JSON
{"active_profile": "Bench", "profiles": [{"name": "Bench", "api_endpoint": "$api", "station_id": "bench",
 "api_key": "bench-key", "api_secret": "bench-secret"}], "media_cache_dir": "$data/media", "log_dir": "$data/logs",
 "liquidsoap_binary": "liquidsoap", "liquidsoap_port": $harbor_port, "heartbeat_interval": 30}
JSON

run_agent() { HOME="$work/home" "$exe" -cli -config "$work/config.json" >/dev/null 2>&1 & agent=$!; }
stop_agent() { kill -TERM "$agent"; wait "$agent" || true; wait_mount free; }

# A large library is put in place as if an earlier run had downloaded it (the development back end
# is not built to serve thousands of downloads quickly); the first run then only verifies it.
if [ "$tracks" -gt 3 ]; then
  mkdir -p "$data/media/bench"
  for f in "$work"/station/media/*.mp3; do ln "$f" "$data/media/bench/$(basename "$f")"; done
fi
# Prime: the first run downloads (or verifies) the tracks and writes the script.
run_agent; wait_mount live; stop_agent

agent_times=(); engine_times=()
for i in $(seq "$reps"); do
  t0=$(now); run_agent; wait_mount live; t1=$(now); stop_agent
  agent_times+=("$(calc "$t1 - $t0")")
  t0=$(now); liquidsoap "$data/liquidsoap/station.liq" >/dev/null 2>&1 & engine=$!
  wait_mount live; t1=$(now); kill "$engine"; wait "$engine" || true; wait_mount free
  engine_times+=("$(calc "$t1 - $t0 + 2")")
  echo "run $i ($tracks tracks): agent ${agent_times[-1]}s  engine by hand + 2s ${engine_times[-1]}s"
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
ma=$(median "${agent_times[@]}"); me=$(median "${engine_times[@]}")
echo "median: agent ${ma}s  engine + 2s ${me}s  ratio $(calc "$ma / $me") (goal <= 1.1)"

# Idle: CPU ticks and RSS of the agent process alone over the idle period.
run_agent; wait_mount live; sleep 5
ticks() { awk '{print $14 + $15}' "/proc/$agent/stat"; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$agent/status"; }
c0=$(ticks); r0=$(rss); sleep "$idle"; c1=$(ticks); r1=$(rss)
hz=$(getconf CLK_TCK)
echo "idle ${idle}s: agent CPU $(calc "($c1 - $c0) * 100 / $hz / $idle")% of a core (goal < 0.5%), RSS ${r0} -> ${r1} KiB"
stop_agent

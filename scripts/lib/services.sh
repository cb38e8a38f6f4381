# Real services for the test suites, all on loopback, all in one temporary folder
# and all stopped by services_stop (scripts/test traps it on exit).
# Each start function exports what the tests read to reach the service; a test
# whose variable is missing skips, so a single suite can still be run by hand.

VX_SERVICES_DIR=""
VX_SERVICE_PIDS=()

services_init() {
  VX_SERVICES_DIR=$(mktemp -d /tmp/vx-services.XXXXXX)
  chmod 755 "$VX_SERVICES_DIR"
  export VX_SERVICES_DIR
}

services_stop() {
  local pid
  for pid in "${VX_SERVICE_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  if [[ -n "${VX_PG_DATA:-}" && -d "${VX_PG_DATA}" ]]; then
    runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D "$VX_PG_DATA" -m immediate stop >/dev/null 2>&1 || true
  fi
  for pid in "${VX_SERVICE_PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  [[ -n "$VX_SERVICES_DIR" ]] && rm -rf "$VX_SERVICES_DIR"
}

# A port that nothing on this machine listens on (TCP and UDP), from a range the
# kernel does not hand out as ephemeral ports.
free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % 12000))
    if ! ss -Htanul 2>/dev/null | awk '{print $5}' | grep -qE ":${port}\$"; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

wait_for() {  # wait_for SECONDS COMMAND...
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    if ((SECONDS >= deadline)); then
      return 1
    fi
    sleep 0.1
  done
}

start_xvfb() {
  local n
  for n in $(seq 90 140); do
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] || break
  done
  Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp -noreset >"$VX_SERVICES_DIR/xvfb$n.log" 2>&1 &
  VX_SERVICE_PIDS+=($!)
  wait_for 10 xdpyinfo -display ":$n" || { echo "services: Xvfb did not start" >&2; return 1; }
  export VX_TEST_DISPLAY=":$n"
}

# A second, independent display (VX_TEST_DISPLAY_2) for tests that need two desktops,
# such as clipboard text travelling from one to the other. VX_TEST_DISPLAY is kept.
start_second_xvfb() {
  local first=${VX_TEST_DISPLAY-}
  start_xvfb || return 1
  export VX_TEST_DISPLAY_2=$VX_TEST_DISPLAY
  if [[ -n $first ]]; then export VX_TEST_DISPLAY=$first; else unset VX_TEST_DISPLAY; fi
}

# coturn, unprivileged, with no configuration file. $1 = name, $2 = the variable
# that receives its port, the rest = options.
start_coturn() {
  local name=$1 var=$2
  shift 2
  local port min
  port=$(free_port)
  min=$((40000 + RANDOM % 20000))
  local dir="$VX_SERVICES_DIR/turn-$name"
  mkdir -p "$dir" && chown nobody:nogroup "$dir" 2>/dev/null || true
  setpriv --reuid=nobody --regid=nogroup --clear-groups \
    turnserver -n --no-cli --no-tls --no-dtls --listening-ip 127.0.0.1 --relay-ip 127.0.0.1 \
    --listening-port "$port" --min-port "$min" --max-port $((min + 39)) --allow-loopback-peers \
    --realm r --fingerprint --log-file stdout --simple-log --pidfile "$dir/turn.pid" "$@" \
    >"$dir/turn.log" 2>&1 &
  VX_SERVICE_PIDS+=($!)
  wait_for 10 bash -c "ss -Hlun | grep -q '127.0.0.1:$port '" ||
    { echo "services: coturn $name did not start" >&2; cat "$dir/turn.log" >&2; return 1; }
  printf -v "$var" '%s' "$port"
}

start_turn_servers() {
  local p
  # Long-term credentials u / p, realm r.
  start_coturn lt p --lt-cred-mech --user u:p || return 1
  export VX_TEST_TURN="127.0.0.1:$p" VX_TEST_TURN_USER=u VX_TEST_TURN_PASS=p
  # TURN REST API credentials under a shared secret.
  export VX_TEST_TURN_SECRET="vx-test-secret-$RANDOM$RANDOM"
  start_coturn rest p --use-auth-secret --static-auth-secret "$VX_TEST_TURN_SECRET" || return 1
  export VX_TEST_TURN_REST="127.0.0.1:$p"
  # Short lifetimes, for the refresh behaviour; nonces go stale after 5 s, so every
  # renewal first draws a 438.
  start_coturn short p --lt-cred-mech --user u:p --max-allocate-lifetime=20 \
    --permission-lifetime=15 --channel-lifetime=15 --stale-nonce=5 || return 1
  export VX_TEST_TURN_SHORT="127.0.0.1:$p"
}

start_pulseaudio() {
  local dir="$VX_SERVICES_DIR/pulse"
  mkdir -p "$dir/runtime" "$dir/home" && chmod 700 "$dir/runtime"
  XDG_RUNTIME_DIR="$dir/runtime" HOME="$dir/home" pulseaudio -n --daemonize=no --exit-idle-time=-1 \
    --use-pid-file=no --load="module-native-protocol-unix socket=$dir/native auth-anonymous=1" \
    --load="module-null-sink sink_name=vsink rate=48000 channels=2" >"$dir/pulse.log" 2>&1 &
  VX_SERVICE_PIDS+=($!)
  export PULSE_SERVER="unix:$dir/native"
  wait_for 10 pactl info || { echo "services: PulseAudio did not start" >&2; cat "$dir/pulse.log" >&2; return 1; }
  pactl set-default-sink vsink
}

start_postgres() {
  local dir="$VX_SERVICES_DIR/pg" port
  port=$(free_port)
  mkdir -p "$dir" && chown postgres "$dir"
  runuser -u postgres -- /usr/lib/postgresql/15/bin/initdb -D "$dir/data" -U postgres -A trust -E UTF8 \
    --locale=C.UTF-8 --no-sync >"$dir/initdb.log" 2>&1 ||
    { echo "services: initdb failed" >&2; cat "$dir/initdb.log" >&2; return 1; }
  export VX_PG_DATA="$dir/data"
  runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D "$dir/data" -l "$dir/server.log" -w \
    -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c fsync=off" start >/dev/null ||
    { echo "services: PostgreSQL did not start" >&2; cat "$dir/server.log" >&2; return 1; }
  export VX_TEST_POSTGRES="postgresql://postgres@127.0.0.1:$port/postgres"
}

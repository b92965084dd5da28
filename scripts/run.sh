#!/usr/bin/env bash
# Builds and runs the agent.
#
#   scripts/run.sh                 the demo: the loopback stand-in of the log
#                                  service and the agent on the built-in
#                                  configuration below, collecting a demo
#                                  directory into which lines are written;
#                                  the stand-in prints every line it receives.
#   scripts/run.sh -c FILE [ARGS]  the agent on your configuration FILE (and
#                                  any further agent options, e.g. --home DIR).
#
# Ctrl+C stops everything. Environment: TESSERA_BUILD_DIR (default build),
# TESSERA_DEMO_DIR (default $TMPDIR/tessera-demo, made fresh),
# TESSERA_DEMO_PORT (default 18719), TESSERA_SKIP_SETUP=1 to skip installing
# the build dependencies.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ "${TESSERA_SKIP_SETUP:-}" != 1 ]]; then
  bash scripts/setup.sh
fi
build=${TESSERA_BUILD_DIR:-build}
[[ -f "$build/build.ninja" ]] || cmake -S . -B "$build" -G Ninja >/dev/null

if [[ $# -gt 0 ]]; then
  if [[ "$1" != "-c" || $# -lt 2 ]]; then
    echo "usage: $0                  run the demo" >&2
    echo "       $0 -c FILE [ARGS]   run the agent on configuration FILE" >&2
    exit 2
  fi
  cmake --build "$build" --target tessera
  exec "$build/tessera-lib/tessera" "$@"
fi

cmake --build "$build" --target tessera quill_standin
agent="$PWD/$build/tessera-lib/tessera"
standin="$PWD/$build/tests/standin/quill_standin"
demo=${TESSERA_DEMO_DIR:-${TMPDIR:-/tmp}/tessera-demo}
port=${TESSERA_DEMO_PORT:-18719}
rm -rf "$demo"
mkdir -p "$demo/logs" "$demo/home"

# The one rule the stand-in serves: every *.log file of the demo directory
# goes to the topic "demo-topic".
cat >"$demo/rules.json" <<EOF
{"Inputs":[{"ConfigId":"demo-rule","ConfigName":"demo","TopicId":"demo-topic","Region":"demo-region",
  "Version":1,"Paths":["$demo/logs/*.log"],"LogType":"minimalist_log",
  "Fields":{"topic":"demo-topic","tenant_name":"demo"},"InputName":"log","TopicType":0}],
 "ConfVersion":{"demo-rule":1},"ConfigUpdate":true}
EOF

# The built-in configuration: one tenant with demo keys at the stand-in.
cat >"$demo/tessera.yml" <<EOF
output:
  quill:
    region: demo-region
    endpoint: http://127.0.0.1:$port
    secret_id: demo-access-key
    secret_key: demo-secret-key
http:
  enable: true
  host: 127.0.0.1
  port: $((port + 1))
get_rule:
  period: 5s
checkpointer:
  commit_frequency: 5s
logging:
  level: info
EOF

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

"$standin" "$port" --answer=/GetTesseraConfig="$demo/rules.json" demo-access-key:demo-secret-key &
pids+=($!)

# A few lines at once, then one every two seconds.
(
  for i in 1 2 3; do echo "$(date -u +%FT%TZ) hello from the demo, line $i" >>"$demo/logs/app.log"; done
  i=4
  while sleep 2; do
    echo "$(date -u +%FT%TZ) hello from the demo, line $i" >>"$demo/logs/app.log"
    i=$((i + 1))
  done
) &
pids+=($!)

echo "demo directory: $demo (write more lines into $demo/logs/*.log)"
echo "agent logs: $demo/home/logs; local interface: http://127.0.0.1:$((port + 1))/health_check"
"$agent" --home "$demo/home" -c "$demo/tessera.yml" &
pids+=($!)
wait "${pids[-1]}"

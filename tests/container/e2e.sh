#!/usr/bin/env bash
# Builds the container image from this tree with podman and runs it the way a
# host would: read-only root, non-root user, host networking on 127.0.0.1, the
# test model and runtime mounted read-only, keys from a mounted secret.
#
#   bash tests/container/e2e.sh [host tindrel binary, default build/tindrel]
#
# Needs root, podman, buildah, runc and debootstrap (scripts/setup.sh
# --for-tests installs them) and no container registry: the debian:bookworm
# base image is made here with debootstrap from the mirror apt already uses.
# Everything podman keeps (configuration, image store, run state) lives under
# $TINDREL_CONTAINER_DIR (default build/container) and is removed at the end,
# mounts and all. With TINDREL_CONTAINER_KEEP=1 the store is kept, so that a
# second run reuses the base image and the build cache.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
host_bin=$(realpath "${1:-build/tindrel}")
work=${TINDREL_CONTAINER_DIR:-$root/build/container}
keep=${TINDREL_CONTAINER_KEEP:-}
image=localhost/tindrel:e2e
name=tindrel-e2e-$$
deps=$root/.deps
clips=$deps/fixtures

fail() { echo "container e2e: FAIL: $*" >&2; exit 1; }
note() { echo "container e2e: $*"; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }

[[ $(id -u) == 0 ]] || fail "needs root (rootful podman)"
for tool in podman buildah runc debootstrap curl python3 ffmpeg; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (run scripts/setup.sh --for-tests)"
done
[[ -x $host_bin ]] || fail "no host binary at $host_bin (run scripts/build.sh)"
for f in "$deps/model" "$deps/runtime/libonnxruntime.so" "$clips/male_1.wav"; do
  [[ -e $f ]] || fail "$f is missing (run scripts/setup.sh)"
done

# --- podman configuration, the same from the first call on this store ------
mkdir -p "$work/conf" "$work/store"
work=$(realpath "$work")
store=$work/store
hard_nofile=$(ulimit -Hn)
# crun refuses this machine's hybrid cgroup layout; podman's default ulimits
# ask for more than the sandbox allows.
cat >"$work/conf/containers.conf" <<EOF
[containers]
default_ulimits = ["nofile=$hard_nofile:$hard_nofile", "nproc=32768:32768"]

[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
tmp_dir = "$store/tmp"

[network]
network_config_dir = "$store/networks"
EOF
cat >"$work/conf/storage.conf" <<EOF
[storage]
driver = "overlay"
graphroot = "$store/root"
runroot = "$store/run"
EOF
export CONTAINERS_CONF=$work/conf/containers.conf
export CONTAINERS_STORAGE_CONF=$work/conf/storage.conf
mkdir -p "$store/networks"

cleanup() {
  local status=$?
  podman rm --force --time 0 "$name" >/dev/null 2>&1 || true
  if [[ -z $keep ]]; then
    podman system reset --force >/dev/null 2>&1 || true
    # Whatever the reset left mounted under the store goes too, innermost first.
    local m
    for m in $(awk -v d="$store" 'index($2, d) == 1 { print $2 }' /proc/self/mounts | sort -r); do
      umount "$m" 2>/dev/null || umount --lazy "$m" 2>/dev/null || true
    done
    # conmon processes of this store, if any outlived their containers.
    local pid
    for pid in $(pgrep -f -- "$store" || true); do
      [[ $pid == "$$" ]] || kill "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
    if awk -v d="$work" 'index($2, d) == 1 { found = 1 } END { exit !found }' /proc/self/mounts; then
      echo "container e2e: mounts left under $work" >&2
      status=1
    fi
  fi
  rm -rf "$scratch"
  exit "$status"
}
scratch=$(mktemp -d)
trap cleanup EXIT
trap 'exit 130' INT TERM  # so that the clean-up runs on these too

# The first URI apt uses for the bookworm suite, from its one-line and deb822
# source lists.
apt_mirror() {
  local f
  {
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [[ -r $f ]] || continue
      awk '$1 == "deb" { i = 2; if ($2 ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
                         if ($(i + 1) == "bookworm") print $i }' "$f"
    done
    for f in /etc/apt/sources.list.d/*.sources; do
      [[ -r $f ]] || continue
      awk 'BEGIN { RS = ""; FS = "\n" }
        { types = uris = suites = ""; enabled = "yes"
          for (n = 1; n <= NF; n++) {
            line = $n; if (line ~ /^#/) continue
            key = tolower(line); sub(/:.*/, "", key)
            val = line; sub(/^[^:]*:[ \t]*/, "", val)
            if (key == "types") types = val; else if (key == "uris") uris = val
            else if (key == "suites") suites = val; else if (key == "enabled") enabled = tolower(val)
          }
          if (enabled == "no" || (" " types " ") !~ / deb / || (" " suites " ") !~ / bookworm /) next
          split(uris, u, /[ \t]+/); print u[1] }' "$f"
    done
  } | head -n 1
}

# --- the base image ---------------------------------------------------------
if ! podman image exists debian:bookworm; then
  mirror=$(apt_mirror)
  [[ -n $mirror ]] || fail "no bookworm source in apt's lists"
  note "base image: debootstrap minbase bookworm from $mirror"
  t0=$(now)
  rootfs=$work/rootfs
  rm -rf "$rootfs"
  debootstrap --variant=minbase bookworm "$rootfs" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -n 20 "$work/debootstrap.log" >&2; fail "debootstrap failed"; }
  # As in Debian's own images: no package archives or lists left behind.
  rm -rf "$rootfs"/var/cache/apt/archives/*.deb "$rootfs"/var/cache/apt/*.bin "$rootfs"/var/lib/apt/lists/*
  tar -C "$rootfs" -c . | podman import --quiet - debian:bookworm >/dev/null
  rm -rf "$rootfs"
  note "base image ready in $(since "$t0") s"
fi

# --- the image ---------------------------------------------------------------
build() {
  local tag=$1; shift
  podman build --quiet --network host --format docker -f Containerfile -t "$tag" "$@" . \
    >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log" >&2; fail "podman build $*"; }
}
t0=$(now)
build "$image"
note "image built in $(since "$t0") s, $(podman image inspect --format '{{.Size}}' "$image" | awk '{ printf "%.1f MB", $1 / 1e6 }')"

# What the image promises: a non-root user, port 8080, a health check that
# runs the program's own probe against that port.
podman image inspect "$image" >"$scratch/inspect.json"
python3 - "$scratch/inspect.json" <<'EOF' || fail "image configuration"
import json, sys
i = json.load(open(sys.argv[1]))[0]
c = i["Config"]
user = c.get("User", "")
assert user and user.split(":")[0] not in ("0", "root"), f"user {user!r}"
assert "8080/tcp" in c.get("ExposedPorts", {}), c.get("ExposedPorts")
assert i["Healthcheck"]["Test"] == ["CMD", "tindrel", "health", "--url", "http://127.0.0.1:8080"], i.get("Healthcheck")
assert c.get("StopSignal") in ("SIGTERM", "15"), c.get("StopSignal")
EOF

run=(podman run --rm --network host --read-only --no-healthcheck
  -v "$deps/model:/opt/tindrel/model:ro" -v "$clips:/clips:ro")
with_runtime=(-v "$deps/runtime:/opt/tindrel/runtime:ro")
host_env=(env SPEAKER_MODEL_DIR="$deps/model" SPEAKER_RUNTIME_DIR="$deps/runtime")

# The same command in the container and on the host gives the same bytes.
commands=(
  "version"
  "embed /clips/male_1.wav"
  "embed /clips/female_2.wav --window 1.5 --hop 0.5"
  "score /clips/male_1.wav /clips/male_2.wav"
)
t0=$(now)
"${run[@]}" "${with_runtime[@]}" "$image" version >/dev/null
note "one-shot run in $(since "$t0") s"
for cmd in "${commands[@]}"; do
  read -r -a args <<<"$cmd"
  inside=$("${run[@]}" "${with_runtime[@]}" "$image" "${args[@]}") || fail "in the container: $cmd"
  outside=$("${host_env[@]}" "$host_bin" "${args[@]//\/clips/$clips}") || fail "on the host: $cmd"
  [[ $inside == "$outside" ]] || fail "$cmd: container and host differ"
done
note "container and host agree on ${#commands[@]} commands"

# A key file that cannot be read stops the container with a clear message.
if out=$("${run[@]}" -e SPEAKER_API_KEYS_FILE=/run/secrets/none "$image" version 2>&1); then
  fail "an unreadable key file was accepted"
fi
[[ $out == *'cannot read SPEAKER_API_KEYS_FILE "/run/secrets/none"'* ]] || fail "key file message: $out"

# The runtime libraries baked in at build time instead of mounted.
build localhost/tindrel:e2e-baked --build-arg RUNTIME_LIBS=.deps/runtime
inside=$("${run[@]}" localhost/tindrel:e2e-baked embed /clips/male_2.wav) || fail "baked image embed"
outside=$("${host_env[@]}" "$host_bin" embed "$clips/male_2.wav")
[[ $inside == "$outside" ]] || fail "baked image: container and host differ"
podman rmi localhost/tindrel:e2e-baked >/dev/null
note "baked runtime image agrees with the host"

# --- the service --------------------------------------------------------------
# The image's own health check runs `tindrel health`; a build without that
# command (exit status 2, unknown command) is probed with curl alone.
probe_health=(podman healthcheck run "$name")
"$host_bin" health --url http://127.0.0.1:1 >/dev/null 2>&1 || [[ $? != 2 ]] || probe_health=()

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
url=http://127.0.0.1:$port
key1=$(head -c 24 /dev/urandom | base64 | tr '+/' '-_')
key2=$(head -c 24 /dev/urandom | base64 | tr '+/' '-_')
# A mounted secret as an orchestrator would provide it: one key per line,
# readable by the service's group only.
printf '%s\n%s\n' "$key1" "$key2" >"$scratch/keys"
chgrp 10001 "$scratch/keys"
chmod 0640 "$scratch/keys"

t0=$(now)
podman run --detach --name "$name" --network host --read-only \
  --health-cmd "[\"tindrel\", \"health\", \"--url\", \"$url\"]" --health-interval disable \
  -e SPEAKER_API_KEYS_FILE=/run/secrets/tindrel-keys -v "$scratch/keys:/run/secrets/tindrel-keys:ro" \
  -v "$deps/model:/opt/tindrel/model:ro" "${with_runtime[@]}" \
  "$image" serve --listen "127.0.0.1:$port" >/dev/null
for ((i = 0; ; i++)); do
  curl -sf -o "$scratch/health.json" "$url/api/health" && break
  [[ $(podman inspect --format '{{.State.Running}}' "$name") == true ]] ||
    { podman logs "$name" >&2; fail "the service ended at start-up"; }
  ((i < 300)) || { podman logs "$name" >&2; fail "no answer on $url/api/health after 30 s"; }
  sleep 0.1
done
note "service answering in $(since "$t0") s"
python3 - "$scratch/health.json" <<'PY' || fail "health body: $(cat "$scratch/health.json")"
import json, sys
h = json.load(open(sys.argv[1]))
assert h["status"] == "ok" and h["auth"] is True and h["dim"] == 192, h
PY
if ((${#probe_health[@]})); then
  "${probe_health[@]}" >/dev/null || fail "the image's health check (tindrel health) failed"
  note "health check in the container: healthy"
fi

# Who runs it: the program itself as PID 1 of the container, not root.
pid=$(podman inspect --format '{{.State.Pid}}' "$name")
[[ $(cat "/proc/$pid/comm") == tindrel ]] || fail "PID 1 of the container is $(cat "/proc/$pid/comm")"
uid=$(awk '/^Uid:/ { print $2 }' "/proc/$pid/status")
[[ $uid != 0 ]] || fail "the service runs as root"

# The routes, with and without a key: the bytes of the embed route are those
# of the embed command on the same clip.
post() { # post OUT AUTH PATH CLIP -> HTTP status
  curl -sS -o "$1" -D "$1.head" -w '%{http_code}' ${2:+-H "Authorization: Bearer $2"} \
    -H 'Content-Type: audio/wav' --data-binary "@$4" "$url$3"
}
embeds=(
  # key  route                        clip         command-line flags
  "key1  /v1/embed                    male_1.wav"
  "key2  /v1/embed?window=1.5&hop=0.5 female_2.wav --window 1.5 --hop 0.5"
)
for row in "${embeds[@]}"; do
  read -r which route clip flags <<<"$row"
  status=$(post "$scratch/got" "${!which}" "$route" "$clips/$clip")
  [[ $status == 200 ]] || fail "$route with $which: HTTP $status $(cat "$scratch/got")"
  read -r -a flags <<<"${flags:-}"
  "${host_env[@]}" "$host_bin" embed "$clips/$clip" "${flags[@]}" >"$scratch/want"
  cmp -s "$scratch/got" "$scratch/want" || fail "$route on $clip: service and embed command differ"
done
for key in "" "not-a-key" "${key1}x"; do
  status=$(post "$scratch/got" "$key" /v1/embed "$clips/male_1.wav")
  [[ $status == 401 ]] || fail "key ${key:-<none>}: HTTP $status, want 401"
  grep -q '"code":"unauthorized"' "$scratch/got" || fail "401 body: $(cat "$scratch/got")"
  grep -qi '^www-authenticate: Bearer' "$scratch/got.head" || fail "401 without WWW-Authenticate"
done
note "embed route: same bytes as tindrel embed with either key; 401 without a valid one"

# A compressed recording with convert=1: the image's FFmpeg libraries decode
# it to the bytes the host's give the embed command with --convert.
ffmpeg -nostdin -v error -y -i "$clips/female_1.wav" -ar 44100 -ac 2 -c:a libmp3lame -b:a 96k \
  "$scratch/female_1.mp3" || fail "ffmpeg could not make an MP3"
status=$(curl -sS -o "$scratch/got" -w '%{http_code}' -H "Authorization: Bearer $key1" \
  -H 'Content-Type: audio/mpeg' --data-binary "@$scratch/female_1.mp3" "$url/v1/embed?convert=1")
[[ $status == 200 ]] || fail "convert=1 on an MP3: HTTP $status $(cat "$scratch/got")"
"${host_env[@]}" "$host_bin" embed --convert "$scratch/female_1.mp3" >"$scratch/want"
cmp -s "$scratch/got" "$scratch/want" || fail "convert=1 on an MP3: service and embed --convert differ"
status=$(curl -sS -o "$scratch/got" -w '%{http_code}' -H "Authorization: Bearer $key1" \
  -H 'Content-Type: audio/mpeg' --data-binary "@$scratch/female_1.mp3" "$url/v1/embed")
[[ $status == 415 ]] || fail "an MP3 without convert=1: HTTP $status, want 415"
note "convert=1: an MP3 embedded as embed --convert embeds it; refused without the opt-in"

# The log: the start-up record counts the keys, the requests are logged, the
# keys never are.
podman logs "$name" >"$scratch/log" 2>&1
grep -q 'msg=listening.* keys=2' "$scratch/log" || fail "no listening record with keys=2: $(cat "$scratch/log")"
grep -q 'path=/v1/embed status=401' "$scratch/log" || fail "no request record for a 401"
! grep -qF -e "$key1" -e "$key2" "$scratch/log" || fail "a key appears in the log"

# SIGTERM from podman stop: a request in flight is answered, then the
# process exits 0, well within the drain.
post "$scratch/late" "$key1" "/v1/embed?window=1&hop=0.5" "$clips/long_60s.wav" >"$scratch/late.status" &
late=$!
sleep 0.2
t0=$(now)
podman stop --time 10 "$name" >/dev/null
stop_s=$(since "$t0")
wait "$late" || fail "the request in flight was cut"
[[ $(cat "$scratch/late.status") == 200 ]] || fail "the request in flight: HTTP $(cat "$scratch/late.status")"
code=$(podman inspect --format '{{.State.ExitCode}}' "$name")
[[ $code == 0 ]] || { podman logs "$name" >&2; fail "exit status $code after podman stop"; }
awk -v s="$stop_s" 'BEGIN { exit !(s < 5) }' || fail "podman stop took $stop_s s"
note "podman stop: exit 0 in $stop_s s"
note "PASS"

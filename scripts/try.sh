#!/bin/sh
# A first run of the agent on this machine, without a real manager (run as root):
#
#   sudo sh scripts/try.sh
#
# Builds the programs when needed, then, inside private mount, network and process namespaces
# (so that the machine itself is not changed), starts the repository's test manager over HTTPS
# with a certificate authority made for this run and trusted only inside the namespaces, and a
# download server holding the built programs; enrols the machine with install-tavik, asks for a
# collection, waits for its upload, prints what reached the manager, uninstalls and stops
# everything it started. What the run leaves is under build/try/<date-time>/: the uploaded
# collection, every request the manager received, the agent's logs and each step's output.
set -u

cd "$(dirname "$0")/.." || exit 1
ROOT=$(pwd -P)
PROGRAM_NAME=try.sh

# How long each wait may take, in seconds. The collection runs the real inventory tools of
# this machine, which takes a while on a machine with many packages.
SERVER_START_LIMIT=20
ENROL_LIMIT=120
LISTENER_LIMIT=30
UPLOAD_LIMIT=600
LOG_UPLOAD_LIMIT=60
UNINSTALL_LIMIT=180

MAIN_FOLDER=/usr/share/tavik
SETTINGS_FILE=/etc/xdg/Kestralon/Tavik.conf
LISTENER_SOCKET=/run/tavik/TavikDaemon
# Every program of the agent logs into these two files (Info and Error lines).
INFO_LOG=$MAIN_FOLDER/Logs/tavik.log
ERROR_LOG=$MAIN_FOLDER/Logs/tavik_error.log

# ---------------------------------------------------------------- progress lines

now_ms() {
    date +%s%3N
}

# begin LABEL: a step starts; its own output goes to the steps log.
begin() {
    STEP_LABEL=$1
    STEP_START=$(now_ms)
    printf '\n== %s\n' "$STEP_LABEL" >>"$STEPS_LOG"
    # On a terminal the step shows while it runs; its result line then takes its place.
    [ -t 1 ] && printf '  ..    %s' "$STEP_LABEL"
    return 0
}

# The start of a result line: on a terminal it overwrites the line of the running step.
line_start() {
    [ -t 1 ] && printf '\r'
    return 0
}

elapsed() {
    ms=$(($(now_ms) - STEP_START))
    printf '%d.%d s' $((ms / 1000)) $((ms % 1000 / 100))
}

ok() {
    line_start
    printf '  ok    %-58s %8s\n' "$STEP_LABEL" "$(elapsed)"
}

# fail MESSAGE [FILE...]: the step failed; prints why and the end of each FILE, and exits.
fail() {
    line_start
    printf '  FAIL  %-58s %8s\n' "$STEP_LABEL" "$(elapsed)"
    printf '%s: error: %s\n' "$PROGRAM_NAME" "$1" >&2
    shift
    for file in "$@"; do
        [ -s "$file" ] || continue
        printf '  last lines of %s:\n' "$file" >&2
        tail -n 12 "$file" | sed 's/^/    /' >&2
    done
    printf '%s: the output of every step is in %s\n' "$PROGRAM_NAME" "$STEPS_LOG" >&2
    exit 1
}

# interrupted STATUS: a signal ended the run; the cleanup still runs.
interrupted() {
    trap - INT TERM HUP
    line_start
    printf '  STOP  %-58s %8s\n' "$STEP_LABEL" "$(elapsed)"
    printf '%s: interrupted\n' "$PROGRAM_NAME" >&2
    exit "$1"
}

have() {
    command -v "$1" >/dev/null 2>&1
}

# ---------------------------------------------------------------- on the machine

outside() {
    if [ "$(id -u)" != 0 ]; then
        echo "$PROGRAM_NAME: error: run it as root: sudo sh scripts/try.sh" >&2
        exit 1
    fi
    OUT=$ROOT/build/try/$(date +%Y%m%d-%H%M%S)
    mkdir -p "$OUT" || exit 1
    STEPS_LOG=$OUT/steps.log
    : >"$STEPS_LOG"
    echo "Tavik: one enrolment and one forced collection against a local test manager"

    if [ ! -f build/default/CMakeCache.txt ]; then
        begin "set up: build dependencies, configure, build"
        sh scripts/setup.sh >>"$STEPS_LOG" 2>&1 || fail "the set-up failed" "$STEPS_LOG"
        ok
    else
        # The build itself tells what is stale; an up-to-date build costs a few seconds.
        begin "build the programs"
        cmake --build --preset default -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
            --target tavik-service nuvelto install-tavik >>"$STEPS_LOG" 2>&1 ||
            fail "the programs could not be built" "$STEPS_LOG"
        ok
    fi

    begin "check the tools the run needs"
    missing=
    for tool in unshare mount ip openssl md5sum timeout flock killall ps pgrep lshw dmidecode; do
        have "$tool" || missing="$missing $tool"
    done
    [ -x /usr/bin/python3 ] || missing="$missing /usr/bin/python3"
    if [ -n "$missing" ]; then
        fail "missing:$missing (sh scripts/install-deps.sh installs them)"
    fi
    for program in service/tavik-service collector/nuvelto install-tavik/install-tavik; do
        [ -x "build/default/$program" ] || fail "build/default/$program was not built"
    done
    ok

    # Process id 1 of the new process namespace is a shell that only waits, reaping the daemons
    # that detach; when it ends, the kernel ends whatever is left in the namespace.
    unshare --mount --net --pid --fork --mount-proc --propagation private \
        /bin/sh -c 'sh "$0" --inside "$1" & wait $!' "$ROOT/scripts/try.sh" "$OUT"
    status=$?
    if [ $status -ne 0 ]; then
        echo "$PROGRAM_NAME: the run failed (exit code $status); what it left: $OUT" >&2
    fi
    exit $status
}

# ---------------------------------------------------------------- inside the namespaces

# private_folder PATH: an empty temporary folder over PATH. A missing PATH is made inside an
# overlay of its nearest existing parent, so that not even the folder reaches the machine.
private_folder() {
    target=$1
    if [ ! -d "$target" ]; then
        parent=$(dirname "$target")
        while [ ! -d "$parent" ]; do
            parent=$(dirname "$parent")
        done
        [ "$parent" != / ] || return 1
        layer=$WORK/layers/$(echo "$parent" | tr / _)
        mkdir -p "$layer/upper" "$layer/work" &&
            mount -t overlay overlay \
                -o "lowerdir=$parent,upperdir=$layer/upper,workdir=$layer/work" "$parent" &&
            mkdir -p "$target" || return 1
    fi
    mount -t tmpfs -o mode=0755 tavik-try "$target"
}

# private_tmp: an empty /tmp of the namespaces' own. A checkout lying below /tmp is bound back
# into it at its own path, so that the run still reaches its programs, servers and output folder.
private_tmp() {
    case $ROOT in
        /tmp/*)
            # Held open across the mount, which hides the checkout from its path.
            exec 9<"$ROOT" || return 1
            mount -t tmpfs -o mode=1777 tavik-try /tmp && mkdir -p "$ROOT" &&
                mount --no-canonicalize --bind /proc/self/fd/9 "$ROOT"
            status=$?
            exec 9<&-
            return $status
            ;;
    esac
    mount -t tmpfs -o mode=1777 tavik-try /tmp
}

# start_server NAME ARGUMENTS...: starts a test server, sets SERVER_PID and SERVER_PORT.
start_server() {
    name=$1
    shift
    # The file exists before the server starts: its redirection is made by the background
    # process, which may come after the first look below.
    : >"$WORK/$name.port"
    /usr/bin/python3 "$@" >>"$WORK/$name.port" 2>"$WORK/$name.err" &
    SERVER_PID=$!
    waited=0
    while [ "$(wc -l <"$WORK/$name.port")" -lt 1 ]; do
        if ! kill -0 "$SERVER_PID" 2>/dev/null; then
            cat "$WORK/$name.err" >>"$STEPS_LOG"
            return 1
        fi
        [ $waited -lt $((SERVER_START_LIMIT * 10)) ] || return 1
        sleep 0.1
        waited=$((waited + 1))
    done
    SERVER_PORT=$(head -n 1 "$WORK/$name.port")
    case $SERVER_PORT in
        '' | *[!0-9]*) return 1 ;;
    esac
}

installer() {
    "$ROOT/build/default/install-tavik/install-tavik" "$@"
}

# requests_to ROUTE: how many requests to ROUTE the manager has recorded.
requests_to() {
    /usr/bin/python3 - "$WORK/manager-requests.jsonl" "$1" <<'EOF'
import json, sys
count = 0
with open(sys.argv[1], encoding="utf-8") as f:
    for line in f:
        try:
            count += json.loads(line).get("path", "").split("?")[0] == sys.argv[2]
        except ValueError:
            pass
print(count)
EOF
}

service_running() {
    /etc/init.d/tavik3 status >/dev/null 2>&1
}

cleanup() {
    trap - EXIT INT TERM HUP
    if [ "$ENROLLED" = 1 ]; then
        # A run that ended early still removes the agent it installed.
        timeout "$UNINSTALL_LIMIT" "$ROOT/build/default/install-tavik/install-tavik" -uninstall \
            >>"$STEPS_LOG" 2>&1
    fi
    for pid in $SERVER_PIDS; do
        kill "$pid" 2>/dev/null
    done
    for pid in $SERVER_PIDS; do
        wait "$pid" 2>/dev/null
    done
    if [ -d "$MAIN_FOLDER/Logs" ]; then
        rm -rf "$OUT/Logs"
        cp -R "$MAIN_FOLDER/Logs" "$OUT/Logs" 2>/dev/null
    fi
    [ -f "$WORK/manager-requests.jsonl" ] && cp "$WORK/manager-requests.jsonl" "$OUT/"
}

inside() {
    OUT=$1
    STEPS_LOG=$OUT/steps.log
    WORK=/tmp/tavik-try
    ENROLLED=0
    SERVER_PIDS=
    trap cleanup EXIT
    STEP_LABEL="start"
    STEP_START=$(now_ms)
    trap 'interrupted 130' INT
    trap 'interrupted 143' TERM HUP
    # The forced-collection socket lies in the temporary folder; it is the namespace's own.
    unset TMPDIR

    begin "private namespaces: folders, network interfaces"
    private_tmp >>"$STEPS_LOG" 2>&1 || fail "no private /tmp" "$STEPS_LOG"
    mkdir -m 0700 "$WORK" || fail "cannot make $WORK"
    for folder in "$MAIN_FOLDER" /etc/xdg/Kestralon /etc/init.d /run/tavik /etc/ssl/certs; do
        private_folder "$folder" >>"$STEPS_LOG" 2>&1 ||
            fail "cannot put a temporary folder over $folder" "$STEPS_LOG"
    done
    chmod 0700 /run/tavik
    ip link set lo up >>"$STEPS_LOG" 2>&1 || fail "cannot bring up the loopback interface"
    # The agent describes a machine by its running network interfaces, loopback aside: the
    # namespace gets one of its own, on an address kept for documentation.
    {
        if ! ip link add try0 type dummy 2>/dev/null; then
            ip link add try0 type veth peer name try1 && ip link set try1 up
        fi &&
            ip addr add 192.0.2.1/24 dev try0 && ip link set try0 up
    } >>"$STEPS_LOG" 2>&1 || fail "cannot make a network interface in the namespace" "$STEPS_LOG"
    waited=0
    until ip -o link show try0 | grep -q LOWER_UP; do
        [ $waited -lt 50 ] || fail "the namespace's network interface does not come up"
        sleep 0.1
        waited=$((waited + 1))
    done
    ok

    begin "certificate authority and server certificate for 127.0.0.1"
    (
        cd "$WORK" &&
            printf '%s\n' "subjectAltName=IP:127.0.0.1" "basicConstraints=critical,CA:FALSE" \
                "keyUsage=critical,digitalSignature,keyEncipherment" \
                "extendedKeyUsage=serverAuth" >server.ext &&
            openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 \
                -subj "/CN=Tavik try CA" -addext "basicConstraints=critical,CA:TRUE" \
                -addext "keyUsage=critical,keyCertSign,cRLSign" &&
            openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr \
                -subj "/CN=127.0.0.1" &&
            openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
                -out server.pem -days 1 -extfile server.ext &&
            # The namespace's /etc/ssl/certs holds this authority alone, by subject hash, as
            # Qt looks certificates up there.
            cp ca.pem "/etc/ssl/certs/$(openssl x509 -noout -subject_hash -in ca.pem).0"
    ) >>"$STEPS_LOG" 2>&1 || fail "openssl could not make the certificates" "$STEPS_LOG"
    ok

    begin "download server holding tavik-service and nuvelto"
    mkdir -p "$WORK/download/programs"
    cp "$ROOT/build/default/service/tavik-service" "$ROOT/build/default/collector/nuvelto" \
        "$WORK/download/programs/" || fail "cannot copy the programs"
    start_server download "$ROOT/tests/servers/download.py" http --root "$WORK/download" \
        --record "$WORK/download-requests.jsonl" ||
        fail "the download server did not start" "$WORK/download.err"
    SERVER_PIDS="$SERVER_PIDS $SERVER_PID"
    DOWNLOAD_PORT=$SERVER_PORT
    ok

    begin "test manager over HTTPS"
    service_md5=$(md5sum <"$WORK/download/programs/tavik-service" | cut -d ' ' -f 1)
    nuvelto_md5=$(md5sum <"$WORK/download/programs/nuvelto" | cut -d ' ' -f 1)
    : >"$WORK/manager.json"
    start_server manager "$ROOT/tests/servers/manager.py" --script "$WORK/manager.json" \
        --record "$WORK/manager-requests.jsonl" --cert "$WORK/server.pem" \
        --key "$WORK/server.key" || fail "the test manager did not start" "$WORK/manager.err"
    SERVER_PIDS="$SERVER_PIDS $SERVER_PID"
    MANAGER_PORT=$SERVER_PORT
    # The manager reads its script afresh for every request: it is complete before the first.
    sed -e "s|@MANAGER_URL@|https://127.0.0.1:$MANAGER_PORT|" \
        -e "s|@DOWNLOAD_SERVER@|127.0.0.1:$DOWNLOAD_PORT|" \
        -e "s|@SERVICE_MD5@|$service_md5|" -e "s|@NUVELTO_MD5@|$nuvelto_md5|" \
        "$ROOT/scripts/try-manager.json" >"$WORK/manager.json.new" &&
        mv "$WORK/manager.json.new" "$WORK/manager.json" || fail "cannot write the manager's script"
    ok

    begin "init script /etc/init.d/tavik3"
    cp "$ROOT/packaging/tavik3" /etc/init.d/tavik3 && chmod 0755 /etc/init.d/tavik3 ||
        fail "cannot install the init script"
    ok

    begin "enrol: install-tavik -host=https://127.0.0.1:$MANAGER_PORT"
    password=$(openssl rand -hex 12)
    ENROLLED=1
    timeout "$ENROL_LIMIT" "$ROOT/build/default/install-tavik/install-tavik" \
        "-host=https://127.0.0.1:$MANAGER_PORT" -user=try "-pass=$password" \
        >"$OUT/enrol.txt" 2>&1
    cat "$OUT/enrol.txt" >>"$STEPS_LOG"
    grep -q "Login realizado com sucesso" "$OUT/enrol.txt" ||
        fail "the login at the test manager failed" "$OUT/enrol.txt"
    [ -s "$MAIN_FOLDER/getConfig.json" ] ||
        fail "install-tavik stored no configuration document" "$OUT/enrol.txt"
    [ -x "$MAIN_FOLDER/tavik-service" ] ||
        fail "install-tavik did not download tavik-service" "$OUT/enrol.txt"
    service_running || fail "tavik-service is not running after the enrolment" "$OUT/enrol.txt"
    ok

    begin "ask for a collection: install-tavik -forcaColeta"
    waited=0
    while [ ! -S "$LISTENER_SOCKET" ]; do
        [ $waited -lt $((LISTENER_LIMIT * 10)) ] ||
            fail "tavik-service does not listen on $LISTENER_SOCKET" "$INFO_LOG" "$ERROR_LOG"
        sleep 0.1
        waited=$((waited + 1))
    done
    lines_before=$(wc -l <"$INFO_LOG" 2>/dev/null || echo 0)
    timeout 30 "$ROOT/build/default/install-tavik/install-tavik" -forcaColeta >>"$STEPS_LOG" 2>&1
    tail -n +"$((lines_before + 1))" "$INFO_LOG" 2>/dev/null |
        grep -q "Sinal para forçar coleta enviado." ||
        fail "the forced-collection request did not reach tavik-service" \
            "$INFO_LOG" "$ERROR_LOG"
    ok

    begin "wait for the collection upload /ws/neo/coleta"
    waited=0
    while [ "$(requests_to /ws/neo/coleta)" -lt 1 ]; do
        service_running || fail "tavik-service stopped before the upload" \
            "$INFO_LOG" "$ERROR_LOG"
        [ $waited -lt "$UPLOAD_LIMIT" ] ||
            fail "no collection reached the manager within $UPLOAD_LIMIT s" \
                "$INFO_LOG" "$ERROR_LOG"
        sleep 1
        waited=$((waited + 1))
    done
    ok

    # The same tick goes on with the log upload; the agent is removed after it.
    begin "wait for the log upload /ws/neo/log"
    waited=0
    while [ "$(requests_to /ws/neo/log)" -lt 1 ]; do
        [ $waited -lt "$LOG_UPLOAD_LIMIT" ] ||
            fail "no log upload reached the manager within $LOG_UPLOAD_LIMIT s" \
                "$INFO_LOG" "$ERROR_LOG"
        sleep 1
        waited=$((waited + 1))
    done
    ok

    begin "uninstall: install-tavik -uninstall"
    timeout "$UNINSTALL_LIMIT" "$ROOT/build/default/install-tavik/install-tavik" -uninstall \
        >"$OUT/uninstall.txt" 2>&1
    cat "$OUT/uninstall.txt" >>"$STEPS_LOG"
    ENROLLED=0
    left=
    for name in tavik-service nuvelto pevrin; do
        pgrep -x "$name" >/dev/null && left="$left $name"
    done
    [ -z "$left" ] || fail "agent processes are still running:$left" "$OUT/uninstall.txt"
    if [ -f "$SETTINGS_FILE" ] && grep -q '=' "$SETTINGS_FILE"; then
        fail "the settings file $SETTINGS_FILE still holds keys" "$SETTINGS_FILE"
    fi
    ok

    begin "stop the test servers"
    for pid in $SERVER_PIDS; do
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    SERVER_PIDS=
    ok

    /usr/bin/python3 - "$WORK/manager-requests.jsonl" "$OUT" <<'EOF' || exit 1
import json, os, sys
from collections import Counter

record, out = sys.argv[1], sys.argv[2]
requests = []
with open(record, encoding="utf-8") as f:
    for line in f:
        try:
            requests.append(json.loads(line))
        except ValueError:
            pass
uploads = [r for r in requests if r.get("path", "").split("?")[0] == "/ws/neo/coleta"]
body = uploads[-1].get("body", "")
try:
    document = json.loads(body)
except ValueError:
    sys.exit("try.sh: error: the uploaded collection is not JSON")
path = os.path.join(out, "coleta.json")
with open(path, "w", encoding="utf-8") as f:
    json.dump(document, f, indent=4, ensure_ascii=False, sort_keys=True)
    f.write("\n")

def get(value, *keys):
    for key in keys:
        value = value.get(key) if isinstance(value, dict) else None
    return value

def number(text):
    try:
        return float(text)
    except (TypeError, ValueError):
        return None

computer = document.get("computador", {})
hardware = document.get("hardware", {})
software = document.get("software", {})
processor = get(hardware, "Win32_Processor") or {}
cpu = processor.get("Name") or processor.get("Family") or "(none)"
if processor.get("NumberOfCores"):
    cpu += ", %s cores" % processor["NumberOfCores"]
capacity = number(get(hardware, "Win32_PhysicalMemory", "Capacity"))
memory = "%.1f GiB" % (capacity / 2**30) if capacity else "(none)"
disks = get(hardware, "Win32_DiskDrive")
seen = Counter(r.get("path", "").split("?")[0] for r in requests)
print()
print("What reached the manager (%d bytes to /ws/neo/coleta):" % len(body.encode("utf-8")))
print("  host name      %s" % (computer.get("nmComputador") or "(none)"))
print("  distribution   %s" % (get(computer, "operatingSystem", "nomeOs") or "(none)"))
print("  processor      %s" % cpu)
print("  memory         %s" % memory)
print("  disks          %d" % (len(disks) if isinstance(disks, list) else 0))
print("  packages       %d" % (len(software) if isinstance(software, dict) else 0))
print("  requests       %s" % ", ".join(
    "%s x%d" % (route, n) if n > 1 else route for route, n in sorted(seen.items())))
print("  full document  %s" % os.path.relpath(path))
EOF
}

if [ "${1:-}" = --inside ]; then
    inside "$2"
else
    outside
fi

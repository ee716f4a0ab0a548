#!/bin/bash
# End-to-end suite: the real shell under Xvfb against the fake panel, with the production host names and
# TLS. Runs itself again inside a private mount + network namespace, where the test hosts resolve to
# loopback and a CA made here is trusted.
#   run.sh PATH-TO-kavlo-training [unittest names, e.g. test_foundation.PersianDefault]
# Exit 77: skipped (the reason is the one line printed).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bin=${1:?usage: run.sh PATH-TO-kavlo-training [unittest names]}
shift

if [[ ${KAVLO_E2E_INSIDE:-} != 1 ]]; then
    if [[ $(id -u) != 0 ]]; then
        echo "e2e skipped: needs root for the mount and network namespaces"
        exit 77
    fi
    if ! command -v Xvfb >/dev/null; then
        echo "e2e skipped: Xvfb is not installed"
        exit 77
    fi
    if ! unshare -m -n true 2>/dev/null; then
        echo "e2e skipped: this machine refuses new mount and network namespaces"
        exit 77
    fi
    for tool in xdotool xprop xwininfo openssl dbus-run-session gnome-keyring-daemon ip python3; do
        command -v "$tool" >/dev/null || { echo "e2e: $tool is missing (scripts/deps.txt)" >&2; exit 1; }
    done
    [[ -x $bin ]] || { echo "e2e: no executable at $bin" >&2; exit 1; }
    KAVLO_E2E_INSIDE=1 exec unshare -m -n -- "$here/run.sh" "$(realpath "$bin")" "$@"
fi

# --- inside the namespaces ---------------------------------------------------------------------------

mount --make-rprivate /
ip link set lo up
# Resolvers that use AI_ADDRCONFIG skip every address when loopback is all there is.
ip addr add 127.0.0.2/8 dev lo

work=$(mktemp -d /tmp/kavlo-e2e.XXXXXX)
xvfb_pid=
cleanup() {
    if [[ -n $xvfb_pid ]]; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
    if [[ ${KAVLO_E2E_KEEP:-} == 1 ]]; then
        echo "e2e: work folder kept at $work"
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT

hosts=(panel.kavlo.ir app.kavlo.ir x.kavlo.ir deep.sub.kavlo.ir kavlo.ir evilkavlo.ir other.example)
{
    echo "127.0.0.1 localhost"
    echo "::1 localhost ip6-localhost ip6-loopback"
    for h in "${hosts[@]}"; do echo "127.0.0.1 $h"; done
} >"$work/hosts"
# A minimal system may have no hosts file to mount over.
[ -e /etc/hosts ] || : >/etc/hosts
mount --bind "$work/hosts" /etc/hosts

# A throw-away CA and one leaf certificate for every test host.
mkdir "$work/tls"
(
    cd "$work/tls"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
        -subj "/CN=Kavlo e2e test CA" -keyout ca.key -out ca.crt \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -subj "/CN=panel.kavlo.ir" -keyout leaf.key -out leaf.csr 2>/dev/null
    san=$(printf 'DNS:%s,' "${hosts[@]}")
    printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" \
        "extendedKeyUsage=serverAuth" "subjectAltName=${san%,}" >leaf.ext
    openssl x509 -req -in leaf.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -sha256 \
        -extfile leaf.ext -out leaf.crt 2>/dev/null
    cat /etc/ssl/certs/ca-certificates.crt ca.crt >bundle.crt
)
mount --bind "$work/tls/bundle.crt" /etc/ssl/certs/ca-certificates.crt

# One X server for the whole suite; -displayfd picks a free display number.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
    [[ -s $work/display ]] && break
    kill -0 "$xvfb_pid" 2>/dev/null || { echo "e2e: Xvfb did not start:" >&2; cat "$work/xvfb.log" >&2; exit 1; }
    sleep 0.1
done
[[ -s $work/display ]] || { echo "e2e: Xvfb gave no display number" >&2; exit 1; }

export DISPLAY=":$(head -n1 "$work/display")"
export KAVLO_E2E_BIN=$bin KAVLO_E2E_WORK=$work KAVLO_E2E_TLS=$work/tls
export PYTHONDONTWRITEBYTECODE=1

cd "$here"
status=0
if [[ $# -gt 0 ]]; then
    python3 -m unittest -v "$@" || status=$?
else
    python3 -m unittest discover -s "$here" -p 'test_*.py' -v || status=$?
fi
exit "$status"

# shellcheck shell=bash disable=SC2034 # NETNS, NODE_*, PHASE_TIMES: the sourcing script's
# What the check scripts (scripts/verify-*) and scripts/test-debian13 share,
# sourced by each: their messages and failures, phases with their times,
# clean-up on every way out, a network namespace of the script's own and a
# throwaway Galera node with a password account.
#
# Sourcing it sets the traps: a script stacks each clean-up step with
# at_exit once it has made what the step removes, and the steps run last in,
# first out, whichever way the script ends. SIGINT, SIGTERM and SIGHUP end
# it with 130, 143 and 129, through the same clean-up.

SCRIPT_NAME=${0##*/}
REPO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
readonly SCRIPT_NAME REPO_ROOT

# ---- messages -----------------------------------------------------------------

note() { echo "$SCRIPT_NAME: $*" >&2; }
die() { note "$*"; exit 1; }
need_root() { [ "$(id -u)" -eq 0 ] || { note "needs root"; exit 2; }; }
# A check that failed. A script with more to show then (a journal, say)
# defines fail_details, whose output goes to stderr too.
fail() {
    note "FAIL: $*"
    if declare -F fail_details >/dev/null; then fail_details >&2 || true; fi
    exit 1
}

# ---- phases and their times -----------------------------------------------------

now_ms() { local us=${EPOCHREALTIME//[!0-9]/}; echo $((us / 1000)); }
seconds_of() { printf '%d.%d s' $(($1 / 1000)) $(($1 % 1000 / 100)); }
seconds_since() { seconds_of $(($(now_ms) - $1)); }
START_MS=$(now_ms)
readonly START_MS
# Each phase ended, a line "  NAME: TIME" apiece, for a summary at the end.
PHASE_TIMES=""
_phase="" _phase_ms=0 _phase_lines=echo
# The phase lines go to stdout as they are, or after this to stderr as notes.
phases_as_notes() { _phase_lines=note; }
end_phase() {
    [ -n "$_phase" ] || return 0
    local took=$(($(now_ms) - _phase_ms))
    PHASE_TIMES+="  $_phase: $(seconds_of "$took")"$'\n'
    "$_phase_lines" "-- $_phase: $(seconds_of "$took")"
    _phase=""
}
step() { end_phase; _phase=$*; _phase_ms=$(now_ms); "$_phase_lines" "== $*"; }
passed() { end_phase; echo "$SCRIPT_NAME: OK in $(seconds_since "$START_MS")"; }

# ---- clean-up on every way out ------------------------------------------------

_at_exit=()
# at_exit COMMAND [ARG...]: run on the way out, before what was stacked
# earlier. A step that fails does not keep the others from running; one
# that exits ends the clean-up with its status.
at_exit() { _at_exit+=("$(printf '%q ' "$@")"); }
_exit() {
    local status=$? i
    for ((i = ${#_at_exit[@]} - 1; i >= 0; i--)); do
        eval "${_at_exit[i]}" || true
    done
    exit "$status"
}
trap _exit EXIT
trap 'note interrupted; exit 130' INT
trap 'note terminated; exit 143' TERM
trap 'note "hung up"; exit 129' HUP
trap 'note "FAIL: line $LINENO: $BASH_COMMAND"' ERR

# end_child PID: ends a process the script started in the background.
end_child() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

# ---- a network namespace of the script's own ------------------------------------

# private_network: NETNS, with loopback up, removed on the way out, so that
# the ports of what runs in it stay off the host's. Named by a random number
# besides the PID: /run/netns may be shared with other PID namespaces
# (scripts/test-debian13 docker runs verify-docker as PID 1).
NETNS=""
private_network() {
    NETNS=vellorin-$SCRIPT_NAME-$$-$SRANDOM
    ip netns add "$NETNS"
    at_exit ip netns delete "$NETNS"
    ip -n "$NETNS" link set lo up
}
in_netns() { ip netns exec "$NETNS" "$@"; }
# The answer of vellorin on port 9200 in NETNS to GET /: its status code,
# asked up to $1 times (default 1) 0.1 s apart while nothing answers, or
# "none".
service_answer() {
    local tries=${1:-1} code
    for ((; tries > 0; tries--)); do
        code=$(in_netns curl -s --max-time 5 -o /dev/null -w '%{http_code}' http://127.0.0.1:9200/) &&
            { echo "$code"; return; }
        [ "$tries" -eq 1 ] || sleep 0.1
    done
    echo none
}

# ---- a throwaway Galera node with a password account ----------------------------

NODE_DIR="" NODE_SOCKET="" NODE_SOCKET_DIR="" NODE_PASSWORD=""
# throwaway_node DIR ed25519|password: a one-node Galera cluster in DIR, in
# NETNS, stopped on the way out, its socket NODE_SOCKET in NODE_SOCKET_DIR;
# and the account 'vellorin'@'localhost' with the random password
# NODE_PASSWORD, by the ed25519 plugin or as the server's default password.
throwaway_node() {
    NODE_DIR=$1
    at_exit quietly "$REPO_ROOT/tools/galera-node" stop "$NODE_DIR"
    NODE_SOCKET=$(in_netns "$REPO_ROOT/tools/galera-node" start "$NODE_DIR")
    NODE_SOCKET_DIR=$(dirname "$NODE_SOCKET")
    # The node runs as root; the users of containers and services reach its socket.
    chmod 0711 "$NODE_DIR" "$NODE_SOCKET_DIR"
    # Peer credentials name no user across containers or roots: a password then.
    NODE_PASSWORD=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
    case $2 in
        ed25519)
            node_sql "INSTALL SONAME 'auth_ed25519'"
            node_sql "CREATE USER 'vellorin'@'localhost' IDENTIFIED VIA ed25519 USING PASSWORD('$NODE_PASSWORD')"
            ;;
        password) node_sql "CREATE USER 'vellorin'@'localhost' IDENTIFIED BY '$NODE_PASSWORD'" ;;
        *) die "throwaway_node: no account of kind '$2'" ;;
    esac
    echo "node ready, socket $NODE_SOCKET"
}
node_sql() { "$REPO_ROOT/tools/galera-node" sql "$NODE_DIR" 1 "$1"; }
quietly() { "$@" 2>/dev/null; }

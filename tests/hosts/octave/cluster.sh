#!/bin/sh
# The cluster engine of the big-job drivers: octave-pserver servers started
# here, and clients, each a fresh octave-cli running a script file, that
# connect to them with pconnect and run cluster_suite.m: the results bit for
# bit (exit status 0, the suite's line last), a stopped server (the job
# ends with an error, the client exits 0), and Ctrl-C (SIGINT ends a long
# job within seconds, as an interrupt). The server refuses to run as root, so as root it runs as
# nobody. The client always uses the ports 12501/12502 and a server keeps its
# pid file per host name, so one server per network stack: two servers in
# network namespaces of their own (the client in a third, each with its own
# host name and hosts file), or one on localhost where namespaces cannot be
# made. The servers are stopped at the end, failures included.
#   cluster.sh DIST_OCTAVE_DIR
set -u
dist=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/mexdist-cluster.XXXXXX)
tag=mxd$$
net=10.214.0
hosts=""
made_netns=no

# The modules where the unprivileged servers can read them.
mkdir "$work/modules" "$work/home"
cp "$dist"/*.m "$dist"/*.mex "$work/modules/"
chmod -R a+rX "$work"

# The servers' user: nobody when this runs as root.
drop=""
if [ "$(id -u)" = 0 ]; then
    chown nobody:nogroup "$work/home"
    drop="setpriv --reuid=nobody --regid=nogroup --clear-groups"
fi

# A process and everything it started, children first.
descendants() {
    for child in $(ps -o pid= --ppid "$1"); do
        descendants "$child"
    done
    echo "$1"
}

stop_servers() {
    for name in $(ls "$work/pidfiles"); do
        server=$(cat "/tmp/.octave-$name.pid" 2>/dev/null)
        if [ -n "$server" ]; then
            kill $(descendants "$server") 2>/dev/null
        fi
        rm -f "/tmp/.octave-$name.pid" "/tmp/octave_error-$name.log" /tmp/octave_error-"$name"_*.log
        rm -f "$work/pidfiles/$name"
    done
}

cleanup() {
    stop_servers
    if [ "$made_netns" = yes ]; then
        for i in 0 1 2; do
            ip link delete "${tag}v$i" 2>/dev/null
            ip netns delete "${tag}n$i" 2>/dev/null
        done
        ip link delete "${tag}br" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
mkdir "$work/pidfiles"

# Namespace i gets address $net.(i+1) on a bridge; 0 is the client's.
make_netns() {
    command -v ip >/dev/null 2>&1 || return 1
    ip link add "${tag}br" type bridge 2>/dev/null || return 1
    made_netns=yes
    ip link set "${tag}br" up || return 1
    printf '127.0.0.1 localhost\n%s.1 %sc\n%s.2 %ss1\n%s.3 %ss2\n' \
        "$net" "$tag" "$net" "$tag" "$net" "$tag" > "$work/hosts"
    for i in 0 1 2; do
        ip netns add "${tag}n$i" &&
        ip link add "${tag}v$i" type veth peer name "${tag}p$i" &&
        ip link set "${tag}p$i" netns "${tag}n$i" &&
        ip link set "${tag}v$i" master "${tag}br" up &&
        ip netns exec "${tag}n$i" ip addr add "$net.$((i + 1))/24" dev "${tag}p$i" &&
        ip netns exec "${tag}n$i" ip link set "${tag}p$i" up &&
        ip netns exec "${tag}n$i" ip link set lo up || return 1
    done
}

# in_netns I NAME COMMAND...: COMMAND in namespace I under host name NAME,
# with the hosts file of the namespaces.
in_netns() {
    i=$1
    name=$2
    shift 2
    ip netns exec "${tag}n$i" unshare --mount --uts sh -c \
        'mount --bind "$1" /etc/hosts && hostname "$2" && shift 2 && exec "$@"' \
        sh "$work/hosts" "$name" "$@"
}

start_server() {
    # name, then the command prefix that puts it in its network stack
    name=$1
    shift
    touch "$work/pidfiles/$name"
    (cd "$work" && "$@" env HOME="$work/home" OCTAVE_PATH="$work/modules" \
        /usr/libexec/octave-pserver --octave-binary=/usr/bin/octave-cli --no-auth) >/dev/null || return 1
    tries=0
    until [ -s "/tmp/.octave-$name.pid" ]; do
        tries=$((tries + 1))
        [ $tries -le 50 ] || return 1
        sleep 0.1
    done
}

# client MODE PREFIX...: cluster_suite in MODE from a script file, in the
# client's network stack (the command prefix); its output in $work/MODE.out.
client() {
    mode=$1
    shift
    printf "addpath('%s');\ncluster_suite('%s', {%s}, '%s', '%s');\n" "$here" "$work/modules" \
        "$hosts" "$mode" "$work" >"$work/$mode.m"
    (cd "$work" && "$@" octave-cli --no-history --no-gui --no-window-system --no-init-file --quiet \
        "$work/$mode.m") >"$work/$mode.out" 2>&1
}

failures=0
# check MODE STATUS: exit status 0 and the suite's line last.
check() {
    last=$(tail -n 1 "$work/$1.out")
    if [ "$2" -ne 0 ] || [ "$last" != "cluster $1: passed" ]; then
        echo "FAIL cluster $1: exit status $2, output:"
        cat "$work/$1.out"
        failures=$((failures + 1))
    else
        echo "cluster $1: passed"
    fi
}

# Every client in turn; the long one gets SIGINT once its progress shows
# and must end within 10 seconds without finishing.
clients() {
    client bits "$@"
    check bits $?
    client long "$@" &
    pid=$!
    tries=0
    until grep -q "of the work" "$work/long.out" 2>/dev/null; do
        tries=$((tries + 1))
        [ $tries -le 600 ] || break
        sleep 0.1
    done
    octave=$(pgrep -f "octave-cli.*$work/long.m" | head -n 1)
    [ -n "$octave" ] && kill -INT "$octave"
    ended=no
    for i in $(seq 100); do
        if ! kill -0 $pid 2>/dev/null; then ended=yes; break; fi
        sleep 0.1
    done
    if [ "$ended" != yes ] || grep -q finished "$work/long.out"; then
        echo "FAIL cluster interrupt: ended $ended, output:"
        cat "$work/long.out"
        failures=$((failures + 1))
        kill -9 $(descendants $pid) 2>/dev/null
    else
        echo "cluster interrupt: passed"
    fi
    wait $pid 2>/dev/null
    # Last, as it leaves a server without its client; the servers in
    # namespaces only, whose processes ip netns lists.
    [ "$made_netns" = yes ] || return
    client stopped "$@" &
    pid=$!
    tries=0
    until [ -f "$work/connected" ] || [ $tries -gt 300 ]; do
        tries=$((tries + 1))
        sleep 0.1
    done
    server=$(ip netns pids "${tag}n2")
    kill -STOP $server
    touch "$work/stopped"
    wait $pid
    status=$?
    kill -CONT $server
    check stopped $status
    rm -f "$work/connected"
    client killed "$@" &
    pid=$!
    tries=0
    until [ -f "$work/connected" ] || [ $tries -gt 300 ]; do
        tries=$((tries + 1))
        sleep 0.1
    done
    kill -9 $(ip netns pids "${tag}n2") 2>/dev/null
    touch "$work/killed"
    wait $pid
    check killed $?
}

if make_netns &&
   start_server "${tag}s1" in_netns 1 "${tag}s1" $drop &&
   start_server "${tag}s2" in_netns 2 "${tag}s2" $drop; then
    echo "cluster test: two servers in network namespaces"
    hosts="'${tag}s1', '${tag}s2'"
    clients in_netns 0 "${tag}c"
else
    stop_servers
    echo "cluster test: network namespaces not available; one server on localhost"
    start_server "$(hostname)" $drop || { echo "FAIL could not start octave-pserver"; exit 1; }
    hosts="'localhost'"
    clients
fi
exit $((failures != 0))

#!/bin/sh
# The cluster engine of the big-job drivers: octave-pserver servers started
# here, a client that connects to them with pconnect and runs
# cluster_suite.m. The server refuses to run as root, so as root it runs as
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

client() {
    # the command prefix of the client's network stack, the servers
    (cd "$work" && "$@" octave-cli --no-gui --no-window-system --no-init-file --no-history --quiet \
        --eval "addpath('$here'); exit(cluster_suite('$work/modules', {$hosts}))")
}

if make_netns &&
   start_server "${tag}s1" in_netns 1 "${tag}s1" $drop &&
   start_server "${tag}s2" in_netns 2 "${tag}s2" $drop; then
    echo "cluster test: two servers in network namespaces"
    hosts="'${tag}s1', '${tag}s2'"
    client in_netns 0 "${tag}c"
else
    stop_servers
    echo "cluster test: network namespaces not available; one server on localhost"
    start_server "$(hostname)" $drop || { echo "FAIL could not start octave-pserver"; exit 1; }
    hosts="'localhost'"
    client
fi

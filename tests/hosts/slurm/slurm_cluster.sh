#!/bin/sh
# A real Slurm for the tests, every file in one folder: munged, slurmctld and
# compute nodes, started and stopped by their pid files.
#   slurm_cluster.sh start FOLDER [CPUS_PER_NODE]
#   slurm_cluster.sh stop FOLDER
#   slurm_cluster.sh env FOLDER      prints SLURM_CONF=...
# start makes FOLDER (it must not exist), writes FOLDER/slurm.conf and waits
# until sinfo shows every node idle. Two nodes, n1 and n2, each slurmd in a
# network namespace of its own (the controller on a bridge between them);
# where namespaces cannot be made, one node n1 on localhost with twice the
# CPUs. FOLDER/nodes lists the node names, FOLDER/mode says which. stop
# cancels every job, stops the daemons and whatever still runs in the
# namespaces, removes them and the folder. A failed start stops what it
# started. Needs root (slurmd runs the tasks as their user).
set -u
command=${1:-}
folder=${2:-}
cpus=${3:-4}
[ -n "$command" ] && [ -n "$folder" ] || { echo "usage: $0 start|stop|env FOLDER [CPUS_PER_NODE]" >&2; exit 2; }

conf=$folder/slurm.conf

say() { echo "slurm_cluster: $*" >&2; }

# A TCP port nothing listens on, from a range of its own.
free_port() {
    port=$1
    while ss -Htln "sport = :$port" 2>/dev/null | grep -q .; do
        port=$((port + 1))
    done
    echo "$port"
}

# The pid in a pid file, if that process still runs.
live_pid() {
    [ -s "$1" ] || return 1
    pid=$(cat "$1")
    kill -0 "$pid" 2>/dev/null && echo "$pid"
}

stop_pidfile() {
    pid=$(live_pid "$1") || return 0
    kill "$pid" 2>/dev/null
    for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null
}

stop_cluster() {
    [ -d "$folder" ] || return 0
    tag=$(cat "$folder/tag" 2>/dev/null)
    if [ -f "$conf" ] && live_pid "$folder/slurmctld.pid" >/dev/null; then
        SLURM_CONF=$conf timeout 10 scancel --full --quiet --user="$(id -un)" 2>/dev/null
    fi
    for node in $(cat "$folder/nodes" 2>/dev/null); do
        stop_pidfile "$folder/slurmd.$node.pid"
    done
    stop_pidfile "$folder/slurmctld.pid"
    # Tasks, their step daemons and stopped processes a test left behind.
    for node in $(cat "$folder/nodes" 2>/dev/null); do
        if [ -n "$tag" ] && ip netns list 2>/dev/null | grep -qw "${tag}$node"; then
            pids=$(ip netns pids "${tag}$node" 2>/dev/null)
            [ -n "$pids" ] && kill -CONT $pids 2>/dev/null && kill -9 $pids 2>/dev/null
            ip netns delete "${tag}$node" 2>/dev/null
        fi
    done
    for pid in $(pgrep -f "^slurmstepd: .*" 2>/dev/null); do
        # Only step daemons whose spool lies in this folder.
        if grep -qs "$folder" "/proc/$pid/environ" "/proc/$pid/cmdline"; then
            kill -9 "$pid" 2>/dev/null
        fi
    done
    if [ -n "$tag" ]; then
        ip link delete "${tag}br" 2>/dev/null
    fi
    stop_pidfile "$folder/munged.pid"
    [ -n "${SLURM_CLUSTER_KEEP:-}" ] || rm -rf "$folder"
}

write_conf() {
    # $1: controller address, $2: the node lines
    cat > "$conf" <<CONF
ClusterName=mexdisttest
SlurmctldHost=$(hostname -s)($1)
SlurmctldPort=$ctl_port
SlurmdPort=$node_port
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$folder/munge/sock
SlurmUser=root
SlurmdUser=root
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SlurmdParameters=config_overrides
StateSaveLocation=$folder/state
SlurmdSpoolDir=$folder/spool/%n
SlurmctldPidFile=$folder/slurmctld.pid
SlurmdPidFile=$folder/slurmd.%n.pid
SlurmctldLogFile=$folder/log/slurmctld.log
SlurmdLogFile=$folder/log/slurmd.%n.log
SlurmctldDebug=info
SlurmdDebug=info
MailProg=/bin/true
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
ReturnToService=2
SlurmctldTimeout=30
SlurmdTimeout=10
InactiveLimit=0
MinJobAge=300
KillWait=2
Waittime=0
SchedulerType=sched/backfill
SchedulerParameters=sched_interval=2
$2
PartitionName=test Nodes=ALL Default=YES MaxTime=INFINITE State=UP
CONF
}

# slurmd checks for a cgroup file system even where no plugin uses one (and
# a fresh root has none): each slurmd gets an empty one of its own, in a
# mount namespace of its own, so nothing of the system's changes.
#   as_node NODE COMMAND...: COMMAND in the node's namespace under its host
#   name (mode namespaces), or here (mode localhost).
as_node() {
    node=$1
    shift
    if [ "$(cat "$folder/mode")" = namespaces ]; then
        set -- ip netns exec "${tag}$node" unshare --mount --uts sh -c \
            'hostname "$1" && mount -t tmpfs -o mode=0755 nocgroup /sys/fs/cgroup && mkdir /sys/fs/cgroup/systemd && mount -t cgroup -o none,name=systemd nocgroup /sys/fs/cgroup/systemd && shift && exec "$@"' \
            sh "$node" "$@"
    else
        set -- unshare --mount sh -c 'mount -t tmpfs -o mode=0755 nocgroup /sys/fs/cgroup && mkdir /sys/fs/cgroup/systemd && mount -t cgroup -o none,name=systemd nocgroup /sys/fs/cgroup/systemd && exec "$@"' sh "$@"
    fi
    "$@"
}

make_netns() {
    command -v ip >/dev/null 2>&1 || return 1
    ip link add "${tag}br" type bridge 2>/dev/null || return 1
    ip addr add "$net.1/24" dev "${tag}br" && ip link set "${tag}br" up || return 1
    i=2
    for node in n1 n2; do
        ip netns add "${tag}$node" &&
        ip link add "${tag}v$i" type veth peer name "${tag}p$i" &&
        ip link set "${tag}p$i" netns "${tag}$node" &&
        ip link set "${tag}v$i" master "${tag}br" up &&
        ip netns exec "${tag}$node" ip addr add "$net.$i/24" dev "${tag}p$i" &&
        ip netns exec "${tag}$node" ip link set "${tag}p$i" up &&
        ip netns exec "${tag}$node" ip link set lo up || return 1
        i=$((i + 1))
    done
}

start_cluster() {
    [ "$(id -u)" = 0 ] || { say "needs root"; return 1; }
    for program in munged slurmctld slurmd sinfo; do
        command -v "$program" >/dev/null 2>&1 || [ -x "/usr/sbin/$program" ] ||
            { say "$program is not installed"; return 1; }
    done
    mkdir -m 0700 "$folder" || return 1
    mkdir -m 0700 "$folder/munge" "$folder/state" "$folder/spool" "$folder/log"
    tag=mxs$$
    echo "$tag" > "$folder/tag"
    # An address block per run: 10.215.X.0/24 from the process id.
    net=10.215.$(( $$ % 250 + 1 ))

    dd if=/dev/urandom of="$folder/munge/key" bs=1024 count=1 2>/dev/null
    chmod 0600 "$folder/munge/key"
    /usr/sbin/munged --force --socket="$folder/munge/sock" --key-file="$folder/munge/key" \
        --pid-file="$folder/munged.pid" --log-file="$folder/log/munged.log" \
        --seed-file="$folder/munge/seed" || { say "munged did not start"; return 1; }

    ctl_port=$(free_port 26817)
    node_port=$(free_port $((ctl_port + 1)))
    if make_netns; then
        echo namespaces > "$folder/mode"
        echo "n1 n2" > "$folder/nodes"
        write_conf "$net.1" "NodeName=n1 NodeAddr=$net.2 CPUs=$cpus RealMemory=2000 State=UNKNOWN
NodeName=n2 NodeAddr=$net.3 CPUs=$cpus RealMemory=2000 State=UNKNOWN"
    else
        ip link delete "${tag}br" 2>/dev/null
        for node in n1 n2; do ip netns delete "${tag}$node" 2>/dev/null; done
        echo localhost > "$folder/mode"
        echo n1 > "$folder/nodes"
        write_conf 127.0.0.1 "NodeName=n1 NodeAddr=127.0.0.1 CPUs=$((2 * cpus)) RealMemory=4000 State=UNKNOWN"
    fi
    chmod 0600 "$conf"
    /usr/sbin/slurmctld -f "$conf" || { say "slurmctld did not start"; return 1; }
    for node in $(cat "$folder/nodes"); do
        mkdir -m 0700 "$folder/spool/$node"
        as_node "$node" /usr/sbin/slurmd -f "$conf" -N "$node" || { say "slurmd $node did not start"; return 1; }
    done
    count=$(wc -w < "$folder/nodes")
    for _ in $(seq 150); do
        idle=$(SLURM_CONF=$conf sinfo -h -N -o '%N %t' 2>/dev/null | grep -c ' idle$')
        [ "$idle" = "$count" ] && return 0
        sleep 0.2
    done
    say "the nodes did not come up idle:"
    SLURM_CONF=$conf sinfo -N >&2
    tail -n 5 "$folder"/log/*.log >&2
    return 1
}

case $command in
start)
    if ! start_cluster; then
        stop_cluster
        exit 1
    fi
    ;;
stop) stop_cluster ;;
env) echo "SLURM_CONF=$conf" ;;
*) echo "usage: $0 start|stop|env FOLDER [CPUS_PER_NODE]" >&2; exit 2 ;;
esac

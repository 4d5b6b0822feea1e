#!/usr/bin/env bash
# Runs a command beside a private one-node Slurm cluster and stops the cluster after it, on every path:
#   scripts/slurm_cluster.sh COMMAND [ARGS...]
# Everything lives under one fresh temporary folder: the configuration (SLURM_CONF, exported to the command),
# the controller's state, the node's spool, the logs (also the completion log, SLURM_JOBCOMP_LOG) and munge with
# a key of its own on a socket of its own (SLURM_MUNGE_SOCKET). The node offers the processors and memory of
# this machine; the daemons listen on free ports of the loopback address. No configuration the machine already
# has is read or written. The daemons are stopped by their process ids and the folder is removed when the
# command ends, fails, or this script is interrupted (the command gets /dev/null as its standard input). Exits
# with the command's exit code, or 1 when the cluster did not come up (the reason in one line, and the daemons'
# logs).
set -uo pipefail

for tool in slurmctld slurmd munged sbatch sinfo; do
    command -v "$tool" >/dev/null || { echo "slurm cluster: $tool is not installed (slurm-wlm, munge)"; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "slurm cluster: the daemons run as root"; exit 1; }

dir="$(mktemp -d "${TMPDIR:-/tmp}/tv_slurm.XXXXXX")"
pids=()
child=""
stop() {
    local pid
    [ -n "$child" ] && kill "$child" 2>/dev/null
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$pid" 2>/dev/null
    done
    rm -rf "$dir"
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
pid_of() {  # pid_of FILE: the process id a daemon wrote, once it has
    for _ in $(seq 100); do
        [ -s "$1" ] && { cat "$1"; return 0; }
        sleep 0.1
    done
    return 1
}

mkdir -p "$dir/munge" "$dir/state" "$dir/spool" "$dir/log"
chmod 700 "$dir" "$dir/munge"
head -c 1024 /dev/urandom >"$dir/munge/munge.key"
chmod 400 "$dir/munge/munge.key"
socket="$dir/munge/munge.socket"
munged --force --socket="$socket" --key-file="$dir/munge/munge.key" --pid-file="$dir/munge/munged.pid" \
    --log-file="$dir/munge/munged.log" --seed-file="$dir/munge/munged.seed" ||
    { echo "slurm cluster: munged did not start"; cat "$dir/munge/munged.log" 2>/dev/null; exit 1; }
pid="$(pid_of "$dir/munge/munged.pid")" || { echo "slurm cluster: munged wrote no process id"; exit 1; }
pids+=("$pid")

node="$(hostname -s)"
cpus="$(nproc)"
memory_mib=$(( $(awk '/^MemTotal:/ { print $2 }' /proc/meminfo) / 1024 * 9 / 10 ))
cat >"$dir/slurm.conf" <<EOF
ClusterName=tvlocal
SlurmctldHost=$node(127.0.0.1)
SlurmUser=root
SlurmdUser=root
SlurmctldPort=$(free_port)
SlurmdPort=$(free_port)
AuthType=auth/munge
AuthInfo=socket=$socket
CredType=cred/munge
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/affinity
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
JobCompType=jobcomp/filetxt
JobCompLoc=$dir/log/jobcomp.txt
JobAcctGatherType=jobacct_gather/none
SchedulerType=sched/backfill
MpiDefault=none
ReturnToService=2
SlurmctldTimeout=30
SlurmdTimeout=30
InactiveLimit=0
KillWait=5
NodeName=$node NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=$memory_mib State=UNKNOWN
PartitionName=local Nodes=$node Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF="$dir/slurm.conf" SLURM_JOBCOMP_LOG="$dir/log/jobcomp.txt" SLURM_MUNGE_SOCKET="$socket"

slurmctld -f "$SLURM_CONF" -i || { echo "slurm cluster: slurmctld did not start"; cat "$dir/log/slurmctld.log"; exit 1; }
pid="$(pid_of "$dir/slurmctld.pid")" || { echo "slurm cluster: slurmctld wrote no process id"; exit 1; }
pids+=("$pid")
slurmd -f "$SLURM_CONF" || { echo "slurm cluster: slurmd did not start"; cat "$dir/log/slurmd.log"; exit 1; }
pid="$(pid_of "$dir/slurmd.pid")" || { echo "slurm cluster: slurmd wrote no process id"; exit 1; }
pids+=("$pid")

idle=0
for _ in $(seq 300); do
    state="$(sinfo -h -N -o '%t' 2>/dev/null | head -n 1)"
    [ "$state" = idle ] && { idle=1; break; }
    sleep 0.1
done
if [ "$idle" -ne 1 ]; then
    echo "slurm cluster: the node did not become idle (state: ${state:-none})"
    tail -n 20 "$dir/log/slurmctld.log" "$dir/log/slurmd.log" 2>/dev/null
    exit 1
fi

# In the background, so that a signal to this script is taken at once (and passed on by stop).
"$@" &
child=$!
wait "$child"
status=$?
child=""
exit "$status"

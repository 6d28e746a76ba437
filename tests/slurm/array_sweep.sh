#!/bin/bash
# A four-task Slurm job array runs deploy/tandril-sweep.sbatch on a one-node cluster of this
# machine, and its merged parts equal one run without parts. The test starts its own munged,
# slurmctld and slurmd (AuthType=auth/munge, ProctrackType=proctrack/linuxproc,
# TaskPlugin=task/none) with a private key, socket, state, spool, ports, pid and log files in a
# temporary directory, and stops them all when it ends, also on a failure; a system Slurm or
# munge is not touched. It needs root (slurmd starts the tasks as the job's user) and Debian's
# slurm-wlm and munge; without them it is skipped (exit 77), or fails when
# TANDRIL_REQUIRE_E2E=1.
#
#   tests/slurm/array_sweep.sh BUILD/tandril SOURCE_DIR
set -uo pipefail

program=$(realpath "${1:?usage: array_sweep.sh TANDRIL SOURCE_DIR}")
source_dir=$(realpath "${2:?usage: array_sweep.sh TANDRIL SOURCE_DIR}")

skip() {
    echo "array_sweep: $*" >&2
    if [[ ${TANDRIL_REQUIRE_E2E:-0} == 1 ]]; then
        exit 1
    fi
    exit 77
}

[[ $(id -u) == 0 ]] || skip "needs root to start slurmd"
for tool in munged slurmctld slurmd sbatch scontrol sinfo; do
    command -v "$tool" > /dev/null || PATH=$PATH:/usr/sbin command -v "$tool" > /dev/null ||
        skip "$tool is missing (apt-get install slurm-wlm munge)"
done
export PATH=$PATH:/usr/sbin
[[ -x /usr/sbin/dnsmasq ]] || skip "/usr/sbin/dnsmasq is missing"

work=$(mktemp -d "${TMPDIR:-/tmp}/tandril-slurm.XXXXXX")
pids=()
stop_all() {
    local pid
    # The tasks' step daemons end on their own once their job is done; each has a socket in
    # the spool folder until then.
    for _ in $(seq 100); do
        compgen -G "$work/spool/*_*.*" > /dev/null || break
        sleep 0.1
    done
    for pid in "${pids[@]}"; do
        kill "$pid" 2> /dev/null
    done
    for pid in "${pids[@]}"; do
        # Bounded: a daemon that does not go within five seconds is killed.
        for _ in $(seq 50); do
            kill -0 "$pid" 2> /dev/null || break
            sleep 0.1
        done
        kill -9 "$pid" 2> /dev/null
        wait "$pid" 2> /dev/null
    done
    if [[ ${KEEP_SLURM_TEST_DIR:-0} != 1 ]]; then
        rm -rf "$work"
    fi
}
trap stop_all EXIT

fail() {
    echo "array_sweep: FAILED: $*" >&2
    local log
    for log in "$work"/*.log "$work"/jobs/*.log; do
        [[ -f $log ]] || continue
        echo "---- $log" >&2
        tail -n 30 "$log" >&2
    done
    exit 1
}

# A free TCP port on loopback, none of the system's Slurm ports (6817-6819).
free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
free_udp_port() {
    python3 -c 'import socket; s=socket.socket(type=socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

mkdir -p "$work/state" "$work/spool" "$work/jobs" "$work/run" "$work/munge"
chmod 711 "$work/munge"

# munge with a key and a socket of its own.
dd if=/dev/urandom of="$work/munge/munge.key" bs=1024 count=1 status=none
chmod 400 "$work/munge/munge.key"
munged --foreground --force --key-file="$work/munge/munge.key" \
    --socket="$work/munge/munge.sock" --pid-file="$work/munge/munged.pid" \
    --log-file="$work/munged.log" --seed-file="$work/munge/munge.seed" \
    > "$work/munged.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    [[ -S $work/munge/munge.sock ]] && break
    sleep 0.05
done
[[ -S $work/munge/munge.sock ]] || fail "munged did not start"

node=$(hostname -s)
ctld_port=$(free_port)
slurmd_port=$(free_port)
cpus=$(nproc)
cat > "$work/slurm.conf" << CONF
ClusterName=tandriltest
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$work/munge/munge.sock
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/run/slurmctld.pid
SlurmdPidFile=$work/run/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
ReturnToService=2
MailProg=/bin/true
NodeName=$node NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=sweep Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF=$work/slurm.conf

slurmctld -D -c -f "$SLURM_CONF" > "$work/slurmctld.out" 2>&1 &
pids+=($!)
slurmd -D -f "$SLURM_CONF" -N "$node" > "$work/slurmd.out" 2>&1 &
pids+=($!)
ready=0
for _ in $(seq 150); do
    if sinfo -h -o %T 2> /dev/null | grep -qE '^(idle|mixed)'; then
        ready=1
        break
    fi
    sleep 0.2
done
[[ $ready == 1 ]] || fail "the node did not come up: $(sinfo 2>&1)"

# A name server on loopback: 10.9.0.1 to 10.9.0.150 have names.
dns_port=$(free_udp_port)
for i in $(seq 1 150); do echo "10.9.0.$i h$i.test"; done > "$work/hosts"
/usr/sbin/dnsmasq --keep-in-foreground --no-resolv --no-hosts --addn-hosts="$work/hosts" \
    --local=/test/ --local=/in-addr.arpa/ --listen-address=127.0.0.1 --bind-interfaces \
    --port="$dns_port" --pid-file="$work/run/dnsmasq.pid" --user=root \
    --log-facility="$work/dnsmasq.log" > /dev/null 2>&1 &
pids+=($!)

cd "$work/jobs" || fail "no job directory"
for i in $(seq 0 255); do echo "GET 10.9.0.$i x 10.9.000.$i"; done > input.txt
args=(--servers="127.0.0.1:$dns_port" --no-cache -q input.txt)
"$program" reverse -o whole.txt "${args[@]}" || fail "the run without parts failed"

mkdir -p parts
TANDRIL=$program sbatch --wait --quiet --array=0-3 --output="$work/jobs/task-%a.log" \
    "$source_dir/deploy/tandril-sweep.sbatch" reverse parts/part "${args[@]}" ||
    fail "the job array failed"

for k in 0 1 2 3; do
    [[ -s parts/part.$k ]] || fail "part $k is missing"
    [[ $(head -n 1 parts/part.$k) == "$(head -n 1 whole.txt)" ]] || fail "part $k has another header"
done
tail -q -n +2 parts/part.* | sort > merged.txt
tail -n +2 whole.txt | sort > expected.txt
[[ $(wc -l < expected.txt) == 256 ]] || fail "the run without parts has $(wc -l < expected.txt) lines"
cmp -s merged.txt expected.txt || fail "the merged parts differ: $(diff merged.txt expected.txt | head)"
echo "array_sweep: 4 tasks, $(wc -l < merged.txt) lines, equal to one run"

#!/bin/bash
# A sweep in parts as a Slurm job array: every task runs one part of the same tandril command
# and writes PREFIX.K, K its part (0 to N-1). The program reads no environment; this script
# turns the array's numbers into --shard=K/N.
#
#   sbatch --array=0-3 deploy/tandril-sweep.sbatch probe sweep/part --servers=10.0.0.53 10.0.0.0/8
#   sbatch --array=0-3 deploy/tandril-sweep.sbatch reverse logs/names access.log
#   tail -q -n +2 sweep/part.* | sort > sweep.txt
#
# Arguments: the operation (reverse, forward or probe), the PREFIX of the part files, then the
# run's own options and operands. The array must be numbered without gaps (0-3 or 1-4); N is
# its task count. Each task gives --resume, so a task that Slurm runs again (a requeue after a
# lost node) goes on with its part instead of beginning it again. TANDRIL names the program
# when it is not on the PATH.
#SBATCH --job-name=tandril-sweep
#SBATCH --ntasks=1
#SBATCH --requeue
set -euo pipefail

if [[ -z ${SLURM_ARRAY_TASK_ID:-} || -z ${SLURM_ARRAY_TASK_COUNT:-} ]]; then
    echo "tandril-sweep: run this script as a job array: sbatch --array=0-3 $0 ..." >&2
    exit 2
fi
if [[ $# -lt 2 ]]; then
    echo "tandril-sweep: usage: sbatch --array=0-N $0 reverse|forward|probe PREFIX [ARGS...]" >&2
    exit 2
fi
operation=$1
prefix=$2
shift 2
part=$((SLURM_ARRAY_TASK_ID - ${SLURM_ARRAY_TASK_MIN:-0}))
parts=$SLURM_ARRAY_TASK_COUNT

exec "${TANDRIL:-tandril}" "$operation" --shard="$part/$parts" --resume -o "$prefix.$part" "$@"

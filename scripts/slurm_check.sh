#!/usr/bin/env bash
# The cluster path, run on a private one-node Slurm cluster (scripts/slurm_cluster.sh): examples/slurm_array.sh
# as one array over three generated stacks of different sizes, whose lists name their frames relative to their
# folders, a broken fourth and a folder without a list (stacked by tamrivolen), with one processor a task and the memory the README's table gives the largest
# stack. Checks that every good task completed with exit code 0 and wrote what the same stack stacked directly
# writes, byte for byte; that each had one processor, which the engine takes as one row thread (its self-test
# says so under the same request); that each peak resident memory is within the request; that the broken task
# failed with the engine's exit code and error line and left no output and no temporary file, the others
# untouched; and that the cluster is gone afterwards. Also checks examples/kubernetes_job.yaml as YAML. Prints
# "slurm: ok" or the first failure.
# Usage: scripts/slurm_check.sh (with the release build in build/)
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
set +e
build="$ROOT/build"
work="$(mktemp -d "${TMPDIR:-/tmp}/tv_slurm_check.XXXXXX")"
trap '[ -n "${KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
fail() { echo "slurm: FAILED: $*"; exit 1; }
# tamrivolen stamps its results with the time they were made; a fixed time lets the two runs be compared.
export SOURCE_DATE_EPOCH=1700000000

# Three stacks of 2, 4 and 8 megapixels, and one whose second frame is cut short.
sizes=("1600 1250" "2400 1666" "3400 2353")
for n in 1 2 3; do
    read -r w h <<<"${sizes[n - 1]}"
    "$build/make_sample_stack" --out "$work/stacks/s$n" --width "$w" --height "$h" --frames 4 --shift 8 >/dev/null ||
        fail "make_sample_stack"
    (cd "$work/stacks/s$n" && ls frame_*.tif >list.txt)
done
cp -r "$work/stacks/s1" "$work/stacks/broken"
truncate -s 5000 "$work/stacks/broken/frame_001.tif"
mkdir -p "$work/stacks/folder"  # no list: tamrivolen takes the folder's images
cp "$work/stacks/s1"/frame_*.tif "$work/stacks/folder/"
printf '%s\n' "$work/stacks/s1" "$work/stacks/s2" "$work/stacks/broken" "$work/stacks/s3" "$work/stacks/folder" \
    >"$work/stacks.txt"
taskset -c 0 "$build/tamrivolen" -q "$work/stacks/folder" -o "$work/direct_folder.tif" || fail "direct tamrivolen"
for n in 1 2 3; do
    (cd "$work/stacks/s$n" && taskset -c 0 "$build/tamrivolen_engine" --stack --input-list list.txt \
        --output "$work/direct$n.tif" >/dev/null) || fail "direct stack s$n"
done

# The README's table: pyramid 65 MiB per megapixel and a tenth more, for the largest stack (8 MP).
largest_mp=$(( 3400 * 2353 / 1000000 + 1 ))
mem_mib=$(( largest_mp * 65 * 11 / 10 ))

run_on_cluster() {
    cd "$work" || exit 1
    job=$(PATH="$build:$PATH" STACK_PEAK_FILE=peak_kib sbatch --parsable --array=1-5 --cpus-per-task=1 \
        --mem="${mem_mib}M" --output="$work/stack_%A_%a.log" "$ROOT/examples/slurm_array.sh" "$work/stacks.txt") ||
        { echo "sbatch failed"; exit 1; }
    threads=$(sbatch --parsable --cpus-per-task=1 --mem=512M --output="$work/self_test.log" \
        --wrap "TMPDIR=$work $build/tamrivolen_engine --self-test") || { echo "sbatch failed"; exit 1; }
    for _ in $(seq 1200); do
        [ -z "$(squeue -h -j "$job,$threads" 2>/dev/null)" ] && break
        sleep 0.5
    done
    [ -z "$(squeue -h -j "$job,$threads" 2>/dev/null)" ] || { echo "the array did not finish in 10 minutes"; exit 1; }
    cp "$SLURM_JOBCOMP_LOG" "$work/jobcomp.txt"
    echo "$job" >"$work/job_id"
    pgrep -d ' ' -f "slurmctld -f $SLURM_CONF|slurmd -f $SLURM_CONF" >"$work/daemons"
    dirname "$SLURM_CONF" >"$work/cluster_dir"
}
export -f run_on_cluster
export work build mem_mib ROOT
out="$("$ROOT/scripts/slurm_cluster.sh" bash -c run_on_cluster 2>&1)" || fail "the cluster: $out"

# The cluster is gone: its daemons and its folder.
for pid in $(cat "$work/daemons"); do kill -0 "$pid" 2>/dev/null && fail "daemon $pid still runs"; done
[ -e "$(cat "$work/cluster_dir")" ] && fail "the cluster's folder is still there"

job="$(cat "$work/job_id")"
for task in 1 2 3 4 5; do
    line="$(grep " ArrayJobId=$job ArrayTaskId=$task " "$work/jobcomp.txt")"
    [ -n "$line" ] || fail "task $task is not in the completion log: $(cat "$work/jobcomp.txt")"
    state="$(grep -o ' JobState=[A-Z]*' <<<"$line")" code="$(grep -o ' ExitCode=[0-9:]*' <<<"$line")"
    grep -q " ProcCnt=1 " <<<"$line" || fail "task $task had more than one processor: $line"
    if [ "$task" = 3 ]; then
        [ "$state$code" = " JobState=FAILED ExitCode=3:0" ] || fail "the broken task:$state$code"
    else
        [ "$state$code" = " JobState=COMPLETED ExitCode=0:0" ] || fail "task $task:$state$code"
    fi
done
for n in 1 2 3; do
    cmp -s "$work/stacks/s$n.tif" "$work/direct$n.tif" || fail "s$n.tif differs from the direct stack"
    peak=$(cat "$work/stacks/s$n.tif.peak_kib")
    [ "$peak" -le $((mem_mib * 1024)) ] || fail "s$n peaked at $peak KiB, over the request of $mem_mib MiB"
    echo "slurm: s$n (${sizes[n - 1]/ / x } pixels): peak $((peak / 1024)) MiB of the $mem_mib MiB requested"
done
cmp -s "$work/stacks/folder.tif" "$work/direct_folder.tif" || fail "folder.tif differs from tamrivolen's direct run"
grep -q "^THREADS|1$" "$work/self_test.log" || fail "the engine on one processor: $(cat "$work/self_test.log")"
broken_log="$work/stack_${job}_3.log"
grep -q "^ERROR|IO_READ|" "$broken_log" || fail "the broken task's log: $(cat "$broken_log")"
[ -e "$work/stacks/broken.tif" ] && fail "the broken task left an output"
leftovers="$(find "$work/stacks" -name '.*.tmp' -o -name 'tamrivolen_*')"
[ -z "$leftovers" ] || fail "temporary files left: $leftovers"
# The Kubernetes Job is valid YAML and keeps the same contract: one engine process, run from the stack's folder,
# with memory requested as limited.
python3 - "$ROOT/examples/kubernetes_job.yaml" <<'PY' || fail "examples/kubernetes_job.yaml"
import sys, yaml
job = yaml.safe_load(open(sys.argv[1]))
assert job["kind"] == "Job" and job["spec"]["backoffLimit"] == 0
pod = job["spec"]["template"]["spec"]
assert pod["restartPolicy"] == "Never" and len(pod["containers"]) == 1
engine = pod["containers"][0]
assert engine["command"][:2] == ["tamrivolen_engine", "--stack"] and "list.txt" in engine["command"]
assert engine["workingDir"].startswith("/photos/")
assert engine["resources"]["requests"] == engine["resources"]["limits"]
PY
echo "slurm: ok (5 tasks: 4 completed, identical to direct runs; the broken one failed with exit code 3)"

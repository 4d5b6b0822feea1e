#!/usr/bin/env bash
# One stack per array task: line N of STACKS names the folder of task N. A folder that holds list.txt is stacked
# from that list, run from the folder itself, so the list may name its frames relative to it (ls *.jpg > list.txt);
# a folder without one is stacked whole by tamrivolen (its image files in name order). The result is
# <folder>.tif beside the folder.
#   sbatch --array=1-$(wc -l < stacks.txt) --mem=2G examples/slurm_array.sh stacks.txt
# Size --mem from the README's table of peak memory for the largest stack's megapixels (pyramid: 65 MiB per
# megapixel, and a tenth more); --cpus-per-task gives the engine its row threads, one per processor. With
# STACK_PEAK_FILE set, the engine's peak resident memory (KiB) is written to <folder>.<STACK_PEAK_FILE>.
#SBATCH --job-name=stack
#SBATCH --cpus-per-task=2
#SBATCH --mem=2G
#SBATCH --time=00:30:00
#SBATCH --output=stack_%A_%a.log
set -euo pipefail
folder="$(realpath "$(sed -n "${SLURM_ARRAY_TASK_ID}p" "$1")")"
output="$folder.tif"
cd "$folder"
if [ -f list.txt ]; then
    command=("${ENGINE:-tamrivolen_engine}" --stack --input-list list.txt --output "$output")
else
    command=("${PEOPLE:-tamrivolen}" -q -f . -o "$output")
fi
if [ -n "${STACK_PEAK_FILE:-}" ]; then
    exec /usr/bin/time -f %M -o "$output.$STACK_PEAK_FILE" "${command[@]}"
fi
exec "${command[@]}"

#!/usr/bin/env bash
# One stack per array task: line N of stacks.txt names the folder (holding list.txt) of task N.
#   sbatch --array=1-$(wc -l < stacks.txt) examples/slurm_array.sh stacks.txt
# Size --mem from the README's table of peak memory (pyramid: about 65 MiB per megapixel), --cpus-per-task
# from the cores you want each stack to use: the engine runs one row thread per processor it is given.
#SBATCH --job-name=stack
#SBATCH --cpus-per-task=2
#SBATCH --mem=2G
#SBATCH --time=00:30:00
#SBATCH --output=stack_%A_%a.log
set -euo pipefail
folder="$(sed -n "${SLURM_ARRAY_TASK_ID}p" "$1")"
exec tamrivolen_engine --stack --input-list "$folder/list.txt" --output "$folder.tif"

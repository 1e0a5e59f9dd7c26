#!/usr/bin/env bash
# Guest instructions per sample of the aarch64 build's encoder and decoder under qemu-user, for
# each network kernel (QELVO_KERNEL), and of the network alone: speed cannot be measured under
# emulation, instruction counts can. Every volume of FOLDER (.npy) is cut to its leading SMALL and
# then LARGE samples and coded on one thread (qelvo_bench_codec); the difference of the two runs'
# counts over the difference of their samples leaves out what does not grow with the samples
# (loading the files, parsing the models). Encode is counted alone; decode is the "both" run less
# the encode run. The network alone: 65536 random records of each built-in shape run once through
# each kernel (qelvo_bench_nn once), less a run of none. qemu's processor model "max" has the
# dot-product instructions, so every kernel runs.
#
#   make test-aarch64   # builds build/aarch64, benchmarks included
#   bench/aarch64_insn_counts.sh [FOLDER] [SMALL] [LARGE]
set -euo pipefail
cd "$(dirname "$0")/.."
folder=${1:-../shared/corpus/train}
small=${2:-4096}
large=${3:-32768}
bench=build/aarch64/bench/qelvo_bench_codec
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -shared -fPIC -O2 -o "$work/insn_plugin.so" bench/qemu_insn_plugin.c

# Runs a program under qemu with the counting plugin; its output on stdout, the count in $work/counted.
emulate() {
  QEMU_CPU=max qemu-aarch64 -plugin "$work/insn_plugin.so" -L /usr/aarch64-linux-gnu \
    -E LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib "$@" 2>"$work/counted"
}
instructions() { sed -n 's/^guest instructions //p' "$work/counted"; }

# Prints "samples instructions" of one coding run: KERNEL MODE LIMIT.
count() {
  local out
  out=$(QELVO_KERNEL=$1 emulate "$bench" "$2" "$folder" --limit "$3")
  echo "$(sed -n 's/^samples \([0-9]*\).*/\1/p' <<<"$out") $(instructions)"
}

echo "aarch64 under qemu-user (cpu model max), one thread, $folder cut to $small and $large samples per volume"
printf '%-10s %22s %22s\n' kernel "encode instr/sample" "decode instr/sample"
scalar_encode=0
scalar_decode=0
for kernel in scalar neon neon-dot; do
  read -r s1 e1 < <(count "$kernel" encode "$small")
  read -r _ b1 < <(count "$kernel" both "$small")
  read -r s2 e2 < <(count "$kernel" encode "$large")
  read -r _ b2 < <(count "$kernel" both "$large")
  read -r encode decode < <(awk -v s1="$s1" -v s2="$s2" -v e1="$e1" -v e2="$e2" -v b1="$b1" -v b2="$b2" \
    'BEGIN { printf "%.0f %.0f\n", (e2 - e1) / (s2 - s1), ((b2 - e2) - (b1 - e1)) / (s2 - s1) }')
  if [[ $kernel == scalar ]]; then scalar_encode=$encode scalar_decode=$decode; fi
  awk -v k="$kernel" -v e="$encode" -v d="$decode" -v se="$scalar_encode" -v sd="$scalar_decode" \
    'BEGIN { printf "%-10s %12d (%4.2fx)    %12d (%4.2fx)\n", k, e, se / e, d, sd / d }'
done
echo "(x: scalar's count over this kernel's)"

echo
echo "the network alone, per forward sample"
printf '%-10s %22s %22s\n' kernel "2-D 12-48-48-6" "3-D 30-48-48-6"
for kernel in scalar neon neon-dot; do
  line=$kernel
  for shape in 2d 3d; do
    emulate build/aarch64/bench/qelvo_bench_nn once "$shape" "$kernel" 0 >/dev/null
    none=$(instructions)
    emulate build/aarch64/bench/qelvo_bench_nn once "$shape" "$kernel" 65536 >/dev/null
    line="$line $(( ($(instructions) - none) / 65536 ))"
  done
  printf '%-10s %22s %22s\n' $line
done

#!/usr/bin/env bash
# Builds the bench and the base-sized model, then prints the dictation figures.
#   bench/dictation/run.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-/tmp/build-dictation-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" -j4 dictation_bench nalvo-whisper-model >/dev/null
model="$build/bench/dictation/base-hello.bin"
[ -e "$model" ] || "$build/tools/whisper-model/nalvo-whisper-model" --out "$model" --dims base --text "Hello world."
GGML_NO_BACKTRACE=1 "$build/bench/dictation/dictation_bench" "$model"

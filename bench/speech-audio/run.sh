#!/usr/bin/env bash
# Builds the inputs and prints the figures of the speech audio benchmarks:
#   1. decode, mix, resample and segment without recognition (audio seconds per second);
#   2. full transcription with a base-sized synthetic model against whisper-cli on the same
#      files and thread count (wall time ratio, best of ROUNDS alternating runs), each side
#      loading the model once per run, with the number of windows (encoder passes) of each.
# Environment: BUILD (build folder, configured from this checkout when it has no build.ninja),
# THREADS (4), ROUNDS (3).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-/tmp/build-speech-audio-bench}
threads=${THREADS:-4}
rounds=${ROUNDS:-3}

for tool in sox ffmpeg bc; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is not installed (scripts/setup)" >&2; exit 1; }
done
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNALVO_BUILD_LINUX_DESKTOP=OFF >/dev/null
fi
ninja -C "$build" -j4 speech_audio_pipeline_bench speech_audio_transcribe_bench nalvo-whisper-model >/dev/null
cli="$("$root/scripts/whisper-prefix" plain)/bin/whisper-cli"
[ -x "$cli" ] || { echo "run.sh: whisper-cli is not built (scripts/setup)" >&2; exit 1; }

work=$(mktemp -d /tmp/nalvo-speech-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

# 120 s of 44.1 kHz stereo: 3 s of tone, 2 s of pause.
sox -n -r 44100 -c 2 -b 16 stereo44.wav synth 3 sine 300 vol 0.5 pad 0 2 repeat 23
ffmpeg -nostdin -v error -y -i stereo44.wav -c:a libmp3lame -b:a 128k stereo44.mp3
ffmpeg -nostdin -v error -y -i stereo44.wav -c:a flac stereo44.flac
echo "== 1. pipeline without recognition (one core)"
taskset -c 0 "$build/bench/speech-audio/speech_audio_pipeline_bench" --benchmark_min_time=2 \
  stereo44.wav stereo44.mp3 stereo44.flac 2>/dev/null | grep pipeline/

# 120 s each at 16 kHz mono: continuous; 4 s speech with 8 s pauses; 5 s speech with 55 s pauses.
sox -n -r 16000 -c 1 -b 16 continuous.wav synth 120 sine 300 vol 0.5
sox -n -r 16000 -c 1 -b 16 short-pauses.wav synth 4 sine 300 vol 0.5 pad 0 8 repeat 9
sox -n -r 16000 -c 1 -b 16 long-pauses.wav synth 5 sine 300 vol 0.5 pad 0 55 repeat 1
"$build/tools/whisper-model/nalvo-whisper-model" --out base.bin --dims base --type q5_1 --text "Hello world."

digest=$(sha256sum base.bin | cut -d' ' -f1)

export GGML_NO_BACKTRACE=1
now() { date +%s.%N; }
echo "== 2. transcription with model load, base-sized model, $threads threads, best of $rounds (seconds)"
printf '%-18s %10s %8s %12s %8s %8s\n' file ours windows whisper-cli windows ratio
for file in continuous.wav short-pauses.wav long-pauses.wav; do
  best_ours=; best_cli=
  for _ in $(seq "$rounds"); do
    row=$("$build/bench/speech-audio/speech_audio_transcribe_bench" base.bin "$digest" "$threads" "$file" \
           --benchmark_format=csv 2>/dev/null | grep '^"transcribe/')
    ms=$(echo "$row" | cut -d, -f3)
    windows_ours=$(echo "$row" | sed -n 's/.*"\([0-9]*\) windows".*/\1/p')
    ours=$(echo "$ms / 1000" | bc -l)
    # whisper-cli with the recognizer's settings: greedy, best of 1, no carried context, no flash
    # attention; its timing report says how many encoder passes (windows) it ran.
    start=$(now)
    "$cli" -m base.bin -f "$file" -t "$threads" -l en -bs 1 -bo 1 -mc 0 -nfa >/dev/null 2>cli.log
    theirs=$(echo "$(now) - $start" | bc -l)
    windows_cli=$(sed -n 's/.*encode time = .* \/ *\([0-9]*\) runs.*/\1/p' cli.log)
    if [ -z "$best_ours" ] || (( $(echo "$ours < $best_ours" | bc -l) )); then best_ours=$ours; fi
    if [ -z "$best_cli" ] || (( $(echo "$theirs < $best_cli" | bc -l) )); then best_cli=$theirs; fi
  done
  printf '%-18s %10.2f %8s %12.2f %8s %8.2f\n' "$file" "$best_ours" "$windows_ours" "$best_cli" "${windows_cli:-?}" \
    "$(echo "$best_ours / $best_cli" | bc -l)"
done

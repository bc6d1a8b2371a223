# Sourced by scripts/run and scripts/test: one way to configure and build a variant, so the
# shell that scripts/run starts is the build that scripts/test tested.
#   nalvo_build <variant> <targets...> [-- <cmake options...>]
# Configures $builds/<variant> (warnings are errors, sources compiled in batches) and builds the
# targets (all when none).
builds=${NALVO_BUILD_ROOT:-$root/build}
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

nalvo_build() {
  local dir=$1 targets=() options=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do targets+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  options=("$@")
  mkdir -p "$builds"
  cmake -S "$root" -B "$builds/$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DNALVO_UNITY_BUILD=ON \
    "${options[@]}" >"$builds/$dir.configure.log" 2>&1 ||
    { cat "$builds/$dir.configure.log"; return 1; }
  ninja -C "$builds/$dir" -j "$jobs" "${targets[@]}"
}

#!/usr/bin/env bash
# Set-up, build and every test, from a fresh Debian 12 machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/check_source.sh  # rules of the source the compiler does not see, before anything is built
bash scripts/setup.sh
bash scripts/build.sh -DSORVI_BUILD_TESTS=ON -DSORVI_BUILD_BENCH=ON  # run.sh may have turned them off
ctest --test-dir build -j"$(nproc)" --output-on-failure --timeout 600

# The bench binaries (each links the whole engine with its debug information, ~440 MB) have
# run their test case; the sanitizer builds below need their room on a small disk.
if [[ -d build/bench ]]; then find build/bench -maxdepth 1 -type f -name '*_bench' -delete; fi

# Sanitizer builds take far more memory per compiler: at most 16 at once.
sanitizer_jobs=$(( $(nproc) < 16 ? $(nproc) : 16 ))

# The runtime layer and the engine's error type once more under ThreadSanitizer.
cmake -S . -B build-tsan -G Ninja -DSORVI_SANITIZE=thread -DSORVI_BUILD_BENCH=OFF -DSORVI_BUILD_UI=OFF >/dev/null
cmake --build build-tsan -j"$sanitizer_jobs" --target platform_rt_unit_tests vimra_core_unit_tests
for dir in platform/rt vimra-core; do
  ctest --test-dir "build-tsan/$dir" -L unit -j"$(nproc)" --output-on-failure --timeout 600
done

# The engine's unit tests once more under AddressSanitizer and UBSan, where a blocking wait
# inside the vimra-cpu pool also stops the process. They hold every damaged-input loop of
# the engine (records, pages, files, bitmaps, spill files, index batches). Every engine
# module runs, a new vimra-* folder too; the step fails at the end if any did.
engine=(fsst vimra vimra-* vimradb)
cmake -S . -B build-asan -G Ninja -DSORVI_SANITIZE=address -DCMAKE_CXX_FLAGS=-Wno-maybe-uninitialized \
  -DSORVI_BUILD_BENCH=OFF -DSORVI_BUILD_UI=OFF >/dev/null
# The platform readers of untrusted bytes (Arrow IPC, JSON, spill runs) have damaged-input
# loops of their own; only those run here.
platform=(platform/arrow platform/json platform/sql)
# The whole tree builds under the sanitizers (the application, the shell and every test
# too), so nothing breaks only in a sanitizer build; only the tests below run there.
cmake --build build-asan -j"$sanitizer_jobs"
failed=()
for dir in "${engine[@]}"; do
  ctest --test-dir "build-asan/$dir" -L unit -j"$sanitizer_jobs" --output-on-failure --timeout 600 || failed+=("$dir")
done
for dir in "${platform[@]}"; do
  ctest --test-dir "build-asan/$dir" -L unit -R "Corrupt|Damaged|Fuzz" -j"$sanitizer_jobs" --output-on-failure \
    --timeout 600 || failed+=("$dir")
done
# The damaged-file trial: its children open and scan damaged copies of a table.
ctest --test-dir build-asan/tests -L faults -R DamagedFiles --output-on-failure --timeout 900 \
  || failed+=("tests (damaged files)")
if (( ${#failed[@]} )); then
  echo "AddressSanitizer step: unit tests failed in ${failed[*]}" >&2
  exit 1
fi

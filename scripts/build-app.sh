#!/usr/bin/env bash
# Builds Ombrel Terminal from this checkout in build/ (Release), after `git pull`: the way a
# build from source is brought up to date, since such a build doesn't update itself.
# It only builds; start build/src/app/ombrel-terminal yourself afterwards.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

"$root/scripts/deps"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$root/build" --target ombrel-terminal
echo "build-app: built $root/build/src/app/ombrel-terminal"

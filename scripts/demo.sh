#!/usr/bin/env bash
# The main job: until the check tool stands, the overlay demo.
set -euo pipefail
dir=${1:-build}
exec "$dir/demo/korvitane-demo"

#!/usr/bin/env bash
# Installs what the artwork generator needs on a Debian machine: the system Python with pycairo,
# and the DejaVu fonts the labels are set in.
set -euo pipefail
exec "$(dirname "$0")/../../scripts/setup.sh" python3 python3-cairo fonts-dejavu-core

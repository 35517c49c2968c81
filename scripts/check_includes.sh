#!/usr/bin/env bash
# Checks that includes point one way: app/ -> core/ -> p2p/, and that no protocol
# under p2p/protocols/<name>/ includes another protocol's headers (the shared files
# directly in p2p/protocols/ are open to all). Prints each offending line; non-zero exit on any.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

status=0
report() {  # report <what> <grep output>
    if [[ -n "$2" ]]; then
        echo "check_includes: $1:"
        echo "$2"
        status=1
    fi
}

sources() { git ls-files --cached --others --exclude-standard -- "$@" | grep -E '\.(hpp|cpp|h|cc)$' || true; }
includes() { xargs -r grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' || true; }

report "p2p/ includes core/ or app/" \
    "$(sources p2p | includes | grep -E '#[[:space:]]*include[[:space:]]*[<"](core|app)/' || true)"
report "core/ includes app/" \
    "$(sources core | includes | grep -E '#[[:space:]]*include[[:space:]]*[<"]app/' || true)"

for dir in p2p/protocols/*/; do
    name="$(basename "$dir")"
    report "p2p/protocols/$name includes another protocol" \
        "$(sources "$dir" | includes \
            | grep -E '#[[:space:]]*include[[:space:]]*[<"]p2p/protocols/[^/"]+/' \
            | grep -vE "#[[:space:]]*include[[:space:]]*[<\"]p2p/protocols/$name/" || true)"
done

if ((status == 0)); then echo "check_includes: include direction holds"; fi
exit "$status"

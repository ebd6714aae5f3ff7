#!/usr/bin/env bash
# Clients without credentials against the real binary with few connection slots: endless chunk lines,
# HTTP/2 streams whose bodies never come or whose tokens are wrong, stalled bodies, oversized headers. A
# phone with the token must be served within 1 s during each attack, and every slot must come back after it.
set -eu
. "$(dirname "$0")/lib.sh"

start_agent -mihomo-config= -max-conns 8
token=$(jq -r .token "$cfg/agent.json")
python3 "$TARVIK_SOURCE_DIR/tests/tools/attack.py" "$port" "$token" 8 || fail "an attack got through"
kill -0 "$agent_pid" 2>/dev/null || fail "the agent died during the attacks"
echo "attack: ok"

#!/bin/sh
# A publisher's machine whose clock ran ten years ahead writes and signs a
# catalogue (the sequence below is what the tool writes then: that clock's
# microseconds). The publisher restores the tree from the backup before it,
# as README says ("A catalogue restored from a backup goes forward with
# catalog --publish pub/ run on it before sign"), withdraws offline play
# and signs: every player who verified the one from the clock ahead never
# keeps it, for ten years, and plays offline what was withdrawn.
set -e
T=$(mktemp -d); P=build/dev/tools/velmorine-publish; K=scratch/keepone
$P keygen $T/keys >/dev/null
mkdir -p $T/build && printf '#!/bin/sh\n' > $T/build/run
$P game --id demo --name Demo --version 1.0.0 --exe run --from $T/build --publish $T/pub >/dev/null 2>&1
$P catalog --publish $T/pub demo >/dev/null && $P catalog --publish $T/pub --offline demo >/dev/null
cp -a $T/pub $T/backup
AHEAD=$(( $(date +%s) + 10*365*86400 ))000000
$P catalog --publish $T/pub demo=Nouveau >/dev/null
sed -i "s/\"sequence\": [0-9]*/\"sequence\": $AHEAD/" $T/pub/games.json
$P sign $T/keys/publisher.key $T/pub/games.json >/dev/null
$K $T/data $T/keys/publisher.pub $T/pub/games.json
rm -rf $T/pub && cp -a $T/backup $T/pub
$P catalog --publish $T/pub --online demo >/dev/null
$P sign $T/keys/publisher.key $T/pub/games.json >/dev/null
echo "restored and withdrawn: $(grep -o '"sequence": [0-9]*' $T/pub/games.json)"
$K $T/data $T/keys/publisher.pub $T/pub/games.json
echo "player's record: $(cat $T/data/catalog-sequence); kept copy: $(grep -o '"sequence": [0-9]*\|"offline": true' $T/data/documents/games.json | tr '\n' ' ')"
rm -rf $T

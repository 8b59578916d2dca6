#!/bin/sh
# A catalogue signed at the last sequence lint accepts (2^53): the tool then
# refuses every catalog run, and a catalogue made by hand past it is
# refused by launchers; one below it (the member removed by hand, so the
# tool starts from the clock) is never kept: offline play the publisher
# withdraws stays allowed for every player who verified the first.
set -e
T=$(mktemp -d); P=build/dev/tools/velmorine-publish; K=scratch/keepone
$P keygen $T/keys >/dev/null
mkdir -p $T/build && printf '#!/bin/sh\n' > $T/build/run
$P game --id demo --name Demo --version 1.0.0 --exe run --from $T/build --publish $T/pub >/dev/null 2>&1
$P catalog --publish $T/pub demo >/dev/null && $P catalog --publish $T/pub --offline demo >/dev/null
sed -i 's/"sequence": [0-9]*/"sequence": 9007199254740992/' $T/pub/games.json
echo "lint at 2^53: $($P lint $T/pub/games.json 2>&1; echo "exit $?")"
$P sign $T/keys/publisher.key $T/pub/games.json >/dev/null
$K $T/data $T/keys/publisher.pub $T/pub/games.json
echo "player's record: $(cat $T/data/catalog-sequence)"
echo "publisher withdraws offline play: $($P catalog --publish $T/pub --online demo 2>&1 || true)"
sed -i '/"sequence"/d' $T/pub/games.json
$P catalog --publish $T/pub --online demo >/dev/null
grep '"sequence"\|offline' $T/pub/games.json || true
$P sign $T/keys/publisher.key $T/pub/games.json >/dev/null
$K $T/data $T/keys/publisher.pub $T/pub/games.json
echo "player's record: $(cat $T/data/catalog-sequence); kept copy: $(grep -o '"sequence": [0-9]*\|"offline": true' $T/data/documents/games.json | tr '\n' ' ')"
rm -rf $T

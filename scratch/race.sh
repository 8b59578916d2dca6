#!/bin/sh
# Two launchers of one data directory at once (nothing stops a second
# one): B verified a stale catalogue (6) while A verified the newest (7).
# B is held by gdb just after it read the record and the copy kept, before
# it writes the record; A runs whole meanwhile; then B goes on.
set -e
T=$(mktemp -d); P=build/dev/tools/velmorine-publish; K=scratch/keepone
$P keygen $T/keys >/dev/null
for s in 5 6 7; do
  printf '{"sequence":%s,"games":[{"id":"demo","name":"D","manifest":"games/demo.json","offline":true}]}' $s > $T/c$s.json
  $P sign $T/keys/publisher.key $T/c$s.json >/dev/null
done
$K $T/data $T/keys/publisher.pub $T/c5.json
echo "record: $(cat $T/data/catalog-sequence)"
mkfifo $T/go $T/held
# B: stops at its first WriteAtomic (the record's), says so, waits for "go".
gdb -q -batch -ex 'set breakpoint pending on' -ex 'break velmorine::store::WriteAtomic' \
    -ex "run $T/data $T/keys/publisher.pub $T/c6.json" \
    -ex "shell echo held > $T/held" -ex "shell cat $T/go >/dev/null" -ex 'delete' -ex 'continue' \
    $K > $T/b.log 2>&1 &
GDB=$!
cat $T/held >/dev/null
echo "B (sequence 6) held after reading record $(cat $T/data/catalog-sequence)"
$K $T/data $T/keys/publisher.pub $T/c7.json
echo "A done: record $(cat $T/data/catalog-sequence), kept copy sequence $(grep -o '"sequence":[0-9]*' $T/data/documents/games.json)"
echo go > $T/go
wait $GDB
grep '^kept seq' $T/b.log
echo "after both: record $(cat $T/data/catalog-sequence), kept copy $(grep -o '"sequence":[0-9]*' $T/data/documents/games.json)"
rm -rf $T

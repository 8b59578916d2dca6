#!/bin/sh
# Reproduction: "Arrêter" then the window's quit within the grace.
set -e
B=/work/adv-runs/build/dev
g++ -std=c++23 -I/work/adv-runs/src -I$B/src -o /tmp/qdg quit_during_grace.cpp $B/src/play/libvm_play.a $B/src/base/libvm_base.a -lfmt -lpthread
D=$(mktemp -d /tmp/qdg-XXXXXX)
/tmp/qdg $D
PID=$(cat $D/game.pid)
sleep 12
if kill -0 $PID 2>/dev/null; then echo "12 s after Arrêter the game $PID still plays: $(cat /proc/$PID/stat | cut -d' ' -f3)"; else echo "game ended"; fi
rm -f $D/run; sleep 0.5; rm -rf $D
